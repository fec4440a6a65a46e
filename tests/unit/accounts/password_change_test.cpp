// The password form's answer as the change command reads it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "accounts/password_change.hpp"

namespace quillery {
namespace {

TEST(PasswordAnswer, SuccessRefusalsAndCutOffAnswers) {
    const std::string unknown = "the mail server's answer was cut off - the password may or may not have been changed";
    struct Case {
        FormAnswer answer;
        std::optional<std::string> want;  // nothing: the change was made
    };
    const Case cases[] = {
        {{200, "OK", false}, std::nullopt},
        {{500, "OK", false}, std::nullopt},
        {{200, "ok", false}, "ok"},
        {{200, "ERR wrong password", false}, "wrong password"},
        {{200, "ERR", false}, "ERR"},
        {{200, "", false}, "the server refused the change"},
        {{429, "OK", false}, "too many attempts - wait a minute and try again"},
        {{503, "", true}, "too many attempts - wait a minute and try again"},
        // The head came and the body did not: the form was read, the outcome is not known.
        {{200, "", true}, unknown},
        {{500, "", true}, unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judge_password_answer(c.answer), c.want)
            << c.answer.status << " \"" << c.answer.body << "\" cut off: " << c.answer.cut_off;
    }
}

}  // namespace
}  // namespace quillery
