// The real window on the desktop's accessibility bus: a private session bus
// with the AT-SPI bus launcher and registry, kavu-chat under Xvfb, and a
// small libatspi client (data/atspi_client.py) that finds the application,
// types into the composer, presses send, reads the message back, hears it
// announced and follows the focus when Tab is pressed in the window.
#include "window_harness.h"

namespace {

using namespace chat::testing;

constexpr const char* kBusLauncher = "/usr/libexec/at-spi-bus-launcher";
constexpr const char* kRegistry = "/usr/libexec/at-spi2-registryd";

TEST(WindowAtspi, AssistiveTechnologyReadsAndDrivesTheWindow) {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon", "/usr/bin/python3", "/usr/bin/xdotool",
                             kBusLauncher, kRegistry})
        if (!fs::exists(tool))
            GTEST_SKIP() << tool << " is not installed";
    std::optional<fs::path> app = find_built("kavu-chat");
    if (!app)
        GTEST_SKIP() << "kavu-chat is not built next to this test";
    std::optional<int> display = free_display();
    ASSERT_TRUE(display);

    fs::path dir = fs::temp_directory_path() / ("kavu-atspi-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "files");
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    std::string name = ":" + std::to_string(*display);
    std::string bus = "unix:path=" + (dir / "bus").string();

    Child xvfb({"/usr/bin/Xvfb", name, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
               {"PATH=/usr/bin:/bin"});
    bool up = wait_until([&] { return display_accepts(*display); }, 15s);
    if (!up || !xvfb.running()) {
        fs::remove_all(dir);
        GTEST_SKIP() << "Xvfb did not start on " << name;
    }
    std::vector<std::string> env = {"DISPLAY=" + name,
                                    "HOME=" + dir.string(),
                                    "USER=tester",
                                    "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                                    "XDG_DATA_HOME=" + (dir / "xdg").string(),
                                    "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                    "DBUS_SESSION_BUS_ADDRESS=" + bus,
                                    "GSETTINGS_BACKEND=memory",
                                    "PATH=/usr/bin:/bin"};
    Child session(
        {"/usr/bin/dbus-daemon", "--session", "--address=" + bus, "--nofork", "--nopidfile", "--nosyslog"},
        env);
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "bus"); }, 15s)) << "dbus-daemon did not start";
    // The launcher owns org.a11y.Bus and starts the accessibility bus, whose
    // daemon starts the registry when the first client asks for it.
    Child launcher({kBusLauncher, "--launch-immediately"}, env);
    // Until the launcher owns its name, asking for the bus would have the
    // session bus start a second launcher that races this one.
    bool launched = wait_until(
        [&] {
            std::optional<std::string> reply = run_output(
                {"/usr/bin/dbus-send", "--bus=" + bus, "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"});
            return reply && reply->find("boolean true") != std::string::npos;
        },
        15s);
    ASSERT_TRUE(launched) << "at-spi-bus-launcher did not take org.a11y.Bus";

    std::vector<std::string> chat_env = env;
    for (std::string e :
         {"KAVU_CHAT_DATA=" + (dir / "data").string(), "KAVU_CHAT_ATTACH_DIR=" + (dir / "files").string(),
          std::string("SDL_AUDIODRIVER=dummy"), std::string("ASAN_OPTIONS=detect_leaks=0"),
          std::string("KAVU_LOG=debug")})
        chat_env.push_back(std::move(e));
    Child chat({app->string()}, chat_env, dir / "chat.log");

    std::string output;
    int status =
        run_to_end({"/usr/bin/env", "-i", "DISPLAY=" + name, "DBUS_SESSION_BUS_ADDRESS=" + bus,
                    "HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                    "PATH=/usr/bin:/bin", "/usr/bin/timeout", "240", "/usr/bin/python3",
                    std::string(KAVU_SOURCE_DIR) + "/apps/chat/src/app/tests/ui/data/atspi_client.py",
                    "Kavu Chat", "Hello from a screen reader"},
                   "", &output);
    bool chat_running = chat.running();
    std::string chat_state = chat.state();
    std::string chat_log = log_tail(dir / "chat.log");
    chat.stop();
    launcher.stop();
    session.stop();
    xvfb.stop();
    fs::remove_all(dir);
    if (status == 77)
        GTEST_SKIP() << output;
    EXPECT_TRUE(chat_running) << "kavu-chat ended during the test (" << chat_state << "); its log:\n"
                              << chat_log;
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("message read: "), std::string::npos) << output;
    EXPECT_NE(output.find("Hello from a screen reader"), std::string::npos) << output;
    EXPECT_NE(output.find("focus moved to: "), std::string::npos) << output;
}

} // namespace
