// What the fixture's SMTP server (tests/fixtures/smtp-server.py) received, and the
// holds a test puts on its answers for one recipient.
#pragma once

#include <filesystem>
#include <string>

namespace quillery::testing_support {

// How many messages holding `marker` the SMTP server accepted (it files each before
// it answers, so a message counts from the moment it is taken).
int smtp_accepted(const std::string& marker);

// Holds the SMTP server's answer for `recipient` while the object lives (or until
// release()): at the end of DATA (`Stage::data`: the message is taken, its reply
// waits) or at RCPT TO (`Stage::rcpt`: nothing is taken yet).
class SmtpHold {
public:
    enum class Stage { rcpt, data };
    SmtpHold(const std::string& recipient, Stage stage);
    ~SmtpHold();
    SmtpHold(const SmtpHold&) = delete;
    SmtpHold& operator=(const SmtpHold&) = delete;
    void release();

private:
    std::filesystem::path file_;
};

}  // namespace quillery::testing_support
