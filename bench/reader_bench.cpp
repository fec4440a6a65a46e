// Opening a message for the reader: raw bytes to the MessageView JSON, against
// Gumbo's bare parse of the same HTML (parse and free, as a fragment in a div),
// measured in the same run. Two messages: a 64 KB HTML newsletter (alternative
// with a text part, quoted-printable HTML of nested tables, styles, links and
// remote pictures), and a 2 MB message whose HTML shows three attached pictures
// through cid: (each inlined as a data: address).
//
// Then hostile messages against an ordinary one of about the same size, each
// opened in a child process of its own so that the peak memory of one opening is
// measured alone (counters: peak growth of the resident set, the answer's size,
// both also as a multiple of the message's size):
//   cid_pictures  one 100 KiB picture referenced by 2,000 img elements (174 KB);
//   controls      20 MiB of the byte 0x01 as a text/plain body;
//   header_lines  4 million header lines of 6 bytes (24 MB);
//   ordinary      24 MB: a short text and a 17.5 MiB Base64 attachment.
//
// Run: build-dir/bench_reader   (prints the usual table, then the ratios; about 40 s)
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mail/codec.hpp"
#include "resident.hpp"
#include "mail/message_view.hpp"

using quillery::bench::status_bytes;

namespace {

// Builds a newsletter-like HTML page of nearly 64 KB by appending one table block per item. The
// fixed seed 7 makes every run produce the same bytes, so timings from different runs compare the
// same input.
std::string newsletter_html() {
    std::mt19937 rng(7);
    // Some entries hold bytes above 127, so the quoted-printable body gets real =XX escapes, not
    // only plain ASCII.
    const char* words[] = {"weekly", "update", "caf\xC3\xA9", "offer", "members", "garden", "season", "read", "more",
                           "events", "city", "news", "\xE2\x82\xAC" "10", "today", "new"};
    // Draws n words from the shared generator and joins them with spaces. Each call continues the
    // same random sequence, so the headings, paragraphs and link texts all differ.
    auto sentence = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            if (i) s += ' ';
            s += words[rng() % (sizeof words / sizeof *words)];
        }
        return s;
    };
    std::string h =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Newsletter</title><style>"
        "body{margin:0;font-family:Arial,sans-serif}.col{padding:8px}.btn{background:#06c;color:#fff}"
        "@media (max-width:600px){.col{display:block!important}}</style></head><body>"
        "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" bgcolor=\"#eeeeee\"><tr><td align=\"center\">";
    int n = 0;
    // Appends blocks until the page reaches 64 × 1024 − 600 = 64,936 bytes. The last block can go
    // past that mark, and the closing tags below add a little more.
    while (h.size() < 64 * 1024 - 600) {
        ++n;
        // The counter n goes into the picture address, the item link, the comment and the button.
        // No two blocks are identical, so the parser cannot reuse any result.
        h += "<table width=\"600\" cellpadding=\"0\" cellspacing=\"0\" class=\"col\" style=\"border:1px solid #ddd\"><tr>"
             "<td class=\"col\" valign=\"top\"><img src=\"https://img.news.example/p" + std::to_string(n) +
             ".jpg\" width=\"180\" height=\"120\" alt=\"picture\" style=\"display:block\"></td><td class=\"col\">"
             "<h2 style=\"font-size:18px;color:#333\">" + sentence(4) + "</h2><p style=\"line-height:1.4\">" +
             sentence(40) + " <a href=\"https://news.example/item/" + std::to_string(n) +
             "?utm_source=mail&amp;utm_medium=email\" target=\"_blank\" onclick=\"track()\">" + sentence(2) +
             "</a></p><!-- item " + std::to_string(n) + " --><a class=\"btn\" href=\"https://news.example/b/" +
             std::to_string(n) + "\" style=\"padding:6px 12px\">Read more</a></td></tr></table>\n";
    }
    h += "</td></tr></table><img src=\"https://t.news.example/open.gif\" width=\"1\" height=\"1\"></body></html>";
    return h;
}

