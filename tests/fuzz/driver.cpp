// A small fuzzing driver for libFuzzer-style targets built with g++ and the
// address and undefined-behaviour sanitizers.
//
//   fuzz_<target> [options] [file or folder ...]
//
// Every file given (folders are walked recursively) is run once, in name order:
// the regression mode. With -runs or -max_total_time, a mutation loop follows,
// starting from those files; inputs that reach new code (the sources built with
// -fsanitize-coverage=trace-pc report the branches taken) join the pool.
//
// Options (libFuzzer's spelling):
//   -runs=N             mutated inputs to run (0: none unless a time is given)
//   -max_total_time=S   seconds of mutation
//   -seed=N             seed of the mutation loop (default 1: runs repeat exactly)
//   -max_len=B          largest mutated input (default 1 MiB); files replay whole
//   -timeout=S          seconds one input may take (default 25)
//   -rss_limit_mb=M     the process's resident memory limit (default 2048)
//   -artifact_prefix=P  where failing inputs are written (default ./), as
//                       P{crash,timeout,oom,leak}-<hash>
//   -leak_check=0|1     look for leaks after inputs that allocate more than they free
//
// Exit status: 0 when every input passed; 1 for a crash, time-out, memory
// blow-up or leak (the sanitizers' own status may differ, never 0); 2 for usage.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

extern "C" {
void __sanitizer_set_death_callback(void (*callback)(void));
void __sanitizer_print_stack_trace(void);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
int __lsan_do_recoverable_leak_check(void);

// Defaults for the sanitizers; the environment's ASAN_OPTIONS / UBSAN_OPTIONS still win.
const char* __asan_default_options() {
    return "handle_abort=1:allocator_may_return_null=0:max_allocation_size_mb=2048:"
           "detect_leaks=1:malloc_context_size=20:detect_stack_use_after_return=0:"
           "handle_segv=1:use_sigaltstack=1:print_summary=1";
}
const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
}

namespace {

// ---- Coverage ----
//
// The instrumented code calls __sanitizer_cov_trace_pc at every basic block; the
// pair (previous block, this block) is counted in a small map, as AFL does.
constexpr size_t kMapSize = 1 << 16;
uint8_t g_map[kMapSize];
uintptr_t g_prev = 0;
std::atomic<bool> g_tracing{false};

}  // namespace

extern "C" void __sanitizer_cov_trace_pc(void) {
    if (!g_tracing.load(std::memory_order_relaxed)) return;
    const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    const size_t at = (pc ^ g_prev) & (kMapSize - 1);
    ++g_map[at];
    g_prev = pc >> 1;
}

namespace {

uint8_t bucket(uint8_t hits) {
    if (hits == 0) return 0;
    if (hits <= 3) return static_cast<uint8_t>(1u << (hits - 1));  // 1, 2, 4
    if (hits <= 7) return 8;
    if (hits <= 15) return 16;
    if (hits <= 31) return 32;
    if (hits <= 127) return 64;
    return 128;
}

// The buckets seen so far for each pair.
uint8_t g_seen[kMapSize];
size_t g_seen_count = 0;

// Folds this run's map into what was seen; true when something is new. Clears the map.
bool take_coverage() {
    bool fresh = false;
    for (size_t i = 0; i < kMapSize; ++i) {
        if (!g_map[i]) continue;
        const uint8_t b = bucket(g_map[i]);
        g_map[i] = 0;
        if ((g_seen[i] | b) != g_seen[i]) {
            if (!g_seen[i]) ++g_seen_count;
            g_seen[i] |= b;
            fresh = true;
        }
    }
    return fresh;
}

// ---- Options ----

struct Options {
    uint64_t runs = 0;
    double max_total_time = 0;
    uint64_t seed = 1;
    size_t max_len = size_t{1} << 20;
    unsigned timeout = 25;
    size_t rss_limit_mb = 2048;
    std::string artifact_prefix = "./";
    bool leak_check = true;
    std::vector<std::string> paths;
};

bool parse_number(const char* text, uint64_t& out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno || end == text || *end) return false;
    out = v;
    return true;
}

