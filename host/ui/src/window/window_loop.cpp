#include "window/window_loop.h"

#include "desktop/accessibility_bridge.h"
#include "desktop/continuity_endpoint.h"
#include "render/cairo_renderer.h"
#include "window/floating_windows.h"

#include <ui/access_node.h>
#include <ui/floating_surface_provider.h>
#include <ui/persist.h>
#include <ui/search/quick_switcher.h>
#include <ui/widgets/context_menu.h>

#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>

namespace kavu::ui {

namespace {

using namespace std::chrono_literals;

// Frames while animating are paced to about 60 per second even when the
// window does not wait for the display's refresh.
constexpr auto kFrameInterval = 16ms;

float user_scale() {
    if (const char* env = std::getenv("KAVU_UI_SCALE")) {
        char* end = nullptr;
        double v = std::strtod(env, &end);
        if (end != env && v >= 0.5 && v <= 4)
            return static_cast<float>(v);
    }
    return 1.0f;
}

ThemeKind theme_kind() {
    if (const char* env = std::getenv("KAVU_UI_THEME")) {
        if (auto kind = parse_theme_kind(env))
            return *kind;
    }
    return ThemeKind::Dark;
}

// Writes the accessibility tree to the file named by KAVU_UI_A11Y_DUMP
// whenever it changes, atomically, so readers never see half a tree.
class AccessibilityDump {
public:
    AccessibilityDump() {
        if (const char* env = std::getenv("KAVU_UI_A11Y_DUMP"); env && *env)
            m_path = env;
    }
    bool enabled() const { return !m_path.empty(); }
    void update(const std::optional<AccessNode>& tree) {
        if (!enabled())
            return;
        std::string json = tree ? access_tree_json(*tree) : std::string("null\n");
        if (json == m_last)
            return;
        auto written = write_file_atomically(m_path, std::vector<uint8_t>(json.begin(), json.end()));
        if (!written) {
            spdlog::warn("accessibility dump: {}", written.error_text());
            return;
        }
        m_last = std::move(json);
    }

private:
    std::filesystem::path m_path;
    std::string m_last;
};

// Start-up time, for benchmarks and for anyone looking into a slow start
// (KAVU_LOG=debug): when the first frame was presented, on the system's
// monotonic clock (comparable across processes) and since the process began.
void log_first_frame() {
    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    double mono_ms = double(mono.tv_sec) * 1e3 + double(mono.tv_nsec) / 1e6;
    double since_start_ms = -1;
    // Field 22 of /proc/self/stat: the process's start in clock ticks since
    // boot, the clock that CLOCK_BOOTTIME reads.
    std::ifstream stat("/proc/self/stat");
    std::string line;
    if (std::getline(stat, line)) {
        size_t close = line.rfind(')');
        std::istringstream rest(close == std::string::npos ? std::string() : line.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 22 && rest >> field; ++i) {
            if (i == 22) {
                timespec boot{};
                clock_gettime(CLOCK_BOOTTIME, &boot);
                double start_ms = std::strtod(field.c_str(), nullptr) * 1e3 / double(sysconf(_SC_CLK_TCK));
                since_start_ms = double(boot.tv_sec) * 1e3 + double(boot.tv_nsec) / 1e6 - start_ms;
            }
        }
    }
    spdlog::debug("first frame presented: monotonic {:.1f} ms, {:.0f} ms after the process started", mono_ms,
                  since_start_ms);
}

// The frame's accessibility tree, with the quick switcher when it is open.
std::optional<AccessNode> frame_tree(App& app, const QuickSwitcherHost& switcher) {
    auto tree = app.accessibility_tree();
    if (tree && switcher.is_open())
        tree = switcher.with_accessibility(std::move(*tree));
    return tree;
}

// Carries out what an assistive technology asked of a node the way a person
// would: a click on it, and for text fields typing into it.
void perform_request(App& app, const AccessRequest& request,
                     const std::function<void(const Event&)>& deliver) {
    if (request.kind == AccessRequest::Kind::Click &&
        request.node_id.starts_with(ContextMenu::kItemIdPrefix)) {
        app.activate_context_menu_item(request.node_id);
        return;
    }
    if (request.bounds.is_empty())
        return; // out of view: nothing on screen to act on
    Point at = request.bounds.center();
    deliver(PointerMove{.pos = at});
    deliver(PointerPress{.pos = at});
    deliver(PointerRelease{.pos = at});
    switch (request.kind) {
    case AccessRequest::Kind::Click:
    case AccessRequest::Kind::Focus:
        break;
    case AccessRequest::Kind::SetText:
        deliver(KeyPress{.key = 'a', .modifiers = mods::kCtrl});
        if (request.text.empty())
            deliver(KeyPress{.key = keys::kBackspace});
        else
            deliver(TextEntered{.text = request.text});
        break;
    case AccessRequest::Kind::InsertText:
        deliver(KeyPress{.key = keys::kEnd, .modifiers = mods::kCtrl});
        deliver(TextEntered{.text = request.text});
        break;
    }
}

} // namespace

kavu::Result<void> run_frame_loop(const LaunchDescription& description, PlatformWindow& window,
                                  const WindowOptions& options) {
    std::unique_ptr<PersistedDocument> document;
    if (description.open_document) {
        auto opened = description.open_document(description.app_id, persist::Options{});
        if (!opened)
            return kavu::make_error("cannot open the document: " + opened.error_text());
        document = opened.release_value();
    }
    if (!description.make_app)
        return kavu::make_error("the application has no window mode");
    std::unique_ptr<App> app = description.make_app();
    if (!app)
        return kavu::make_error("the application could not be created");
    if (description.register_actions)
        description.register_actions(*app);

    CairoRenderer renderer;
    Scene scene; // reused so that a frame's commands do not reallocate
    AccessibilityDump a11y;
    // Assistive technologies on the desktop's accessibility bus.
    AccessibilityBridge bridge(description.window_title.empty() ? description.app_id
                                                                : description.window_title);
    // Ctrl+K: the quick switcher sits above the application and sees events first.
    QuickSwitcherHost switcher;
    // Detached floating surfaces, each in a small window of its own.
    FloatingWindows floating;
    // Calls handed over, resumed or ended from outside the window.
    ContinuityEndpoint continuity(description.app_id);
    float zoom = user_scale();
    ThemeKind kind = theme_kind();
    Theme theme = Theme::for_kind(kind);
    Point pointer{-1, -1};
    bool dirty = true;
    bool layout_error_logged = false;
    int frames = 0;
    std::string title; // the title last given to the window by the application
    Instant last_frame{};
    Instant last_sync{};
    std::optional<Instant> save_deadline;

    for (;;) {
        Instant now = Clock::now();
        std::optional<std::chrono::milliseconds> timeout;
        bool animating = app->needs_another_frame();
        auto until = [&](Instant at) {
            return at > now ? std::chrono::ceil<std::chrono::milliseconds>(at - now) : 0ms;
        };
        if (dirty || animating) {
            timeout = until(last_frame + kFrameInterval);
        } else if (save_deadline) {
            timeout = until(*save_deadline);
        }
        // Work that keeps pace without drawing wakes the loop on its own.
        std::optional<std::chrono::milliseconds> sync_interval = app->sync_interval();
        if (sync_interval) {
            auto due = until(last_sync + *sync_interval);
            timeout = timeout ? std::min(*timeout, due) : due;
        }
        auto events = window.wait_window_events(timeout);

        now = Clock::now();
        Size px = window.pixel_size();
        Rect rect{0, 0, px.width, px.height};
        theme.scale = static_cast<float>(window.device_scale()) * zoom;
        EventContext event_context{theme, rect, now, window};
        for (const auto& item : events) {
            const Event* event = &item.event;
            std::optional<FloatingWindows::Routed> routed;
            if (item.window != 0) {
                // A card window's pointer input goes to the application in
                // window coordinates, past the quick switcher, which belongs
                // to the main window.
                routed = floating.route(item, window);
                if (!routed)
                    continue;
                dirty = true;
                if (routed->close_requested) {
                    if (auto* provider = app->floating_surface_provider())
                        provider->reattach_floating_surface(routed->key);
                    continue;
                }
                if (!routed->event)
                    continue;
                event = &*routed->event;
            }
            if (const auto* focus = std::get_if<FocusChange>(event); focus && item.window == 0)
                bridge.set_window_active(focus->focused);
            if (const auto* move = std::get_if<PointerMove>(event))
                pointer = move->pos;
            else if (std::holds_alternative<PointerLeave>(*event))
                pointer = {-1, -1};
            bool was_dragging = app->dragging();
            if (routed || !switcher.handle_event(*event, event_context, *app))
                app->handle_event(*event, event_context);
            // The loop decides where a dropped floating surface belongs.
            if (was_dragging && !app->dragging()) {
                if (auto* provider = app->floating_surface_provider())
                    FloatingWindows::settle_drag(*provider, rect);
            }
            dirty = true;
        }
        if (auto requests = bridge.take_requests(); !requests.empty()) {
            auto deliver = [&](const Event& event) {
                if (!switcher.handle_event(event, event_context, *app))
                    app->handle_event(event, event_context);
            };
            for (const AccessRequest& request : requests)
                perform_request(*app, request, deliver);
            dirty = true;
        }
        if (continuity.serve(*app))
            dirty = true;
        if (window.close_requested()) {
            if (!description.allow_close || description.allow_close())
                break;
            window.cancel_close();
        }
        if (window.take_redraw_request() || app->take_redraw_request())
            dirty = true;

        if (!dirty && !animating && sync_interval && now - last_sync >= *sync_interval) {
            SyncContext sync{document ? &document->doc() : nullptr, now, window};
            app->sync(sync);
            last_sync = now;
            continuity.publish(*app);
            if (app->take_redraw_request() || app->needs_another_frame())
                dirty = true;
        } else if (dirty || animating) {
            SyncContext sync{document ? &document->doc() : nullptr, now, window};
            app->sync(sync);
            last_sync = now;
            continuity.publish(*app);
            LayoutBuilder builder(rect);
            app->build_layout(builder);
            auto layout = LayoutResult::compute(builder);
            if (layout) {
                app->apply_layout(*layout);
                layout_error_logged = false;
            } else if (!layout_error_logged) {
                spdlog::warn("layout failed: {}", layout.error_text());
                layout_error_logged = true;
            }
            scene.reset(rect.size());
            FrameContext frame{theme, rect, now, window, pointer};
            app->draw_with_presence(scene, frame, PresenceCtx{});
            switcher.draw(scene, frame);
            window.present([&](uint8_t* data, int width, int height, int stride) {
                renderer.render_into(scene, data, width, height, stride, 1.0, theme.surface);
            });
            if (frames == 0)
                log_first_frame();
            auto* provider = app->floating_surface_provider();
            floating.sync(provider, window);
            if (provider)
                floating.present(*provider, renderer, frame);
            // Nothing is built for assistive technologies unless one listens.
            if (a11y.enabled() || bridge.wanted()) {
                std::optional<AccessNode> tree = frame_tree(*app, switcher);
                a11y.update(tree);
                if (tree && bridge.wanted())
                    bridge.publish(*tree, window.desktop_origin(), window.device_scale());
            }
            if (std::string wanted = app->window_title(); !wanted.empty() && wanted != title) {
                window.set_title(wanted);
                title = std::move(wanted);
            }
            last_frame = now;
            dirty = false;
            ++frames;
            if (options.max_frames && frames >= *options.max_frames)
                break;
        }
        if (document) {
            save_deadline = document->tick(Clock::now());
            // Changes another process wrote: the application reads them in
            // its next synchronisation.
            if (document->take_external_changes())
                dirty = true;
        }
    }
    // The application goes first: it may still write to the document while
    // it shuts down; the document then saves everything on its way out.
    app.reset();
    if (document) {
        auto flushed = document->flush(PersistedDocument::Flush::BeforeExit);
        if (!flushed)
            return kavu::make_error("the document could not be saved: " + flushed.error_text());
    }
    return {};
}

namespace launch {

kavu::Result<void> run_window(const LaunchDescription& description, const WindowOptions& options) {
    WindowConfig config;
    // A video driver named explicitly is taken as asked, SDL's "offscreen"
    // too (headless runs and benchmarks); by default only a desktop
    // display will do.
    if (const char* driver = std::getenv("SDL_VIDEODRIVER"); driver && *driver)
        config.video_driver = driver;
    config.title = description.window_title.empty() ? description.app_id : description.window_title;
    config.size =
        description.default_window_size ? description.default_window_size() : description.default_size;
    auto window = open_sdl_window(config);
    if (!window)
        return window.error();
    return run_frame_loop(description, **window, options);
}

} // namespace launch

} // namespace kavu::ui
