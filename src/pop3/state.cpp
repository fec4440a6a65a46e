#include "pop3/state.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "accounts/store.hpp"
#include "core/keyed_locks.hpp"
#include "core/text.hpp"

namespace quillery::pop3 {

namespace fs = std::filesystem;

// ---- Writing ----

namespace {

void append_name(std::string& out, std::string_view name) {
    out += '"';
    for (const char c : name) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    out += fmt::format("\\u00{:02x}", static_cast<unsigned char>(c));
                else
                    out += c;
        }
    }
    out += '"';
}

void append_set(std::string& out, const std::unordered_set<uint32_t>& set) {
    out += '[';
    bool first = true;
    for (const uint32_t n : set) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(n);
    }
    out += ']';
}

}  // namespace

std::string write_pop3_state(const State& state) {
    std::string out;
    out.reserve(48 + state.ids.size() * 32 + (state.seen.size() + state.flagged.size()) * 6);
    out += "{\"next\":";
    out += std::to_string(state.next);
    out += ",\"ids\":{";
    bool first = true;
    for (const auto& [uid, local] : state.ids) {
        if (!first) out += ',';
        first = false;
        append_name(out, uid);
        out += ':';
        out += std::to_string(local);
    }
    out += "},\"seen\":";
    append_set(out, state.seen);
    out += ",\"flagged\":";
    append_set(out, state.flagged);
    out += '}';
    return out;
}

// ---- Reading ----

namespace {

// A strict reader of the state file's JSON. Every method answers false on the first
// thing that is not allowed; the caller then takes the empty state.
class StateParser {
public:
    explicit StateParser(std::string_view text) : s_(text) {}

    bool parse(State& out) {
        skip_ws();
        bool ok = false;
        if (peek() == '{')
            ok = parse_object_form(out);
        else if (peek() == '[')
            ok = parse_array_form(out);
        if (!ok) return false;
        skip_ws();
        return i_ == s_.size();
    }

private:
    // Containers nested this deep (the outer value is the first) make the file invalid.
    static constexpr int kMaxDepth = 128;

    int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
    bool eat(char c) {
        if (peek() != static_cast<unsigned char>(c)) return false;
        ++i_;
        return true;
    }
    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
    }
    bool enter() { return ++depth_ < kMaxDepth; }
    void leave() { --depth_; }

    static int hex_value(int c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool hex4(uint32_t& out) {
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const int v = hex_value(peek());
            if (v < 0) return false;
            out = out * 16 + static_cast<uint32_t>(v);
            ++i_;
        }
        return true;
    }