bool parse_options(int argc, char** argv, Options& o) {
    for (int k = 1; k < argc; ++k) {
        const std::string_view arg = argv[k];
        if (arg.size() < 2 || arg[0] != '-') {
            o.paths.emplace_back(arg);
            continue;
        }
        const size_t eq = arg.find('=');
        if (eq == std::string_view::npos) {
            std::fprintf(stderr, "==driver== unknown option %s\n", argv[k]);
            return false;
        }
        const std::string_view name = arg.substr(1, eq - 1);
        const char* value = argv[k] + eq + 1;
        uint64_t n = 0;
        bool ok = true;
        if (name == "runs") ok = parse_number(value, o.runs);
        else if (name == "max_total_time") ok = parse_number(value, n), o.max_total_time = static_cast<double>(n);
        else if (name == "seed") ok = parse_number(value, o.seed);
        else if (name == "max_len") ok = parse_number(value, n) && n > 0, o.max_len = n;
        else if (name == "timeout") ok = parse_number(value, n) && n > 0, o.timeout = static_cast<unsigned>(n);
        else if (name == "rss_limit_mb") ok = parse_number(value, n), o.rss_limit_mb = n;
        else if (name == "artifact_prefix") o.artifact_prefix = value;
        else if (name == "leak_check") ok = parse_number(value, n), o.leak_check = n != 0;
        else {
            std::fprintf(stderr, "==driver== unknown option %s\n", argv[k]);
            return false;
        }
        if (!ok) {
            std::fprintf(stderr, "==driver== bad value in %s\n", argv[k]);
            return false;
        }
    }
    return true;
}

// ---- The input being run, and saving it when the run dies ----

Options g_options;
const uint8_t* g_input = nullptr;
size_t g_input_size = 0;
const char* g_input_path = nullptr;  // a replayed file; null for a mutated input
std::atomic<bool> g_dying{false};

uint64_t fnv1a(const uint8_t* data, size_t size) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

// Only async-signal-safe calls: this runs in signal handlers and in the sanitizers' death path.
void write_text(const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(2, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

void save_input(const char* kind) {
    if (g_dying.exchange(true)) return;
    if (g_input_path) {
        write_text("==driver== failing input: ");
        write_text(g_input_path);
        write_text("\n");
        return;
    }
    if (!g_input) return;
    char path[4096];
    std::snprintf(path, sizeof path, "%s%s-%016llx", g_options.artifact_prefix.c_str(), kind,
                  static_cast<unsigned long long>(fnv1a(g_input, g_input_size)));
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        write_text("==driver== could not write the failing input to ");
        write_text(path);
        write_text("\n");
        return;
    }
    size_t done = 0;
    while (done < g_input_size) {
        const ssize_t n = ::write(fd, g_input + done, g_input_size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    write_text("==driver== failing input saved to ");
    write_text(path);
    write_text("\n");
}

void on_death() { save_input("crash"); }

void on_alarm(int) {
    write_text("==driver== time-out: one input ran longer than the limit\n");
    __sanitizer_print_stack_trace();
    save_input("timeout");
    ::_exit(1);
}

size_t rss_mb() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[128];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    unsigned long long total = 0, resident = 0;
    if (std::sscanf(buf, "%llu %llu", &total, &resident) != 2) return 0;
    return static_cast<size_t>(resident * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE)) >> 20);
}

void watch_memory() {
    while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const size_t mb = rss_mb();
        if (g_options.rss_limit_mb && mb > g_options.rss_limit_mb) {
            char text[160];
            std::snprintf(text, sizeof text, "==driver== out of memory: resident %zu MB, limit %zu MB\n", mb,
                          g_options.rss_limit_mb);
            write_text(text);
            save_input("oom");
            ::_exit(1);
        }
    }
}

// ---- Leaks ----

std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_mallocs{0}, g_frees{0};

