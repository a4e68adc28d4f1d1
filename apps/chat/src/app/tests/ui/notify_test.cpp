// Desktop notifications through the application's hooks, to a notification
// server of the test's own on a private session bus: which messages raise
// one, what it says, and what activating it opens.
#include "interaction_fixture.h"

#include "doc/writers.h"

#include <ui/desktop_notifier.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace chat::app {
namespace {

namespace fs = std::filesystem;
namespace ui = kavu::ui;
using namespace std::chrono_literals;

class NotifyTest : public InteractionTest {
protected:
    // Skips when either tool is missing. Otherwise it makes a private directory, starts a session
    // bus whose socket lives there and waits for the socket file, then points
    // DBUS_SESSION_BUS_ADDRESS at it. It starts the Python double, which logs shown notifications
    // and writes a ready file. The notifier is installed before the base SetUp, and the window is
    // then sent to the background.
    void SetUp() override {
        if (!fs::exists("/usr/bin/dbus-daemon") || !fs::exists("/usr/bin/python3"))
            GTEST_SKIP() << "dbus-daemon or python3 is not installed";
        std::string pattern = (fs::path(::testing::TempDir()) / "kavu-notify-XXXXXX").string();
        // mkdtemp overwrites the XXXXXX in place, so pattern holds the created directory's path
        // afterwards.
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        m_dir = pattern;
        std::string address = "unix:path=" + (m_dir / "bus").string();
        m_daemon = spawn({"/usr/bin/dbus-daemon", "--session", "--address=" + address, "--nofork",
                          "--nopidfile", "--nosyslog"});
        ASSERT_TRUE(wait_for(m_dir / "bus")) << "dbus-daemon did not start";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        m_server =
            spawn({"/usr/bin/python3",
                   std::string(KAVU_SOURCE_DIR) + "/apps/chat/src/app/tests/ui/data/notification_double.py",
                   log().string(), (m_dir / "ready").string()});
        if (!wait_for(m_dir / "ready"))
            GTEST_SKIP() << "python3 with gi could not stand in for the notification server";
        // A raw pointer is kept because the app owns the notifier after the move; arrives needs it
        // to call flush.
        auto notifier = std::make_unique<ui::DesktopNotifier>("Kavu Chat", "org.kavu.chat");
        m_notifier = notifier.get();
        m_app.set_notifier(std::move(notifier));
        InteractionTest::SetUp();
        // The window goes to the background.
        send(ui::FocusChange{.focused = false});
        frame();
    }
    void TearDown() override {
        // The notifier is removed before the server and bus are stopped.
        m_app.set_notifier(nullptr);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // The server is stopped before the bus. waitpid reaps each child, and a pid of -1 from a
        // skipped or failed start is passed over.
        for (pid_t pid : {m_server, m_daemon}) {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
        }
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    // Forks and, in the child, calls execv with pointers into argv's own strings, so argv must
    // stay alive until then. args[0] must be a full path, since execv does no PATH search. A
    // failed exec ends the child with status 127; the parent gets the child's pid, or -1 if fork
    // fails.
    static pid_t spawn(std::vector<std::string> argv) {
        pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<char*> args;
            for (std::string& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        return pid;
    }
    static bool wait_for(const std::function<bool()>& ready) {
        // Polls up to 500 times at 20 ms, giving up after about 10 s.
        for (int i = 0; i < 500; ++i) {
            if (ready())
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    static bool wait_for(const fs::path& path) {
        return wait_for([&] { return fs::exists(path); });
    }
    fs::path log() const { return m_dir / "notifications.log"; }
    // Rereads the whole log on each call and parses every line as one JSON record, in the order
    // the double wrote them.
    std::vector<nlohmann::json> shown() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(log());
        for (std::string line; std::getline(in, line);)
            out.push_back(nlohmann::json::parse(line));
        return out;
    }

    // A message another member wrote, arriving as a peer's change would, and
    // the pass that takes it in.
    void arrives(ChatAction::SendMessage message) {
        // Timestamps are unique and rising: the first arrival gets 1782480001, the next
        // 1782480002.
        message.ts = 1782480000 + (++m_sent);
        m_app.dispatch(ChatAction{std::move(message)});
        frame();
        // flush waits up to 10 s for the notifier's pending work, so shown() does not read the log
        // before the double has written it.
        ASSERT_TRUE(m_notifier->flush(10s)) << "the notification server did not answer";
    }

    fs::path m_dir;
    ui::DesktopNotifier* m_notifier = nullptr; // owned by the app
    pid_t m_daemon = -1;
    pid_t m_server = -1;
    int m_sent = 0;
};

// The mention covers the first 4 bytes of the text, "@You" in the messages below.
Mention mention_of(std::string user) {
    return Mention{.user = std::move(user), .start = 0, .len = 4, .is_agent = false};
}

TEST_F(NotifyTest, MentionsAndFollowedThreadsInTheBackgroundRaiseOneNotificationEach) {
    // A mention in a conversation that is not open.
    arrives({.channel = "c_random",
             .id = "m_n1",
             .author = "u_lena",
             .text = "@You lunch at noon?",
             .mentions = {mention_of("u_me")}});
    std::vector<nlohmann::json> seen = shown();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["summary"], "Lena Moss in #random");
    EXPECT_EQ(seen[0]["body"], "@You lunch at noon?");
    EXPECT_EQ(seen[0]["app"], "Kavu Chat");
    EXPECT_EQ(seen[0]["desktop-entry"], "org.kavu.chat");

    // Nothing for one's own messages, messages that are not for the person,
    // or a mention of somebody else.
    arrives({.channel = "c_random", .id = "m_n2", .author = "u_me", .text = "sure", .mentions = {}});
    arrives({.channel = "c_random", .id = "m_n3", .author = "u_theo", .text = "me too", .mentions = {}});
    arrives({.channel = "c_general",
             .id = "m_n4",
             .author = "u_theo",
             .text = "@Nika ping",
             .mentions = {mention_of("u_nika")}});
    // None of the three arrivals above added a notification, so the count stays at 1.
    EXPECT_EQ(shown().size(), 1u);

    // A reply in a thread the person took part in; the body is markup-safe.
    arrives({.channel = "c_general", .id = "m_t1", .author = "u_me", .text = "thread start", .mentions = {}});
    arrives({.channel = "c_general",
             .id = "m_t2",
             .author = "u_nika",
             .text = "<b>a</b> & b",
             .parent = std::string("m_t1"),
             .mentions = {}});
    seen = shown();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["summary"], "Nika Ford in #general");
    // <, > and & in the body are sent as entities.
    EXPECT_EQ(seen[1]["body"], "&lt;b&gt;a&lt;/b&gt; &amp; b");

    // The open conversation in front of the person: no notification; the
    // same conversation while the window is in the background: one.
    send(ui::FocusChange{.focused = true});
    arrives({.channel = "c_crit",
             .id = "m_n5",
             .author = "u_lena",
             .text = "@You see this",
             .mentions = {mention_of("u_me")}});
    EXPECT_EQ(shown().size(), 2u);
    send(ui::FocusChange{.focused = false});
    arrives({.channel = "c_crit",
             .id = "m_n6",
             .author = "u_lena",
             .text = "@You and this",
             .mentions = {mention_of("u_me")}});
    EXPECT_EQ(shown().size(), 3u);

    // Do not disturb: nothing at all.
    doc::refresh_person(m_doc, "u_me", "You", "YU", 0, PresenceStatus::Dnd);
    m_doc.commit();
    frame();
    arrives({.channel = "c_random",
             .id = "m_n7",
             .author = "u_lena",
             .text = "@You still there?",
             .mentions = {mention_of("u_me")}});
    EXPECT_EQ(shown().size(), 3u);
}

TEST_F(NotifyTest, ActivatingANotificationOpensItsMessage) {
    arrives({.channel = "c_general", .id = "m_t1", .author = "u_me", .text = "thread start", .mentions = {}});
    arrives({.channel = "c_general",
             .id = "m_t2",
             .author = "u_lena",
             .text = "a reply for you",
             .parent = std::string("m_t1"),
             .mentions = {}});
    ASSERT_EQ(shown().size(), 1u);
    ASSERT_EQ(m_app.selection().channel, "c_crit");

    ::kill(m_server, SIGUSR1);
    // Runs a frame on each poll so the app can take in the activation, for up to about 10 s.
    bool opened = wait_for([&] {
        frame();
        return m_app.selection().channel == "c_general";
    });
    ASSERT_TRUE(opened) << "the activation did not open the conversation";
    // The reply is revealed, and its thread, keyed by the parent m_t1, is opened.
    EXPECT_EQ(m_app.selection().reveal, std::optional<std::string>("m_t2"));
    EXPECT_EQ(m_app.selection().thread, std::optional<std::string>("m_t1"));
}

} // namespace
} // namespace chat::app
