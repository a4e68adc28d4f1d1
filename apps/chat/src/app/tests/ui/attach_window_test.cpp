// Sharing a picture in a real window: kavu-chat runs under a private Xvfb
// display with a folder of files as its attachment directory; the test
// clicks the attach button and a picker row where the accessibility dump
// says they are, then looks for the picture on the screen, again after a
// restart, and in the saved document as kavu-chat-ctl reads it. The shared
// picture is then saved from its card's menu and opened by a click on it,
// with no desktop portal running: into the download directory and through
// xdg-open to the default application of a desktop file the test installs.
#include "window_harness.h"

#include <blobstore/blob_store.h>
#include <ui/image_store.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace {

using namespace chat::testing;
namespace ui = kavu::ui;

constexpr uint32_t kMagenta = 0xff00ff;

std::vector<uint8_t> solid_png(int width, int height, uint32_t argb) {
    ui::Image image{.width = width, .height = height, .stride = width * 4};
    image.pixels.resize(static_cast<size_t>(image.stride) * static_cast<size_t>(height));
    for (size_t i = 0; i < image.pixels.size(); i += 4)
        std::memcpy(&image.pixels[i], &argb, 4);
    return ui::encode_png(image);
}

// Runs a shell command and returns its standard output, or nothing when it
// failed.
std::optional<std::string> run(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string out;
    std::array<char, 4096> buffer{};
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        out.append(buffer.data(), n);
    int status = ::pclose(pipe);
    if (status != 0)
        return std::nullopt;
    return out;
}

// The first node whose id starts with `prefix`, anywhere in the tree.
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

// Pixels of exactly `rgb` on the whole screen of `display`.
size_t count_pixels(const std::string& display, uint32_t rgb) {
    Display* x = XOpenDisplay(display.c_str());
    if (!x)
        return 0;
    Window root = DefaultRootWindow(x);
    XWindowAttributes attributes{};
    XGetWindowAttributes(x, root, &attributes);
    size_t count = 0;
    if (XImage* image = XGetImage(x, root, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap)) {
        for (int row = 0; row < image->height; ++row)
            for (int col = 0; col < image->width; ++col)
                count += (XGetPixel(image, col, row) & 0xffffff) == rgb ? 1 : 0;
        XDestroyImage(image);
    }
    XCloseDisplay(x);
    return count;
}

class AttachWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xdotool"))
            GTEST_SKIP() << "Xvfb or xdotool is not installed";
        m_app = find_built("kavu-chat");
        m_ctl = find_built(fs::path("src") / "ctl" / "kavu-chat-ctl");
        if (!m_app || !m_ctl)
            GTEST_SKIP() << "kavu-chat is not built next to this test";
        std::optional<int> display = free_display();
        ASSERT_TRUE(display);
        m_display = ":" + std::to_string(*display);
        m_dir = fs::temp_directory_path() / ("kavu-attach-window-" + std::to_string(getpid()));
        fs::create_directories(m_dir / "data");
        fs::create_directories(m_dir / "files");
        m_xvfb.emplace(std::vector<std::string>{"/usr/bin/Xvfb", m_display, "-screen", "0", "1280x800x24",
                                                "-nolisten", "tcp"},
                       std::vector<std::string>{"PATH=/usr/bin:/bin"});
        bool up = wait_until([&] { return display_accepts(*display); }, 15s);
        if (!up || !m_xvfb->running())
            GTEST_SKIP() << "Xvfb did not start on " << m_display;
    }
    void TearDown() override {
        m_chat.reset();
        m_xvfb.reset();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    fs::path dump() const { return m_dir / "a11y.json"; }
    void start_chat() {
        fs::remove(dump());
        m_chat.emplace(
            std::vector<std::string>{m_app->string()},
            std::vector<std::string>{
                "DISPLAY=" + m_display, "HOME=" + m_dir.string(), "USER=tester",
                "KAVU_CHAT_DATA=" + (m_dir / "data").string(),
                "KAVU_CHAT_ATTACH_DIR=" + (m_dir / "files").string(), "KAVU_UI_A11Y_DUMP=" + dump().string(),
                "XDG_DATA_HOME=" + (m_dir / "xdg").string(), "XDG_CONFIG_HOME=" + (m_dir / "config").string(),
                "SDL_AUDIODRIVER=dummy", "ASAN_OPTIONS=detect_leaks=0", "PATH=/usr/bin:/bin"});
    }
    // Waits for a node whose id starts with `prefix` and clicks its centre
    // with `button` (3 is the secondary one).
    bool click_node(std::string_view prefix, int button = 1) {
        std::optional<std::array<double, 4>> bounds;
        bool found = wait_until(
            [&] {
                auto tree = read_json_file(dump());
                const nlohmann::json* node = tree ? find_node(*tree, prefix) : nullptr;
                if (!node || !node->contains("bounds"))
                    return false;
                bounds = node->at("bounds").get<std::array<double, 4>>();
                return true;
            },
            60s);
        if (!found)
            return false;
        int x = static_cast<int>(((*bounds)[0] + (*bounds)[2]) / 2);
        int y = static_cast<int>(((*bounds)[1] + (*bounds)[3]) / 2);
        // The window stands at the screen's origin: nothing on Xvfb moves it.
        std::string command = "DISPLAY=" + m_display + " xdotool mousemove " + std::to_string(x) + " " +
                              std::to_string(y) + " sleep 0.1 click " + std::to_string(button);
        return run(command).has_value();
    }
    // The label of the node whose id starts with `prefix` once it reads
    // `label`; what it read last otherwise.
    std::string wait_for_label(std::string_view prefix, const std::string& label) {
        std::string last;
        wait_until(
            [&] {
                auto tree = read_json_file(dump());
                const nlohmann::json* node = tree ? find_node(*tree, prefix) : nullptr;
                last = node ? node->value("label", "") : std::string();
                return last == label;
            },
            30s);
        return last;
    }
    bool picture_shown() {
        return wait_until([&] { return count_pixels(m_display, kMagenta) > 20'000; }, 60s);
    }

    std::optional<fs::path> m_app;
    std::optional<fs::path> m_ctl;
    std::string m_display;
    fs::path m_dir;
    std::optional<Child> m_xvfb;
    std::optional<Child> m_chat;
};

TEST_F(AttachWindowTest, APickedPictureIsPostedShownAndKept) {
    std::vector<uint8_t> png = solid_png(320, 200, 0xffff00ff);
    fs::path picture = m_dir / "files" / "sunset.png";
    std::ofstream(picture, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    std::ofstream(m_dir / "files" / "notes.txt") << "notes";

    start_chat();
    ASSERT_TRUE(click_node("chat.attach")) << "no attach button";
    ASSERT_TRUE(click_node("chat.attach-pick:" + picture.string())) << "the picker did not list the picture";
    ASSERT_TRUE(picture_shown()) << "the picture was not drawn in the conversation";
    // The toolkit saves changes shortly after they happen; a closing window
    // saves the rest.
    std::this_thread::sleep_for(1s);
    m_chat.reset();

    start_chat();
    ASSERT_TRUE(picture_shown()) << "the picture was not drawn after a restart";
    m_chat.reset();

    fs::path file = m_dir / "data" / "workspace.kdoc";
    auto workspace = run(m_ctl->string() + " read " + file.string());
    ASSERT_TRUE(workspace);
    std::string general;
    nlohmann::json listed = nlohmann::json::parse(*workspace);
    for (const auto& c : listed.at("channels"))
        if (c.value("name", "") == "general")
            general = c.value("id", "");
    ASSERT_FALSE(general.empty());
    auto read = run(m_ctl->string() + " read " + file.string() + " --channel " + general);
    ASSERT_TRUE(read);
    nlohmann::json messages = nlohmann::json::parse(*read).at("messages");
    ASSERT_EQ(messages.size(), 1u);
    nlohmann::json attachment = messages[0].at("attachment");
    std::string key = blobstore::key_of(png);
    EXPECT_EQ(attachment,
              (nlohmann::json{{"Image", {{"name", "sunset.png"}, {"blob", key}, {"w", 320}, {"h", 200}}}}));
    // The bytes behind the key, in the blob store under the data directory.
    fs::path blob = m_dir / "xdg" / "kavu-blobs" / key.substr(0, 2) / key;
    ASSERT_TRUE(fs::exists(blob));
    EXPECT_EQ(fs::file_size(blob), png.size());
}

TEST_F(AttachWindowTest, ASharedPictureIsSavedAndOpenedFromItsCard) {
    std::vector<uint8_t> png = solid_png(320, 200, 0xffff00ff);
    fs::path picture = m_dir / "files" / "sunset.png";
    std::ofstream(picture, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    // The download directory of the user directories, and a default
    // application for pictures that notes what it was asked to open.
    fs::path downloads = m_dir / "dl";
    fs::create_directories(m_dir / "config");
    std::ofstream(m_dir / "config" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
    std::ofstream(m_dir / "config" / "mimeapps.list")
        << "[Default Applications]\nimage/png=kavu-test-viewer.desktop\n";
    fs::path viewer = m_dir / "viewer";
    fs::path opened = m_dir / "opened";
    std::ofstream(viewer) << "#!/bin/sh\necho \"$1\" > " << opened.string() << "\n";
    fs::permissions(viewer, fs::perms::owner_all);
    fs::create_directories(m_dir / "xdg" / "applications");
    std::ofstream(m_dir / "xdg" / "applications" / "kavu-test-viewer.desktop")
        << "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" << viewer.string()
        << " %f\nMimeType=image/png;\n";

    start_chat();
    ASSERT_TRUE(click_node("chat.attach")) << "no attach button";
    ASSERT_TRUE(click_node("chat.attach-pick:" + picture.string())) << "the picker did not list the picture";
    ASSERT_TRUE(picture_shown());

    // "Save as…" from the card's menu: no portal, so the download directory.
    ASSERT_TRUE(click_node("chat.attachment:", 3)) << "the picture has no card target";
    ASSERT_TRUE(click_node("context-menu:item:16")) << "the card's menu has no \"Save as…\"";
    fs::path saved = downloads / "sunset.png";
    EXPECT_EQ(wait_for_label("chat.notice", "Saved to " + saved.string()), "Saved to " + saved.string());
    ASSERT_TRUE(fs::exists(saved));
    EXPECT_EQ(fs::file_size(saved), png.size());

    // A click on the card opens a copy with the default application.
    ASSERT_TRUE(click_node("chat.attachment:"));
    EXPECT_EQ(wait_for_label("chat.notice", "Opened sunset.png"), "Opened sunset.png");
    std::string handed;
    ASSERT_TRUE(wait_until(
        [&] {
            std::ifstream in(opened);
            return static_cast<bool>(std::getline(in, handed));
        },
        30s))
        << "xdg-open did not start the default application";
    EXPECT_EQ(handed, (downloads / "sunset (2).png").string());
    EXPECT_EQ(fs::file_size(downloads / "sunset (2).png"), png.size());
}

} // namespace
