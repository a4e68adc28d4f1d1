// A few scenarios compared with stored images: the call stage, the shared
// screen, the floating card on the desktop and in the window. The
// comparison takes the mean absolute difference per colour channel, so that
// small changes in font rendering pass while a moved or missing element
// fails.
//
// Set KAVU_UPDATE_GOLDEN=1 to rewrite the stored images from this build. On
// a failure the image this build drew is written to the test's working
// directory as <name>.actual.png.
#include "shots/shot_runner.h"

#include <ui/image_store.h>
#include <ui/theme.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>

namespace chat::shots {
namespace {

namespace fs = std::filesystem;
namespace ui = kavu::ui;

// Mean absolute difference per channel (0..255) that still counts as equal.
constexpr double kTolerance = 3.0;

fs::path golden_dir() {
    return fs::path(KAVU_SHOTS_GOLDEN_DIR);
}

std::vector<uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

double mean_difference(const ui::Image& a, const ui::Image& b) {
    double sum = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width * 4; ++x)
            sum += std::abs(int(a.pixels[static_cast<size_t>(y * a.stride + x)]) -
                            int(b.pixels[static_cast<size_t>(y * b.stride + x)]));
    return sum / (double(a.width) * a.height * 4);
}

struct Golden {
    const char* file;
    const char* scenario;
    uint32_t width, height;
    float scale;
};

void PrintTo(const Golden& g, std::ostream* os) {
    *os << g.file;
}

class ShotGoldenTest : public ::testing::TestWithParam<Golden> {};

TEST_P(ShotGoldenTest, MatchesTheStoredImage) {
    const Golden& g = GetParam();
    auto png = render_scenario_png(g.scenario, g.width, g.height, ui::Theme::dark().with_scale(g.scale));
    ASSERT_TRUE(png) << png.error_text();
    std::optional<ui::Image> actual = ui::decode_image(*png);
    ASSERT_TRUE(actual);
    fs::path golden = golden_dir() / (std::string(g.file) + ".png");
    const char* update = std::getenv("KAVU_UPDATE_GOLDEN");
    if (update && std::string(update) == "1") {
        fs::create_directories(golden_dir());
        write_bytes(golden, *png);
        GTEST_SKIP() << "wrote " << golden;
    }
    fs::path actual_path = fs::current_path() / (std::string(g.file) + ".actual.png");
    auto expected = ui::decode_image(read_bytes(golden));
    if (!expected) {
        write_bytes(actual_path, *png);
        FAIL() << "no stored image " << golden << "; this build's is " << actual_path;
    }
    ASSERT_EQ(expected->width, actual->width) << golden;
    ASSERT_EQ(expected->height, actual->height) << golden;
    double difference = mean_difference(*expected, *actual);
    if (difference > kTolerance) {
        write_bytes(actual_path, *png);
        FAIL() << g.file << " differs from " << golden << " by " << difference
               << " per channel on average (tolerance " << kTolerance << "); this build drew " << actual_path;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shots, ShotGoldenTest,
    ::testing::Values(Golden{"call_1280x800", "call", 1280, 800, 1},
                      Golden{"share_900x700", "share", 900, 700, 1},
                      Golden{"floating_call_hover_1280x800", "floating-call-hover", 1280, 800, 1},
                      Golden{"floating_call_attached_900x700", "floating-call-attached", 900, 700, 1},
                      Golden{"call_scale2", "call", 1600, 1000, 2}),
    [](const ::testing::TestParamInfo<Golden>& info) { return std::string(info.param.file); });

} // namespace
} // namespace chat::shots
