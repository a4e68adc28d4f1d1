/*
 * Tests the command-line tool mostly in-process, through `run`, with string streams standing in
 * for standard input, output and error. Each `CtlTest` gets its own temporary directory, named
 * after the test and removed afterwards, plus a document path inside it; `read` runs the read
 * command and parses its JSON output. The tests cover per-line reporting and refusals in apply,
 * unloadable, damaged and crafted files, seeding, decode-operation and usage errors. One test
 * starts the built executable as separate processes from two threads, checking that concurrent
 * writers to one file lose no acknowledged send.
 */
#include "ctl/ctl.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace chat::ctl {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The outcome of one in-process run: its exit status and everything written to stdout and stderr.
struct CtlRun {
    int status = 0;
    std::string out;
    std::string err;
};

// Calls run directly, with `input` as standard input; no process is started.
CtlRun run_ctl(std::vector<std::string> args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    CtlRun r;
    r.status = run(args, in, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

struct CtlTest : ::testing::Test {
    CtlTest() {
        // The directory is removed first so files left by an earlier run of the same test cannot
        // change the outcome.
        dir = fs::path(::testing::TempDir()) /
              ("ctl_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = (dir / "workspace.kdoc").string();
    }
    ~CtlTest() override { fs::remove_all(dir); }

    // Expects status 0. json::parse throws on output that is not JSON, which fails the test.
    json read(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"read", file};
        args.insert(args.end(), extra.begin(), extra.end());
        CtlRun r = run_ctl(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(r.out);
    }

    fs::path dir;
    std::string file;
};

TEST_F(CtlTest, ApplyReportsBadLinesAndKeepsTheGoodOnes) {
    std::string input =
        R"({"CreateChannel":{"workspace":"w","category":"","id":"c","name":"general","kind":"Text"}})"
        "\n"
        R"({"SetCallState":{"channel":"c","user":"u"}})"
        "\n"
        "\n"
        R"({"SendMessage":{"channel":"c","id":"m1","author":"u_me","ts":5,"text":"hello"}})"
        "\n"
        "not json\n";
    CtlRun r = run_ctl({"apply", file}, input);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line 2: missing field \"talking\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("line 5: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("line 4"), std::string::npos) << r.err;

    json doc = read({"--channel", "c", "--draft", "c"});
    ASSERT_EQ(doc["channels"].size(), 1u);
    // Unread is counted for the default person, who has not marked anything read yet.
    EXPECT_EQ(doc["channels"][0]["unread"], 1);
    ASSERT_EQ(doc["messages"].size(), 1u);
    EXPECT_EQ(doc["messages"][0]["text"], "hello");
    EXPECT_EQ(doc["messages"][0]["parent"], nullptr);
    EXPECT_EQ(doc["top_level_count"], 1);
    EXPECT_EQ(doc["draft"], nullptr);

    // A second run adds to the same file.
    r = run_ctl({"apply", file}, R"({"MarkRead":{"channel":"c","user":"u_me","count":1}})");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read()["channels"][0]["unread"], 0);
    EXPECT_EQ(read({"--person", "u_other"})["channels"][0]["unread"], 1);
}

TEST_F(CtlTest, AFileThatDoesNotLoadIsNeverOverwritten) {
    {
        std::ofstream garbage(file, std::ios::binary);
        garbage << "definitely not a document";
    }
    // Both apply and seed must fail on a file that does not load, and its bytes must stay exactly
    // as they were.
    CtlRun r = run_ctl({"apply", file}, R"({"DeleteChannel":{"id":"c"}})");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot load"), std::string::npos) << r.err;
    EXPECT_EQ(run_ctl({"seed", file, "--demo"}).status, 1);
    std::ifstream check(file, std::ios::binary);
    std::string content{std::istreambuf_iterator<char>(check), std::istreambuf_iterator<char>()};
    EXPECT_EQ(content, "definitely not a document");
}

TEST_F(CtlTest, SeedDemoAndReadIt) {
    ASSERT_EQ(run_ctl({"seed", file, "--demo"}).status, 0);
    json doc = read({"--channel", "c_crit"});
    EXPECT_EQ(doc["workspaces"].size(), 3u);
    EXPECT_EQ(doc["workspaces"][0],
              json::parse(R"({"id":"ws_acme","name":"Acme Design","glyph":"AD","color_idx":0,"order":0})"));
    EXPECT_EQ(doc["people"][0]["status"], "online");
    EXPECT_EQ(doc["participants"].size(), 3u);
    EXPECT_EQ(doc["participants"]["c_huddle"][0],
              json::parse(R"({"user":"u_lena","ticket":null,"talking":true,"muted":false,"deafened":false,)"
                          R"("audio_only":false,"sharing":false})"));
    // A voice channel with no participants appears as an empty array, not as a missing key.
    EXPECT_EQ(doc["participants"]["c_warroom"], json::array());
    EXPECT_EQ(doc["top_level_count"], 8);
    ASSERT_EQ(doc["messages"].size(), 11u);
    json concept_msg = doc["messages"][1];
    EXPECT_EQ(
        concept_msg["attachment"],
        json::parse(
            R"({"Image":{"name":"call-overlay-v3.png","blob":"kavu-demo://call-grid","w":640,"h":360}})"));
    EXPECT_EQ(concept_msg["reactions"][1], json::parse(R"({"emoji":"🔥","users":["u_oskar"]})"));
    EXPECT_EQ(doc["messages"][6]["history"][0]["ts"], 1782475020);
    for (const json& c : doc["channels"]) {
        if (c["id"] == "c_crit")
            EXPECT_EQ(c["unread"], 8);
    }

    // Seeding again changes nothing.
    ASSERT_EQ(run_ctl({"seed", file, "--home", "u_x", "X", "XX"}).status, 0);
    EXPECT_EQ(read()["people"].size(), 6u);
}

TEST_F(CtlTest, SeedHome) {
    ASSERT_EQ(run_ctl({"seed", file, "--home", "u_ann", "Ann", "AN"}).status, 0);
    json doc = read();
    EXPECT_EQ(doc["people"][0]["id"], "u_ann");
    EXPECT_EQ(doc["channels"].size(), 2u);
    // Without --channel the output has no messages key.
    EXPECT_EQ(doc.count("messages"), 0u);
}

TEST_F(CtlTest, DecodeOperation) {
    // The unknown field "x" is dropped when the operation is printed back as JSON.
    CtlRun ok = run_ctl({"decode-operation", "chat.operation"}, R"({"OpenPerson":{"user":"u","x":1}})"
                                                                "\n");
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "{\"OpenPerson\":{\"user\":\"u\"}}\n");
    // A kind that is not a chat operation is not an error: status 0.
    CtlRun other = run_ctl({"decode-operation", "chat.action"}, "{}");
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.out, "not a chat operation\n");
    CtlRun bad = run_ctl({"decode-operation", "chat.operation"}, R"({"OpenPerson":{}})");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "missing field \"user\"\n");
}