void malloc_hook(const volatile void*, size_t) {
    if (g_counting.load(std::memory_order_relaxed)) g_mallocs.fetch_add(1, std::memory_order_relaxed);
}
void free_hook(const volatile void*) {
    if (g_counting.load(std::memory_order_relaxed)) g_frees.fetch_add(1, std::memory_order_relaxed);
}

unsigned g_leak_checks = 0;

// ---- Running one input ----

// Runs the input with coverage; true when it reached new code.
bool run_one(const uint8_t* data, size_t size, const char* path) {
    // A copy of exactly `size` bytes, so reads past the end are caught.
    std::vector<uint8_t> copy(data, data + size);
    const uint8_t* p = copy.empty() ? nullptr : copy.data();
    g_input = copy.data();
    g_input_size = size;
    g_input_path = path;
    ::alarm(g_options.timeout);
    g_mallocs = 0;
    g_frees = 0;
    g_counting = true;
    g_prev = 0;
    g_tracing = true;
    LLVMFuzzerTestOneInput(p, size);
    g_tracing = false;
    g_counting = false;
    ::alarm(0);
    const bool fresh = take_coverage();
    if (g_options.leak_check && g_mallocs.load() > g_frees.load() && g_leak_checks < 2000) {
        // Caches filled on first use allocate more than they free once; run the
        // input again and look for a leak only if it still does.
        g_mallocs = 0;
        g_frees = 0;
        g_counting = true;
        ::alarm(g_options.timeout);
        LLVMFuzzerTestOneInput(p, size);
        ::alarm(0);
        g_counting = false;
        for (size_t i = 0; i < kMapSize; ++i) g_map[i] = 0;
        if (g_mallocs.load() > g_frees.load()) {
            ++g_leak_checks;
            if (__lsan_do_recoverable_leak_check()) {
                write_text("==driver== the input leaked memory\n");
                save_input("leak");
                std::exit(1);
            }
        }
    }
    g_input = nullptr;
    g_input_path = nullptr;
    return fresh;
}

bool read_file(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

void collect_files(const std::string& path, std::vector<std::string>& out) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "==driver== no such file or folder: %s\n", path.c_str());
        std::exit(2);
    }
    if (!S_ISDIR(st.st_mode)) {
        out.push_back(path);
        return;
    }
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == ".." || name.starts_with('.') || name.ends_with(".md")) continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) collect_files(path + "/" + name, out);
}

// ---- Mutation ----

struct Rng {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }
    // Mostly small, sometimes up to n: each power of two equally likely.
    size_t log_below(size_t n) {
        if (n <= 1) return 0;
        const int bits = 64 - __builtin_clzll(n);
        const size_t top = size_t{1} << below(static_cast<size_t>(bits));
        return std::min(n - 1, top + below(top));
    }
};

// Bytes and tokens that mean something to the parsers under test.
const std::string_view kTokens[] = {
    "(", ")", "[", "]", "{", "}", "<", ">", "\"", "\\", " ", "\r\n", "\n", "\r", ":", ",", ";", "@", "~{",
    "{0}\r\n", "{5}\r\n", "{4294967296}\r\n", "NIL", "nil", "* ", "A001 ", "OK ", "NO ", "BAD ", "BYE ",
    "FETCH ", "LIST ", "STATUS ", "FLAGS ", "BODY[", "BODY[HEADER]", "RFC822.HEADER", "UID ", "\\Seen",
    "$SnoozedUntil", "g:", "=?utf-8?q?", "=?UTF-8?B?", "?=", "From ", "To: ", "From: ", "Date: ",
    "Subject: ", "X-Quillery-Send-At: ", "\t", "\\u", "\\ud800", "true", "false", "null", "-0", "1e999",
    "18446744073709551616", "\"imap_port\":", "\"input\":", "{\"", "\":", "\xef\xbb\xbf", "\xc3\xa9", "\xff",
    std::string_view("\0", 1),
};

