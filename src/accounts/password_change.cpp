/*
 * Sends a password change to the mail service's form and reads what comes back. post_password_form
 * builds the url-encoded body, then runs one libcurl request per hop and follows redirects by
 * hand, so that allowed_target can check each target and all hops share one 30-second deadline.
 * For each hop, on_header and on_body fill a fresh Exchange through libcurl's user pointer. The
 * header state lets a transfer that fails after the final head be reported as a cut-off answer
 * rather than as an error. judge_password_answer then turns a FormAnswer into either nothing (the
 * change was made) or an error text.
 */
#include "accounts/password_change.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "accounts/presets.hpp"
#include "core/text.hpp"

namespace quillery {

namespace {

// This is one budget for the whole chain of hops: each hop's libcurl timeout is set to whatever is
// left of it, not to a fresh 30 s.
constexpr auto kWholeRequest = std::chrono::seconds(30);
// Hops count from 0, and the limit is checked only after a redirect answer. Hop 0 through hop 9
// may each be redirected, so 10 redirects are followed, and a redirect on hop 10 is refused.
constexpr int kMaxRedirects = 10;

// curl_global_init is not thread-safe, so call_once makes the first caller in the process run it
// exactly once, and concurrent callers wait for it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
    std::string body;
    // An interim 1xx head brings its own status line before the final one, so this holds the
    // status of the most recent status line seen.
    long last_status = 0;
    bool head_done = false;  // the final answer's head has arrived
};

// libcurl calls this once per header line, including the blank line that ends a head. Returning
// the full size tells libcurl that every byte was taken.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        const size_t sp = line.find(' ');
        // For "HTTP/1.1 200 OK\r\n", the first space is at 8 and the three bytes after it are
        // "200", giving 200. A status line without a space gives 0.
        ex->last_status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    } else if ((line == "\r\n" || line == "\n") && (ex->last_status < 100 || ex->last_status >= 200)) {
        // Only a blank line after a non-1xx status marks the head as done, so a "100 Continue"
        // head does not count as the final answer's head.
        ex->head_done = true;
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    // An answer of this form is a few bytes; a huge one is cut off.
    if (ex->body.size() + size * count > (1u << 20)) return 0;
    // Returning 0 above, instead of the full count, makes libcurl abort with a write error.
    // Because the head has already arrived, post_password_form reports that case as cut off.
    ex->body.append(data, size * count);
    return size * count;
}

// Whether a redirect target is an https address on the service's own host.
bool allowed_target(const std::string& url) {
    // The parse handle is freed on every return path by the unique_ptr.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    // A target that libcurl cannot parse, or cannot allocate a handle for, is refused.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    // Because of short-circuiting, host is only fetched if scheme was. curl_free accepts nullptr,
    // so all three strings are freed below whether or not they were filled.
    bool ok = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
              curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
    // Both comparisons ignore ASCII case, so "HTTPS" and an upper-case host still pass.
    ok = ok && ascii_iequals(scheme, "https") && ascii_iequals(host, kOurMailHost);
    // libcurl only returns a port that is written in the address. With no port written, ok stays
    // true. A written port must be exactly "443", so ":8443" is refused.
    if (ok && curl_url_get(u.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK) ok = std::string_view(port) == "443";
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    return ok;
}

}  // namespace

std::string password_endpoint() { return fmt::format("https://{}/quillery/password", kOurMailHost); }

// Example: "a b&" becomes "a+b%26", because '&' is byte 0x26, whose high nibble is 2 and low
// nibble is 6. Each byte of a multi-byte UTF-8 character gets its own %XX. The cast to unsigned
// char keeps high bytes from indexing kHex with a negative value.
std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