TEST_F(CtlTest, UsageErrors) {
    // Every malformed command gives 2. Reading a missing file gives 1 and does not create the
    // file.
    EXPECT_EQ(run_ctl({}).status, 2);
    EXPECT_EQ(run_ctl({"explode"}).status, 2);
    EXPECT_EQ(run_ctl({"seed", file}).status, 2);
    EXPECT_EQ(run_ctl({"read", file, "--channel"}).status, 2);
    EXPECT_EQ(run_ctl({"read", file}).status, 1) << "no such document";
    EXPECT_FALSE(fs::exists(file));
}

// Builds one SendMessage line with timestamp 5, newline-terminated so several can be joined into
// apply input.
std::string send_line(const std::string& channel, const std::string& id, const std::string& text,
                      const std::string& author = "u_me") {
    json a = {
        {"SendMessage", {{"channel", channel}, {"id", id}, {"author", author}, {"ts", 5}, {"text", text}}}};
    return a.dump() + "\n";
}

// Every action that leaves the document as it was is reported with its
// reason, and the run fails; the other lines are applied.
TEST_F(CtlTest, ApplyReportsActionsThatChangedNothing) {
    // Seeding --home gives channel c_general. The setup adds m_1 and a 👍 reaction so the duplicate
    // cases below have something to collide with.
    ASSERT_EQ(run_ctl({"seed", file, "--home", "u_me", "Me", "ME"}).status, 0);
    std::string setup = send_line("c_general", "m_1", "first") +
                        R"({"AddReaction":{"channel":"c_general","msg":"m_1","emoji":"👍","user":"u_me"}})"
                        "\n";
    ASSERT_EQ(run_ctl({"apply", file}, setup).status, 0);

    // 1024 * 1024 = 1048576 bytes, the size named in the over-limit reasons for the author and the
    // name.
    std::string huge(1024 * 1024, 'x');
    struct Case {
        std::string line;
        std::string reason;
    };
    // Case i sits on input line i + 1, and each must be refused with exactly its reason text.
    std::vector<Case> cases = {
        {send_line("c_nowhere", "m_2", "hi"), "no channel \"c_nowhere\""},
        {send_line("c_general", "m_1", "again"), "message id \"m_1\" is taken"},
        {send_line("c_general", "m 3", "hi"), "invalid message id"},
        {send_line("c_general", "m_4", std::string(65537, 'a')),
         "text is 65537 bytes, over the limit of 65536"},
        {send_line("c_general", "m_5", "hi", huge), "the author id is 1048576 bytes, over the limit of 256"},
        {R"({"EditMessage":{"channel":"c_general","id":"m_9","text":"x","ts":6}})"
         "\n",
         "no message \"m_9\" in channel \"c_general\""},
        {R"({"EditMessage":{"channel":"c_general","id":"m_1","text":"first","ts":6}})"
         "\n",
         "the message already has this text"},
        {R"({"AddReaction":{"channel":"c_general","msg":"m_1","emoji":"👍","user":"u_me"}})"
         "\n",
         "\"u_me\" already reacted with 👍"},
        {json({{"AddReaction",
                {{"channel", "c_general"},
                 {"msg", "m_1"},
                 {"emoji", std::string(100, 'e')},
                 {"user", "u_me"}}}})
                 .dump() +
             "\n",
         "the emoji is 100 bytes, over the limit of 64"},
        {json({{"RenameChannel", {{"id", "c_general"}, {"name", huge}}}}).dump() + "\n",
         "the name is 1048576 bytes, over the limit of 256"},
        {json({{"CreateCategory", {{"workspace", "ws_home"}, {"id", ""}, {"name", "x"}}}}).dump() + "\n",
         "the id is empty"},
        {R"({"DeleteMessage":{"channel":"c_general","id":"m_404"}})"
         "\n",
         "no message \"m_404\""},
        {R"({"MarkRead":{"channel":"c_general","user":"u_me","count":0}})"
         "\n",
         "the read marker is at 0 already"},
    };
    std::string input;
    for (const Case& c : cases)
        input += c.line;
    // This last line is line cases.size() + 1 = 14. It must be applied and must not be reported.
    input += send_line("c_general", "m_ok", "this one lands");
    CtlRun r = run_ctl({"apply", file}, input);
    EXPECT_EQ(r.status, 1);
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string prefix = "line " + std::to_string(i + 1) + ": ";
        auto at = r.err.find(prefix);
        ASSERT_NE(at, std::string::npos) << prefix << "\n" << r.err;
        auto end = r.err.find('\n', at);
        std::string reported = r.err.substr(at, end - at);
        // Only the report line for this case is searched, so one case's reason cannot match
        // another case's line.
        EXPECT_NE(reported.find("changed nothing: " + cases[i].reason), std::string::npos) << reported;
    }
    EXPECT_EQ(r.err.find("line " + std::to_string(cases.size() + 1)), std::string::npos) << r.err;

    json doc = read({"--channel", "c_general"});
    // Only the setup's m_1 and the final m_ok are present.
    ASSERT_EQ(doc["messages"].size(), 2u);
    EXPECT_EQ(doc["messages"][1]["text"], "this one lands");
    // Nothing of the 1 MB texts reached the file.
    EXPECT_LT(fs::file_size(file), 64u * 1024);
}

