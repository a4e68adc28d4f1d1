// Screenshots of the parts of the frame this area draws (rail and sidebar,
// header, people panel, thread panel, main column), compared with stored images. The comparison takes
// the mean absolute difference per colour channel, so that small changes in
// font rendering pass while a moved or missing element fails.
//
// Set KAVU_UPDATE_GOLDEN=1 to rewrite the stored images from this build. On
// a failure the image this build drew is written to the test's working
// directory as <name>.actual.png.
#include "app/chat_app.h"

#include <ui/image_store.h>
#include <ui/shot_frame.h>
#include <ui/theme.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace chat::app {
namespace {

namespace fs = std::filesystem;
namespace ui = kavu::ui;

// Mean absolute difference per channel (0..255) that still counts as equal.
constexpr double kTolerance = 3.0;

fs::path golden_dir() {
    return fs::path(KAVU_FRAME_GOLDEN_DIR);
}

std::vector<uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

ui::Image crop(const ui::Image& image, int x0, int y0, int x1, int y1) {
    ui::Image out;
    out.width = x1 - x0;
    out.height = y1 - y0;
    out.stride = out.width * 4;
    out.pixels.resize(static_cast<size_t>(out.stride) * static_cast<size_t>(out.height));
    for (int y = 0; y < out.height; ++y)
        std::copy_n(&image.pixels[static_cast<size_t>((y0 + y) * image.stride + x0 * 4)], out.stride,
                    &out.pixels[static_cast<size_t>(y * out.stride)]);
    return out;
}

double mean_difference(const ui::Image& a, const ui::Image& b) {
    double sum = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width * 4; ++x)
            sum += std::abs(int(a.pixels[static_cast<size_t>(y * a.stride + x)]) -
                            int(b.pixels[static_cast<size_t>(y * b.stride + x)]));
    return sum / (double(a.width) * a.height * 4);
}

struct Shot {
    const char* name;
    uint32_t width, height;
    float scale;
    int x0, y0, x1, y1; // the part compared
    std::function<void(ChatApp&)> setup;
};

ui::Image render(const Shot& shot) {
    auto app = std::make_unique<ChatApp>();
    app->set_clock([] { return int64_t{1782480000}; });
    ui::ShotFrame frame =
        ui::ShotFrame::create(shot.width, shot.height, ui::Theme::dark().with_scale(shot.scale));
    frame.sync(*app);
    if (shot.setup) {
        shot.setup(*app);
        frame.sync(*app);
    }
    // Pictures are asked for while drawing; the compared frame shows them
    // loaded, whatever the machine's speed.
    ui::Scene scene = frame.draw(*app);
    EXPECT_TRUE(app->images().block_until_idle(std::chrono::seconds(3)));
    scene = frame.draw(*app);
    auto png = frame.png_bytes(scene);
    EXPECT_TRUE(png) << png.error_text();
    auto image = png ? ui::decode_image(*png) : std::nullopt;
    EXPECT_TRUE(image);
    return image ? crop(*image, shot.x0, shot.y0, shot.x1, shot.y1) : ui::Image{};
}

void close_thread(ChatApp& app) {
    app.selection().thread.reset();
    app.navigation().thread_shown = false;
}

class FrameGoldenTest : public ::testing::TestWithParam<Shot> {};

TEST_P(FrameGoldenTest, MatchesTheStoredImage) {
    const Shot& shot = GetParam();
    ui::Image actual = render(shot);
    ASSERT_GT(actual.width, 0);
    fs::path golden = golden_dir() / (std::string(shot.name) + ".png");
    const char* update = std::getenv("KAVU_UPDATE_GOLDEN");
    if (update && std::string(update) == "1") {
        fs::create_directories(golden_dir());
        write_bytes(golden, ui::encode_png(actual));
        GTEST_SKIP() << "wrote " << golden;
    }
    fs::path actual_path = fs::current_path() / (std::string(shot.name) + ".actual.png");
    auto expected = ui::decode_image(read_bytes(golden));
    if (!expected) {
        write_bytes(actual_path, ui::encode_png(actual));
        FAIL() << "no stored image " << golden << "; this build's is " << actual_path;
    }
    ASSERT_EQ(expected->width, actual.width) << golden;
    ASSERT_EQ(expected->height, actual.height) << golden;
    double difference = mean_difference(*expected, actual);
    if (difference > kTolerance) {
        write_bytes(actual_path, ui::encode_png(actual));
        FAIL() << shot.name << " differs from " << golden << " by " << difference
               << " per channel on average (tolerance " << kTolerance << "); this build drew " << actual_path;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shots, FrameGoldenTest,
    ::testing::Values(Shot{"sidebar_1280x800", 1280, 800, 1, 0, 0, 316, 800, nullptr},
                      Shot{"header_1280x800", 1280, 800, 1, 316, 0, 920, 60, nullptr},
                      Shot{"people_1280x800", 1280, 800, 1, 920, 0, 1280, 800, close_thread},
                      Shot{"header_720x800", 720, 800, 1, 0, 0, 720, 60, nullptr},
                      Shot{"narrow_open_720x800", 720, 800, 1, 0, 0, 360, 800,
                           [](ChatApp& app) { app.interface_state().frame.left.override_open = true; }},
                      Shot{"in_call_renaming_1280x800", 1280, 800, 1, 0, 0, 316, 800,
                           [](ChatApp& app) {
                               app.select_voice_channel("c_standup");
                               app.start_rename({RenameTarget::Kind::Category, "cat_acme_voice"});
                               app.interface_state().frame.swipe = ChannelSwipe{"c_random", 260, 200};
                           }},
                      Shot{"inbox_scale2", 1600, 1000, 2, 0, 0, 632, 1000,
                           [](ChatApp& app) { app.navigation().inbox_view = true; }},
                      // The demo opens on a thread: rows, divider, composer.
                      Shot{"thread_1280x800", 1280, 800, 1, 920, 0, 1280, 800, nullptr},
                      Shot{"thread_compact_1000x760", 1000, 760, 1, 0, 0, 1000, 760,
                           [](ChatApp& app) { app.interface_state().frame.right.override_open = true; }},
                      // Main column at scale 2: list rows with a video card and the
                      // composer, both zoomed.
                      Shot{"main_scale2", 2560, 1600, 2, 632, 400, 1840, 1600, nullptr}),
    [](const ::testing::TestParamInfo<Shot>& info) { return std::string(info.param.name); });

} // namespace
} // namespace chat::app
