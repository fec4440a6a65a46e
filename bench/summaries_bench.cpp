// Summaries from header blocks: 10,000 generated headers turned into summaries,
// measured against GMime building a whole message from the same bytes (what
// summary_from_header used to do before reading any field; it now reads the
// header block itself and hands GMime only the four field values), and against a
// plain pass that only finds the header fields' boundaries (the floor for touching
// every byte once). Also the JSON text of pages of 50 summaries
// (append_summary_json).
// And a page of 50 header blocks with hostile address fields (unclosed comments
// and angle brackets, 100,000 empty pieces, thousands of addresses), and one of 50
// blocks of thousands of address fields, each against 50 ordinary blocks of the
// same sizes.
//
// Run: build-dir/bench_summaries   (prints the usual table, then the ratios; about 45 s)
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "core/json_write.hpp"
#include "mail/summary.hpp"

namespace {

constexpr int kHeaders = 10000;

struct Sample {
    std::string header;
    std::vector<std::string> flags;
    uint32_t size;
};

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
    }
    if (i < bytes.size()) {
        uint32_t v = uint8_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= uint8_t(bytes[i + 1]) << 8;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// UTF-8 to ISO-8859-1; nothing when a character does not fit.
std::optional<std::string> latin1(std::string_view utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = uint8_t(utf8[i]);
        if (c < 0x80) {
            out.push_back(char(c));
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            out.push_back(char(((c & 0x03) << 6) | (uint8_t(utf8[++i]) & 0x3F)));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::string q_encode(std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : bytes) {
        const auto c = uint8_t(ch);
        if (c == ' ') {
            out.push_back('_');
        } else if (c < 0x80 && std::isalnum(c)) {
            out.push_back(char(c));
        } else {
            out.push_back('=');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

bool ascii_only(std::string_view text) {
    for (char c : text)
        if (uint8_t(c) >= 0x80) return false;
    return true;
}

// A text as a header would carry it: plain when ASCII (sometimes encoded anyway),
// else a UTF-8 B or Q word, or an ISO-8859-1 Q word when the text fits.
std::string encode_text(std::string_view utf8, std::mt19937& rng) {
    const int pick = int(rng() % 4);
    if (ascii_only(utf8) && pick != 0) return std::string(utf8);
    if (pick == 1)
        if (auto l1 = latin1(utf8)) return "=?ISO-8859-1?Q?" + q_encode(*l1) + "?=";
    if (pick == 2) return "=?UTF-8?Q?" + q_encode(utf8) + "?=";
    return "=?UTF-8?B?" + base64(utf8) + "?=";
}

std::string rfc_date(int64_t t, int offset_minutes) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t local = time_t(t + offset_minutes * 60);
    std::tm tm{};
    gmtime_r(&local, &tm);
    char buf[64];
    const int off = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    std::snprintf(buf, sizeof buf, "%s, %d %s %d %02d:%02d:%02d %c%02d%02d", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
    return buf;
}

std::vector<Sample> make_samples() {
    static const std::vector<std::string> names = {
        "John Smith",    "Zoë Ångström",      "José Müller",    "Søren Kierkegaard", "François Lefèvre",
        "Łukasz Wiśniewski", "山田太郎",       "Анна Петрова",   "Mary O'Neil",       "Ärztekammer Nord",
        "Björk Guðmundsdóttir", "Noël Côté",  "Support Team",   "Ελένη Παπαδοπούλου", "",
    };
    static const std::vector<std::string> subjects = {
        "Quarterly report",
        "Re: Lunch on Friday?",
        "Réunion de l'équipe à 15 h",
        "Grüße aus München",
        "Ihre Bestellung Nr. 48213 wurde versandt",
        "Счёт за июнь",
        "日本語のテスト",
        "Fwd: Invoice #2024-0613 (please review before the end of the month)",
        "Café, crème brûlée et pâtisserie",
        "Votre colis est arrivé",
        "[list-dev] Patch v3 2/7: parser: handle folded header lines without a leading space",
    };
    static const std::vector<int> zones = {0, 60, 120, -300, -420, 330, 540, -180, 600};

    std::mt19937 rng(20240603);
    std::vector<Sample> samples;
    samples.reserve(kHeaders);
    for (int n = 0; n < kHeaders; ++n) {
        auto pick = [&](const auto& v) -> const auto& { return v[rng() % v.size()]; };
        auto mailbox = [&](int k) {
            const std::string& name = pick(names);
            const std::string addr = "user" + std::to_string(k) + "@mail" + std::to_string(rng() % 50) + ".example";
            if (name.empty()) return addr;
            const std::string display = ascii_only(name) && rng() % 2 ? "\"" + name + "\"" : encode_text(name, rng);
            return display + " <" + addr + ">";
        };
        const int64_t t = 1577836800 + int64_t(rng() % 189345600u);  // 2020 to 2025
        std::string h;
        h.reserve(2048);
        h += "Return-Path: <bounce-" + std::to_string(n) + "@lists.example>\r\n";
        for (int r = 0, hops = 2 + int(rng() % 3); r < hops; ++r) {
            h += "Received: from mail-" + std::to_string(rng() % 900) + ".relay.example (mail.relay.example [192.0.2." +
                 std::to_string(rng() % 250) + "])\r\n\tby mx" + std::to_string(r) +
                 ".example.org (Postfix) with ESMTPS id " + std::to_string(rng()) +
                 "\r\n\tfor <me@example.org>; " + rfc_date(t - r * 3, pick(zones)) + "\r\n";
        }
        h += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=relay.example; s=s1;\r\n"
             "\th=from:to:subject:date:message-id; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\r\n"
             "\tb=dzdVyOfAKCdLXdJOc9G2q8LoXSlEniSbav+yuU4zGeeruD00lszZVoG4ZHRNiYzR\r\n";
        h += "Message-ID: <" + std::to_string(rng()) + "." + std::to_string(n) + "@mail.example>\r\n";
        h += "Date: " + rfc_date(t, pick(zones)) + "\r\n";
        h += "From: " + mailbox(n) + "\r\n";
        const int recipients = 1 + int(rng() % 4);
        h += "To: ";
        for (int r = 0; r < recipients; ++r) h += (r ? ",\r\n " : "") + mailbox(n * 10 + r);
        if (rng() % 8 == 0) h += ", Team: a@team.example, " + mailbox(n * 10 + 9) + ";";
        h += "\r\n";
        if (rng() % 3 == 0) h += "Cc: " + mailbox(n * 7) + "\r\n";
        h += "Subject: " + encode_text(pick(subjects), rng) + "\r\n";
        h += "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"b" + std::to_string(n) + "\"\r\n";
        if (rng() % 4 == 0) h += "List-Unsubscribe: <mailto:leave@lists.example>, <https://lists.example/u>\r\n";
        if (rng() % 10 == 0) h += "X-Quillery-Send-At: " + std::to_string(t + 86400) + "\r\n";
        h += "\r\n";

        std::vector<std::string> flags;
        if (rng() % 3) flags.push_back("\\Seen");
        if (rng() % 9 == 0) flags.push_back("\\Flagged");
        if (rng() % 7 == 0) flags.push_back("\\Answered");
        if (rng() % 12 == 0) flags.push_back("$SnoozedUntil" + std::to_string(t + 3600));
        samples.push_back(Sample{std::move(h), std::move(flags), uint32_t(2000 + rng() % 200000)});
    }
    return samples;
}

const std::vector<Sample>& samples() {
    static const std::vector<Sample> all = make_samples();
    return all;
}

void BM_Summaries(benchmark::State& state) {
    const auto& all = samples();
    for (auto _ : state) {
        for (uint32_t i = 0; i < all.size(); ++i) {
            auto s = quillery::summary_from_header(i + 1, all[i].header, all[i].size, all[i].flags);
            benchmark::DoNotOptimize(s);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(all.size()));
}

void BM_GMimeParseOnly(benchmark::State& state) {
    const auto& all = samples();
    quillery::ensure_gmime();
    for (auto _ : state) {
        for (const auto& sample : all) {
            GMimeStream* stream = g_mime_stream_mem_new_with_buffer(sample.header.data(), sample.header.size());
            GMimeParser* parser = g_mime_parser_new_with_stream(stream);
            GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
            benchmark::DoNotOptimize(message);
            if (message) g_object_unref(message);
            g_object_unref(parser);
            g_object_unref(stream);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(all.size()));
}

// Counts the fields of each header: every line start that is not a continuation.
void BM_FieldScan(benchmark::State& state) {
    const auto& all = samples();
    for (auto _ : state) {
        size_t fields = 0;
        for (const auto& sample : all) {
            const std::string_view h = sample.header;
            size_t pos = 0;
            while (pos < h.size()) {
                if (h[pos] == '\r' || h[pos] == '\n') break;
                if (h[pos] != ' ' && h[pos] != '\t') ++fields;
                const void* nl = std::memchr(h.data() + pos, '\n', h.size() - pos);
                pos = nl ? size_t(static_cast<const char*>(nl) - h.data()) + 1 : h.size();
            }
        }
        benchmark::DoNotOptimize(fields);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(all.size()));
}

// The summaries of the first 50 headers, as one page of a folder.
const std::vector<quillery::Summary>& page_summaries() {
    static const std::vector<quillery::Summary> page = [] {
        std::vector<quillery::Summary> out;
        for (uint32_t i = 0; i < 50; ++i)
            out.push_back(quillery::summary_from_header(i + 1, samples()[i].header, samples()[i].size,
                                                        samples()[i].flags));
        return out;
    }();
    return page;
}

void BM_PageJsonDirect(benchmark::State& state) {
    const auto& page = page_summaries();
    for (auto _ : state) {
        std::string text = "[";
        for (size_t i = 0; i < page.size(); ++i) {
            if (i) text.push_back(',');
            quillery::append_summary_json(text, page[i]);
        }
        text.push_back(']');
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(page.size()));
}

// ---------------------------------------------------------------------------
// Pages of 50 hostile summaries against 50 ordinary ones of the same sizes. A
// hostile header is an ordinary one with one hostile field (or run of fields) put
// first; its ordinary twin gets the same number of bytes as further Received lines.

std::string repeat(std::string_view unit, size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (size_t k = 0; k < n; ++k) out += unit;
    return out;
}

// The hostile address fields, each about 75 to 110 KB.
std::string hostile_fields(int kind) {
    switch (kind % 6) {
    case 0: return "From: " + repeat("a (x, ", 13000) + "\r\n";               // unclosed comments
    case 1: return "To: " + repeat("a@b.example (x, ", 4800) + "\r\n";       // unclosed comments after addresses
    case 2: return "From: " + repeat(",", 100000) + "\r\n";                   // 100,000 empty pieces
    case 3: return "To: " + repeat(", ", 50000) + "x@y.example\r\n";           // the same, and one address
    case 4: return "To: " + repeat("someone@mail.example, ", 5000) + "\r\n";  // many addresses
    default: return "From: <" + repeat("a,", 38000) + "\r\n";                 // an unclosed angle bracket
    }
}

// Header blocks of thousands of short address fields, about 85 KB.
std::string many_fields(int kind) {
    if (kind % 2 == 0) return repeat("To: a@b.example\r\n", 5000);  // many To fields
    return repeat("From: x (\r\n", 8000);                            // many From fields without an address
}

std::string padded(std::string header, size_t size, int seed) {
    std::mt19937 rng{static_cast<uint32_t>(seed)};
    header.resize(header.size() - 2);  // the empty line goes back at the end
    while (header.size() + 2 < size) {
        header += "Received: from mail-" + std::to_string(rng() % 900) + ".relay.example (mail.relay.example [192.0.2." +
                  std::to_string(rng() % 250) + "])\r\n\tby mx.example.org (Postfix) with ESMTPS id " +
                  std::to_string(rng()) + "\r\n\tfor <me@example.org>; Mon, 3 Jun 2024 12:00:00 +0200\r\n";
    }
    return header + "\r\n";
}

struct Pages {
    std::vector<Sample> hostile, ordinary;
};

Pages make_pages(std::string (*fields)(int)) {
    Pages p;
    for (int i = 0; i < 50; ++i) {
        const Sample& base = samples()[size_t(i)];
        Sample bad = base;
        bad.header = fields(i) + base.header;
        Sample good = base;
        good.header = padded(base.header, bad.header.size(), i);
        p.hostile.push_back(std::move(bad));
        p.ordinary.push_back(std::move(good));
    }
    return p;
}

const Pages& pages() {
    static const Pages all = make_pages(&hostile_fields);
    return all;
}

const Pages& many_field_pages() {
    static const Pages all = make_pages(&many_fields);
    return all;
}

void page_of(benchmark::State& state, const std::vector<Sample>& page) {
    for (auto _ : state) {
        for (uint32_t i = 0; i < page.size(); ++i) {
            auto s = quillery::summary_from_header(i + 1, page[i].header, page[i].size, page[i].flags);
            benchmark::DoNotOptimize(s);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(page.size()));
}

void BM_HostilePage(benchmark::State& state) { page_of(state, pages().hostile); }
void BM_OrdinaryPage(benchmark::State& state) { page_of(state, pages().ordinary); }
void BM_ManyFieldsPage(benchmark::State& state) { page_of(state, many_field_pages().hostile); }
void BM_OrdinaryTwinsPage(benchmark::State& state) { page_of(state, many_field_pages().ordinary); }

BENCHMARK(BM_HostilePage)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_OrdinaryPage)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_ManyFieldsPage)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_OrdinaryTwinsPage)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_Summaries)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_PageJsonDirect)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_GMimeParseOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_FieldScan)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3);

// The console table as usual, and each benchmark's median time kept for the ratios.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians;  // function name to milliseconds per 10,000 headers
    std::map<std::string, double> cpu;      // the same in CPU time (steadier on a busy machine)

    MedianReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // Without repetitions there is no median: the single run stands in.
            if (run.aggregate_name == "median" || (run.run_type == Run::RT_Iteration && run.repetitions <= 1)) {
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
                cpu[run.run_name.function_name] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Repetitions interleaved in random order by default, so that a burst of load on
    // the machine does not land on one benchmark only; a flag given by hand wins.
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    size_t bytes = 0;
    for (const auto& s : samples()) bytes += s.header.size();
    std::printf("%d header blocks, %zu bytes in all\n", kHeaders, bytes);

    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto& m = reporter.medians;
    if (m.count("BM_Summaries") && m.count("BM_GMimeParseOnly") && m.count("BM_FieldScan")) {
        const double summaries = m["BM_Summaries"];
        std::printf("\nsummaries of %d headers: %.1f ms (median)\n", kHeaders, summaries);
        std::printf("ratio against GMime building whole messages (the former way): %.2f\n",
                    summaries / m["BM_GMimeParseOnly"]);
        std::printf("ratio against a field-boundary scan:                          %.1f\n",
                    summaries / m["BM_FieldScan"]);
    }
    auto& c = reporter.cpu;
    auto compare = [&](const char* what, const Pages& p, const char* bad, const char* good) {
        if (!m.count(bad) || !m.count(good)) return;
        size_t bytes = 0;
        for (const auto& s : p.hostile) bytes += s.header.size();
        std::printf("page of 50 %s (%zu KB of header): %.2f ms, 50 ordinary ones of the same sizes: %.2f ms "
                    "(%.2fx; in CPU time %.2f ms against %.2f ms, %.2fx)\n",
                    what, bytes / 1024, m[bad], m[good], m[bad] / m[good], c[bad], c[good], c[bad] / c[good]);
    };
    compare("hostile address fields", pages(), "BM_HostilePage", "BM_OrdinaryPage");
    compare("blocks of 5,000 to 8,000 address fields", many_field_pages(), "BM_ManyFieldsPage",
            "BM_OrdinaryTwinsPage");
    if (m.count("BM_PageJsonDirect"))
        std::printf("page of 50 summaries as JSON: %.1f us\n", m["BM_PageJsonDirect"]);
    return 0;
}
