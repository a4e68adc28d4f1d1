// The shot hook through its real entry: the PNG file, its size and line of
// output, and every scenario rendered twice at the default size.
#include "app/startup.h"
#include "shots/shot_runner.h"

#include <ui/launch.h>
#include <ui/theme.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

namespace chat::shots {
namespace {

namespace ui = kavu::ui;

std::pair<uint32_t, uint32_t> png_size(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[24] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    auto be32 = [&](int at) {
        return uint32_t(header[at]) << 24 | uint32_t(header[at + 1]) << 16 | uint32_t(header[at + 2]) << 8 |
               header[at + 3];
    };
    return {be32(16), be32(20)};
}

TEST(ShotHook, TheLaunchDescriptionOffersTheScenarios) {
    ui::LaunchDescription d = launch_description();
    ASSERT_TRUE(d.shot);
    ASSERT_EQ(d.scenario_names.size(), 21u);
    EXPECT_EQ(d.scenario_names[14], "call");
    EXPECT_EQ(d.scenario_names.back(), "floating-call-returned");
}

TEST(ShotHook, WritesAPngAtTheAskedSize) {
    auto missing = render_shot(ui::ShotRequest{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error_text(), "missing screenshot output");

    auto dir = std::filesystem::temp_directory_path() / ("kavu-chat-shot-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ui::ShotRequest sized{.out = dir / "small.png", .scenario = "people", .size = ui::PixelSize{320, 200}};
    testing::internal::CaptureStdout();
    ASSERT_TRUE(render_shot(sized));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "chat: wrote shot to " + sized.out->string() + "\n");
    EXPECT_EQ(png_size(*sized.out), (std::pair<uint32_t, uint32_t>{320, 200}));

    ui::ShotRequest plain{.out = dir / "default.png"};
    testing::internal::CaptureStdout();
    ASSERT_TRUE(render_shot(plain));
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(png_size(*plain.out), (std::pair<uint32_t, uint32_t>{1280, 800}));
    std::filesystem::remove_all(dir);
}

// Every scenario renders, renders the same bytes twice, and shows something
// else than the default view unless its setup is the default one.
TEST(ShotHook, EveryScenarioIsItsOwnRepeatablePicture) {
    ui::Theme theme = ui::Theme::dark();
    auto base = render_scenario_png("", app::kDefaultWidth, app::kDefaultHeight, theme);
    ASSERT_TRUE(base) << base.error_text();
    auto unknown = render_scenario_png("nosuch", app::kDefaultWidth, app::kDefaultHeight, theme);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, *base);

    std::map<std::vector<uint8_t>, std::string> seen;
    for (std::string_view name : app::kScenarioNames) {
        SCOPED_TRACE(std::string(name));
        auto first = render_scenario_png(name, app::kDefaultWidth, app::kDefaultHeight, theme);
        ASSERT_TRUE(first) << first.error_text();
        auto second = render_scenario_png(name, app::kDefaultWidth, app::kDefaultHeight, theme);
        ASSERT_TRUE(second) << second.error_text();
        EXPECT_EQ(*first, *second);
        // "compact" is the default setup; it shows its difference only in a
        // narrower window.
        if (name == "compact")
            EXPECT_EQ(*first, *base);
        else
            EXPECT_NE(*first, *base);
        seen.emplace(*first, std::string(name));
    }
    // Scenarios that freeze different moments draw different pictures.
    auto picture = [&](std::string_view name) {
        return *render_scenario_png(name, app::kDefaultWidth, app::kDefaultHeight, theme);
    };
    EXPECT_NE(picture("floating-call"), picture("floating-call-hover"));
    EXPECT_NE(picture("floating-call"), picture("floating-call-attached"));
    EXPECT_NE(picture("call"), picture("share"));
    EXPECT_NE(picture("attach"), picture("attach-error"));
}

} // namespace
} // namespace chat::shots