Result<FormAnswer> post_password_form(std::string_view username, std::string_view current,
                                      std::string_view new_password) {
    global_init();
    // Only the username is lower-cased before encoding. Both passwords are sent byte for byte.
    const std::string form = "username=" + form_encode(unicode_lower(username)) + "&curpass=" + form_encode(current) +
                             "&newpass=" + form_encode(new_password);
    const auto deadline = std::chrono::steady_clock::now() + kWholeRequest;
    std::string url = password_endpoint();
    // A 301, 302 or 303 switches every later hop to a bodiless GET, and this flag never turns back
    // on. A 307 or 308 keeps the POST with the same body.
    bool post = true;
    for (int hop = 0;; ++hop) {
        // A new easy handle per hop means no option or connection carries over from the previous
        // hop.
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
        if (!curl) return fail("could not make the HTTP client");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // When the budget is already spent, the hop fails before anything is sent.
        if (left.count() <= 0)
            return fail(fmt::format("error sending request for url ({}): operation timed out", url));
        Exchange ex;
        // The buffer is zeroed, so an empty first byte after a failure means libcurl wrote
        // nothing, and curl_easy_strerror supplies the text instead.
        char error_buffer[CURL_ERROR_SIZE] = {0};
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
        // An empty Expect header stops libcurl from adding "Expect: 100-continue" and waiting for
        // an interim answer before it sends the body.
        headers = curl_slist_append(headers, "Expect:");
        // libcurl keeps a pointer to this list, so it has to live until curl_easy_perform returns.
        // The unique_ptr frees it at the end of the hop.
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        // Redirects are left to the loop below, so each target is checked and the method is chosen
        // here.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        // This keeps libcurl from using signals for its timeouts, which matters because this runs
        // on a thread that is not the main one.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        // With this set, a proxy's CONNECT answer never reaches on_header, so its status line and
        // blank line cannot set head_done.
        curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
        // A null value sends no Accept-Encoding header and turns off decoding, so the body arrives
        // exactly as the server sends it.
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
        curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        // The trust store as OpenSSL's own variables name it, like every other
        // connection of the program.
        if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(c, CURLOPT_CAINFO, file);
        if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(c, CURLOPT_CAPATH, dir);
        // Only POST hops carry the content type and the form. GET hops send neither.
        if (post) {
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
            // libcurl reads the form in place, so form has to outlive the transfer; it does,
            // because it lives for the whole call.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
        }
        const CURLcode rc = curl_easy_perform(c);
        long status = 0;
        // The response code stays 0 when no answer arrived.
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK) {
            // Without a final head, nothing is known to have reached the service, so the failure
            // is reported as an error.
            if (!ex.head_done) {
                const std::string why = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
                return fail(fmt::format("error sending request for url ({}): {}", url, why));
            }
            // The head arrived, the body did not: whether the change was made is unknown.
            return FormAnswer{status ? status : ex.last_status, "", true};
        }
        char* location = nullptr;
        // Only these five codes, together with a Location that libcurl resolved to an absolute
        // address, count as redirects. Any other code, such as 300 or 304, is returned as the
        // answer.
        const bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
                              curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location;
        // The body is repaired into valid UTF-8 and then trimmed, so "OK\r\n" arrives as "OK".
        if (!redirect) return FormAnswer{status, unicode_trim(repair_utf8(ex.body))};
        // The location string belongs to the handle, which is destroyed at the end of this
        // iteration, so it is copied first.
        const std::string next = location;
        if (hop >= kMaxRedirects)
            return fail(fmt::format("error following redirect for url ({}): too many redirects", url));
        if (!allowed_target(next))
            return fail(fmt::format("error following redirect for url ({}): redirect to {} refused (only https on {})",
                                    url, next, kOurMailHost));
        if (status == 301 || status == 302 || status == 303) post = false;
        url = next;
    }
}

// Order matters. A 429 or 503 wins even when the answer was cut off. A cut-off answer wins over
// its partial body. Only the exact body "OK" counts as success. Apart from 429 and 503, the status
// plays no part: for example, "ERR bad password" yields "bad password", and a bare "ERR " falls
// back to the default text.
std::optional<std::string> judge_password_answer(const FormAnswer& answer) {
    if (answer.status == 429 || answer.status == 503) return std::string("too many attempts - wait a minute and try again");
    if (answer.cut_off)
        return std::string("the mail server's answer was cut off - the password may or may not have been changed");
    if (answer.body == "OK") return std::nullopt;
    std::string message = answer.body.starts_with("ERR ") ? answer.body.substr(4) : answer.body;
    if (message.empty()) message = "the server refused the change";
    return message;
}

}  // namespace quillery
