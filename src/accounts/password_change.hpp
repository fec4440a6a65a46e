// Changing the password of an account of the maker's mail service through its
// HTTPS form: the form body, one POST with redirects kept on that host, and the
// reading of the answer. Blocking: call it off the window's thread and the workers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quillery {

// https://{kOurMailHost}/quillery/password
std::string password_endpoint();

// application/x-www-form-urlencoded: letters, digits and * - . _ kept, space as
// "+", every other byte as %XX (upper-case hex).
std::string form_encode(std::string_view text);

struct FormAnswer {
    long status = 0;
    std::string body;  // decoded as UTF-8 (invalid sequences replaced), trimmed
    // The head arrived but the body was cut off (closed early or out of time): the
    // service has read the form and may have made the change.
    bool cut_off = false;
};

// POSTs the form within 30 s over the whole request; redirects (at most 10) are
// followed only to https addresses on the endpoint's host. Errors are the text
// after "could not reach the mail server: ".
Result<FormAnswer> post_password_form(std::string_view username, std::string_view current,
                                      std::string_view new_password);

// What an answer means: nothing for a change made, else the error text. A cut-off
// answer (other than "too many attempts") is neither a success nor a refusal.
std::optional<std::string> judge_password_answer(const FormAnswer& answer);

}  // namespace quillery
