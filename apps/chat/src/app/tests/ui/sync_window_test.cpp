// Two kavu-chat windows on one display, each with its own data directory:
// the second joins the first's invite over loopback. A message typed into
// the second window's composer and sent with Return appears in the first
// window's message list; a picture posted in the first window's document
// reaches the second with its bytes.
#include "window_harness.h"

#include <blobstore/fs_blob_store.h>

#include <iostream>

namespace {

using namespace chat::testing;

const nlohmann::json* find_node(const nlohmann::json& node, std::string_view prefix) {
    if (node.is_object() && node.value("id", "").starts_with(prefix))
        return &node;
    auto children = node.find("children");
    if (children == node.end() || !children->is_array())
        return nullptr;
    for (const auto& c : *children)
        if (const nlohmann::json* found = find_node(c, prefix))
            return found;
    return nullptr;
}

// The labels of the message list's rows.
std::vector<std::string> message_labels(const nlohmann::json& tree) {
    std::vector<std::string> labels;
    if (const nlohmann::json* list = child_node(tree, "message-list"); list && list->contains("children"))
        for (const auto& item : list->at("children"))
            labels.push_back(item.value("label", ""));
    return labels;
}

bool shows_message(const nlohmann::json& tree, std::string_view text) {
    for (const std::string& label : message_labels(tree))
        if (label.ends_with(text))
            return true;
    return false;
}

class SyncWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xdotool"))
            GTEST_SKIP() << "Xvfb or xdotool is not installed";
        m_app = find_built("kavu-chat");
        m_ctl = find_built(fs::path("src") / "ctl" / "kavu-chat-ctl");
        if (!m_app || !m_ctl)
            GTEST_SKIP() << "kavu-chat or kavu-chat-ctl is not built next to this test";
        std::optional<int> display = free_display();
        ASSERT_TRUE(display);
        m_display = ":" + std::to_string(*display);
        m_dir = fs::temp_directory_path() / ("kavu-sync-window-" + std::to_string(getpid()));
        fs::remove_all(m_dir);
        for (std::string_view who : {"ann", "ben"})
            fs::create_directories(m_dir / who / "data");
        m_xvfb.emplace(std::vector<std::string>{"/usr/bin/Xvfb", m_display, "-screen", "0", "1280x800x24",
                                                "-nolisten", "tcp"},
                       std::vector<std::string>{"PATH=/usr/bin:/bin"});
        bool up = wait_until([&] { return display_accepts(*display); }, 15s);
        if (!up || !m_xvfb->running())
            GTEST_SKIP() << "Xvfb did not start on " << m_display;
    }
    void TearDown() override {
        m_ben.reset();
        m_ann.reset();
        m_xvfb.reset();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    fs::path dump(std::string_view who) const { return m_dir / who / "a11y.json"; }
    fs::path data(std::string_view who) const { return m_dir / who / "data"; }
    fs::path log(std::string_view who) const { return m_dir / (std::string(who) + ".log"); }
    // What a window that did not come up left behind.
    std::string why_not(std::optional<Child>& child, std::string_view who) const {
        std::string state = child ? child->state() : "not started";
        return std::string(who) + "'s app " + state + "; its log:\n" + log_tail(log(who));
    }
    void start(std::optional<Child>& child, std::string_view who, std::vector<std::string> args) {
        fs::path home = m_dir / who;
        args.insert(args.begin(), m_app->string());
        child.emplace(args,
                      std::vector<std::string>{
                          "DISPLAY=" + m_display, "HOME=" + home.string(), "USER=" + std::string(who),
                          "HOSTNAME=" + std::string(who) + "-host", "KAVU_CHAT_DATA=" + data(who).string(),
                          "KAVU_CHAT_ATTACH_DIR=" + home.string(), "KAVU_SYNC_BIND=127.0.0.1",
                          "KAVU_UI_A11Y_DUMP=" + dump(who).string(),
                          "XDG_DATA_HOME=" + (home / "xdg").string(),
                          "XDG_CONFIG_HOME=" + (home / "config").string(), "SDL_AUDIODRIVER=dummy",
                          // Without an address, libdbus (which SDL asks for the
                          // screensaver) forks dbus-launch to find one. Under
                          // the sanitizer, a child forked while one of the sync
                          // member's threads holds the allocator's lock hangs
                          // before its exec, and the window with it.
                          "DBUS_SESSION_BUS_ADDRESS=disabled:", "ASAN_OPTIONS=detect_leaks=0",
                          "KAVU_LOG=debug", "PATH=/usr/bin:/bin"},
                      log(who));
    }
    std::optional<nlohmann::json> wait_tree(std::string_view who, std::string_view node,
                                            std::chrono::seconds limit = 60s) {
        std::optional<nlohmann::json> tree;
        bool found = wait_until(
            [&] {
                tree = read_json_file(dump(who));
                return tree && find_node(*tree, node);
            },
            limit);
        return found ? tree : std::nullopt;
    }
    bool xdotool(const std::string& arguments) {
        std::string command = "DISPLAY=" + m_display + " xdotool " + arguments + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

    // Ann's window comes up first and shares her document; Ben joins her
    // invite. His window opens last, over hers. Ben's tree once he sees Ann
    // connected.
    std::optional<nlohmann::json> ann_invites_ben() {
        start(m_ann, "ann", {});
        if (!wait_tree("ann", "conversation-heading")) {
            ADD_FAILURE() << "Ann's window did not come up; " << why_not(m_ann, "ann");
            return std::nullopt;
        }
        std::string ticket;
        if (!wait_until(
                [&] {
                    return run_to_end({m_ctl->string(), "invite", data("ann").string()}, "", &ticket) == 0 &&
                           ticket.starts_with("kavu-chat:");
                },
                30s)) {
            ADD_FAILURE() << "no invite from Ann's running window";
            return std::nullopt;
        }
        while (!ticket.empty() && (ticket.back() == '\n' || ticket.back() == '\r'))
            ticket.pop_back();
        start(m_ben, "ben", {"--join", ticket});
        std::optional<nlohmann::json> ben = wait_tree("ben", "chat.join-workspace");
        if (!ben) {
            ADD_FAILURE() << "Ben's window did not come up; " << why_not(m_ben, "ben");
            return std::nullopt;
        }
        // Ben sees who is connected: Ann.
        if (!wait_until(
                [&] {
                    ben = read_json_file(dump("ben"));
                    const nlohmann::json* connected = ben ? find_node(*ben, "chat.connected") : nullptr;
                    return connected && connected->value("label", "") != "Connected now: nobody else";
                },
                30s)) {
            ADD_FAILURE() << "Ben never saw Ann connected";
            return std::nullopt;
        }
        return ben;
    }

    std::optional<fs::path> m_app, m_ctl;
    std::string m_display;
    fs::path m_dir;
    std::optional<Child> m_xvfb, m_ann, m_ben;
};

TEST_F(SyncWindowTest, AMessageSentInOneWindowAppearsInTheOther) {
    std::optional<nlohmann::json> ben = ann_invites_ben();
    ASSERT_TRUE(ben);

    // Ben clicks into his composer, types and presses Return.
    const nlohmann::json* composer = find_node(*ben, "chat.composer");
    ASSERT_TRUE(composer && composer->contains("bounds"));
    auto b = composer->at("bounds").get<std::array<double, 4>>();
    int x = static_cast<int>((b[0] + b[2]) / 2);
    int y = static_cast<int>((b[1] + b[3]) / 2);
    ASSERT_TRUE(xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.2 click 1"));
    std::this_thread::sleep_for(300ms);
    const std::string text = "Hello Ann, it is Ben";
    ASSERT_TRUE(xdotool("type --delay 30 '" + text + "'"));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(xdotool("key Return"));
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until(
        [&] {
            ben = read_json_file(dump("ben"));
            return ben && shows_message(*ben, text);
        },
        10s))
        << "Return did not send Ben's message: " << (ben ? ben->dump() : std::string());

    // Ann's window shows it.
    std::optional<nlohmann::json> ann;
    ASSERT_TRUE(wait_until(
        [&] {
            ann = read_json_file(dump("ann"));
            return ann && shows_message(*ann, text);
        },
        20s))
        << "Ann's window never showed Ben's message";
    auto delay =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    std::cout << "shown in the other window " << delay.count() << " ms after Return\n";
}

// A picture posted in Ann's window's document (by kavu-chat-ctl apply on
// her data directory, as an agent would, its bytes in her blob store only)
// shows in Ben's window, and Ben's app fetches the bytes from Ann's member
// by their key into his own blob store, whole.
TEST_F(SyncWindowTest, APicturePostedAtOneWindowArrivesCheckedAtTheOther) {
    std::optional<nlohmann::json> ben = ann_invites_ben();
    ASSERT_TRUE(ben);
    const nlohmann::json* heading = find_node(*ben, "conversation-heading");
    ASSERT_TRUE(heading);
    // The channel Ben's window shows, by its name in Ann's document. Her
    // window saves its changes a moment after making them: the file may
    // not hold her first content yet when both windows are up.
    std::string shown = heading->value("label", "").substr(2);
    std::string channel;
    ASSERT_TRUE(wait_until(
        [&] {
            auto read = run_output({m_ctl->string(), "read", (data("ann") / "workspace.kdoc").string()});
            if (!read)
                return false;
            nlohmann::json document = nlohmann::json::parse(*read, nullptr, false);
            if (!document.is_object() || !document.contains("channels"))
                return false;
            for (const auto& c : document.at("channels"))
                if (c.value("name", "") == shown)
                    channel = c.value("id", "");
            return !channel.empty();
        },
        20s))
        << "Ann's document file never held the channel " << shown;

    // A 2x2 PNG, stored in Ann's blob store.
    const std::vector<uint8_t> png = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d,
                                      0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
                                      0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
                                      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0,
                                      0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00,
                                      0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    auto store = [&](std::string_view who) {
        return blobstore::FsBlobStore(m_dir / who / "xdg" / "kavu-blobs", blobstore::BlobLimits{});
    };
    auto put = store("ann").put(png, blobstore::sniff(png));
    ASSERT_TRUE(put) << put.error_text();
    const std::string key = *put;
    ASSERT_FALSE(store("ben").has(key));
    nlohmann::json send = {
        {"SendMessage",
         {{"channel", channel},
          {"id", "m_picture"},
          {"author", "u_agent"},
          {"ts", 1782480000},
          {"text", "a picture for Ben"},
          {"attachment", {{"Image", {{"name", "dot.png"}, {"blob", key}, {"w", 1}, {"h", 1}}}}}}}};
    ASSERT_EQ(
        run_to_end({m_ctl->string(), "apply", (data("ann") / "workspace.kdoc").string()}, send.dump() + "\n"),
        0);

    EXPECT_TRUE(wait_until(
        [&] {
            ben = read_json_file(dump("ben"));
            return ben && shows_message(*ben, "a picture for Ben");
        },
        20s))
        << "Ben's window never showed the message";
    EXPECT_TRUE(wait_until([&] { return store("ben").get(key) == std::optional(png); }, 20s))
        << "Ben's app never stored the picture's bytes";
}

} // namespace