void mutate(std::vector<uint8_t>& d, const std::vector<std::vector<uint8_t>>& pool, Rng& rng, size_t max_len) {
    const size_t steps = 1 + rng.log_below(8);
    for (size_t s = 0; s < steps; ++s) {
        switch (rng.below(11)) {
            case 0:  // flip a bit
                if (!d.empty()) d[rng.below(d.size())] ^= static_cast<uint8_t>(1u << rng.below(8));
                break;
            case 1:  // set a byte
                if (!d.empty()) d[rng.below(d.size())] = static_cast<uint8_t>(rng.next());
                break;
            case 2: {  // insert random bytes
                const size_t n = 1 + rng.below(8);
                const size_t at = rng.below(d.size() + 1);
                std::vector<uint8_t> bytes(n);
                for (auto& b : bytes) b = static_cast<uint8_t>(rng.next());
                d.insert(d.begin() + static_cast<ptrdiff_t>(at), bytes.begin(), bytes.end());
                break;
            }
            case 3: {  // delete a range
                if (d.empty()) break;
                const size_t at = rng.below(d.size());
                const size_t n = 1 + rng.log_below(d.size() - at);
                d.erase(d.begin() + static_cast<ptrdiff_t>(at), d.begin() + static_cast<ptrdiff_t>(at + n));
                break;
            }
            case 4: {  // copy a chunk of the input elsewhere
                if (d.empty()) break;
                const size_t from = rng.below(d.size());
                const size_t n = 1 + rng.log_below(d.size() - from);
                const std::vector<uint8_t> chunk(d.begin() + static_cast<ptrdiff_t>(from),
                                                 d.begin() + static_cast<ptrdiff_t>(from + n));
                const size_t at = rng.below(d.size() + 1);
                d.insert(d.begin() + static_cast<ptrdiff_t>(at), chunk.begin(), chunk.end());
                break;
            }
            case 5: {  // splice: our head and another input's tail, or a chunk of it inserted
                if (pool.empty()) break;
                const auto& other = pool[rng.below(pool.size())];
                if (other.empty()) break;
                if (rng.below(2)) {
                    d.resize(rng.below(d.size() + 1));
                    const size_t from = rng.below(other.size());
                    d.insert(d.end(), other.begin() + static_cast<ptrdiff_t>(from), other.end());
                } else {
                    const size_t from = rng.below(other.size());
                    const size_t n = 1 + rng.log_below(other.size() - from);
                    const size_t at = rng.below(d.size() + 1);
                    d.insert(d.begin() + static_cast<ptrdiff_t>(at), other.begin() + static_cast<ptrdiff_t>(from),
                             other.begin() + static_cast<ptrdiff_t>(from + n));
                }
                break;
            }
            case 6: {  // repeat a short chunk many times: deep nesting, long lists
                if (d.empty()) break;
                const size_t from = rng.below(d.size());
                const size_t n = 1 + rng.below(std::min<size_t>(16, d.size() - from));
                const size_t room = max_len > d.size() ? (max_len - d.size()) / n : 0;
                if (room == 0) break;
                const size_t times = 1 + rng.log_below(room);
                std::vector<uint8_t> chunk(d.begin() + static_cast<ptrdiff_t>(from),
                                           d.begin() + static_cast<ptrdiff_t>(from + n));
                std::vector<uint8_t> run;
                run.reserve(n * times);
                for (size_t t = 0; t < times; ++t) run.insert(run.end(), chunk.begin(), chunk.end());
                d.insert(d.begin() + static_cast<ptrdiff_t>(from), run.begin(), run.end());
                break;
            }
            case 7:
            case 8: {  // insert or overwrite with a token
                const std::string_view t = kTokens[rng.below(std::size(kTokens))];
                const size_t at = rng.below(d.size() + 1);
                if (rng.below(2) || at + t.size() > d.size())
                    d.insert(d.begin() + static_cast<ptrdiff_t>(at), t.begin(), t.end());
                else
                    std::copy(t.begin(), t.end(), d.begin() + static_cast<ptrdiff_t>(at));
                break;
            }
            case 9: {  // replace a run of digits by another number
                if (d.empty()) break;
                size_t at = rng.below(d.size());
                while (at < d.size() && !(d[at] >= '0' && d[at] <= '9')) ++at;
                if (at == d.size()) break;
                size_t end = at;
                while (end < d.size() && d[end] >= '0' && d[end] <= '9') ++end;
                static const uint64_t kNumbers[] = {0, 1, 2, 9, 10, 100, 127, 128, 255, 256, 4096, 65535, 65536,
                                                    1u << 20, 0xffffffffull, 0x100000000ull, ~0ull};
                const uint64_t v = rng.below(2) ? kNumbers[rng.below(std::size(kNumbers))] : rng.next() >> rng.below(64);
                const std::string text = std::to_string(v);
                d.erase(d.begin() + static_cast<ptrdiff_t>(at), d.begin() + static_cast<ptrdiff_t>(end));
                d.insert(d.begin() + static_cast<ptrdiff_t>(at), text.begin(), text.end());
                break;
            }
            case 10:  // cut the end off
                if (!d.empty()) d.resize(rng.below(d.size()));
                break;
        }
        if (d.size() > max_len) d.resize(max_len);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    if (!parse_options(argc, argv, g_options)) return 2;
    const Options& o = g_options;

    __sanitizer_set_death_callback(on_death);
    __sanitizer_install_malloc_and_free_hooks(malloc_hook, free_hook);
    struct sigaction sa{};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGALRM, &sa, nullptr);
    std::thread(watch_memory).detach();

    std::vector<std::string> files;
    for (const auto& p : o.paths) collect_files(p, files);

    // Regression mode: every file once, whole.
    std::vector<std::vector<uint8_t>> pool;
    std::vector<uint8_t> data;
    const auto started = std::chrono::steady_clock::now();
    for (const auto& f : files) {
        if (!read_file(f, data)) {
            std::fprintf(stderr, "==driver== cannot read %s\n", f.c_str());
            return 2;
        }
        run_one(data.data(), data.size(), f.c_str());
        if (data.size() > o.max_len) data.resize(o.max_len);
        pool.push_back(data);
    }
    const double replay_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "==driver== %zu inputs replayed in %.1f s, %zu branch pairs seen\n", files.size(),
                 replay_seconds, g_seen_count);

    if (o.runs == 0 && o.max_total_time <= 0) return 0;

    // Mutation mode.
    if (pool.empty()) pool.emplace_back();
    Rng rng{o.seed};
    const auto loop_start = std::chrono::steady_clock::now();
    auto last_report = loop_start;
    uint64_t iterations = 0;
    std::vector<uint8_t> input;
    while (true) {
        if (o.runs && iterations >= o.runs) break;
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - loop_start).count();
        if (o.max_total_time > 0 && elapsed >= o.max_total_time) break;
        if (now - last_report > std::chrono::seconds(10)) {
            last_report = now;
            std::fprintf(stderr, "==driver== #%llu %.0f s, %.0f runs/s, pool %zu, branch pairs %zu\n",
                         static_cast<unsigned long long>(iterations), elapsed,
                         static_cast<double>(iterations) / std::max(elapsed, 1e-3), pool.size(), g_seen_count);
        }
        // The smaller of two picks: short inputs run faster, long ones still get their turn.
        const auto& a = pool[rng.below(pool.size())];
        const auto& b = pool[rng.below(pool.size())];
        input = a.size() <= b.size() ? a : b;
        mutate(input, pool, rng, o.max_len);
        if (run_one(input.data(), input.size(), nullptr) && pool.size() < 20000) pool.push_back(input);
        ++iterations;
    }
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - loop_start).count();
    std::fprintf(stderr, "==driver== done: %llu mutated inputs in %.0f s, pool %zu, branch pairs %zu, no failure\n",
                 static_cast<unsigned long long>(iterations), total, pool.size(), g_seen_count);
    return 0;
}
