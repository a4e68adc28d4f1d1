// Members as real processes (kavu-chat-ctl serve) over loopback, each on a
// data directory of its own; actions are applied to their document files as
// the app and agents do.
#include "ctl/ctl.h"
#include "sync/member_files.h"

#include <blobstore/blob_store.h>
#include <blobstore/fs_blob_store.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace chat::sync {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

struct CtlRun {
    int status = 0;
    std::string out, err;
};

CtlRun ctl(std::vector<std::string> args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    CtlRun r;
    r.status = ctl::run(args, in, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

template <typename Pred> bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

// One member: a data directory and, while serving, its process.
struct Member {
    fs::path dir;
    pid_t pid = -1;
    std::string ticket;
    std::vector<std::string> prefix; // runs the member under this command (ip netns exec NS)
    std::string bind = "127.0.0.1";

    std::string file() const { return (dir / "workspace.kdoc").string(); }
    fs::path xdg() const { return dir / "xdg"; }
    // The blob store the member's process uses.
    blobstore::FsBlobStore blobs() const {
        fs::path home = xdg();
        return blobstore::FsBlobStore(blobstore::FsBlobStore::default_root([home](std::string_view name) {
                                          return name == "XDG_DATA_HOME"
                                                     ? std::optional<std::string>(home.string())
                                                     : std::nullopt;
                                      }),
                                      blobstore::BlobLimits{});
    }

    void serve(std::optional<std::string> join = std::nullopt) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        std::vector<std::string> args = prefix;
        for (std::string a : {std::string(KAVU_CTL), std::string("serve"), dir.string()})
            args.push_back(a);
        if (join) {
            args.push_back("--join");
            args.push_back(*join);
        }
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            setenv("KAVU_SYNC_BIND", bind.c_str(), 1);
            // Each member keeps its blobs apart from the others'.
            setenv("XDG_DATA_HOME", xdg().c_str(), 1);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n')
            line.push_back(c);
        close(out[0]);
        ASSERT_TRUE(line.starts_with("kavu-chat:")) << "serve printed: " << line;
        ticket = line;
    }
    void stop(int sig = SIGTERM) {
        if (pid <= 0)
            return;
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }
    void apply(const std::string& lines) {
        CtlRun r = ctl({"apply", file()}, lines);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // The channel's messages (id and text) and the channel list, or null
    // while there is no document.
    json view(const std::string& channel = "c_general") const {
        std::error_code ec;
        if (!fs::exists(file(), ec))
            return nullptr;
        CtlRun r = ctl({"read", file(), "--channel", channel});
        if (r.status != 0)
            return nullptr;
        json full = json::parse(r.out);
        json out = {{"channels", full["channels"]},
                    {"workspaces", full["workspaces"]},
                    {"participants", full["participants"]},
                    {"messages", json::array()}};
        for (auto& m : full["messages"])
            out["messages"].push_back({{"id", m["id"]}, {"text", m["text"]}, {"reactions", m["reactions"]}});
        return out;
    }
    bool has_message(const std::string& id, const std::string& channel = "c_general") const {
        json v = view(channel);
        if (v.is_null())
            return false;
        for (auto& m : v["messages"])
            if (m["id"] == id)
                return true;
        return false;
    }
};

std::string send(const std::string& id, const std::string& text, const std::string& channel = "c_general") {
    return json{{"SendMessage",
                 {{"channel", channel}, {"id", id}, {"author", "u_me"}, {"ts", 7}, {"text", text}}}}
               .dump() +
           "\n";
}

struct SyncProcesses : ::testing::Test {
    std::deque<Member> members;
    fs::path root;

    SyncProcesses() {
        setenv("KAVU_SYNC_BIND", "127.0.0.1", 1);
        root = fs::path(::testing::TempDir()) /
               ("sync_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(root);
    }
    ~SyncProcesses() override {
        for (auto& m : members)
            m.stop(SIGKILL);
        fs::remove_all(root);
    }
    Member& add(const std::string& name) {
        members.push_back(Member{.dir = root / name});
        fs::create_directories(members.back().dir);
        return members.back();
    }
    bool converged(std::initializer_list<Member*> ms, const std::string& channel = "c_general") {
        return eventually([&] {
            json first = (*ms.begin())->view(channel);
            if (first.is_null())
                return false;
            for (Member* m : ms)
                if (m->view(channel) != first)
                    return false;
            return true;
        });
    }
};

// Concurrent messages, edits, reactions, renames, channel moves and call
// joins on three members reach all three; the third member, invited by the
// first, reaches the second through the address the document carries once
// the first is gone.
TEST_F(SyncProcesses, ThreeMembersConvergeAndReachEachOtherWithoutTheInviter) {
    Member& a = add("a");
    Member& b = add("b");
    Member& c = add("c");
    ASSERT_EQ(ctl({"seed", a.file(), "--demo"}).status, 0);
    a.apply(send("m_base", "base"));
    a.serve();
    b.serve(a.ticket);
    CtlRun invite = ctl({"invite", a.dir.string()});
    ASSERT_EQ(invite.status, 0) << invite.err;
    c.serve(invite.out.substr(0, invite.out.find('\n')));
    ASSERT_TRUE(converged({&a, &b, &c}));

    a.apply(send("m_a", "from a") + R"({"RenameChannel":{"id":"c_crit","name":"crit-a"}})"
                                    "\n"
                                    R"({"ReorderChannel":{"id":"c_frontend","up":true}})"
                                    "\n");
    b.apply(send("m_b", "from b") +
            R"({"AddReaction":{"channel":"c_general","msg":"m_base","emoji":"👍","user":"u_b"}})"
            "\n"
            R"({"JoinCall":{"channel":"c_standup","user":"u_b"}})"
            "\n");
    c.apply(send("m_c", "from c") +
            R"({"EditMessage":{"channel":"c_general","id":"m_base","text":"edited","ts":9}})"
            "\n"
            R"({"AddReaction":{"channel":"c_general","msg":"m_base","emoji":"🎉","user":"u_c"}})"
            "\n");
    ASSERT_TRUE(converged({&a, &b, &c}));
    json v = a.view();
    for (const char* id : {"m_a", "m_b", "m_c"})
        EXPECT_TRUE(a.has_message(id)) << id;
    std::string all = v.dump();
    EXPECT_NE(all.find("crit-a"), std::string::npos);
    EXPECT_NE(all.find("edited"), std::string::npos);
    EXPECT_NE(all.find("u_b"), std::string::npos) << "the call join and the reaction";
    EXPECT_NE(all.find("🎉"), std::string::npos);

    a.stop();
    c.apply(send("m_after", "without a"));
    EXPECT_TRUE(eventually([&] { return b.has_message("m_after"); }));
}

// A member killed in the middle of receiving a large document keeps a file
// that loads with everything it had saved; edits made while apart merge
// when the members meet again, without a new invite.
TEST_F(SyncProcesses, KilledAndOfflineMembersLoseNothingAndMergeOnReconnect) {
    Member& a = add("a");
    Member& b = add("b");
    ASSERT_EQ(ctl({"seed", a.file(), "--demo"}).status, 0);
    std::string many;
    for (int i = 0; i < 3000; ++i)
        many +=
            send("m_bulk" + std::to_string(i), "message number " + std::to_string(i) + " with some words");
    a.apply(many);
    ASSERT_EQ(ctl({"seed", b.file(), "--home", "u_b", "Bee", "BE"}).status, 0);
    b.apply(send("m_mine", "saved before joining"));
    a.serve();
    b.serve(a.ticket);
    std::this_thread::sleep_for(150ms);
    b.stop(SIGKILL);
    EXPECT_TRUE(b.has_message("m_mine")) << "the killed member's file loads with what it had saved";

    a.apply(send("m_off_a", "while apart"));
    b.apply(send("m_off_b", "while apart too"));
    b.serve(); // no ticket: the peer and the secret were kept
    ASSERT_TRUE(converged({&a, &b}));
    for (const char* id : {"m_mine", "m_off_a", "m_off_b", "m_bulk2999"})
        EXPECT_TRUE(a.has_message(id)) << id;
}

// Two documents started apart, each seeded and written to, keep both sides'
// content when they meet: the channel's messages of both, and channels
// only one side had.
TEST_F(SyncProcesses, TwoFreshDocumentsKeepBothSidesWhenTheyMeet) {
    Member& a = add("a");
    Member& b = add("b");
    ASSERT_EQ(ctl({"seed", a.file(), "--demo"}).status, 0);
    ASSERT_EQ(ctl({"seed", b.file(), "--demo"}).status, 0);
    a.apply(send("m_only_a", "a's side"));
    b.apply(
        send("m_only_b", "b's side") +
        R"({"CreateChannel":{"workspace":"ws_acme","category":"cat_acme_main","id":"c_bside","name":"bside","kind":"Text"}})"
        "\n" +
        send("m_in_new", "first in a new channel", "c_bside"));
    a.serve();
    b.serve(a.ticket);
    ASSERT_TRUE(converged({&a, &b}));
    for (Member* m : {&a, &b}) {
        EXPECT_TRUE(m->has_message("m_only_a"));
        EXPECT_TRUE(m->has_message("m_only_b"));
        EXPECT_TRUE(m->has_message("m_in_new", "c_bside"));
    }
}

// A file posted at one member (its blob put into that member's store, the
// message applied to its document as an agent would) reaches a member that
// joins later: the message by the sync, the blob fetched by its key and
// checked. That member then serves it on: a third member, invited by the
// second, gets it while the first is gone.
TEST_F(SyncProcesses, AnAttachmentPostedAtOneMemberArrivesCheckedAtTheOthers) {
    Member& a = add("a");
    Member& b = add("b");
    Member& c = add("c");
    std::vector<uint8_t> bytes(700'000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    auto put = a.blobs().put(bytes, blobstore::BlobInfo{});
    ASSERT_TRUE(put) << put.error_text();
    const std::string key = *put;
    ASSERT_EQ(ctl({"seed", a.file(), "--demo"}).status, 0);
    a.apply(
        json{{"SendMessage",
              {{"channel", "c_general"},
               {"id", "m_file"},
               {"author", "u_me"},
               {"ts", 7},
               {"text", "the notes"},
               {"attachment", {{"File", {{"name", "notes.bin"}, {"blob", key}, {"size", bytes.size()}}}}}}}}
            .dump() +
        "\n");
    a.serve();
    b.serve(a.ticket);
    ASSERT_TRUE(eventually([&] { return b.has_message("m_file"); }));
    // The message reads the same at b, and the blob is there, whole.
    CtlRun read = ctl({"read", b.file(), "--channel", "c_general"});
    ASSERT_EQ(read.status, 0);
    EXPECT_NE(read.out.find(key), std::string::npos);
    EXPECT_TRUE(eventually([&] { return b.blobs().get(key) == std::optional(bytes); }))
        << "b never stored the attachment's blob";

    a.stop();
    CtlRun invite = ctl({"invite", b.dir.string()});
    ASSERT_EQ(invite.status, 0) << invite.err;
    c.serve(invite.out.substr(0, invite.out.find('\n')));
    EXPECT_TRUE(eventually([&] { return c.blobs().get(key) == std::optional(bytes); }))
        << "c never got the blob from b";
}

// Two members in network namespaces of their own, joined by a virtual
// Ethernet pair: the members reach each other by the addresses in the
// ticket, not over a shared loopback. Needs root (CI runs as root).
TEST_F(SyncProcesses, MembersInSeparateNetworkNamespacesShareTheDocument) {
    std::string tag = std::to_string(getpid() % 100000);
    std::string ns_a = "kvsync_a" + tag, ns_b = "kvsync_b" + tag;
    std::string veth_a = "kva" + tag, veth_b = "kvb" + tag;
    auto sh = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
    if (getuid() != 0 || !sh("ip netns add " + ns_a))
        GTEST_SKIP() << "network namespaces need root";
    struct Cleanup {
        std::function<void()> fn;
        ~Cleanup() { fn(); }
    } cleanup{[&] {
        for (auto& m : members)
            m.stop(SIGKILL);
        sh("ip netns del " + ns_a);
        sh("ip netns del " + ns_b);
    }};
    ASSERT_TRUE(sh("ip netns add " + ns_b));
    ASSERT_TRUE(
        sh("ip link add " + veth_a + " netns " + ns_a + " type veth peer name " + veth_b + " netns " + ns_b));
    ASSERT_TRUE(sh("ip -n " + ns_a + " addr add 10.231.0.1/24 dev " + veth_a));
    ASSERT_TRUE(sh("ip -n " + ns_b + " addr add 10.231.0.2/24 dev " + veth_b));
    for (const auto& [ns, dev] : {std::pair{ns_a, veth_a}, std::pair{ns_b, veth_b}}) {
        ASSERT_TRUE(sh("ip -n " + ns + " link set lo up"));
        ASSERT_TRUE(sh("ip -n " + ns + " link set " + dev + " up"));
    }
    Member& a = add("a");
    Member& b = add("b");
    a.prefix = {"ip", "netns", "exec", ns_a};
    a.bind = "10.231.0.1";
    b.prefix = {"ip", "netns", "exec", ns_b};
    b.bind = "10.231.0.2";
    ASSERT_EQ(ctl({"seed", a.file(), "--demo"}).status, 0);
    a.serve();
    b.serve(a.ticket);
    ASSERT_TRUE(converged({&a, &b}));
    a.apply(send("m_from_a", "across namespaces"));
    b.apply(send("m_from_b", "and back"));
    ASSERT_TRUE(converged({&a, &b}));
    EXPECT_TRUE(b.has_message("m_from_a"));
    EXPECT_TRUE(a.has_message("m_from_b"));
}

} // namespace
} // namespace chat::sync