// A damaged file is not written to unless asked; a repair keeps a copy.
TEST_F(CtlTest, DamagedFileIsWrittenOnlyWithRepair) {
    ASSERT_EQ(run_ctl({"seed", file, "--demo"}).status, 0);
    // Cutting one byte leaves a valid prefix, so the file loads as damaged rather than failing to
    // load.
    fs::resize_file(file, fs::file_size(file) - 1);
    std::ifstream in(file, std::ios::binary);
    std::string damaged{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    in.close();

    CtlRun r = run_ctl({"apply", file}, send_line("c_general", "m_1", "hello"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is damaged after byte"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--repair"), std::string::npos) << r.err;
    // seed is refused as well, and the damaged bytes must be unchanged afterwards.
    EXPECT_EQ(run_ctl({"seed", file, "--demo"}).status, 1);
    std::ifstream again(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), std::istreambuf_iterator<char>()), damaged);

    // Reading still works, with a warning.
    CtlRun read_run = run_ctl({"read", file});
    EXPECT_EQ(read_run.status, 0);
    EXPECT_NE(read_run.err.find("warning"), std::string::npos);

    // --repair must be the trailing argument. Exactly one ".damaged-" copy must appear, holding
    // the damaged bytes.
    r = run_ctl({"seed", file, "--home", "u_me", "Me", "ME", "--repair"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".damaged-") != std::string::npos)
            copies.push_back(e.path());
    ASSERT_EQ(copies.size(), 1u);
    std::ifstream copy(copies[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), std::istreambuf_iterator<char>()), damaged);
    // After the repair the file loads cleanly, so a plain apply succeeds.
    EXPECT_EQ(run_ctl({"apply", file}, send_line("c_general", "m_1", "hello")).status, 0);
    EXPECT_EQ(read({"--channel", "c_general"})["messages"].size(), 1u);
}

