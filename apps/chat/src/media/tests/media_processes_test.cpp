// Backends in separate processes: over loopback, and (where the test may
// create them) in two network namespaces joined by a veth pair with netem
// loss and delay.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One media_peer process with pipes to its stdin and stdout.
class Peer {
public:
    // Wires the child's stdin to the read end of `in` and its stdout to the write end of `out`,
    // then runs argv[0] through a PATH lookup. If pipe creation fails, m_pid stays -1, so the
    // destructor does nothing.
    explicit Peer(std::vector<std::string> argv) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::vector<char*> args;
            for (std::string& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            // The char pointers point into this object's own argv copy, which lives until exec
            // replaces the process image.
            execvp(args[0], args.data());
            // _exit skips the parent's atexit handlers and inherited stdio buffers. The parent
            // then sees end of file on its pipe.
            _exit(127);
        }
        close(in[0]);
        // The parent must close its copy of the child's write end. Otherwise read on m_out would
        // never return 0 after the child exits.
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    // Asks the child to quit and closes its stdin, then checks for exit every 20 ms for up to 100
    // × 20 ms = 2 s. If it is still running it gets SIGKILL and a blocking wait, so no child
    // outlives its Peer.
    ~Peer() {
        if (m_pid <= 0)
            return;
        say("quit");
        close(m_in);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                close(m_out);
                return;
            }
            usleep(20'000);
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        close(m_out);
    }
    void say(const std::string& line) {
        std::string l = line + "\n";
        // The write result is ignored, and a short write is not retried.
        [[maybe_unused]] ssize_t n = write(m_in, l.data(), l.size());
    }
    // The next line, or nothing after the timeout.
    std::optional<std::string> line(std::chrono::milliseconds timeout = 10s) {
        // The deadline covers the whole call, not each poll. A poll that times out or is
        // interrupted loops back to check the deadline. End of file or a read error returns
        // nothing, even with a partial line buffered.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Complete lines already buffered are returned first, so several lines from one read
            // come out one per call: "ticket X\nsta" returns "ticket X" and keeps "sta".
            if (size_t nl = m_buffer.find('\n'); nl != std::string::npos) {
                std::string out = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return out;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buf[8192];
            ssize_t n = read(m_out, buf, sizeof buf);
            if (n <= 0)
                return std::nullopt;
            m_buffer.append(buf, static_cast<size_t>(n));
        }
    }
    std::optional<std::string> ticket() {
        auto l = line();
        // The first line read must be the ticket. Any other line is consumed and yields nothing.
        if (!l || !l->starts_with("ticket "))
            return std::nullopt;
        // substr(7) removes the 7-character "ticket " prefix.
        return l->substr(7);
    }
    struct Status {
        uint64_t echoes = 0;
        bool connected = false;
        uint64_t foreign = 0;
    };
    std::optional<Status> status() {
        // Expects the reply "status <echoes> <connected> <foreign>". connected is true only when
        // its field is exactly 1.
        say("status");
        auto l = line();
        if (!l || !l->starts_with("status "))
            return std::nullopt;
        std::istringstream in(l->substr(7));
        Status s;
        int connected = 0;
        in >> s.echoes >> connected >> s.foreign;
        s.connected = connected == 1;
        return s;
    }
    // Asks for status every 50 ms until pred accepts a reply or the limit passes. A timeout
    // returns nothing even if replies came back. Each status() call can block up to 10 s, so the
    // total can exceed the limit.
    template <typename Pred> std::optional<Status> wait_for(Pred pred, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::optional<Status> s;
        while (std::chrono::steady_clock::now() < deadline) {
            s = status();
            if (s && pred(*s))
                return s;
            usleep(50'000);
        }
        return std::nullopt;
    }

private:
    // -1 means no child was started, which the destructor checks.
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    // Holds bytes read past the last line returned.
    std::string m_buffer;
};

// Each process's first line is its ticket, and each is then given the other's ticket. A failed
// ASSERT here returns only from this helper, so the test goes on and fails at its next wait.
void pair_up(Peer& a, Peer& b, std::string& ta, std::string& tb) {
    auto a_ticket = a.ticket();
    auto b_ticket = b.ticket();
    ASSERT_TRUE(a_ticket && b_ticket);
    ta = *a_ticket;
    tb = *b_ticket;
    a.say("peer " + tb);
    b.say("peer " + ta);
}

TEST(MediaProcesses, TwoProcessesExchangeMediaOverLoopback) {
    Peer echo({MEDIA_PEER, "echo", "u_echo", "127.0.0.1"});
    Peer sender({MEDIA_PEER, "send", "u_send", "127.0.0.1"});
    std::string te, ts;
    pair_up(echo, sender, te, ts);
    // Needs 20 echoes within 15 s, then a live connection and no packets from unexpected senders.
    auto s = sender.wait_for([](const Peer::Status& s) { return s.echoes >= 20; }, 15s);
    ASSERT_TRUE(s) << "no echoes over loopback";
    EXPECT_TRUE(s->connected);
    EXPECT_EQ(s->foreign, 0u);
}

int sh(const std::string& command) {
    // Output is discarded, and the raw status from std::system is returned; only 0 means success.
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Two namespaces joined by a veth pair; removed again at the end.
struct Namespaces {
    std::string a, b, va, vb;
    bool ok = false;
    bool netem = false;

    Namespaces() {
        // The tag is the process id modulo 100000, so parallel runs on one host get different
        // names and interface names stay short: pid 1234567 gives "34567" and "kva34567".
        std::string tag = std::to_string(getpid() % 100000);
        a = "kvp2pa" + tag;
        b = "kvp2pb" + tag;
        va = "kva" + tag;
        vb = "kvb" + tag;
        // Without root or the ip tool, ok stays false and the test skips. The destructor still
        // runs its deletes, and their failures are ignored.
        if (geteuid() != 0 || sh("command -v ip") != 0)
            return;
        // The && chain stops at the first command that fails and leaves ok false. The destructor
        // removes whatever was already created. Each veth end is created directly inside its own
        // namespace.
        ok = sh("ip netns add " + a) == 0 && sh("ip netns add " + b) == 0 &&
             sh("ip link add " + va + " netns " + a + " type veth peer name " + vb + " netns " + b) == 0 &&
             sh("ip -n " + a + " addr add 10.213.7.1/24 dev " + va) == 0 &&
             sh("ip -n " + b + " addr add 10.213.7.2/24 dev " + vb) == 0 &&
             sh("ip -n " + a + " link set " + va + " up") == 0 &&
             sh("ip -n " + b + " link set " + vb + " up") == 0 && sh("ip -n " + a + " link set lo up") == 0 &&
             sh("ip -n " + b + " link set lo up") == 0;
        if (ok)
            netem = sh("ip netns exec " + a + " tc qdisc add dev " + va +
                       " root netem delay 20ms 5ms loss 5%") == 0;
    }
    ~Namespaces() {
        // Deleting a namespace also removes the veth end inside it.
        sh("ip netns del " + a);
        sh("ip netns del " + b);
    }
};

TEST(MediaProcesses, NamespacesJoinedByVethWithLossAndDelay) {
    Namespaces ns;
    if (!ns.ok)
        GTEST_SKIP() << "cannot create network namespaces here (needs root and iproute2)";
    if (!ns.netem)
        std::printf("note: tc netem unavailable in this kernel; running without loss and delay\n");
    // Each peer runs inside its namespace through ip netns exec, bound to "any".
    Peer echo({"ip", "netns", "exec", ns.b, MEDIA_PEER, "echo", "u_echo", "any"});
    Peer sender({"ip", "netns", "exec", ns.a, MEDIA_PEER, "send", "u_send", "any"});
    std::string te, ts;
    pair_up(echo, sender, te, ts);
    // The echo side's ticket must advertise its veth address, which shows it bound inside
    // namespace b.
    EXPECT_NE(te.find("10.213.7.2:"), std::string::npos) << te;
    auto s = sender.wait_for([](const Peer::Status& s) { return s.echoes >= 20; }, 20s);
    ASSERT_TRUE(s) << "no echoes across the veth pair";
    EXPECT_EQ(s->foreign, 0u);

    // The link goes away: the connection is noticed dead within seconds.
    ASSERT_EQ(sh("ip -n " + ns.a + " link set " + ns.va + " down"), 0);
    // Expects the sender to report a lost connection within 15 s of taking a's interface down.
    ASSERT_TRUE(sender.wait_for([](const Peer::Status& s) { return !s.connected; }, 15s))
        << "the vanished peer was not noticed";
    // It comes back: the next passes dial again and echoes resume.
    ASSERT_EQ(sh("ip -n " + ns.a + " link set " + ns.va + " up"), 0);
    // "replace" installs the netem qdisc whether or not the earlier one survived the link going
    // down and up.
    if (ns.netem)
        sh("ip netns exec " + ns.a + " tc qdisc replace dev " + ns.va + " root netem delay 20ms 5ms loss 5%");
    // The echo count before the reconnect, or 0 if the status query fails.
    uint64_t before = sender.status().value_or(Peer::Status{}).echoes;
    // Passes only once the sender is connected again and has seen 10 new echoes.
    EXPECT_TRUE(
        sender.wait_for([&](const Peer::Status& s) { return s.connected && s.echoes >= before + 10; }, 25s))
        << "the returning peer was not reconnected";
}

} // namespace
