// kavu-chat in a real window and kavu-chat-ctl writing the same workspace
// file at once: the window shows what the other process wrote, and when it
// closes the file holds both processes' changes. A workspace file damaged
// behind valid checksums is moved aside at start.
#include "window_harness.h"

#include <algorithm>
#include <iostream>
#include <set>

namespace {

using namespace chat::testing;

std::string send_line(const std::string& id, const std::string& text) {
    nlohmann::json a = {
        {"SendMessage",
         {{"channel", "c_general"}, {"id", id}, {"author", "u_agent"}, {"ts", 1782477600}, {"text", text}}}};
    return a.dump() + "\n";
}

std::set<std::string> listed_messages(const nlohmann::json& tree) {
    std::set<std::string> ids;
    if (const nlohmann::json* list = child_node(tree, "message-list"); list && list->contains("children"))
        for (const auto& item : list->at("children"))
            ids.insert(item.value("id", ""));
    return ids;
}

// A private display, a data directory, and kavu-chat started on them.
class WindowSharedFile : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/Xvfb"))
            GTEST_SKIP() << "Xvfb is not installed";
        app = find_built("kavu-chat");
        ctl = find_built(fs::path("src") / "ctl" / "kavu-chat-ctl");
        if (!app || !ctl)
            GTEST_SKIP() << "kavu-chat or kavu-chat-ctl is not built next to this test";
        auto display = free_display();
        ASSERT_TRUE(display);
        dir = fs::temp_directory_path() / ("kavu-shared-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "data");
        dump = dir / "a11y.json";
        file = dir / "data" / "workspace.kdoc";
        display_name = ":" + std::to_string(*display);
        xvfb.emplace(std::vector<std::string>{"/usr/bin/Xvfb", display_name, "-screen", "0", "1280x800x24",
                                              "-nolisten", "tcp"},
                     std::vector<std::string>{"PATH=/usr/bin:/bin"});
        bool up = wait_until([&] { return display_accepts(*display); }, 15s);
        if (!up || !xvfb->running())
            GTEST_SKIP() << "Xvfb did not start on " << display_name;
    }
    void TearDown() override {
        chat.reset();
        xvfb.reset();
        if (!dir.empty())
            fs::remove_all(dir);
    }

    // Starts the window and waits until it shows a conversation.
    bool start_window() {
        chat.emplace(std::vector<std::string>{app->string()},
                     std::vector<std::string>{
                         "DISPLAY=" + display_name, "HOME=" + dir.string(), "USER=tester",
                         "KAVU_CHAT_DATA=" + (dir / "data").string(), "KAVU_CHAT_ATTACH_DIR=" + dir.string(),
                         "KAVU_UI_A11Y_DUMP=" + dump.string(), "XDG_DATA_HOME=" + (dir / "xdg").string(),
                         "SDL_AUDIODRIVER=dummy", "ASAN_OPTIONS=detect_leaks=0", "PATH=/usr/bin:/bin"});
        return wait_until(
            [&] {
                tree = read_json_file(dump);
                return tree && child_node(*tree, "conversation-heading");
            },
            60s);
    }

    std::optional<fs::path> app, ctl;
    fs::path dir, dump, file;
    std::string display_name;
    std::optional<Child> xvfb, chat;
    std::optional<nlohmann::json> tree;
};

TEST_F(WindowSharedFile, TheWindowShowsAndKeepsWhatAnotherProcessWrites) {
    ASSERT_TRUE(start_window()) << "the window did not come up";
    // The window saves its first content shortly after it shows it.
    ASSERT_TRUE(wait_until(
        [&] {
            std::string listing;
            return run_to_end({ctl->string(), "read", file.string()}, "", &listing) == 0 &&
                   listing.find("\"c_general\"") != std::string::npos;
        },
        30s))
        << "the window never saved its home workspace";

    // An agent posts while the window is open and writing the same file
    // (it marks the channel read as the messages arrive).
    constexpr int kSends = 12;
    std::vector<std::string> sent;
    for (int i = 0; i < kSends; ++i) {
        std::string id = "m_agent_" + std::to_string(i);
        ASSERT_EQ(
            run_to_end({ctl->string(), "apply", file.string()}, send_line(id, "note " + std::to_string(i))),
            0);
        sent.push_back(id);
    }
    // The window's tree lists every message sent.
    auto shows_all_sent = [&] {
        tree = read_json_file(dump);
        if (!tree)
            return false;
        auto listed = listed_messages(*tree);
        return std::all_of(sent.begin(), sent.end(), [&](const auto& id) { return listed.contains(id); });
    };
    auto last_sent = std::chrono::steady_clock::now();
    bool shown = wait_until(shows_all_sent, 30s);
    auto delay =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last_sent);
    ASSERT_TRUE(shown) << "the window never showed the agent's messages";
    std::cout << "shown " << delay.count() << " ms after the last send\n";

    chat->stop();

    std::string out;
    ASSERT_EQ(run_to_end({ctl->string(), "read", file.string(), "--channel", "c_general"}, "", &out), 0);
    auto doc = nlohmann::json::parse(out);
    std::set<std::string> stored;
    for (const auto& m : doc["messages"])
        stored.insert(m["id"].get<std::string>());
    for (const auto& id : sent)
        EXPECT_TRUE(stored.contains(id)) << id;
    // The window's own writes survived too: its person, and the read marker
    // it moved as the messages came in.
    ASSERT_EQ(doc["people"].size(), 1u);
    std::string me = doc["people"][0]["id"];
    ASSERT_EQ(run_to_end({ctl->string(), "read", file.string(), "--person", me}, "", &out), 0);
    auto mine = nlohmann::json::parse(out);
    for (const auto& c : mine["channels"])
        if (c["id"] == "c_general")
            EXPECT_EQ(c["unread"], 0);

    // Started again on the file, the window reads the open channel from the
    // file's stored state (its messages left unread in memory) and shows
    // every message of it.
    fs::remove(dump);
    ASSERT_TRUE(start_window()) << "the window did not come up again";
    EXPECT_TRUE(wait_until(shows_all_sent, 30s))
        << "the window started again did not show the stored messages";
}

// The change in this file refers to a list element that does not exist; its
// checksums are valid.
TEST_F(WindowSharedFile, ACraftedWorkspaceFileIsMovedAsideAtStart) {
    fs::copy_file(fs::path(KAVU_SOURCE_DIR) / "fuzz" / "crdt_load_fuzzer" / "crafted-list.kdoc", file);
    bool came_up = start_window();
    bool running = chat->running();
    chat->stop();
    ASSERT_TRUE(came_up) << "no window (kavu-chat running: " << running << ")";
    EXPECT_EQ(child_node(*tree, "conversation-heading")->value("label", ""), "# general");

    size_t copies = 0;
    for (const auto& e : fs::directory_iterator(dir / "data"))
        copies += e.path().filename().string().starts_with("workspace.kdoc.damaged-") ? 1 : 0;
    EXPECT_EQ(copies, 1u);
    EXPECT_EQ(run_to_end({ctl->string(), "apply", file.string()}, ""), 0) << "the new file is not damaged";
}

} // namespace
