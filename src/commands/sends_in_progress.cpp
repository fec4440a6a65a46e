/*
 * Counts the sends under way in the process, with their byte total and whether closing has begun,
 * in one mutex-guarded global. begin refuses once closing is set, and otherwise adds to the count
 * and bytes. The destructor of a SendInProgress that still holds takes them back off. A direct
 * send that ends failed is recorded only while closing holds, and cancel_closing_sends clears that
 * record.
 */
#include "commands/sends_in_progress.hpp"

#include <mutex>
#include <utility>

#include "net/connect.hpp"

namespace quillery {

namespace {

// Constant-initialised: it outlives every object built at run time.
struct Sends {
    std::mutex mutex;
    size_t count = 0;
    size_t bytes = 0;  // of the sends under way, as far as known
    bool closing = false;
    bool direct_failed = false;  // since closing began
};
constinit Sends sends;

}  // namespace

Result<SendInProgress> SendInProgress::begin(SendKind kind, size_t bytes) {
    std::lock_guard guard(sends.mutex);
    if (sends.closing) return fail("the program is closing");
    ++sends.count;
    sends.bytes += bytes;
    return SendInProgress(kind, bytes);
}

SendInProgress::SendInProgress(SendInProgress&& other) noexcept
    : kind_(other.kind_), bytes_(other.bytes_), held_(std::exchange(other.held_, false)), failed_(other.failed_) {}

SendInProgress::~SendInProgress() {
    if (!held_) return;
    std::lock_guard guard(sends.mutex);
    --sends.count;
    sends.bytes -= bytes_;
    // Closing is read at the end of the send, so a failure that comes before begin_closing_sends
    // is not kept.
    if (failed_ && kind_ == SendKind::direct && sends.closing) sends.direct_failed = true;
}

size_t sends_in_progress() {
    std::lock_guard guard(sends.mutex);
    return sends.count;
}

size_t begin_closing_sends() {
    std::lock_guard guard(sends.mutex);
    sends.closing = true;
    return sends.count;
}

void cancel_closing_sends() {
    std::lock_guard guard(sends.mutex);
    sends.closing = false;
    sends.direct_failed = false;
}

bool direct_send_failed_while_closing() {
    std::lock_guard guard(sends.mutex);
    return sends.direct_failed;
}

std::chrono::milliseconds longest_wait_for_sends() {
    size_t bytes = 0;
    {
        std::lock_guard guard(sends.mutex);
        bytes = sends.bytes;
    }
    const net::TimeLimits limits = net::time_limits();
    std::chrono::milliseconds wait = limits.connect + limits.handshake + 2 * limits.exchange;
    // Integer division: with connect 10s, handshake 5s, exchange 30s, rate 1000 and 50000 bytes,
    // the wait is 10+5+60+50 = 125s. Fewer bytes than one second's rate add nothing.
    if (limits.exchange_rate > 0) wait += std::chrono::seconds(bytes / limits.exchange_rate);
    return wait;
}

}  // namespace quillery
