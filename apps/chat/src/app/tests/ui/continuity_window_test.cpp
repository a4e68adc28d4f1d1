// The call's continuity layer in a real window: kavu-chat runs under Xvfb on
// a private session bus, another process (gdbus) restores a call snapshot,
// resumes it, asks the window to leave, hands a call over and hands over one
// whose screen share cannot start; dbus-monitor records the events the
// window reports, the accessibility dump shows the floating call and the
// saved document shows the person's call record.
#include <gtest/gtest.h>

#include "window_harness.h"

namespace {

using namespace chat::testing;

// A session bus that starts no services of its own, so that a request to a
// desktop portal fails at once instead of activating whatever the machine
// has installed.
constexpr const char* kBusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Holds the bus address and file paths of one running chat window, and reads back what the window
// exposes: replies to gdbus calls, its accessibility dump, its saved document through the ctl
// tool, and the dbus-monitor log.
class ContinuityWindow {
public:
    // The arguments are, in order: the bus address, the accessibility dump path, the saved
    // document path, the ctl binary, and the file that dbus-monitor writes to.
    ContinuityWindow(std::string bus, fs::path dump, fs::path document, fs::path ctl, fs::path events)
        : m_bus(std::move(bus)), m_dump(std::move(dump)), m_document(std::move(document)),
          m_ctl(std::move(ctl)), m_events(std::move(events)) {}

    // A method of the window's continuity object, as gdbus prints its reply;
    // nothing when the call failed.
    std::optional<std::string> call(const std::string& method,
                                    const std::vector<std::string>& args = {}) const {
        // Addresses the org.kavu.chat name at /org/kavu/Continuity; the method is qualified with
        // the org.kavu.Continuity1 interface, and its arguments follow as gdbus positional values.
        std::vector<std::string> argv = {"/usr/bin/gdbus", "call",
                                         "--address",      m_bus,
                                         "--dest",         "org.kavu.chat",
                                         "--object-path",  "/org/kavu/Continuity",
                                         "--method",       "org.kavu.Continuity1." + method};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_output(argv);
    }
    bool deliver(const std::string& target, const std::string& kind, const std::string& payload) const {
        auto reply = call("Deliver", {target, kind, payload});
        // Gives true only when the call succeeded and its printed reply contains "true", as in
        // "(true,)"; a failed call or a "(false,)" reply gives false.
        return reply && reply->find("true") != std::string::npos;
    }

