#include "render/cairo_renderer.h"
#include "window/floating_windows.h"

#include <ui/floating_surface_provider.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace kavu::ui;

namespace {

// What happened to the card windows of a FakePlatform; it outlives them.
struct CardLog {
    std::map<uint32_t, std::vector<Rect>> bounds; // every placement, the opening one first
    std::vector<uint32_t> closed;
    std::map<uint32_t, std::vector<uint32_t>> pixels; // the last picture presented
    std::map<uint32_t, Size> pixel_size;
};

class FakeCard final : public CardWindow {
public:
    FakeCard(uint32_t id, Rect bounds, double scale, CardLog& log) : m_id(id), m_scale(scale), m_log(log) {
        m_log.bounds[id].push_back(bounds);
    }
    ~FakeCard() override { m_log.closed.push_back(m_id); }
    uint32_t id() const override { return m_id; }
    void set_bounds(Rect bounds) override { m_log.bounds[m_id].push_back(bounds); }
    double device_scale() override { return m_scale; }
    void present(const PaintFn& paint) override {
        Rect b = m_log.bounds[m_id].back();
        int w = static_cast<int>(b.width() * m_scale);
        int h = static_cast<int>(b.height() * m_scale);
        auto& pixels = m_log.pixels[m_id];
        pixels.assign(static_cast<size_t>(w) * h, 0);
        paint(reinterpret_cast<uint8_t*>(pixels.data()), w, h, w * 4);
        m_log.pixel_size[m_id] = {static_cast<double>(w), static_cast<double>(h)};
    }

private:
    uint32_t m_id;
    double m_scale;
    CardLog& m_log;
};

// A main window at a desktop position with a device scale; it opens fake
// card windows with ids 100, 101, ...
class FakePlatform final : public PlatformWindow {
public:
    Point origin{100, 50};
    double scale = 2;
    bool refuse_cards = false;
    CardLog log;

    Size pixel_size() override { return {800, 600}; }
    double device_scale() override { return scale; }
    std::vector<Event> wait_events(std::optional<std::chrono::milliseconds>) override { return {}; }
    bool close_requested() override { return false; }
    void cancel_close() override {}
    void present(const PaintFn&) override {}
    bool take_redraw_request() override { return false; }
    Clipboard& clipboard() override { return m_clipboard; }
    void set_text_input_area(std::optional<Rect>) override {}
    void set_cursor(CursorShape) override {}
    void request_redraw() override {}
    Point desktop_origin() override { return origin; }
    std::unique_ptr<CardWindow> open_card_window(const std::string&, Rect bounds) override {
        if (refuse_cards)
            return nullptr;
        return std::make_unique<FakeCard>(m_next_id++, bounds, scale, log);
    }

private:
    MemoryClipboard m_clipboard;
    uint32_t m_next_id = 100;
};

constexpr Color kCardColor{1, 0, 0, 1};
constexpr Color kCornerColor{0, 0, 1, 1};

// Surfaces as a test sets them; drawing fills the surface with red and marks
// its top left corner with a blue square, at the surface's window coordinates.
class FakeProvider final : public FloatingSurfaceProvider {
public:
    std::vector<FloatingSurface> surfaces;
    std::vector<std::string> reattached;
    std::vector<std::pair<std::string, Rect>> detached;
    bool takes_detach = true;

    std::vector<FloatingSurface> floating_surfaces() override { return surfaces; }
    void draw_floating_surface(std::string_view key, Scene& scene, const FrameContext&) override {
        for (const auto& s : surfaces) {
            if (s.key == key) {
                scene.fill_rect(s.rect, kCardColor);
                scene.fill_rect(Rect::from_xywh(s.rect.x0, s.rect.y0, 10, 10), kCornerColor);
            }
        }
    }
    bool reattach_floating_surface(std::string_view key) override {
        reattached.emplace_back(key);
        return true;
    }
    bool detach_floating_surface(std::string_view key, Rect rect) override {
        detached.emplace_back(std::string(key), rect);
        if (!takes_detach)
            return false;
        for (auto& s : surfaces) {
            if (s.key == key) {
                s.rect = rect;
                s.detached = true;
            }
        }
        return true;
    }
};

} // namespace

