// Start-up and command dispatch: the bridge's request, its one answer, and the
// handler that routes the 27 commands.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace quillery {

namespace imap {
struct Pool;
}

// Answers a request exactly once. If every copy is dropped unanswered (a task that
// died), the page still gets an error text instead of a promise that never settles.
class Responder {
public:
    // ok = true: payload is the JSON value; ok = false: payload is the error text.
    using Fn = std::function<void(bool ok, std::string payload)>;

    Responder() = default;
    explicit Responder(Fn fn);

    void resolve(std::string json) const;
    void reject(std::string text) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct Request {
    std::string name;
    std::string args;  // the JSON object of named arguments, as text
    Responder responder;
};

// A new, empty connection pool.
std::shared_ptr<imap::Pool> make_pool();

// The managed connection pool. Registered once; a second registration fails with
// "state for type '{}' is already being managed".
Status manage_pool(std::shared_ptr<imap::Pool> pool);
std::shared_ptr<imap::Pool> managed_pool();

// Routes one request. False when no command bears the name: the caller then answers
// "Command {} not found".
bool invoke_dispatch(Request request);

// The text the shell answers for a name no command bears.
std::string command_not_found(const std::string& name);

}  // namespace quillery
