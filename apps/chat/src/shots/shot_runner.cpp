/*
 * Renders one frame of a scenario to PNG without a window. Both entry points create an offscreen
 * frame, then a fresh ChatApp, and draw_scenario stages it in a fixed order: scale, prepare, sync,
 * apply, sync, preload images, layout, adjust the floating call, draw, then add the floating
 * surfaces. render_shot takes the size, theme, scenario and output path from a launch request and
 * writes the file, while render_scenario_png returns the bytes. launch_description sets
 * render_shot as the app's shot hook.
 */
#include "shots/shot_runner.h"

#include "app/chat_app.h"
#include "app/frame/attachment_card.h"
#include "app/startup.h"
#include "shots/scenarios.h"

#include <ui/image_store.h>
#include <ui/permission.h>
#include <ui/shot_frame.h>

#include <cstdio>
#include <memory>

namespace chat::shots {

namespace ui = kavu::ui;
using app::ChatApp;

namespace {

// Builds the application in the scenario and draws its one frame. The frame
// outlives nothing of the application: the application goes first.
kavu::Result<ui::Scene> draw_scenario(ui::ShotFrame& frame, ChatApp& app, std::string_view scenario) {
    // The zoom the card and the stage are sized for is known before the
    // first frame.
    app.interface_state().scale = frame.theme().scale;
    // prepare_scenario runs before the first sync and apply_scenario after it; the second sync
    // lets the frame see what the setup changed.
    prepare_scenario(app, scenario);
    frame.sync(app);
    apply_scenario(app, scenario);
    frame.sync(app);
    (void)preload_images(app, kImagePreload);
    // A layout failure ends the shot with its error; adjust_floating_call needs the laid-out
    // placement.
    if (auto laid_out = frame.layout(app); !laid_out)
        return laid_out.error();
    adjust_floating_call(app, scenario, frame.now());
    ui::Scene scene = frame.draw(app);
    // Floating surfaces are drawn into the same scene after the main draw.
    frame.draw_floating_surfaces(app, scene);
    return scene;
}

} // namespace

// Message images are requested only if image_source_allowed passes for the blob, and picker
// thumbnails only with ReadImages. The get calls only start loads; block_until_idle does the
// waiting, and draw_scenario ignores its result, leaving unfinished images as placeholders.
bool preload_images(ChatApp& app, std::chrono::milliseconds timeout) {
    for (const MessageView& m : app.view().messages) {
        if (!m.attachment)
            continue;
        const auto* image = std::get_if<Attachment::Image>(&m.attachment->value);
        if (image && app::image_source_allowed(app, image->blob))
            (void)app.images().get(app::image_address(image->blob));
    }
    if (app.permissions().check(ui::Permission::ReadImages)) {
        for (const app::AttachFile& file : app.interface_state().popups.attach.files)
            if (file.kind == app::AttachKind::Image && !file.thumbnail.empty())
                (void)app.images().get(file.thumbnail);
    }
    return app.images().block_until_idle(timeout);
}

kavu::Result<std::vector<uint8_t>> render_scenario_png(std::string_view scenario, uint32_t width,
                                                       uint32_t height, const ui::Theme& theme) {
    ui::ShotFrame frame = ui::ShotFrame::create(width, height, theme);
    // The frame is declared first, so the app is destroyed before it.
    auto chat = std::make_unique<ChatApp>();
    auto scene = draw_scenario(frame, *chat, scenario);
    if (!scene)
        return scene.error();
    return frame.png_bytes(*scene);
}

kavu::Result<void> render_shot(const ui::ShotRequest& request) {
    // A missing output path fails before anything is rendered.
    if (!request.out)
        return kavu::make_error("missing screenshot output");
    // Without a requested size the defaults apply, 1280×800 per the tests.
    uint32_t width = request.size ? request.size->width : app::kDefaultWidth;
    uint32_t height = request.size ? request.size->height : app::kDefaultHeight;
    ui::ShotFrame frame = ui::ShotFrame::create(width, height, ui::launch::shot_theme(request));
    auto chat = std::make_unique<ChatApp>();
    // No scenario means the empty name, which gets the base setup.
    auto scene = draw_scenario(frame, *chat, request.scenario.value_or(""));
    if (!scene)
        return scene.error();
    if (auto written = frame.write_png(*scene, *request.out); !written)
        return written;
    std::printf("chat: wrote shot to %s\n", request.out->c_str());
    std::fflush(stdout);
    return {};
}

ui::LaunchDescription launch_description() {
    ui::LaunchDescription description = app::launch_description();
    // Only the shot hook is replaced; the rest of the description is the app's own.
    description.shot = render_shot;
    return description;
}

} // namespace chat::shots