    // A string; decoded into `out` unless it is null (then only checked, and an
    // escaped lone surrogate is let through as JSON allows).
    bool parse_string(std::string* out) {
        if (!eat('"')) return false;
        while (true) {
            const int c = peek();
            if (c < 0 || c < 0x20) return false;
            ++i_;
            if (c == '"') return true;
            if (c != '\\') {
                if (out) *out += static_cast<char>(c);
                continue;
            }
            const int e = peek();
            ++i_;
            char simple = 0;
            switch (e) {
                case '"': simple = '"'; break;
                case '\\': simple = '\\'; break;
                case '/': simple = '/'; break;
                case 'b': simple = '\b'; break;
                case 'f': simple = '\f'; break;
                case 'n': simple = '\n'; break;
                case 'r': simple = '\r'; break;
                case 't': simple = '\t'; break;
                case 'u': {
                    uint32_t cp;
                    if (!hex4(cp)) return false;
                    if (!out) break;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        uint32_t low;
                        if (!eat('\\') || !eat('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(*out, cp);
                    break;
                }
                default: return false;
            }
            if (simple && out) *out += simple;
        }
    }

    bool digits() {
        if (peek() < '0' || peek() > '9') return false;
        while (peek() >= '0' && peek() <= '9') ++i_;
        return true;
    }

    // Any JSON number.
    bool skip_number() {
        eat('-');
        if (eat('0')) {
            if (peek() >= '0' && peek() <= '9') return false;
        } else if (!digits()) {
            return false;
        }
        if (eat('.') && !digits()) return false;
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            if (peek() == '+' || peek() == '-') ++i_;
            if (!digits()) return false;
        }
        return true;
    }

    // An integer from 0 to 4294967295: no sign, fraction, exponent or leading zero.
    bool parse_u32(uint32_t& out) {
        const std::size_t start = i_;
        if (!skip_number()) return false;
        const std::string_view text = s_.substr(start, i_ - start);
        if (text.size() > 10) return false;
        uint64_t n = 0;
        for (const char c : text) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        if (n > 0xFFFFFFFFu) return false;
        out = static_cast<uint32_t>(n);
        return true;
    }

    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    // Any well-formed JSON value, dropped.
    bool skip_value() {
        switch (peek()) {
            case '"': return parse_string(nullptr);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            case '[': {
                ++i_;
                if (!enter()) return false;
                skip_ws();
                if (!eat(']')) {
                    while (true) {
                        skip_ws();
                        if (!skip_value()) return false;
                        skip_ws();
                        if (eat(']')) break;
                        if (!eat(',')) return false;
                    }
                }
                leave();
                return true;
            }
            case '{': {
                ++i_;
                if (!enter()) return false;
                skip_ws();
                if (!eat('}')) {
                    while (true) {
                        skip_ws();
                        if (!parse_string(nullptr)) return false;
                        skip_ws();
                        if (!eat(':')) return false;
                        skip_ws();
                        if (!skip_value()) return false;
                        skip_ws();
                        if (eat('}')) break;
                        if (!eat(',')) return false;
                    }
                }
                leave();
                return true;
            }
            default: return skip_number();
        }
    }

    // The elements of an array, each read by `element`.
    template <class F>
    bool parse_array(F&& element) {
        if (!eat('[')) return false;
        if (!enter()) return false;
        skip_ws();
        if (!eat(']')) {
            while (true) {
                skip_ws();
                if (!element()) return false;
                skip_ws();
                if (eat(']')) break;
                if (!eat(',')) return false;
            }
        }
        leave();
        return true;
    }

    // The members of an object, each read by `member(name)` with the cursor on its value.
    template <class F>
    bool parse_object(F&& member) {
        if (!eat('{')) return false;
        if (!enter()) return false;
        skip_ws();
        if (!eat('}')) {
            while (true) {
                skip_ws();
                std::string name;
                if (!parse_string(&name)) return false;
                skip_ws();
                if (!eat(':')) return false;
                skip_ws();
                if (!member(name)) return false;
                skip_ws();
                if (eat('}')) break;
                if (!eat(',')) return false;
            }
        }
        leave();
        return true;
    }

    bool parse_ids(std::unordered_map<std::string, uint32_t>& ids) {
        return parse_object([&](std::string& name) {
            uint32_t local;
            if (!parse_u32(local)) return false;
            ids.insert_or_assign(std::move(name), local);  // a repeated name: the later value
            return true;
        });
    }

    bool parse_set(std::unordered_set<uint32_t>& set) {
        return parse_array([&] {
            uint32_t n;
            if (!parse_u32(n)) return false;
            set.insert(n);
            return true;
        });
    }

    bool parse_object_form(State& out) {
        bool has_next = false, has_ids = false, has_seen = false, has_flagged = false;
        const bool ok = parse_object([&](const std::string& name) {
            const auto once = [](bool& seen_before) { return !std::exchange(seen_before, true); };
            if (name == "next") return once(has_next) && parse_u32(out.next);
            if (name == "ids") return once(has_ids) && parse_ids(out.ids);
            if (name == "seen") return once(has_seen) && parse_set(out.seen);
            if (name == "flagged") return once(has_flagged) && parse_set(out.flagged);
            return skip_value();
        });
        return ok && has_next && has_ids && has_seen && has_flagged;
    }

    bool parse_array_form(State& out) {
        int index = 0;
        const bool ok = parse_array([&] {
            switch (index++) {
                case 0: return parse_u32(out.next);
                case 1: return parse_ids(out.ids);
                case 2: return parse_set(out.seen);
                case 3: return parse_set(out.flagged);
                default: return false;  // more than four elements
            }
        });
        return ok && index == 4;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    int depth_ = 0;
};

std::string system_message(int error) { return std::strerror(error); }

Status write_synced(const fs::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(system_message(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return fail(system_message(e));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int e = errno;
        ::close(fd);
        return fail(system_message(e));
    }
    if (::close(fd) != 0) return fail(system_message(errno));
    return {};
}

// One lock per account id for the read-change-write cycles.
std::mutex& account_lock(std::string_view account_id) {
    static KeyedLocks<std::mutex> locks;
    return locks[account_id];
}

}  // namespace

std::optional<State> pop3_state_reader(std::string_view bytes) {
    if (!valid_utf8(bytes)) return std::nullopt;
    State state;
    StateParser parser(bytes);
    if (!parser.parse(state)) return std::nullopt;
    return state;
}

// ---- The file ----

Result<State> load_pop3_state(std::string_view account_id) {
    auto path = state_file_path(account_id, "pop3.json");
    if (!path) return std::unexpected(std::move(path.error()));
    const auto unreadable = [&](int error) {
        return fail(Error::msg(system_message(error)).context(fmt::format("cannot read the POP3 state file {}", path->string())));
    };
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return State{};  // no file yet: nothing numbered, nothing marked
        return unreadable(errno);
    }
    std::string text;
    char chunk[65536];
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return unreadable(e);
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto state = pop3_state_reader(text);
    if (!state) return fail(fmt::format("the POP3 state file {} is not valid", path->string()));
    for (const auto& [uid, local] : state->ids) state->next = std::max(state->next, local);
    return std::move(*state);
}

Status save_pop3_state(std::string_view account_id, const State& state) {
    auto path = state_file_path(account_id, "pop3.json");
    if (!path) return std::unexpected(std::move(path.error()));
    fs::path temporary = *path;
    temporary += ".tmp";
    if (auto st = write_synced(temporary, write_pop3_state(state)); !st) return st;
    if (::rename(temporary.c_str(), path->c_str()) != 0) {
        const int e = errno;
        ::unlink(temporary.c_str());
        return fail(system_message(e));
    }
    // Make the new directory entry durable; the rename has happened either way.
    const int dir = ::open(path->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

Status update_pop3_state(std::string_view account_id, const std::function<Result<bool>(State&)>& change) {
    std::lock_guard guard(account_lock(account_id));
    auto loaded = load_pop3_state(account_id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    State& state = *loaded;
    auto changed = change(state);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (!*changed) return {};
    return save_pop3_state(account_id, state);
}

Result<PageEntries> reconcile_pop3_state(State& state, const UidlList& uidl) {
    std::unordered_set<std::string_view> present;
    for (const auto& [number, uid] : uidl) present.insert(uid);

    // How many of the unique ids still listed hold each local id: more than one
    // means a damaged file, and that number no longer tells its messages apart.
    // New numbers start above every number in the file, whatever `next` says.
    std::unordered_map<uint32_t, uint32_t> holders;
    uint32_t top = state.next;
    for (const auto& [uid, local] : state.ids) {
        top = std::max(top, local);
        if (present.contains(uid)) ++holders[local];
    }
    const auto shared = [&](uint32_t local) {
        const auto it = holders.find(local);
        return it != holders.end() && it->second > 1;
    };

    // The unique ids that need a new number, counted before anything changes: a
    // state that would run out of local ids is left as it was.
    std::unordered_set<std::string_view> fresh;
    std::unordered_map<std::string_view, uint32_t> given_up;  // unique id -> the shared number it held
    for (const auto& [number, uid] : uidl) {
        const auto it = state.ids.find(uid);
        if (it == state.ids.end()) {
            fresh.insert(uid);
        } else if (shared(it->second)) {
            fresh.insert(uid);
            given_up.emplace(uid, it->second);
        }
    }
    if (fresh.size() > uint64_t{0xFFFFFFFFu} - top)
        return fail("this account has used up its local message numbers (4294967295)");
    state.next = top;

    // A shared number's marks go with each of its messages to their new numbers.
    std::unordered_set<uint32_t> seen_before, flagged_before;
    for (const auto& [uid, local] : given_up) {
        if (state.seen.contains(local)) seen_before.insert(local);
        if (state.flagged.contains(local)) flagged_before.insert(local);
    }
    std::erase_if(state.ids, [&](const auto& entry) { return !present.contains(entry.first) || shared(entry.second); });

    std::unordered_set<uint32_t> kept;
    for (const auto& [uid, local] : state.ids) kept.insert(local);
    std::erase_if(state.seen, [&](uint32_t n) { return !kept.contains(n); });
    std::erase_if(state.flagged, [&](uint32_t n) { return !kept.contains(n); });

    PageEntries entries;
    entries.reserve(uidl.size());
    for (const auto& [number, uid] : uidl) {
        auto it = state.ids.find(uid);
        if (it == state.ids.end()) {
            it = state.ids.emplace(uid, ++state.next).first;
            if (const auto old = given_up.find(uid); old != given_up.end()) {
                if (seen_before.contains(old->second)) state.seen.insert(it->second);
                if (flagged_before.contains(old->second)) state.flagged.insert(it->second);
            }
        }
        entries.emplace_back(number, it->second);
    }
    return entries;
}

Result<uint32_t> pop3_unread_count(std::string_view account_id) {
    auto state = load_pop3_state(account_id);
    if (!state) return std::unexpected(std::move(state.error()));
    uint32_t count = 0;
    for (const auto& [uid, local] : state->ids)
        if (!state->seen.contains(local)) ++count;
    return count;
}

Status pop3_set_flag(std::string_view account_id, uint32_t local_id, std::string_view flag, bool on) {
    std::unordered_set<uint32_t> State::*set = nullptr;
    if (flag == "\\Flagged")
        set = &State::flagged;
    else if (flag == "\\Seen")
        set = &State::seen;
    else
        return {};
    return update_pop3_state(account_id, [&](State& state) -> Result<bool> {
        if (on)
            (state.*set).insert(local_id);
        else
            (state.*set).erase(local_id);
        return true;
    });
}

}  // namespace quillery::pop3
