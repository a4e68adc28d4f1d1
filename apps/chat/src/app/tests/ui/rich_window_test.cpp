// Formatted messages in a real window: an agent posts a message of each
// kind through kavu-chat-ctl, a click on a link hands its address to the
// desktop's opener (here a stand-in xdg-open on the PATH, with no portal
// on a session bus), and the screen is kept as a picture to look at
// (KAVU_RICH_SHOT_DIR names where; otherwise it is dropped with the test's
// directory).
#include "window_harness.h"

#include <ui/image_store.h>

#include <cstdlib>
#include <cstring>

namespace {

using namespace chat::testing;
namespace ui = kavu::ui;

// Builds one SendMessage action for c_general by u_agent as compact JSON, and the trailing newline
// ends it as a single line of input for kavu-chat-ctl apply.
std::string send_line(const std::string& id, int64_t ts, const std::string& text) {
    nlohmann::json a = {
        {"SendMessage",
         {{"channel", "c_general"}, {"id", id}, {"author", "u_agent"}, {"ts", ts}, {"text", text}}}};
    return a.dump() + "\n";
}

// Depth-first search in document order: the node itself is tested before its children, and the
// first match wins. Only objects are tested, and only a "children" array is descended into. Any
// other node, or a node with no children, yields nullptr.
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

// The whole screen of `display` as PNG bytes.
std::vector<uint8_t> screenshot(const std::string& display) {
    // An empty result means the display could not be opened or the image could not be read, and
    // keep_screenshot treats that as a failure.
    Display* x = XOpenDisplay(display.c_str());
    if (!x)
        return {};
    Window root = DefaultRootWindow(x);
    XWindowAttributes attributes{};
    XGetWindowAttributes(x, root, &attributes);
    std::vector<uint8_t> png;
    if (XImage* image = XGetImage(x, root, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap)) {
        // Four bytes per pixel with no row padding, so row r starts at r * width * 4. For example,
        // pixel (2, 1) of a 1280-wide screen starts at byte (1 * 1280 + 2) * 4 = 5128.
        ui::Image shot{.width = image->width, .height = image->height, .stride = image->width * 4};
        shot.pixels.resize(static_cast<size_t>(shot.stride) * static_cast<size_t>(shot.height));
        for (int row = 0; row < image->height; ++row)
            for (int col = 0; col < image->width; ++col) {
                // Only the low 24 bits of each X pixel are kept, and the top byte is forced to
                // 0xff so every pixel is opaque. memcpy stores the word in the host's byte order.
                uint32_t argb = 0xff000000u | static_cast<uint32_t>(XGetPixel(image, col, row) & 0xffffff);
                std::memcpy(&shot.pixels[(static_cast<size_t>(row) * static_cast<size_t>(image->width) +
                                          static_cast<size_t>(col)) *
                                         4],
                            &argb, 4);
            }
        // The XImage is released before encoding; the pixels were already copied into `shot`.
        XDestroyImage(image);
        png = ui::encode_png(shot);
    }
    XCloseDisplay(x);
    return png;
}

class RichWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A missing tool skips the test rather than failing it, so machines without an X server
        // still pass.
        if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xdotool"))
            GTEST_SKIP() << "Xvfb or xdotool is not installed";
        m_app = find_built("kavu-chat");
        m_ctl = find_built(fs::path("src") / "ctl" / "kavu-chat-ctl");
        if (!m_app || !m_ctl)
            GTEST_SKIP() << "kavu-chat or kavu-chat-ctl is not built next to this test";
        std::optional<int> display = free_display();
        ASSERT_TRUE(display);
        m_display = ":" + std::to_string(*display);
        // The process id keeps concurrent runs apart. The removal first clears anything left by an
        // earlier run that had the same id.
        m_dir = fs::temp_directory_path() / ("kavu-rich-window-" + std::to_string(getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "data");
        fs::create_directories(m_dir / "bin");
        // The stand-in opener notes what it was handed.
        fs::path opener = m_dir / "bin" / "xdg-open";
        // printf '%s' writes the first argument with no trailing newline, so the file holds
        // exactly the address handed over and can be compared with EXPECT_EQ.
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (m_dir / "opened").string() << "'\n";
        // Without the execute bit the shell script could not be run as xdg-open.
        fs::permissions(opener, fs::perms::owner_all);
        // A 1280x800 screen at 24 bits per pixel, not listening on TCP.
        m_xvfb.emplace(std::vector<std::string>{"/usr/bin/Xvfb", m_display, "-screen", "0", "1280x800x24",
                                                "-nolisten", "tcp"},
                       std::vector<std::string>{"PATH=/usr/bin:/bin"});
        // Waits up to 15 s for the display to accept connections, and skips if it never does or if
        // Xvfb has already exited.
        bool up = wait_until([&] { return display_accepts(*display); }, 15s);
        if (!up || !m_xvfb->running())
            GTEST_SKIP() << "Xvfb did not start on " << m_display;
    }
    void TearDown() override {
        // The app is stopped before the X server it draws on, then the scratch directory goes. The
        // error_code overload keeps a failed removal from throwing during teardown.
        m_chat.reset();
        m_xvfb.reset();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    fs::path dump() const { return m_dir / "a11y.json"; }
    fs::path file() const { return m_dir / "data" / "workspace.kdoc"; }
    bool start_window() {
        m_chat.emplace(
            std::vector<std::string>{m_app->string()},
            std::vector<std::string>{
                "DISPLAY=" + m_display, "HOME=" + m_dir.string(), "USER=tester",
                "KAVU_CHAT_DATA=" + (m_dir / "data").string(), "KAVU_CHAT_ATTACH_DIR=" + m_dir.string(),
                "KAVU_UI_A11Y_DUMP=" + dump().string(), "XDG_DATA_HOME=" + (m_dir / "xdg").string(),
                "XDG_CONFIG_HOME=" + (m_dir / "config").string(), "SDL_AUDIODRIVER=dummy",
                "ASAN_OPTIONS=detect_leaks=0", "PATH=" + (m_dir / "bin").string() + ":/usr/bin:/bin"});
        // Ready once `kavu-chat-ctl read` succeeds on the workspace file and its listing names
        // c_general, meaning the app has saved its home workspace. The messages applied later
        // depend on that file existing.
        return wait_until(
            [&] {
                std::string listing;
                return run_to_end({m_ctl->string(), "read", file().string()}, "", &listing) == 0 &&
                       listing.find("\"c_general\"") != std::string::npos;
            },
            60s);
    }
    // The bounds of the first node whose id starts with `prefix`, once the
    // window lists it.
    std::optional<std::array<double, 4>> bounds_of(std::string_view prefix) {
        std::optional<std::array<double, 4>> bounds;
        wait_until(
            [&] {
                // The dump is reread on every poll, because the window rewrites it as it lays out.
                auto tree = read_json_file(dump());
                const nlohmann::json* node = tree ? find_node(*tree, prefix) : nullptr;
                if (!node || !node->contains("bounds"))
                    return false;
                bounds = node->at("bounds").get<std::array<double, 4>>();
                // Bounds are [x0, y0, x1, y1]. A node listed before it has a real width (x1 not
                // above x0) keeps the wait going.
                return (*bounds)[2] > (*bounds)[0];
            },
            60s);
        return bounds;
    }
    bool pointer(const std::array<double, 4>& b, bool click) {
        // Aims at the centre of the bounds. For example, {100, 200, 300, 240} gives (200, 220).
        int x = static_cast<int>((b[0] + b[2]) / 2);
        int y = static_cast<int>((b[1] + b[3]) / 2);
        std::string command = "DISPLAY=" + m_display + " xdotool mousemove " + std::to_string(x) + " " +
                              std::to_string(y) + (click ? " sleep 0.1 click 1" : "") + " >/dev/null 2>&1";
        // True only when the whole xdotool command exits 0; its output is discarded.
        return std::system(command.c_str()) == 0;
    }
    void keep_screenshot(const std::string& name) {
        // Gives the window time to redraw the hover state before the screen is read.
        std::this_thread::sleep_for(1s); // a frame or two after the pointer moved
        std::vector<uint8_t> png = screenshot(m_display);
        ASSERT_FALSE(png.empty());
        const char* dir = std::getenv("KAVU_RICH_SHOT_DIR");
        // The picture is written to KAVU_RICH_SHOT_DIR when it is set. Otherwise it goes to m_dir,
        // which TearDown deletes.
        fs::path to = (dir ? fs::path(dir) : m_dir) / name;
        std::ofstream(to, std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }

    std::optional<fs::path> m_app;
    std::optional<fs::path> m_ctl;
    std::string m_display;
    fs::path m_dir;
    std::optional<Child> m_xvfb;
    std::optional<Child> m_chat;
};

TEST_F(RichWindowTest, FormattedMessagesShowAndALinkOpensWithTheDesktop) {
    ASSERT_TRUE(start_window()) << "the window never saved its home workspace";
    // One message per kind: plain text with underscores and asterisks that must stay literal, a
    // link, inline marks, a quote with mixed scripts, and a fenced code block with a line wider
    // than the column.
    const std::vector<std::pair<std::string, std::string>> messages = {
        {"m_w_plain", "A plain message, as always: snake_case_names and 2*3*4 stay as typed."},
        {"m_w_link", "Release notes: https://kavu.chat/notes_(2026)). Mirror at www.example.org."},
        {"m_w_inline", "Run `ninja -C build/test` and *then* _check_ the ~old~ **new** output."},
        {"m_w_quote", "> Ship it on Friday?\n> Only if the tests pass.\nAgreed 👍 שלום"},
        {"m_w_code",
         "Trace:\n```cpp\nint main() {\n    return frame_draw(app, /* a very long argument list that "
         "goes on and on past the column's right edge */ 0);\n}\n```\nsee above"},
    };
    // Each message gets the next timestamp, so the five are ordered: the first gets ts and the
    // last ts + 4.
    int64_t ts = 1782477600;
    for (const auto& [id, text] : messages)
        ASSERT_EQ(run_to_end({m_ctl->string(), "apply", file().string()}, send_line(id, ts++, text)), 0);

    std::optional<std::array<double, 4>> link =
        bounds_of("chat.link:m_w_link:https://kavu.chat/notes_(2026)");
    ASSERT_TRUE(link) << "the window never listed the link";
    // The trailing colon matches any Copy control of m_w_code, whatever follows it.
    std::optional<std::array<double, 4>> copy = bounds_of("chat.copy-code:m_w_code:");
    ASSERT_TRUE(copy) << "the window never listed the code block's Copy";
    pointer(*link, false);
    keep_screenshot("rich-window-link-hover.png");
    // A zero-size box whose centre lies 100 px left of and 20 px below the Copy button's top-left
    // corner, so the pointer rests over the code block rather than over Copy.
    pointer({(*copy)[0] - 100, (*copy)[1] + 20, (*copy)[0] - 100, (*copy)[1] + 20}, false);
    keep_screenshot("rich-window-code-hover.png");

    // This time the move is followed by a click, and the command must succeed.
    ASSERT_TRUE(pointer(*link, true));
    std::string opened;
    bool handed = wait_until(
        [&] {
            std::ifstream in(m_dir / "opened");
            opened.assign(std::istreambuf_iterator<char>(in), {});
            return !opened.empty();
        },
        30s);
    ASSERT_TRUE(handed) << "xdg-open was never run";
    EXPECT_EQ(opened, "https://kavu.chat/notes_(2026)");
}

} // namespace
