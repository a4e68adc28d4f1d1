// The real frame loop and SDL window, headless on SDL's offscreen driver: a
// card dragged out of the window gets a desktop window of its own, and
// dragging that window back over the main window re-attaches the card.
#include "window/window_loop.h"

#include <ui/floating_surface_provider.h>
#include <ui/widgets/floating_placement.h>

#include <SDL.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace kavu::ui;

namespace {

// What the test application saw; it outlives the application.
struct DragLog {
    std::vector<std::optional<SDL_Rect>> card_window; // at the start of each frame's drawing
    SDL_Point main_origin{};
    Rect dragged_out;
    int detached = 0;
    int reattached = 0;
    bool adopted = false;
};

// The first window whose flags include `flag`.
SDL_Window* find_window(uint32_t flag) {
    for (uint32_t id = 1; id < 64; ++id) {
        SDL_Window* window = SDL_GetWindowFromID(id);
        if (window && (SDL_GetWindowFlags(window) & flag))
            return window;
    }
    return nullptr;
}

void push_pointer(SDL_Window* window, uint32_t type, int x, int y) {
    SDL_Event e{};
    e.type = type;
    if (type == SDL_MOUSEMOTION) {
        e.motion.windowID = SDL_GetWindowID(window);
        e.motion.x = x;
        e.motion.y = y;
        e.motion.state = SDL_BUTTON_LMASK;
    } else {
        e.button.windowID = SDL_GetWindowID(window);
        e.button.button = SDL_BUTTON_LEFT;
        e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.button.clicks = 1;
        e.button.x = x;
        e.button.y = y;
    }
    SDL_PushEvent(&e);
}

// A call-like card on FloatingPlacement that follows its drag handle (the
// top 30 pixels) and leaves the decision where a dropped card belongs to the
// toolkit. Its drawing hook plays the test's script, one step per frame.
class DragCardApp final : public App, public FloatingSurfaceProvider {
public:
    explicit DragCardApp(DragLog& log) : m_log(log) {}

    FloatingSurfaceProvider* floating_surface_provider() override { return this; }
    bool dragging() const override { return m_card.is_dragging(); }
    bool needs_another_frame() const override { return true; }
    void sync(SyncContext& context) override { m_now = context.now; }

    void draw(Scene& scene, const FrameContext& frame) override {
        m_card.set_attached_chrome(frame.window);
        scene.fill_rect(frame.window, frame.theme.surface);
        if (!m_card.is_detached()) {
            scene.fill_rect(m_card.presentation_transform(frame.now), frame.theme.accent);
            m_log.adopted |= m_card.confirm_app_adoption();
        }
        play(++m_frame);
    }

    bool handle_event(const Event& event, EventContext&) override {
        if (const auto* press = std::get_if<PointerPress>(&event)) {
            Rect handle = m_card.rect();
            handle.y1 = handle.y0 + 30;
            if (!handle.contains(press->pos))
                return false;
            m_card.begin_drag(press->pos);
        } else if (const auto* move = std::get_if<PointerMove>(&event)) {
            m_card.update_drag(move->pos);
        } else if (std::holds_alternative<PointerRelease>(event)) {
            m_card.end_drag();
        }
        return true;
    }

    std::vector<FloatingSurface> floating_surfaces() override {
        return {{.key = "card", .rect = m_card.rect(), .detached = m_card.is_detached()}};
    }
    void draw_floating_surface(std::string_view, Scene& scene, const FrameContext& frame) override {
        scene.fill_rect(m_card.rect(), frame.theme.accent);
    }
    bool reattach_floating_surface(std::string_view) override {
        ++m_log.reattached;
        m_card.reattach_to_app(m_now);
        return true;
    }
    bool detach_floating_surface(std::string_view, Rect rect) override {
        ++m_log.detached;
        m_log.dragged_out = rect;
        m_card.detach_to_desktop(rect);
        return true;
    }

private:
    void play(int frame) {
        SDL_Window* card = find_window(SDL_WINDOW_BORDERLESS);
        std::optional<SDL_Rect> geometry;
        if (card) {
            SDL_Rect r;
            SDL_GetWindowPosition(card, &r.x, &r.y);
            SDL_GetWindowSize(card, &r.w, &r.h);
            geometry = r;
        }
        m_log.card_window.push_back(geometry);
        SDL_Window* main = find_window(SDL_WINDOW_RESIZABLE);
        if (!main)
            return;
        SDL_GetWindowPosition(main, &m_log.main_origin.x, &m_log.main_origin.y);
        Rect r = m_card.rect();
        if (frame == 1) {
            // Drag the attached card by its handle far to the right of the window.
            int x = static_cast<int>(r.x0) + 20, y = static_cast<int>(r.y0) + 10;
            push_pointer(main, SDL_MOUSEBUTTONDOWN, x, y);
            push_pointer(main, SDL_MOUSEMOTION, x + 400, y);
            push_pointer(main, SDL_MOUSEBUTTONUP, x + 400, y);
        } else if (frame == 3 && card) {
            // Drag the card's own window by its handle back over the main
            // window, to 100 points right of and below its corner.
            int dx = m_log.main_origin.x + 100 - geometry->x;
            int dy = m_log.main_origin.y + 100 - geometry->y;
            push_pointer(card, SDL_MOUSEBUTTONDOWN, 20, 10);
            push_pointer(card, SDL_MOUSEMOTION, dx, dy);
            push_pointer(card, SDL_MOUSEBUTTONUP, dx, dy);
        }
    }

    DragLog& m_log;
    FloatingPlacement m_card{{160, 90}};
    Instant m_now;
    int m_frame = 0;
};

} // namespace

TEST(FloatingWindowLoop, DraggedOutCardGetsItsOwnWindowAndComesBack) {
    // Software rendering into the driver's own framebuffers keeps GL drivers
    // out of the process: they would be unloaded at exit with allocations
    // the leak checker cannot place.
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    auto window =
        open_sdl_window(WindowConfig{.title = "test", .size = {480, 320}, .video_driver = "offscreen"});
    if (!window)
        GTEST_SKIP() << "SDL's offscreen video driver is not available: " << window.error_text();
    DragLog log;
    LaunchDescription description;
    description.app_id = "org.kavu.test";
    description.make_app = [&log] { return std::make_unique<DragCardApp>(log); };
    ASSERT_TRUE(run_frame_loop(description, **window, WindowOptions{.max_frames = 6}));

    ASSERT_EQ(log.card_window.size(), 6u);
    // Frame 1 drags the card out; the loop detaches it where it was dropped,
    // and the frame after that opens its window there.
    EXPECT_EQ(log.detached, 1);
    EXPECT_FALSE(log.card_window[0]);
    EXPECT_FALSE(log.card_window[1]);
    ASSERT_TRUE(log.card_window[2]);
    SDL_Rect card = *log.card_window[2];
    EXPECT_EQ(card.x, log.main_origin.x + static_cast<int>(log.dragged_out.x0));
    EXPECT_EQ(card.y, log.main_origin.y + static_cast<int>(log.dragged_out.y0));
    EXPECT_EQ(card.w, 160);
    EXPECT_EQ(card.h, 90);
    EXPECT_GE(log.dragged_out.x0, 480 - 160) << "the card was dropped outside the window";
    // Frame 3 drags the card window back over the main window: the card is
    // re-attached, glides in, and its window closes.
    EXPECT_EQ(log.reattached, 1);
    EXPECT_TRUE(log.card_window[3]);
    EXPECT_FALSE(log.card_window[4]);
    EXPECT_FALSE(log.card_window[5]);
    EXPECT_TRUE(log.adopted);
}