// Encodes with these rules: printable ASCII other than '=' and the space stay as they are, and
// every other byte becomes "=" plus two upper-case hex digits. A LF becomes CRLF and starts a new
// line. A soft break "=\r\n" comes first whenever the next piece would take the line past 75
// characters.
std::string quoted_printable(const std::string& s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    size_t line = 0;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        std::string piece;
        if (c == '\n') {
            out += "\r\n";
            line = 0;
            continue;
        }
        if ((c >= 33 && c <= 126 && c != '=') || c == ' ') piece = std::string(1, static_cast<char>(c));
        else piece = {'=', hex[c >> 4], hex[c & 15]};
        // For example, at column 74 the three-character escape "=C3" would reach 77. The soft
        // break is written first, and the escape opens the next line at column 3.
        if (line + piece.size() > 75) {
            out += "=\r\n";
            line = 0;
        }
        out += piece;
        line += piece.size();
    }
    return out;
}

// One input in two forms: html goes straight to Gumbo, and raw goes to render_message.
struct Sample {
    std::string html;  // the HTML body, decoded
    std::string raw;   // the whole message
};

// Built on the first call and then kept. main calls it before the benchmarks run, so the build
// cost is never timed.
const Sample& newsletter() {
    static const Sample s = [] {
        Sample out;
        out.html = newsletter_html();
        // A multipart/alternative message with a short text part and the quoted-printable HTML
        // part.
        out.raw = "From: News <news@news.example>\r\nTo: ann@example.test\r\nSubject: This week\r\n"
                  "Date: Mon, 2 Jan 2023 10:00:00 +0000\r\nMessage-ID: <n1@news.example>\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n--b1\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\n\r\nThis week: https://news.example/\r\n--b1\r\n"
                  "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
                  quoted_printable(out.html) + "\r\n--b1--\r\n";
        return out;
    }();
    return s;
}

// Three 490 KiB parts of random bytes come to about 669,000 Base64 characters each, or about
// 686,600 with the CRLF after every 76 characters. Together with the HTML part that makes roughly
// 2 MB.
const Sample& pictures() {
    static const Sample s = [] {
        Sample out;
        out.html = "<html><body><p>Holiday pictures:</p><img src=\"cid:p1@x\"><img src=\"cid:p2@x\">"
                   "<img src=\"cid:p3@x\"><p>See you!</p></body></html>";
        std::mt19937 rng(3);
        out.raw = "From: Friend <f@example.test>\r\nTo: ann@example.test\r\nSubject: Pictures\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: multipart/related; boundary=\"r\"\r\n\r\n--r\r\nContent-Type: text/html\r\n\r\n" +
                  out.html + "\r\n";
        for (int i = 1; i <= 3; ++i) {
            std::string bytes(490 * 1024, '\0');
            for (auto& c : bytes) c = static_cast<char>(rng());
            const std::string b64 = quillery::mail::base64_encode(bytes);
            out.raw += "--r\r\nContent-Type: image/jpeg\r\nContent-Transfer-Encoding: base64\r\nContent-ID: <p" +
                       std::to_string(i) + "@x>\r\n\r\n";
            // Splits the Base64 into lines of 76 characters. substr takes whatever is left for the
            // last line.
            for (size_t k = 0; k < b64.size(); k += 76) out.raw += b64.substr(k, 76) + "\r\n";
        }
        out.raw += "--r--\r\n";
        return out;
    }();
    return s;
}

// Parses the HTML as a fragment inside a div. With max_errors set to 0 Gumbo records no parse
// errors, so the timing covers only tokenizing and building the tree.
void gumbo_parse(benchmark::State& state, const Sample& sample) {
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_DIV;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    options.max_errors = 0;
    for (auto _ : state) {
        // Parsing and freeing both happen inside the loop, so each iteration also pays for
        // destroying the tree.
        GumboOutput* out = gumbo_parse_with_options(&options, sample.html.data(), sample.html.size());
        benchmark::DoNotOptimize(out->root);
        gumbo_destroy_output(&options, out);
    }
}

// Times the whole path from raw bytes to the view's JSON: rendering plus writing.
void open_message(benchmark::State& state, const Sample& sample) {
    for (auto _ : state) {
        auto view = quillery::render_message(1, sample.raw);
        if (!view) state.SkipWithError("render_message failed");
        std::string json = quillery::write_message_view(*view);
        benchmark::DoNotOptimize(json.data());
    }
}

