/*
 * Gives each test its own configuration home. TempConfigHome makes a temporary folder, points
 * XDG_CONFIG_HOME at a subfolder of it, and on destruction restores the variable and deletes the
 * folder. EnvGuard does the same save and restore for any one variable, and the file helpers read
 * and write bytes unchanged.
 */
#include "accounts_env.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillery::testing_support {

namespace fs = std::filesystem;

namespace {
// Copies the value at once, since the pointer getenv returns may not survive a later setenv of the
// same name.
std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}
}  // namespace

TempConfigHome::TempConfigHome() {
    std::string pattern = (fs::temp_directory_path() / "quillery-accounts-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX of pattern in place, so afterwards pattern holds the
    // real folder name.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::create_directories(config_home());
    // Saved before setenv overwrites it, so the destructor can put back the old value, or remove
    // the variable when there was none.
    saved_xdg_ = get_env("XDG_CONFIG_HOME");
    setenv("XDG_CONFIG_HOME", config_home().c_str(), 1);
}

TempConfigHome::~TempConfigHome() {
    if (saved_xdg_) setenv("XDG_CONFIG_HOME", saved_xdg_->c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
    std::error_code ignored;
    // Folders a test made read-only must not stop the clean-up.
    for (auto it = fs::recursive_directory_iterator(root_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    // Errors are ignored here: a destructor must not throw, and a leftover temporary folder does
    // not fail the test.
    fs::remove_all(root_, ignored);
}

void TempConfigHome::write_accounts(std::string_view text) const {
    fs::create_directories(folder());
    write_file(accounts_file(), text);
}

std::optional<std::string> TempConfigHome::read_accounts() const {
    if (!fs::exists(accounts_file())) return std::nullopt;
    return read_file(accounts_file());
}

EnvGuard::EnvGuard(const char* name) : name_(name), saved_(get_env(name)) {}
EnvGuard::~EnvGuard() {
    if (saved_) setenv(name_.c_str(), saved_->c_str(), 1);
    else unsetenv(name_.c_str());
}
void EnvGuard::set(const std::string& value) const { setenv(name_.c_str(), value.c_str(), 1); }
void EnvGuard::unset() const { unsetenv(name_.c_str()); }

Account sample_account(std::string id) {
    Account a;
    a.id = id;
    a.name = "Name of " + id;
    a.email = id + "@example.org";
    a.username = "user-" + id;
    a.protocol = Protocol::pop3;
    a.incoming_host = "in.example.org";
    a.incoming_port = 995;
    a.incoming_security = Security::starttls;
    a.smtp_host = "out.example.org";
    a.smtp_port = 465;
    a.smtp_security = Security::tls;
    a.accept_invalid_certs = true;
    a.signature = "-- \n" + id;
    return a;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, std::string_view text) {
    // trunc and binary leave the file with exactly these bytes: no newline translation, and
    // nothing left over from a longer earlier content.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace quillery::testing_support

namespace quillery {
// Declared in namespace quillery beside Account so GoogleTest finds it by argument-dependent
// lookup when it prints a failed comparison.
void PrintTo(const Account& a, std::ostream* os) { *os << compact(account_json(a)); }
}  // namespace quillery
