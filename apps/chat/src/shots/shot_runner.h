#pragma once

// The shot hook: one frame of a scenario, rendered without a window.
#include <base/result.h>
#include <ui/launch.h>
#include <ui/theme.h>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace chat::app {
class ChatApp;
}

namespace chat::shots {

// How long a shot waits for its pictures before drawing them as placeholders.
inline constexpr std::chrono::seconds kImagePreload{3};

// Asks the image store for the pictures of the channel's messages and of
// the attachment picker's files, then waits until they are decoded, at most
// `timeout`; true when nothing is left loading.
bool preload_images(app::ChatApp& app, std::chrono::milliseconds timeout);

// The scenario at this size and theme as PNG bytes.
kavu::Result<std::vector<uint8_t>> render_scenario_png(std::string_view scenario, uint32_t width,
                                                       uint32_t height, const kavu::ui::Theme& theme);

// The shot hook of the launch description: writes the PNG and prints
// "chat: wrote shot to PATH".
kavu::Result<void> render_shot(const kavu::ui::ShotRequest& request);

// The application's launch description with the shot hook.
kavu::ui::LaunchDescription launch_description();

} // namespace chat::shots