// ---- Hostile messages and an ordinary one of their size ----

std::string cid_pictures() {
    // The seed 11 fixes the 100 KiB picture. All 2,000 img elements name the same Content-ID, at
    // 21 bytes each, which gives 42,000 bytes of HTML. Any cost that grows with the references is
    // therefore multiplied without the message growing much.
    std::mt19937 rng(11);
    std::string picture(100 * 1024, '\0');
    for (auto& c : picture) c = static_cast<char>(rng());
    std::string html = "<html><body>";
    for (int i = 0; i < 2000; ++i) html += "<img src=\"cid:p@x\">\r\n";
    html += "</body></html>";
    std::string raw = "From: f@example.test\r\nSubject: Pictures\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: multipart/related; boundary=\"r\"\r\n\r\n--r\r\nContent-Type: text/html\r\n\r\n" +
                      html + "\r\n--r\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n"
                             "Content-ID: <p@x>\r\n\r\n";
    const std::string b64 = quillery::mail::base64_encode(picture);
    for (size_t k = 0; k < b64.size(); k += 76) raw += b64.substr(k, 76) + "\r\n";
    raw += "--r--\r\n";
    return raw;
}

// Short headers, then 20,971,520 bytes of 0x01 with no transfer encoding.
std::string controls() {
    return "From: f@example.test\r\nSubject: Controls\r\nContent-Type: text/plain\r\n\r\n" +
           std::string(20 * 1024 * 1024, '\x01');
}

// Four million 6-byte lines make 24,000,000 bytes. The extra 64 bytes of the reserve cover the 38
// bytes of From and Subject and the 8-byte body, so the string is allocated once.
std::string header_lines() {
    std::string raw = "From: f@example.test\r\nSubject: Lines\r\n";
    raw.reserve(24 * 1000 * 1000 + 64);
    for (int i = 0; i < 4000000; ++i) raw += "A: b\r\n";
    raw += "\r\nbody\r\n";
    return raw;
}

std::string ordinary() {
    std::mt19937 rng(5);
    // 17.5 MiB (18,350,080 bytes) of random data, which Base64 cannot shrink. It becomes
    // 24,466,776 encoded characters, or about 25.1 MB once the line breaks are added.
    std::string file(17 * 1024 * 1024 + 512 * 1024, '\0');
    for (auto& c : file) c = static_cast<char>(rng());
    std::string raw = "From: Ann <ann@example.test>\r\nTo: bob@example.test\r\nSubject: The file\r\n"
                      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\n"
                      "Content-Type: text/plain; charset=utf-8\r\n\r\nHere is the file, see https://example.test/.\r\n"
                      "--m\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
                      "Content-Disposition: attachment; filename=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    const std::string b64 = quillery::mail::base64_encode(file);
    // The factor 78/76 adds two bytes per 76-character line for the CRLF. The extra 32 cover the
    // closing boundary, so the appends below do not reallocate.
    raw.reserve(raw.size() + b64.size() * 78 / 76 + 32);
    for (size_t k = 0; k < b64.size(); k += 76) raw.append(b64, k, 76).append("\r\n");
    raw += "--m--\r\n";
    return raw;
}

// All four messages, about 70 MB together, are built on the first call and kept for the rest of
// the run. The index follows the order given in ArgName.
const std::string& hostile(int which) {
    static const std::string messages[] = {cid_pictures(), controls(), header_lines(), ordinary()};
    return messages[which];
}


