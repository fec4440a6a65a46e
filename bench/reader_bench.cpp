// Opening a message for the reader: raw bytes to the MessageView JSON, against
// Gumbo's bare parse of the same HTML (parse and free, as a fragment in a div),
// measured in the same run. Two messages: a 64 KB HTML newsletter (alternative
// with a text part, quoted-printable HTML of nested tables, styles, links and
// remote pictures), and a 2 MB message whose HTML shows three attached pictures
// through cid: (each inlined as a data: address).
//
// Run: build-dir/bench_reader   (prints the usual table, then the ratios; about 15 s)
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "mail/message_view.hpp"

namespace {

std::string newsletter_html() {
    std::mt19937 rng(7);
    const char* words[] = {"weekly", "update", "caf\xC3\xA9", "offer", "members", "garden", "season", "read", "more",
                           "events", "city", "news", "\xE2\x82\xAC" "10", "today", "new"};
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
    while (h.size() < 64 * 1024 - 600) {
        ++n;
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
        if (line + piece.size() > 75) {
            out += "=\r\n";
            line = 0;
        }
        out += piece;
        line += piece.size();
    }
    return out;
}

struct Sample {
    std::string html;  // the HTML body, decoded
    std::string raw;   // the whole message
};

const Sample& newsletter() {
    static const Sample s = [] {
        Sample out;
        out.html = newsletter_html();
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
            const std::string b64 = quillery::base64_encode(bytes);
            out.raw += "--r\r\nContent-Type: image/jpeg\r\nContent-Transfer-Encoding: base64\r\nContent-ID: <p" +
                       std::to_string(i) + "@x>\r\n\r\n";
            for (size_t k = 0; k < b64.size(); k += 76) out.raw += b64.substr(k, 76) + "\r\n";
        }
        out.raw += "--r--\r\n";
        return out;
    }();
    return s;
}

void gumbo_parse(benchmark::State& state, const Sample& sample) {
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_DIV;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    options.max_errors = 0;
    for (auto _ : state) {
        GumboOutput* out = gumbo_parse_with_options(&options, sample.html.data(), sample.html.size());
        benchmark::DoNotOptimize(out->root);
        gumbo_destroy_output(&options, out);
    }
}

void open_message(benchmark::State& state, const Sample& sample) {
    for (auto _ : state) {
        auto view = quillery::render_message(1, sample.raw);
        if (!view) state.SkipWithError("render_message failed");
        std::string json = quillery::write_message_view(*view);
        benchmark::DoNotOptimize(json.data());
    }
}

void BM_GumboNewsletter(benchmark::State& s) { gumbo_parse(s, newsletter()); }
void BM_OpenNewsletter(benchmark::State& s) { open_message(s, newsletter()); }
void BM_GumboPictures(benchmark::State& s) { gumbo_parse(s, pictures()); }
void BM_OpenPictures(benchmark::State& s) { open_message(s, pictures()); }

BENCHMARK(BM_GumboNewsletter)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_OpenNewsletter)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_GumboPictures)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_OpenPictures)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(3);

class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians;  // function name to microseconds
    MedianReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.aggregate_name == "median" || (run.run_type == Run::RT_Iteration && run.repetitions <= 1))
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    std::printf("newsletter: %zu bytes of HTML, %zu bytes of message; pictures: %zu bytes of message\n",
                newsletter().html.size(), newsletter().raw.size(), pictures().raw.size());
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto& m = reporter.medians;
    if (m.count("BM_OpenNewsletter") && m.count("BM_GumboNewsletter"))
        std::printf("\n64 KB newsletter: %.0f us to the view's JSON, %.0f us for Gumbo alone: ratio %.2f\n",
                    m["BM_OpenNewsletter"], m["BM_GumboNewsletter"], m["BM_OpenNewsletter"] / m["BM_GumboNewsletter"]);
    if (m.count("BM_OpenPictures") && m.count("BM_GumboPictures"))
        std::printf("2 MB with three pictures: %.0f us to the view's JSON, %.1f us for Gumbo alone: ratio %.0f\n",
                    m["BM_OpenPictures"], m["BM_GumboPictures"], m["BM_OpenPictures"] / m["BM_GumboPictures"]);
    return 0;
}
