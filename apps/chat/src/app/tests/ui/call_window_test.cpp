// A call in a real window: kavu-chat runs under a private Xvfb display, the
// test clicks through XTEST at the places the accessibility dump gives, and
// reads the saved workspace document with kavu-chat-ctl. Joining shows the
// floating card, the card expands to the stage and folds back, audio only
// reaches the document, leaving removes the person's call record, and so
// does quitting while in a call.
#include <gtest/gtest.h>

#include "window_harness.h"

namespace {

using namespace chat::testing;

// Wraps the running app's accessibility dump and its saved document. Each node lookup reads the
// dump file again and each record lookup runs kavu-chat-ctl again, so every query sees what the
// app has written most recently.
class CallWindow {
public:
    CallWindow(fs::path dump, fs::path document, fs::path ctl, WindowClicker& pointer)
        : m_dump(std::move(dump)), m_document(std::move(document)), m_ctl(std::move(ctl)),
          m_pointer(pointer) {}

    std::optional<nlohmann::json> tree() const { return read_json_file(m_dump); }
    // The first interface node whose id starts with `prefix`.
    std::optional<nlohmann::json> node(std::string_view prefix) const {
        auto t = tree();
        // Only the top-level children are searched; a missing or unparsable dump, or one without
        // "children", gives nullopt.
        if (!t || !t->contains("children"))
            return std::nullopt;
        for (const auto& c : t->at("children"))
            if (c.value("id", "").starts_with(prefix))
                return c;
        return std::nullopt;
    }
    // Polls until a node with that id prefix appears, for 30 s unless told otherwise; gone below
    // waits for the opposite.
    bool shown(std::string_view id, std::chrono::seconds limit = 30s) const {
        return wait_until([&] { return node(id).has_value(); }, limit);
    }
    bool gone(std::string_view id, std::chrono::seconds limit = 30s) const {
        return wait_until([&] { return !node(id).has_value(); }, limit);
    }
    // Clicks the centre of the node's bounds, read as [x0, y0, x1, y1]: bounds [100, 40, 300, 80]
    // give (200, 60). Returns false when the node is absent or the pointer's click fails.
    bool click(std::string_view id) {
        auto n = node(id);
        if (!n)
            return false;
        const auto& b = n->at("bounds");
        double x = (b[0].get<double>() + b[2].get<double>()) / 2;
        double y = (b[1].get<double>() + b[3].get<double>()) / 2;
        return m_pointer.click(x, y);
    }
    // The call records of a voice channel in the saved document.
    std::optional<nlohmann::json> records(const std::string& channel) const {
        // Runs "kavu-chat-ctl read" on the document and parses its output without exceptions;
        // failing to run or parse, or a result without "participants", gives nullopt.
        auto out = run_output({m_ctl.string(), "read", m_document.string()});
        if (!out)
            return std::nullopt;
        auto json = nlohmann::json::parse(*out, nullptr, false);
        if (json.is_discarded() || !json.contains("participants"))
            return std::nullopt;
        const auto& all = json.at("participants");
        // A channel absent from "participants" gives an empty array, not nullopt, so a readable
        // document with no records differs from an unreadable one.
        return all.contains(channel) ? all.at(channel) : nlohmann::json::array();
    }
    // Returns nullopt both when the document cannot be read and when the user has no record;
    // callers that must tell these apart also check records.
    std::optional<nlohmann::json> record(const std::string& channel, const std::string& user) const {
        auto list = records(channel);
        if (!list)
            return std::nullopt;
        for (const auto& r : *list)
            if (r.value("user", "") == user)
                return r;
        return std::nullopt;
    }

private:
    fs::path m_dump;
    fs::path m_document;
    fs::path m_ctl;
    WindowClicker& m_pointer;
};

// Runs the built app end to end. It skips when Xvfb, either binary, the display or XTEST is
// unavailable, removing its temporary directory on the later skips.
TEST(CallWindow, JoinExpandCollapseAudioOnlyLeaveAndQuit) {
    if (!fs::exists("/usr/bin/Xvfb"))
        GTEST_SKIP() << "Xvfb is not installed";
    std::optional<fs::path> app = find_built("kavu-chat");
    std::optional<fs::path> ctl = find_built(fs::path("src") / "ctl" / "kavu-chat-ctl");
    if (!app || !ctl)
        GTEST_SKIP() << "kavu-chat or kavu-chat-ctl is not built next to this test";
    std::optional<int> display = free_display();
    ASSERT_TRUE(display);

    // The process id in the directory name keeps runs in parallel apart.
    fs::path dir = fs::temp_directory_path() / ("kavu-call-window-" + std::to_string(getpid()));
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "files");
    fs::path dump = dir / "a11y.json";
    fs::path document = dir / "data" / "workspace.kdoc";
    std::string name = ":" + std::to_string(*display);

