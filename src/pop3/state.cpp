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
#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/keyed_locks.hpp"
#include "core/text.hpp"

namespace quillery::pop3 {

namespace fs = std::filesystem;

// ---- Writing ----

namespace {

void append_set(std::string& out, const std::unordered_set<uint32_t>& set) {
    out += '[';
    bool first = true;
    for (const uint32_t n : set) {
        if (!first) out += ',';
        first = false;
        append_json_number(out, n);
    }
    out += ']';
}

}  // namespace

std::string write_pop3_state(const State& state) {
    std::string out;
    out.reserve(48 + state.ids.size() * 32 + (state.seen.size() + state.flagged.size()) * 6);
    out += "{\"next\":";
    append_json_number(out, state.next);
    out += ",\"ids\":{";
    bool first = true;
    for (const auto& [uid, local] : state.ids) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, uid);
        out += ':';
        append_json_number(out, local);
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

constexpr std::string_view kRecord = "POP3 state";

// A local id or `next`: an integer from 0 to 4294967295, written without a sign
// (the reader's own u32 takes "-0").
uint32_t read_number(json::Reader& r) {
    if (r.peek() == json::Kind::Number && r.text()[r.offset()] == '-') {
        const json::Number n = r.read_number();
        r.fail(n.integer ? fmt::format("invalid value: integer `{}`, expected u32", n.text)
                         : fmt::format("invalid type: floating point `{}`, expected u32", n.text));
    }
    return json::read_u32(r);
}

// Unique id -> local id; a repeated unique id takes the later value.
void read_ids(json::Reader& r, std::unordered_map<std::string, uint32_t>& ids) {
    r.begin_object();
    std::string name;
    while (r.next_key(name)) {
        const uint32_t local = read_number(r);
        ids.insert_or_assign(std::move(name), local);
    }
}

void read_set(json::Reader& r, std::unordered_set<uint32_t>& set) {
    r.begin_array();
    while (r.next_element()) set.insert(read_number(r));
}

// A value of a member the file does not know, dropped. `depth` counts the
// containers it would open (the file's own object is the first); a file nested
// json::kMaxDepth deep is refused.
void skip_unknown(json::Reader& r, size_t depth) {
    const json::Kind kind = r.peek();
    if (kind != json::Kind::Array && kind != json::Kind::Object) return r.skip_value();
    if (depth >= json::kMaxDepth) r.fail(std::string(json::kDepthExceeded));
    if (kind == json::Kind::Array) {
        r.begin_array();
        while (r.next_element()) skip_unknown(r, depth + 1);
        return;
    }
    r.begin_object();
    std::string key;
    while (r.next_key(key)) skip_unknown(r, depth + 1);
}

// The object form: the four members in any order, each once; others skipped.
void read_object_form(json::Reader& r, State& state) {
    static constexpr std::string_view names[] = {"next", "ids", "seen", "flagged"};
    bool seen[4] = {};
    r.begin_object();
    std::string key;
    while (r.next_key(key)) {
        size_t i = 0;
        while (i < 4 && names[i] != key) ++i;
        if (i == 4) {
            skip_unknown(r, 2);
            continue;
        }
        if (std::exchange(seen[i], true)) r.fail(fmt::format("duplicate field `{}`", key));
        switch (i) {
            case 0: state.next = read_number(r); break;
            case 1: read_ids(r, state.ids); break;
            case 2: read_set(r, state.seen); break;
            default: read_set(r, state.flagged);
        }
    }
    for (size_t i = 0; i < 4; ++i)
        if (!seen[i]) r.fail(fmt::format("missing field `{}`", names[i]));
}

// The array form: exactly the four values in that order.
void read_array_form(json::Reader& r, State& state) {
    json::Field fields[] = {
        {"next", [&](json::Reader& in) { state.next = read_number(in); }, true},
        {"ids", [&](json::Reader& in) { read_ids(in, state.ids); }, true},
        {"seen", [&](json::Reader& in) { read_set(in, state.seen); }, true},
        {"flagged", [&](json::Reader& in) { read_set(in, state.flagged); }, true},
    };
    json::read_record(r, kRecord, fields, 4);
}

std::string system_message(int error) { return std::strerror(error); }

// One lock per account id for the read-change-write cycles; never removed (an
// account has one small entry for the life of the process).
std::mutex& account_lock(std::string_view account_id) {
    static KeyedLocks<std::mutex> locks;
    return locks[account_id];
}

}  // namespace

std::optional<State> pop3_state_reader(std::string_view bytes) {
    if (!valid_utf8(bytes)) return std::nullopt;
    State state;
    const Status read = json::parse_whole(
        bytes,
        [&](json::Reader& r) {
            if (r.peek() == json::Kind::Array) read_array_form(r, state);
            else if (r.peek() == json::Kind::Object) read_object_form(r, state);
            else r.type_error(kRecord);
        },
        false);
    if (!read) return std::nullopt;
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
    return replace_file_synced(*path, write_pop3_state(state));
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

std::vector<std::string> unique_ids_of(const State& state, uint32_t local_id) {
    std::vector<std::string> ids;
    for (const auto& [uid, local] : state.ids)
        if (local == local_id) ids.push_back(uid);
    return ids;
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
