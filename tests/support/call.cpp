#include "call.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "commands/dispatch.hpp"

namespace quillery::testing_support {

namespace {

struct Shared {
    std::mutex m;
    std::condition_variable cv;
    Answer answer;
};

// Hands the request to the dispatcher, as the shell does; a name no command bears
// is answered here.
std::shared_ptr<Shared> start(const std::string& name, const std::string& args) {
    auto shared = std::make_shared<Shared>();
    Responder responder([shared](bool ok, std::string payload) {
        std::lock_guard guard(shared->m);
        if (shared->answer.answers++ == 0) {
            shared->answer.ok = ok;
            shared->answer.payload = std::move(payload);
        }
        shared->cv.notify_all();
    });
    bool handled = invoke_dispatch(Request{name, args, responder});
    if (!handled) responder.reject(command_not_found(name));
    std::lock_guard guard(shared->m);
    shared->answer.handled = handled;
    return shared;
}

}  // namespace

Answer call(const std::string& name, const std::string& args, std::chrono::seconds timeout) {
    auto shared = start(name, args);
    std::unique_lock lock(shared->m);
    shared->cv.wait_for(lock, timeout, [&] { return shared->answer.answers > 0; });
    // A second answer would arrive right after the first; give it a moment to show.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lock.lock();
    return shared->answer;
}

std::string call_for_value(const std::string& name, const std::string& args) {
    auto shared = start(name, args);
    std::unique_lock lock(shared->m);
    shared->cv.wait(lock, [&] { return shared->answer.answers > 0; });
    if (!shared->answer.ok) throw std::runtime_error(name + " failed: " + shared->answer.payload);
    return std::move(shared->answer.payload);
}

}  // namespace quillery::testing_support