    // Xvfb runs on a free display number with a 1280x800 24-bit screen and no TCP listener.
    Child xvfb({"/usr/bin/Xvfb", name, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
               {"PATH=/usr/bin:/bin"});
    bool up = wait_until([&] { return display_accepts(*display); }, 15s);
    if (!up || !xvfb.running()) {
        fs::remove_all(dir);
        GTEST_SKIP() << "Xvfb did not start on " << name;
    }
    WindowClicker pointer(name, "Kavu Chat");
    ASSERT_TRUE(pointer.connected());
    if (!pointer.has_xtest()) {
        pointer.close();
        fs::remove_all(dir);
        GTEST_SKIP() << "the X server has no XTEST extension";
    }

    // Home, data, attachment and XDG paths all point into the temporary directory. The app is
    // asked for the accessibility dump, audio goes to SDL's dummy driver, and ASan leak detection
    // is off.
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
    CallWindow w(dump, document, *ctl, pointer);
    {
        // The app process belongs to this block, so it is stopped before the cleanup after the
        // block.
        Child chat({app->string()}, env);
        ASSERT_TRUE(w.shown("chat.voice-channel:", 90s)) << "no voice channel in the window";
        ASSERT_TRUE(wait_until([&] { return pointer.window_origin().has_value(); }, 30s));
        // The channel id is what follows the "chat.voice-channel:" prefix in the node id.
        std::string voice =
            w.node("chat.voice-channel:")->value("id", "").substr(std::string("chat.voice-channel:").size());

        // Joining shows the floating card: expand and leave, no audio-only.
        ASSERT_TRUE(w.click("chat.voice-channel:"));
        ASSERT_TRUE(w.shown("chat.call-leave")) << "no floating call after clicking the voice channel";
        EXPECT_TRUE(w.node("chat.call-expand"));
        EXPECT_TRUE(w.node("chat.call-participants"));
        EXPECT_FALSE(w.node("chat.call-audio-only"));
        // The saved document lists this person in the call.
        std::string me;
        // The local user id is learned from the channel's single record rather than assumed.
        ASSERT_TRUE(wait_until(
            [&] {
                auto list = w.records(voice);
                if (!list || list->size() != 1)
                    return false;
                me = list->at(0).value("user", "");
                return !me.empty();
            },
            30s));

        // Expand to the stage, fold back to the card.
        ASSERT_TRUE(w.click("chat.call-expand"));
        ASSERT_TRUE(w.shown("chat.call-audio-only")) << "the stage did not open";
        ASSERT_TRUE(w.click("chat.call-expand"));
        ASSERT_TRUE(w.gone("chat.call-audio-only")) << "the stage did not fold back";
        EXPECT_TRUE(w.node("chat.call-participants"));

        // Audio only from the stage reaches the document.
        ASSERT_TRUE(w.click("chat.call-expand"));
        ASSERT_TRUE(w.shown("chat.call-audio-only"));
        ASSERT_TRUE(w.click("chat.call-audio-only"));
        // The audio-only node's "state" field turns true once the toggle has taken effect in the
        // interface.
        EXPECT_TRUE(wait_until([&] { return w.node("chat.call-audio-only")->value("state", false); }, 30s));
        EXPECT_TRUE(wait_until(
            [&] {
                auto r = w.record(voice, me);
                return r && r->value("audio_only", false);
            },
            30s));

        // Leave: the controls go, and so does the record.
        ASSERT_TRUE(w.click("chat.call-leave"));
        ASSERT_TRUE(w.gone("chat.call-leave")) << "the call did not end";
        // records must also be readable, so a document that cannot be read does not pass as one
        // without the record.
        EXPECT_TRUE(wait_until([&] { return w.records(voice) && !w.record(voice, me); }, 30s))
            << "the document still lists " << me << " in the call after leaving";

        // Join again, then quit while in the call.
        ASSERT_TRUE(w.click("chat.voice-channel:"));
        ASSERT_TRUE(w.shown("chat.call-leave"));
        ASSERT_TRUE(wait_until([&] { return w.record(voice, me).has_value(); }, 30s));
        // The app gets up to 20 s to exit with code 0; the document read after that must have no
        // record for this person, so quitting ends the call.
        chat.stop(std::chrono::milliseconds(20000));
        EXPECT_EQ(chat.exit_code(), std::optional<int>(0));
        auto after = w.records(voice);
        ASSERT_TRUE(after);
        EXPECT_FALSE(w.record(voice, me)) << "quitting left " << me << " in the call: " << after->dump();
    }
    // The clicker's connection closes before Xvfb stops, and the directory goes last.
    pointer.close();
    xvfb.stop();
    fs::remove_all(dir);
}

} // namespace
