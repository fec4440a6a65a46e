/*
 * Reads and marks the folder named by SMTP_OUT, where the fixture SMTP server files each received
 * message as a .eml file and looks for hold files. Counting rescans the whole folder on each call;
 * a hold is a one-line file that exists for as long as its SmtpHold object does.
 */
#include "smtp_out.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quillery::testing_support {

namespace fs = std::filesystem;

namespace {

fs::path smtp_out() {
    const char* out = std::getenv("SMTP_OUT");
    if (!out || !*out) throw std::runtime_error("SMTP_OUT is not set: run the tests through scripts/test");
    return out;
}

}  // namespace

// Counts files rather than matches: a marker found twice in one message adds 1.
int smtp_accepted(const std::string& marker) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(smtp_out())) {
        if (e.path().extension() != ".eml") continue;
        std::ifstream in(e.path(), std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        if (bytes.find(marker) != std::string::npos) ++n;
    }
    return n;
}

SmtpHold::SmtpHold(const std::string& recipient, Stage stage)
    : file_(smtp_out() / (stage == Stage::rcpt ? "hold-rcpt" : "hold") / recipient) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_).put('\n');
}

SmtpHold::~SmtpHold() { release(); }

void SmtpHold::release() {
    std::error_code ignored;
    // Removing through an error_code means a second release, or the destructor after release(),
    // does nothing more and never throws.
    fs::remove(file_, ignored);
}

}  // namespace quillery::testing_support