// Files whose damage hides behind valid checksums: changes that refer to
// list and text elements that do not exist.
TEST_F(CtlTest, CraftedFilesAreReportedNotCrashedOn) {
    for (std::string name : {"crafted-list.kdoc", "crafted-text.kdoc"}) {
        SCOPED_TRACE(name);
        // Copies each crafted file from the source tree over the document. apply must fail naming
        // an element that does not exist, while read still succeeds.
        fs::copy_file(fs::path(KAVU_SOURCE_DIR) / "fuzz" / "crdt_load_fuzzer" / name, file,
                      fs::copy_options::overwrite_existing);
        CtlRun r = run_ctl({"apply", file}, send_line("c_general", "m_1", "hello"));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;
        CtlRun read_run = run_ctl({"read", file});
        EXPECT_EQ(read_run.status, 0) << read_run.err;
    }
}

// The kavu-chat-ctl executable beside this test's build directory.
std::optional<fs::path> find_ctl() {
    std::error_code ec;
    // /proc/self/exe gives this test binary's path (Linux). Each parent directory up to the root
    // is tried at both candidate locations.
    fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !ec && !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        for (fs::path candidate :
             {dir / "kavu-chat-ctl", dir / "apps" / "chat" / "src" / "ctl" / "kavu-chat-ctl"})
            if (fs::exists(candidate))
                return candidate;
    }
    return std::nullopt;
}

// Runs the executable with `input` on its standard input; its exit status.
int run_process(const fs::path& exe, const std::vector<std::string>& args, const std::string& input) {
    // Close-on-exec, so that a process started at the same time from another
    // thread never keeps this pipe's write end open and its reader waiting.
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = ::fork();
    // In the child, stdin becomes the pipe's read end and stderr goes to /dev/null. Exit status
    // 127 means execv failed.
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::close(in[0]);
        ::close(in[1]);
        if (FILE* null = std::fopen("/dev/null", "w"))
            ::dup2(fileno(null), STDERR_FILENO);
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    size_t done = 0;
    // Writes in a loop because write may take only part of the input. Closing the write end
    // afterwards gives the child end-of-file.
    while (done < input.size()) {
        ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Returns -1 when the pipe could not be made or the child did not exit normally; neither
    // counts as acknowledged.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two loops of kavu-chat-ctl processes sending to one file at once: every
// send that was acknowledged (exit 0) is in the file at the end.
TEST_F(CtlTest, ConcurrentProcessesKeepEveryAcknowledgedSend) {
    auto ctl = find_ctl();
    if (!ctl)
        GTEST_SKIP() << "kavu-chat-ctl is not built next to this test";
    ASSERT_EQ(run_ctl({"seed", file, "--home", "u_me", "Me", "ME"}).status, 0);
    // The channel's message list exists before the loops start: two first
    // messages sent at once would each create it, and the document model
    // then shows only one of the two lists (both stay in the file).
    ASSERT_EQ(run_ctl({"apply", file}, send_line("c_general", "m_first", "start")).status, 0);
    // Two threads each start 15 processes, 30 sends in all, with ids that are unique across loops
    // and iterations.
    constexpr int kPerLoop = 15;
    std::vector<std::string> acknowledged[2];
    std::vector<std::thread> loops;
    for (int l = 0; l < 2; ++l) {
        loops.emplace_back([&, l] {
            for (int i = 0; i < kPerLoop; ++i) {
                std::string id = "m_" + std::to_string(l) + "_" + std::to_string(i);
                if (run_process(*ctl, {"apply", file},
                                send_line("c_general", id, "loop " + std::to_string(l))) == 0)
                    acknowledged[l].push_back(id);
            }
        });
    }
    for (auto& t : loops)
        t.join();
    // All 30 sends must succeed, and every acknowledged id must then be readable from the file.
    EXPECT_EQ(acknowledged[0].size() + acknowledged[1].size(), size_t(2 * kPerLoop));
    json doc = read({"--channel", "c_general"});
    std::set<std::string> stored;
    for (const auto& m : doc["messages"])
        stored.insert(m["id"].get<std::string>());
    for (const auto& ids : acknowledged)
        for (const auto& id : ids)
            EXPECT_TRUE(stored.contains(id)) << id;
}

} // namespace
} // namespace chat::ctl