// Opens the message once in a child process: how far the resident set grew at its
// peak and how long the answer was, in bytes (or -1 when the view failed).
std::pair<double, double> measure_once(const std::string& raw) {
    // Returns freed heap memory to the system before forking, so the child starts from a smaller
    // resident set.
    malloc_trim(0);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {-1, -1};
    // The child renders once and sends two doubles back through the pipe. The parent only reads
    // them and reaps the child.
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        // The child starts with its parent's peak: set it back to the present size.
        if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", f);
            std::fclose(f);
        }
        const double before = status_bytes("VmRSS:");
        auto view = quillery::render_message(1, raw);
        double figures[2] = {-1, -1};
        if (view) {
            std::string json = quillery::write_message_view(*view);
            figures[1] = static_cast<double>(json.size());
        }
        figures[0] = status_bytes("VmHWM:") - before;
        // _exit skips atexit handlers and stdio flushing, so the child never writes out a second
        // copy of buffered output it inherited from the parent.
        if (write(pipe_fds[1], figures, sizeof figures) != sizeof figures) _exit(1);
        _exit(0);
    }
    close(pipe_fds[1]);
    double figures[2] = {-1, -1};
    // A short read, for instance when the child crashed before writing, sets both figures to −1.
    if (read(pipe_fds[0], figures, sizeof figures) != sizeof figures) figures[0] = figures[1] = -1;
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {figures[0], figures[1]};
}

// Times one opening in the loop, then measures memory separately in a child. hostile() is called
// before the loop, so building the message is not timed.
void open_hostile(benchmark::State& state) {
    const std::string& raw = hostile(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto view = quillery::render_message(1, raw);
        std::string json = view ? quillery::write_message_view(*view) : std::string();
        benchmark::DoNotOptimize(json.data());
    }
    const auto [peak, answer] = measure_once(raw);
    // Each counter is also divided by the message size. For example, a 50 MB peak on the 25.1 MB
    // ordinary message gives peak_x of about 2.
    const double size = static_cast<double>(raw.size());
    state.counters["message_MB"] = size / 1e6;
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["peak_x"] = peak / size;
    state.counters["answer_MB"] = answer / 1e6;
    state.counters["answer_x"] = answer / size;
}

void BM_GumboNewsletter(benchmark::State& s) { gumbo_parse(s, newsletter()); }
void BM_OpenNewsletter(benchmark::State& s) { open_message(s, newsletter()); }
void BM_GumboPictures(benchmark::State& s) { gumbo_parse(s, pictures()); }
void BM_OpenPictures(benchmark::State& s) { open_message(s, pictures()); }

// DenseRange(0, 3) passes each of the four messages as state.range(0). A single iteration is
// enough at these sizes.
BENCHMARK(open_hostile)
    ->ArgName("cid_pictures/controls/header_lines/ordinary")
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(1);

// Each run lasts at least 1 s, and three repetitions give the median that main reads.
BENCHMARK(BM_GumboNewsletter)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_OpenNewsletter)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_GumboPictures)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_OpenPictures)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(3);

// Keeps one time per function name. It takes the median aggregate, or the only iteration run when
// there are no repetitions, as with open_hostile.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians;  // function name to microseconds
    // Colours the table only when standard output is a terminal.
    MedianReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.aggregate_name == "median" || (run.run_type == Run::RT_Iteration && run.repetitions <= 1))
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

// The interleaving flag is placed at index 1, ahead of the user's arguments. Initialize needs a
// mutable char array that outlives the call, hence the static storage.
int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    // Returns 1 when any argument is left over after Initialize consumed the ones it knows.
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    // Calling the sample functions here builds both samples before any timing starts.
    std::printf("newsletter: %zu bytes of HTML, %zu bytes of message; pictures: %zu bytes of message\n",
                newsletter().html.size(), newsletter().raw.size(), pictures().raw.size());
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto& m = reporter.medians;
    // The count checks matter when a filter skipped one of the pair. operator[] would otherwise
    // insert 0 and the ratio would divide by zero.
    if (m.count("BM_OpenNewsletter") && m.count("BM_GumboNewsletter"))
        std::printf("\n64 KB newsletter: %.0f us to the view's JSON, %.0f us for Gumbo alone: ratio %.2f\n",
                    m["BM_OpenNewsletter"], m["BM_GumboNewsletter"], m["BM_OpenNewsletter"] / m["BM_GumboNewsletter"]);
    if (m.count("BM_OpenPictures") && m.count("BM_GumboPictures"))
        std::printf("2 MB with three pictures: %.0f us to the view's JSON, %.1f us for Gumbo alone: ratio %.0f\n",
                    m["BM_OpenPictures"], m["BM_GumboPictures"], m["BM_OpenPictures"] / m["BM_GumboPictures"]);
    return 0;
}