// Window coordinates are the main window's pixels (scale 2 here); a card
// window stands at the main window's desktop origin plus its surface's
// rectangle in points, widened to whole pixels.
TEST(FloatingWindows, KeepsOneWindowPerDetachedSurfaceAtItsDesktopPlace) {
    FakePlatform platform;
    FakeProvider provider;
    FloatingWindows windows;
    provider.surfaces = {
        {.key = "call:a", .rect = {200.4, 100, 520, 280}, .detached = true},
        {.key = "call:b", .rect = {0, 0, 100, 100}, .detached = false},
        {.key = "call:c", .rect = {-300, -40, -100, 60}, .detached = true},
        {.key = "call:a", .rect = {0, 0, 50, 50}, .detached = true}, // a repeated key keeps its first surface
        {.key = "call:d", .rect = {0, 0, 0, 10}, .detached = true},  // nothing to show
    };
    windows.sync(&provider, platform);
    ASSERT_EQ(windows.size(), 2u);
    CardWindow* a = windows.window_for("call:a");
    CardWindow* c = windows.window_for("call:c");
    ASSERT_TRUE(a && c);
    EXPECT_EQ(windows.window_for("call:b"), nullptr);
    EXPECT_EQ(platform.log.bounds[a->id()], (std::vector<Rect>{{200, 100, 360, 190}}));
    EXPECT_EQ(platform.log.bounds[c->id()], (std::vector<Rect>{{-50, 30, 50, 80}}));

    // An unchanged surface is not placed again; a moved one keeps its window.
    uint32_t a_id = a->id();
    provider.surfaces[0].rect = provider.surfaces[0].rect.translated({40, 20});
    windows.sync(&provider, platform);
    EXPECT_EQ(windows.window_for("call:a")->id(), a_id);
    EXPECT_EQ(platform.log.bounds[a_id].size(), 2u);
    EXPECT_EQ(platform.log.bounds[a_id].back(), (Rect{220, 110, 380, 200}));
    EXPECT_EQ(platform.log.bounds[c->id()].size(), 1u);

    // Re-attached or gone: the window closes.
    provider.surfaces[0].detached = false;
    provider.surfaces.erase(provider.surfaces.begin() + 2);
    windows.sync(&provider, platform);
    EXPECT_EQ(windows.size(), 0u);
    EXPECT_EQ(platform.log.closed.size(), 2u);

    // A platform without card windows shows nothing and is asked again later.
    provider.surfaces[0].detached = true;
    platform.refuse_cards = true;
    windows.sync(&provider, platform);
    EXPECT_EQ(windows.size(), 0u);
    platform.refuse_cards = false;
    windows.sync(&provider, platform);
    EXPECT_EQ(windows.size(), 1u);
    // An application without surfaces closes every card.
    windows.sync(nullptr, platform);
    EXPECT_EQ(windows.size(), 0u);
}

// Moving the main window must not drag detached cards along: their surfaces
// are placed again so that they stay where they stand on the desktop. An
// owner that does not take the new place has its card follow the window.
TEST(FloatingWindows, DetachedCardsStayPutWhenTheMainWindowMoves) {
    for (bool takes : {true, false}) {
        FakePlatform platform;
        FakeProvider provider;
        provider.takes_detach = takes;
        FloatingWindows windows;
        provider.surfaces = {{.key = "call:a", .rect = {200, 100, 520, 280}, .detached = true}};
        windows.sync(&provider, platform);
        platform.origin = {130, 40};
        windows.sync(&provider, platform);
        uint32_t id = windows.window_for("call:a")->id();
        ASSERT_EQ(provider.detached.size(), 1u);
        EXPECT_EQ(provider.detached[0].second, (Rect{140, 120, 460, 300}));
        if (takes) {
            EXPECT_EQ(platform.log.bounds[id].size(), 1u) << "the card must not move";
        } else {
            EXPECT_EQ(platform.log.bounds[id].back(), (Rect{230, 90, 390, 180}));
        }
    }
}