    // Reads the dump again on every call and matches the prefix against the ids of the top-level
    // children only. It gives false when read_json_file yields nothing or the tree has no
    // children, so wait_until just keeps polling.
    bool node_shown(std::string_view prefix) const {
        auto tree = read_json_file(m_dump);
        if (!tree || !tree->contains("children"))
            return false;
        for (const auto& c : tree->at("children"))
            if (c.value("id", "").starts_with(prefix))
                return true;
        return false;
    }
    std::optional<nlohmann::json> read() const {
        auto out = run_output({m_ctl.string(), "read", m_document.string()});
        if (!out)
            return std::nullopt;
        // Parsing without exceptions turns malformed or partly written output into a discarded
        // value, which becomes nullopt instead of a throw.
        auto json = nlohmann::json::parse(*out, nullptr, false);
        if (json.is_discarded())
            return std::nullopt;
        return json;
    }
    // The call records of a voice channel in the saved document.
    std::optional<nlohmann::json> records(const std::string& channel) const {
        auto json = read();
        if (!json || !json->contains("participants"))
            return std::nullopt;
        const auto& all = json->at("participants");
        return all.contains(channel) ? all.at(channel) : nlohmann::json::array();
    }
    // What dbus-monitor wrote so far.
    std::string events() const {
        // Reads the whole log each time. dbus-monitor is still appending to it, so the text may
        // end partway through a message.
        std::ifstream in(m_events);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string m_bus;
    fs::path m_dump;
    fs::path m_document;
    fs::path m_ctl;
    fs::path m_events;
};

std::string continuation(const std::string& workspace, const std::string& channel, bool muted, bool camera,
                         bool screen) {
    // ordered_json keeps the keys in insertion order. The microphone is always present, share
    // audio is always off and muted, and only the mute flag, camera and screen share vary between
    // calls.
    nlohmann::ordered_json record = {
        {"workspace_id", workspace},
        {"channel_id", channel},
        {"media",
         {{"microphone", true}, {"camera", camera}, {"screen_share", screen}, {"share_audio", false}}},
        {"controls",
         {{"microphone_muted", muted},
          {"camera_muted", false},
          {"screen_share_paused", false},
          {"share_audio_muted", true}}}};
    // dump() with no indent writes compact JSON, the same form as the "key":value substrings the
    // test later searches for in Snapshot replies.
    return record.dump();
}

TEST(ContinuityWindow, ResumeLeaveAndHandOffFromAnotherProcess) {
    // A missing tool skips the test instead of failing it.
    for (const char* tool :
         {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon", "/usr/bin/dbus-monitor", "/usr/bin/gdbus", "/bin/sh"})
        if (!fs::exists(tool))
            GTEST_SKIP() << tool << " is not installed";
    std::optional<fs::path> app = find_built("kavu-chat");
    std::optional<fs::path> ctl = find_built(fs::path("src") / "ctl" / "kavu-chat-ctl");
    if (!app || !ctl)
        GTEST_SKIP() << "kavu-chat or kavu-chat-ctl is not built next to this test";
    std::optional<int> display = free_display();
    ASSERT_TRUE(display);

    // The directory is named after the process id so that parallel runs do not share it, and it is
    // removed first to clear anything left by an earlier run with the same id.
    fs::path dir = fs::temp_directory_path() / ("kavu-continuity-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "files");
    fs::create_directories(dir / "runtime");
    // XDG_RUNTIME_DIR is meant to be accessible by its owner only, so its mode is replaced with
    // owner read, write and execute.
    fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    {
        // The stream closes at the end of this block, so the whole config is on disk before
        // dbus-daemon reads it.
        std::ofstream config(dir / "bus.conf");
        config << kBusConfig;
    }
    fs::path dump = dir / "a11y.json";
    fs::path events = dir / "events.txt";
    std::string name = ":" + std::to_string(*display);
    // The daemon is started with this address, which puts its socket at dir/bus; the wait below
    // polls for that file.
    std::string bus = "unix:path=" + (dir / "bus").string();

    // Xvfb gets a 1280x800 screen with 24-bit depth and does not listen on TCP.
    Child xvfb({"/usr/bin/Xvfb", name, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
               {"PATH=/usr/bin:/bin"});
    bool up = wait_until([&] { return display_accepts(*display); }, 15s);
    // Before skipping, the temporary directory is removed, since a skip ends the test at once.
    if (!up || !xvfb.running()) {
        fs::remove_all(dir);
        GTEST_SKIP() << "Xvfb did not start on " << name;
    }
    // HOME and the XDG directories point inside the temporary directory, so the child processes
    // never read or write the real user's settings.
    std::vector<std::string> env = {"DISPLAY=" + name,
                                    "HOME=" + dir.string(),
                                    "USER=tester",
                                    "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                                    "XDG_DATA_HOME=" + (dir / "xdg").string(),
                                    "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                    "DBUS_SESSION_BUS_ADDRESS=" + bus,
                                    "PATH=/usr/bin:/bin"};
    // --nofork keeps dbus-daemon in the foreground, so the Child object holds the daemon's own
    // process.
    Child session({"/usr/bin/dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--address=" + bus,
                   "--nofork", "--nopidfile", "--nosyslog"},
                  env);
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "bus"); }, 15s)) << "dbus-daemon did not start";
    // The shell is used only to redirect output into the events file; exec replaces the shell with
    // dbus-monitor. The match rule keeps only signals on the org.kavu.Continuity1 interface.
    Child monitor({"/bin/sh", "-c",
                   "exec /usr/bin/dbus-monitor --address '" + bus +
                       "' \"type='signal',interface='org.kavu.Continuity1'\" > '" + events.string() + "'"},
                  env);

    // SDL_AUDIODRIVER=dummy lets audio start with no sound device. Turning off leak detection
    // stops a LeakSanitizer report from changing the exit code checked at the end.
    std::vector<std::string> chat_env = env;
    for (std::string e :
         {"KAVU_CHAT_DATA=" + (dir / "data").string(), "KAVU_CHAT_ATTACH_DIR=" + (dir / "files").string(),
          "KAVU_UI_A11Y_DUMP=" + dump.string(), std::string("SDL_AUDIODRIVER=dummy"),
          std::string("ASAN_OPTIONS=detect_leaks=0")})
        chat_env.push_back(std::move(e));
    ContinuityWindow w(bus, dump, dir / "data" / "workspace.kdoc", *ctl, events);
    {
        Child chat({app->string()}, chat_env);
        // Up to 90 s are allowed for the first window to appear and show a voice channel.
        ASSERT_TRUE(wait_until([&] { return w.node_shown("chat.voice-channel:"); }, 90s))
            << "no voice channel in the window";
        // The home workspace's voice channel, from the saved document.
        std::string workspace, voice;
        // Takes the first channel marked voice in the saved document, along with its workspace.
        // These are the ids the continuation records must name.
        ASSERT_TRUE(wait_until(
            [&] {
                auto json = w.read();
                if (!json || !json->contains("channels"))
                    return false;
                for (const auto& c : json->at("channels"))
                    if (c.value("voice", false)) {
                        workspace = c.value("workspace", "");
                        voice = c.value("id", "");
                        return true;
                    }
                return false;
            },
            30s));
        // Nothing to hand on while no call runs.
        ASSERT_TRUE(wait_until([&] { return w.call("Snapshot").has_value(); }, 30s))
            << "the window serves no continuity object";
        // With no call running, Snapshot returns an empty string, which gdbus prints as "('',)".
        EXPECT_EQ(w.call("Snapshot"), "('',)\n");

        // Restore checks what it is given; the resume message enters it.
        EXPECT_EQ(w.call("Restore", {"{"}), "(false,)\n");
        EXPECT_EQ(w.call("Restore", {continuation(workspace, "c_nowhere", true, false, false)}),
                  "(false,)\n");
        EXPECT_FALSE(w.deliver("kavu.chat", "resume", "")) << "a resume with nothing restored";
        std::string muted_audio_only = continuation(workspace, voice, true, false, false);
        // A well-formed record for the real voice channel is accepted, and a resume message can
        // then start it.
        EXPECT_EQ(w.call("Restore", {muted_audio_only}), "(true,)\n");
        EXPECT_FALSE(w.deliver("other.app", "resume", "")) << "another namespace's message";
        EXPECT_TRUE(w.deliver("kavu.chat", "resume", ""));

        ASSERT_TRUE(wait_until([&] { return w.node_shown("chat.call-leave"); }, 30s))
            << "the resumed call shows no floating call";
        // The user id is kept only to name the person in a failure message further down.
        std::string me;
        EXPECT_TRUE(wait_until(
            [&] {
                auto list = w.records(voice);
                if (!list || list->size() != 1)
                    return false;
                const auto& r = list->at(0);
                me = r.value("user", "");
                // Each default is chosen so that a missing key fails the check: muted and
                // audio_only default to false, and talking defaults to true.
                return r.value("muted", false) && r.value("audio_only", false) && !r.value("talking", true);
            },
            30s))
            << "the document does not show the resumed controls";
        EXPECT_TRUE(
            wait_until([&] { return w.events().find("call-state-changed") != std::string::npos; }, 30s))
            << w.events();
        auto snapshot = w.call("Snapshot");
        ASSERT_TRUE(snapshot);
        // The substring searches depend on the snapshot being compact JSON with no spaces after
        // colons.
        EXPECT_NE(snapshot->find("\"channel_id\":\"" + voice + "\""), std::string::npos) << *snapshot;
        EXPECT_NE(snapshot->find("\"microphone_muted\":true"), std::string::npos) << *snapshot;
        EXPECT_NE(snapshot->find("\"camera\":false"), std::string::npos) << *snapshot;

        // Leave, asked from outside: the call ends and the record goes.
        EXPECT_TRUE(w.deliver("kavu.chat", "leave", ""));
        EXPECT_TRUE(wait_until([&] { return !w.node_shown("chat.call-leave"); }, 30s))
            << "the call did not end";
        // The document must be readable and must list no records for the channel, so an unreadable
        // document does not count as an empty one.
        EXPECT_TRUE(wait_until([&] { return w.records(voice) && w.records(voice)->empty(); }, 30s))
            << "the document still lists " << me;
        // A second leave finds no call and is refused.
        EXPECT_FALSE(w.deliver("kavu.chat", "leave", "")) << "a leave outside a call";

        // A hand-off that shares the screen: this desktop has no portal, so
        // the resume fails, says why, and leaves no record behind.
        EXPECT_TRUE(w.deliver("kavu.chat", "handoff", continuation(workspace, voice, false, true, true)));
        EXPECT_TRUE(
            wait_until([&] { return w.events().find("call-resume-failed") != std::string::npos; }, 30s))
            << w.events();
        EXPECT_NE(w.events().find("screen capture unavailable"), std::string::npos) << w.events();
        EXPECT_TRUE(wait_until([&] { return !w.node_shown("chat.call-leave"); }, 30s));
        EXPECT_TRUE(wait_until([&] { return w.records(voice) && w.records(voice)->empty(); }, 30s));
        // The failed hand-off leaves nothing for Snapshot to report.
        EXPECT_EQ(w.call("Snapshot"), "('',)\n");

        // A plain hand-off: the call runs here, unmuted with the camera on.
        EXPECT_FALSE(w.deliver("kavu.chat", "handoff", "{}"));
        EXPECT_TRUE(w.deliver("kavu.chat", "handoff", continuation(workspace, voice, false, true, false)));
        ASSERT_TRUE(wait_until([&] { return w.node_shown("chat.call-leave"); }, 30s));
        EXPECT_TRUE(wait_until(
            [&] {
                auto list = w.records(voice);
                // The defaults are true here so that a missing muted or audio_only key fails the
                // check.
                return list && list->size() == 1 && !list->at(0).value("muted", true) &&
                       !list->at(0).value("audio_only", true);
            },
            30s));
        // The window gets up to 20 s to shut down, and it must exit with code 0.
        chat.stop(std::chrono::milliseconds(20000));
        EXPECT_EQ(chat.exit_code(), std::optional<int>(0));
    }
    // The helpers are stopped in the reverse order of starting, and the temporary directory is
    // removed last.
    monitor.stop();
    session.stop();
    xvfb.stop();
    fs::remove_all(dir);
}

} // namespace
