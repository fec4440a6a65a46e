#include "call.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "commands/dispatch.hpp"

namespace quillery::testing_support {

Answer call(const std::string& name, const std::string& args, std::chrono::seconds timeout) {
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        Answer answer;
    };
    auto shared = std::make_shared<Shared>();
    Responder responder([shared](bool ok, std::string payload) {
                        std::lock_guard guard(shared->m);
                        if (shared->answer.answers++ == 0) {
                            shared->answer.ok = ok;
                            shared->answer.payload = std::move(payload);
                        }
                        shared->cv.notify_all();
                    });
    // As the shell does: a name no command bears is answered here.
    bool handled = invoke_dispatch(Request{name, args, responder});
    if (!handled) responder.reject(command_not_found(name));
    std::unique_lock lock(shared->m);
    shared->answer.handled = handled;
    shared->cv.wait_for(lock, timeout, [&] { return shared->answer.answers > 0; });
    // A second answer would arrive right after the first; give it a moment to show.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lock.lock();
    return shared->answer;
}

}  // namespace quillery::testing_support
