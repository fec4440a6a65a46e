// A POP3 account's state file through its reader. Besides not crashing:
//  - a state read from the bytes is written and read again to the same state;
//  - a state made from the bytes (every chunk between LFs a unique id, as UTF-8
//    text of any characters: the client decodes UIDL replies so) is written and
//    read again to the same state;
//  - reconciling a state read from the bytes with a UIDL list of its own unique ids
//    and two new ones never gives one local id to two unique ids, gives the new
//    ones numbers above every number of the file, and keeps only marks of listed
//    messages (or fails for want of numbers and changes nothing);
//  - on UTF-8 text without deep nesting, the reader takes the bytes exactly when
//    another JSON parser (nlohmann's) reads them as a state file (either form,
//    next and local ids from 0 to 4294967295, none of the four keys twice), and
//    both read the same state.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <unordered_map>
#include <algorithm>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "pop3/client.hpp"
#include "pop3/state.hpp"

namespace {

using namespace quillery;
using quillery::pop3::State;

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "pop3_state: %s\n", what.c_str());
    std::abort();
}

void round_trip(const State& state, const char* where) {
    const std::string written = pop3::write_pop3_state(state);
    const auto again = pop3::pop3_state_reader(written);
    if (!again) fault(std::string(where) + ": the written state does not read again: " + written.substr(0, 200));
    if (*again != state) fault(std::string(where) + ": the written state reads as a different state");
}

// Every chunk between LFs, decoded as the client decodes a UIDL reply, is a
// unique id with a local id made from its place; the places divisible by 2 are
// seen, by 3 flagged.
State made_from(std::string_view bytes) {
    State s;
    uint32_t k = 0;
    while (true) {
        const std::size_t lf = bytes.find('\n');
        s.ids.insert_or_assign(pop3::decode_lossy(bytes.substr(0, lf)), k * 2654435761u);
        if (k % 2 == 0) s.seen.insert(k);
        if (k % 3 == 0) s.flagged.insert(k * 2654435761u);
        s.next = k * 40503u;
        ++k;
        if (lf == std::string_view::npos) break;
        bytes.remove_prefix(lf + 1);
    }
    return s;
}

int max_nesting(std::string_view text) {
    int depth = 0, most = 0;
    for (const char c : text) {
        if (c == '[' || c == '{') most = std::max(most, ++depth);
        else if (c == ']' || c == '}') --depth;
    }
    return most;
}

std::optional<uint32_t> u32_of(const nlohmann::json& j) {
    if (!j.is_number_unsigned()) return std::nullopt;
    const auto n = j.get<uint64_t>();
    if (n > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<uint32_t>(n);
}

bool ids_of(const nlohmann::json& j, State& s) {
    if (!j.is_object()) return false;
    for (const auto& [name, value] : j.items()) {
        const auto local = u32_of(value);
        if (!local) return false;
        s.ids[name] = *local;
    }
    return true;
}

bool set_of(const nlohmann::json& j, std::unordered_set<uint32_t>& set) {
    if (!j.is_array()) return false;
    for (const auto& v : j) {
        const auto n = u32_of(v);
        if (!n) return false;
        set.insert(*n);
    }
    return true;
}

// The state nlohmann's reading of the text stands for, or nothing.
std::optional<State> reference_state(std::string_view text) {
    bool repeated = false;
    int top_keys[4] = {0, 0, 0, 0};
    // Throws on text that is not JSON.
    const nlohmann::json j =
        nlohmann::json::parse(text, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& key) {
            if (event == nlohmann::json::parse_event_t::key && depth == 1) {
                const auto& name = key.get_ref<const std::string&>();
                const int k = name == "next" ? 0 : name == "ids" ? 1 : name == "seen" ? 2 : name == "flagged" ? 3 : -1;
                if (k >= 0 && ++top_keys[k] > 1) repeated = true;
            }
            return true;
        });
    State s;
    if (j.is_object()) {
        if (repeated) return std::nullopt;
        for (const char* key : {"next", "ids", "seen", "flagged"})
            if (!j.contains(key)) return std::nullopt;
        const auto next = u32_of(j["next"]);
        if (!next) return std::nullopt;
        s.next = *next;
        if (!ids_of(j["ids"], s) || !set_of(j["seen"], s.seen) || !set_of(j["flagged"], s.flagged)) return std::nullopt;
        return s;
    }
    if (j.is_array()) {
        if (j.size() != 4) return std::nullopt;
        const auto next = u32_of(j[0]);
        if (!next) return std::nullopt;
        s.next = *next;
        if (!ids_of(j[1], s) || !set_of(j[2], s.seen) || !set_of(j[3], s.flagged)) return std::nullopt;
        return s;
    }
    return std::nullopt;
}

void same_as_reference(std::string_view text, const std::optional<State>& ours) {
    // nlohmann skips a byte-order mark and ends its input at a NUL byte.
    if (!valid_utf8(text) || text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos ||
        max_nesting(text) > 100)
        return;
    std::optional<State> theirs;
    try {
        theirs = reference_state(text);
    } catch (const nlohmann::json::out_of_range& e) {
        // Numbers beyond a double's range: JSON's grammar allows them, nlohmann does not.
        if (e.id == 406) return;
        theirs.reset();
    } catch (const nlohmann::json::exception&) {
        theirs.reset();
    }
    if (ours.has_value() != theirs.has_value())
        fault(ours ? "takes bytes that are not a state file" : "refuses a state file that another parser reads");
    if (ours && *ours != *theirs) fault("reads a different state than another parser");
}

void reconciled(const State& read) {
    State state = read;
    pop3::UidlList uidl;
    uint32_t number = 1;
    for (const auto& [uid, local] : read.ids) uidl.emplace_back(number++, uid);
    for (const char* extra : {"\x01new-1", "\x01new-2"})
        if (!read.ids.contains(extra)) uidl.emplace_back(number++, extra);
    const auto entries = pop3::reconcile_pop3_state(state, uidl);
    if (!entries) {
        if (state != read) fault("a reconciliation that failed changed the state");
        return;
    }
    if (entries->size() != uidl.size()) fault("a reconciliation gives a different number of entries");
    uint32_t top = read.next;
    for (const auto& [uid, local] : read.ids) top = std::max(top, local);
    std::unordered_map<uint32_t, std::string> owner;
    for (std::size_t k = 0; k < uidl.size(); ++k) {
        const uint32_t local = (*entries)[k].second;
        const auto [it, fresh] = owner.emplace(local, uidl[k].second);
        if (!fresh && it->second != uidl[k].second) fault("one local id is given to two unique ids");
        if (!read.ids.contains(uidl[k].second) && local <= top) fault("a new unique id gets a number already used");
        if (state.ids.at(uidl[k].second) != local) fault("an entry differs from the saved local id");
    }
    if (state.next < top) fault("next fell below a number in use");
    for (const auto* set : {&state.seen, &state.flagged})
        for (const uint32_t n : *set)
            if (!owner.contains(n)) fault("a mark is kept for a number no message holds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto state = pop3::pop3_state_reader(text);
    if (state) {
        round_trip(*state, "read");
        reconciled(*state);
    }
    round_trip(made_from(text), "made");
    same_as_reference(text, state);
    return 0;
}
