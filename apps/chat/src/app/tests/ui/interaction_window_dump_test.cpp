// The accessibility dump of a real window: kavu-chat runs under a private
// Xvfb display and writes its tree to the file KAVU_UI_A11Y_DUMP names.
#include "window_harness.h"

namespace {

using namespace chat::testing;

TEST(WindowAccessibilityDump, LiveWindowWritesTheChatTree) {
    // Missing tools skip the test rather than fail it, so it does nothing on machines without a
    // display server or the built app.
    if (!fs::exists("/usr/bin/Xvfb"))
        GTEST_SKIP() << "Xvfb is not installed";
    std::optional<fs::path> app = find_built("kavu-chat");
    if (!app)
        GTEST_SKIP() << "kavu-chat is not built next to this test";
    std::optional<int> display = free_display();
    // A missing free display number fails the test instead of skipping it.
    ASSERT_TRUE(display);

    // The pid in the directory name keeps concurrent runs apart. HOME, data, files and the dump
    // all live under it, so the app starts with a fresh data directory.
    fs::path dir = fs::temp_directory_path() / ("kavu-a11y-" + std::to_string(getpid()));
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "files");
    fs::path dump = dir / "a11y.json";
    std::string name = ":" + std::to_string(*display);

    Child xvfb({"/usr/bin/Xvfb", name, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
               {"PATH=/usr/bin:/bin"});
    // Waits up to 15 s for the display to accept connections. If it never does, or Xvfb has
    // exited, the temp directory is removed before skipping.
    bool up = wait_until([&] { return display_accepts(*display); }, 15s);
    if (!up || !xvfb.running()) {
        fs::remove_all(dir);
        GTEST_SKIP() << "Xvfb did not start on " << name;
    }

    // The environment is built from scratch, so only these variables reach the app; audio output
    // goes to a dummy driver and sanitizer leak detection is turned off.
    std::vector<std::string> env = {"DISPLAY=" + name,
                                    "HOME=" + dir.string(),
                                    "USER=tester",
                                    "KAVU_CHAT_DATA=" + (dir / "data").string(),
                                    "KAVU_CHAT_ATTACH_DIR=" + (dir / "files").string(),
                                    "KAVU_UI_A11Y_DUMP=" + dump.string(),
                                    "XDG_DATA_HOME=" + (dir / "xdg").string(),
                                    "SDL_AUDIODRIVER=dummy",
                                    "ASAN_OPTIONS=detect_leaks=0",
                                    "PATH=/usr/bin:/bin"};
    Child chat({app->string()}, env);
    std::optional<nlohmann::json> tree;
    // The dump may be written before the window has its content, so this polls for up to 60 s
    // until both the heading and the message-list nodes are present.
    bool written = wait_until(
        [&] {
            tree = read_json_file(dump);
            return tree && child_node(*tree, "conversation-heading") && child_node(*tree, "message-list");
        },
        60s);
    // Whether the app was alive is recorded before it is stopped, for the failure message. Cleanup
    // runs before the assertion, so both processes and the directory go even when no dump
    // appeared.
    bool was_running = chat.running();
    chat.stop();
    xvfb.stop();
    fs::remove_all(dir);
    ASSERT_TRUE(written) << "no accessibility dump (kavu-chat running: " << was_running << ")";

    EXPECT_EQ(tree->value("label", ""), "Chat");
    EXPECT_EQ(tree->value("description", ""), "Channels in the current Kavu workspace");
    // A fresh data directory holds the home workspace with its general channel.
    EXPECT_EQ(child_node(*tree, "conversation-heading")->value("label", ""), "# general");
    EXPECT_EQ(child_node(*tree, "message-list")->value("label", ""), "Messages");
    // Every interface node carries a label and its place in the window.
    for (const auto& node : tree->at("children")) {
        std::string id = node.value("id", "");
        if (!id.starts_with("chat."))
            continue;
        EXPECT_FALSE(node.value("label", "").empty()) << id;
        ASSERT_TRUE(node.at("bounds").is_array()) << id;
        EXPECT_LT(node.at("bounds")[0].get<double>(), node.at("bounds")[2].get<double>()) << id;
    }
}

} // namespace