TEST(FloatingWindows, RoutesCardPointerInputInWindowCoordinates) {
    FakePlatform platform;
    FakeProvider provider;
    FloatingWindows windows;
    provider.surfaces = {{.key = "call:a", .rect = {200, 100, 520, 280}, .detached = true}};
    windows.sync(&provider, platform);
    uint32_t id = windows.window_for("call:a")->id();

    struct Case {
        const char* what;
        WindowEvent in;
        std::optional<Event> out;
    };
    // Desktop points (110, 60) are 10 points right of and below the main
    // window's origin: window pixels (20, 20).
    const Case cases[] = {
        {"move", {id, PointerMove{{110, 60}, mods::kShift}}, PointerMove{{20, 20}, mods::kShift}},
        {"press",
         {id, PointerPress{{210, 110}, PointerButton::Primary, 2}},
         PointerPress{{220, 120}, PointerButton::Primary, 2}},
        {"release", {id, PointerRelease{{90, 40}}}, PointerRelease{{-20, -20}}},
        {"wheel", {id, Wheel{{110, 60}, 0, 48}}, Wheel{{20, 20}, 0, 96}},
        {"leave", {id, PointerLeave{}}, PointerLeave{}},
        {"keys stay with the main window", {id, KeyPress{.key = 'a'}}, std::nullopt},
        {"focus", {id, FocusChange{true}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto routed = windows.route(c.in, platform);
        ASSERT_TRUE(routed) << c.what;
        EXPECT_EQ(routed->key, "call:a") << c.what;
        EXPECT_FALSE(routed->close_requested) << c.what;
        ASSERT_EQ(routed->event.has_value(), c.out.has_value()) << c.what;
        if (!c.out)
            continue;
        ASSERT_EQ(routed->event->index(), c.out->index()) << c.what;
        std::visit(
            [&](const auto& got) {
                using T = std::decay_t<decltype(got)>;
                const T& want = std::get<T>(*c.out);
                if constexpr (requires { got.pos; }) {
                    EXPECT_EQ(got.pos, want.pos) << c.what;
                }
                if constexpr (std::is_same_v<T, Wheel>) {
                    EXPECT_EQ(got.dy, want.dy) << c.what;
                }
                if constexpr (std::is_same_v<T, PointerPress>) {
                    EXPECT_EQ(got.clicks, want.clicks) << c.what;
                }
                if constexpr (requires { got.modifiers; }) {
                    EXPECT_EQ(got.modifiers, want.modifiers) << c.what;
                }
            },
            *routed->event);
    }

    auto close = windows.route(WindowEvent{.window = id, .close_requested = true}, platform);
    ASSERT_TRUE(close);
    EXPECT_TRUE(close->close_requested);
    EXPECT_EQ(close->key, "call:a");
    // The main window's events and those of windows that are gone are not a card's.
    EXPECT_FALSE(windows.route(WindowEvent{.window = 0, .event = PointerMove{}}, platform));
    EXPECT_FALSE(windows.route(WindowEvent{.window = id + 7, .event = PointerMove{}}, platform));
}

// The card window shows its surface with the surface's corner at the
// window's corner, at the card's own pixel density.
TEST(FloatingWindows, PresentsTheSurfaceAtTheCardsCorner) {
    FakePlatform platform;
    FakeProvider provider;
    FloatingWindows windows;
    provider.surfaces = {{.key = "call:a", .rect = {200, 100, 280, 140}, .detached = true}};
    windows.sync(&provider, platform);
    CairoRenderer renderer;
    Theme theme = Theme::for_kind(ThemeKind::Dark);
    HeadlessServices services;
    FrameContext frame{theme, {0, 0, 800, 600}, Instant{}, services};
    windows.present(provider, renderer, frame);

    uint32_t id = windows.window_for("call:a")->id();
    // 80 x 40 window pixels are 40 x 20 points, drawn at the card's scale 2.
    ASSERT_EQ(platform.log.pixel_size[id], (Size{80, 40}));
    const auto& pixels = platform.log.pixels[id];
    auto at = [&](int x, int y) { return pixels[static_cast<size_t>(y) * 80 + x]; };
    EXPECT_EQ(at(2, 2), 0xff0000ffu);   // the blue corner mark
    EXPECT_EQ(at(12, 12), 0xffff0000u); // red beyond it
    EXPECT_EQ(at(79, 39), 0xffff0000u); // the card fills the window
}

// Where a dragged surface was dropped decides where it belongs.
TEST(FloatingWindows, SettlesADroppedSurfaceByWhereItsCentreLies) {
    Rect window{0, 0, 800, 600};
    struct Case {
        const char* what;
        FloatingSurface surface;
        bool reattached;
        bool detached;
    };
    const Case cases[] = {
        {"detached, dropped over the window", {"k", {600, 500, 900, 650}, true}, true, false},
        {"detached, dropped beside the window", {"k", {700, 500, 1000, 650}, true}, false, false},
        {"attached, dropped inside", {"k", {600, 400, 900, 650}, false}, false, false},
        {"attached, dropped outside", {"k", {-400, 100, -100, 300}, false}, false, true},
    };
    for (const auto& c : cases) {
        FakeProvider provider;
        provider.surfaces = {c.surface};
        FloatingWindows::settle_drag(provider, window);
        EXPECT_EQ(provider.reattached.size(), c.reattached ? 1u : 0u) << c.what;
        EXPECT_EQ(provider.detached.size(), c.detached ? 1u : 0u) << c.what;
        if (c.detached) {
            EXPECT_EQ(provider.detached[0].second, c.surface.rect) << c.what;
        }
    }
}
