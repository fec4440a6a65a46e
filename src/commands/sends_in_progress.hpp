// The sends under way in this process. Each command that hands messages to an SMTP
// server (send, send_scheduled_now, run_due) holds a SendInProgress from the moment
// it is dispatched until it has finished, its own clean-up included (a scheduled
// message's claim taken back after a failed send). The end of the process looks
// here so that closing the window does not cut a send off.
#pragma once

#include <chrono>
#include <cstddef>

#include "core/error.hpp"

namespace quillery {

// Whether a command that sends may lose a message when it fails: a direct send's
// message lives only in the page until the server has it; a scheduled message stays
// in its folder whatever happens.
enum class SendKind { direct, scheduled };

class SendInProgress {
public:
    // `bytes`: about how much the command hands to the server, when known (0 when
    // not). Fails with "the program is closing" once the end of the process has
    // begun (begin_closing_sends), counting nothing.
    static Result<SendInProgress> begin(SendKind kind, size_t bytes);
    SendInProgress(SendInProgress&& other) noexcept;
    SendInProgress& operator=(SendInProgress&&) = delete;
    ~SendInProgress();

    // How it ended: a direct send that failed is remembered (direct_send_failed).
    // One that is dropped unmarked counts as succeeded.
    void failed() { failed_ = true; }

private:
    SendInProgress(SendKind kind, size_t bytes) : kind_(kind), bytes_(bytes) {}
    SendKind kind_;
    size_t bytes_;
    bool held_ = true;
    bool failed_ = false;
};

// The sends under way.
size_t sends_in_progress();

// The end of the process has begun: no send starts from now on. Answers how many
// are under way. cancel_closing_sends lets them start again (the window came back).
size_t begin_closing_sends();
void cancel_closing_sends();

// Whether a direct send failed since begin_closing_sends: its message is then only
// in the page, which must be shown again rather than go.
bool direct_send_failed_while_closing();

// The longest the end of the process waits for the sends under way: the time to
// connect and to shake hands, twice the longest one exchange with a server may last
// (net::TimeLimits), and the exchanges' allowance for the bytes of the sends under
// way. Every step of a send is bounded by those limits; one still running after
// that has stalled at more than one step.
std::chrono::milliseconds longest_wait_for_sends();

}  // namespace quillery
