// The local state of a POP3 account: stable local ids for the messages on the
// server (keyed by their UIDL unique ids) and the seen and flagged marks, kept in
// the file {account id}.pop3.json of the state folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace quillery::pop3 {

struct State {
    uint32_t next = 0;                                // the last local id handed out; 0 for none
    std::unordered_map<std::string, uint32_t> ids;   // unique id -> local id
    std::unordered_set<uint32_t> seen;                // local ids marked "\Seen"
    std::unordered_set<uint32_t> flagged;             // local ids marked "\Flagged"
    bool operator==(const State&) const = default;
};

// (message number, unique id) in the order of the server's UIDL reply.
using UidlList = std::vector<std::pair<uint32_t, std::string>>;
// (message number, local id), one for each UIDL pair, in the same order.
using PageEntries = std::vector<std::pair<uint32_t, uint32_t>>;

// The file's text: no white space, keys next, ids, seen, flagged.
std::string write_pop3_state(const State& state);
// Reads a state file's bytes strictly (the object or the four-element array form);
// nothing when they are not a valid state. Safe on any input (a fuzz entry point).
std::optional<State> pop3_state_reader(std::string_view bytes);

// The account's state; the empty state only when the file does not exist. A file
// that cannot be read or is not a valid state file is an error (and is left alone).
// `next` comes back at least as high as every local id in `ids`, so that a file
// whose `next` fell behind does not hand out a number that is in use.
Result<State> load_pop3_state(std::string_view account_id);
// Replaces the file whole: written to a temporary file beside it, synced, renamed
// over it. A reader sees the old text or the new one, never a part.
Status save_pop3_state(std::string_view account_id, const State& state);

// Drops the entries of unique ids the list no longer holds (and their marks) and
// gives each new unique id the next local id. A local id that two unique ids share
// (a damaged file) is given up: each of them gets a new one, with the marks the
// shared one had. Changes `state` only in memory; fails without changing it when
// the local ids would pass 4294967295.
Result<PageEntries> reconcile_pop3_state(State& state, const UidlList& uidl);

// One read-change-write cycle of the account's file, serialised with every other
// cycle of the same account in this process: loads the state, runs `change`, and
// saves when it answers true. An error of the load or of `change` is returned and
// nothing is saved.
Status update_pop3_state(std::string_view account_id, const std::function<Result<bool>(State&)>& change);

// The unique ids the state gives the local id: one, none, or (in a damaged file)
// more than one.
std::vector<std::string> unique_ids_of(const State& state, uint32_t local_id);

// Local ids in `ids` not marked seen; fails when the file cannot be loaded.
Result<uint32_t> pop3_unread_count(std::string_view account_id);
// Sets or clears "\Seen" or "\Flagged" (compared byte for byte); any other flag
// changes nothing and succeeds.
Status pop3_set_flag(std::string_view account_id, uint32_t local_id, std::string_view flag, bool on);

}  // namespace quillery::pop3
