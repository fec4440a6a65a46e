// scripts/check-layers: the order it prints, the includes it refuses, and the
// layer table in docs/architecture.md that must match its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Every path below is built from this source root, so the script, src and docs are always the
// checked-in ones unless a test points at a scratch copy.
const fs::path kRoot = QUILLERY_SOURCE_DIR;

struct Outcome {
    // Stays -1 when popen fails or the script does not exit normally, so neither case can pass for
    // the 0 or 1 the tests expect.
    int status = -1;
    std::string output;
};

// Runs the script through the shell with both paths single-quoted, so paths with spaces stay one
// argument each. The trailing 2>&1 puts the script's error messages into output, where the tests
// look for them.
Outcome check_layers(const fs::path& src, const fs::path& doc) {
    const std::string line = "'" + (kRoot / "scripts/check-layers").string() + "' '" + src.string() + "' '" +
                             doc.string() + "' 2>&1";
    Outcome out;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.output.append(buffer, n);
    const int raw = ::pclose(pipe);
    // A run ended by a signal has no exit code, so it is reported as -1.
    out.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // Opening the stream truncates the file, so a rewrite of the same path holds only the new
    // text.
    std::ofstream(path, std::ios::binary) << text;
}

// A folder of its own under the temporary directory, removed afterwards.
struct Scratch {
    // The process id and the test's name keep parallel runs and different tests from sharing a
    // folder.
    fs::path dir = fs::temp_directory_path() / ("check-layers-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Scratch() {
        // Clears anything left by an earlier run with the same process id and test name before the
        // test writes into it.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Scratch() { fs::remove_all(dir); }
};

// Lowest layer first: mailbox's list below names only the layers to its left and itself.
const std::string kOrder = "layer order: core accounts net mail imap pop3 smtp mailbox commands shell\n";

TEST(CheckLayers, TheTreeAndTheDocumentPassAndTheOrderIsPrinted) {
    const Outcome got = check_layers(kRoot / "src", kRoot / "docs/architecture.md");
    EXPECT_EQ(got.status, 0) << got.output;
    EXPECT_TRUE(got.output.starts_with(kOrder)) << got.output;
    // Mailbox may include both siblings imap and pop3, but no layer after it.
    EXPECT_NE(got.output.find("  mailbox: core accounts net mail imap pop3 mailbox\n"), std::string::npos);
}

// The document's table must be the enforced one, line for line.
TEST(CheckLayers, ADocumentThatDiffersFails) {
    Scratch scratch;
    const std::string doc = read_file(kRoot / "docs/architecture.md");
    const std::string line = "imap: core accounts net mail imap\n";
    // The lambdas below replace at whatever find returns, so this line must be present before they
    // run.
    ASSERT_NE(doc.find(line), std::string::npos);
    struct Case {
        std::string name, text, expected;
    };
    auto replaced = [&](const std::string& with) {
        std::string out = doc;
        out.replace(out.find(line), line.size(), with);
        return out;
    };
    auto swapped = [&] {
        const std::string next = "pop3: core accounts net mail pop3\n";
        std::string out = doc;
        // Needs the pop3 line to follow the imap line directly in the document; their order is
        // then reversed.
        out.replace(out.find(line + next), line.size() + next.size(), next + line);
        return out;
    };
    // Each expected text only needs to occur somewhere in the output, so it can be a fragment of a
    // longer message.
    const std::vector<Case> cases{
        {"imap may include pop3", replaced("imap: core accounts net mail pop3 imap\n"), "differs"},
        {"a layer left out", replaced(""), "differs"},
        {"two layers swapped", swapped(), "differs"},
        {"no block", "# Quillery\n\nno table here\n", "no ```layers block"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = scratch.dir / "architecture.md";
        write_file(path, c.text);
        const Outcome got = check_layers(kRoot / "src", path);
        EXPECT_EQ(got.status, 1) << got.output;
        EXPECT_NE(got.output.find(c.expected), std::string::npos) << got.output;
    }
    {
        // Missing altogether.
        const Outcome got = check_layers(kRoot / "src", scratch.dir / "none.md");
        EXPECT_EQ(got.status, 1) << got.output;
        EXPECT_NE(got.output.find("not found"), std::string::npos) << got.output;
    }
}

// Siblings never include each other, lower layers never include higher ones, and
// every folder must be a known layer.
TEST(CheckLayers, IncludesOutsideTheTableFail) {
    // Each case writes one file into a tree that passes on its own, so any failure comes from that
    // file alone.
    struct Case {
        std::string name, file, text, expected;
    };
    const std::vector<Case> cases{
        {"imap includes pop3", "imap/a.hpp", "#include \"pop3/client.hpp\"\n",
         "imap/a.hpp: the imap layer includes a header of pop3"},
        {"pop3 includes imap", "pop3/a.cpp", "  #  include \"imap/pool.hpp\"\n",
         "pop3/a.cpp: the pop3 layer includes a header of imap"},
        {"commands include pop3", "commands/a.cpp", "#include \"pop3/state.hpp\"\n",
         "commands/a.cpp: the commands layer includes a header of pop3"},
        {"mailbox includes commands", "mailbox/a.hpp", "#include \"commands/tasks.hpp\"\n",
         "mailbox/a.hpp: the mailbox layer includes a header of commands"},
        {"an unknown folder", "extra/a.hpp", "#include \"core/error.hpp\"\n", "src/extra: a folder that is no known layer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Scratch per case keeps one case's bad file out of the next. Its destructor
        // removes the folder at the end of each iteration.
        Scratch scratch;
        write_file(scratch.dir / "src" / "core/error.hpp", "#pragma once\n");
        // Mailbox including both imap and pop3 is allowed, so this file alone must never fail the
        // check.
        write_file(scratch.dir / "src" / "mailbox/ok.cpp", "#include \"imap/pool.hpp\"\n#include \"pop3/client.hpp\"\n");
        write_file(scratch.dir / "src" / c.file, c.text);
        // The real document is the table here, so the rules tested are the enforced ones.
        const Outcome got = check_layers(scratch.dir / "src", kRoot / "docs/architecture.md");
        EXPECT_EQ(got.status, 1) << got.output;
        EXPECT_NE(got.output.find(c.expected), std::string::npos) << got.output;
    }
    {
        // The same tree without the bad file passes.
        Scratch scratch;
        // Without core/error.hpp, this still passes: src holds only the mailbox folder.
        write_file(scratch.dir / "src" / "mailbox/ok.cpp", "#include \"imap/pool.hpp\"\n#include \"pop3/client.hpp\"\n");
        const Outcome got = check_layers(scratch.dir / "src", kRoot / "docs/architecture.md");
        EXPECT_EQ(got.status, 0) << got.output;
    }
}

}  // namespace
