/*
 * Keeps one desktop window per detached floating surface and converts between main-window pixels
 * and desktop points. sync() reconciles m_cards with the provider's list, route() maps a card
 * window's events back into main-window pixels, and present() has the provider draw each surface
 * into its own window. The main window's desktop origin from the previous sync is kept, so a move
 * of the main window can be offset for surfaces that already have windows, and those windows stay
 * put on the desktop.
 */
#include "window/floating_windows.h"

#include "render/cairo_renderer.h"

#include <ui/widgets/floating_placement.h>

#include <algorithm>
#include <cmath>

namespace kavu::ui {

namespace {

// A scale that is zero, negative, NaN or infinite falls back to 1, which keeps the divisions in
// to_desktop finite.
double window_scale(PlatformWindow& window) {
    double scale = window.device_scale();
    return std::isfinite(scale) && scale > 0 ? scale : 1.0;
}

// Window pixels become desktop points by dividing by the scale and adding the main window's
// origin. For example, x0 = 200 px at scale 2 with origin x 100 gives 100 + 100 = 200 points.
Rect to_desktop(Rect r, Point origin, double scale) {
    return {origin.x + r.x0 / scale, origin.y + r.y0 / scale, origin.x + r.x1 / scale,
            origin.y + r.y1 / scale};
}

// This is the inverse of to_desktop. Desktop x 200 with origin 100 at scale 2 gives (200 - 100) *
// 2 = 200 window pixels.
Point to_window(Point desktop, Point origin, double scale) {
    return {(desktop.x - origin.x) * scale, (desktop.y - origin.y) * scale};
}

} // namespace

void FloatingWindows::sync(FloatingSurfaceProvider* provider, PlatformWindow& window) {
    std::vector<FloatingSurface> surfaces;
    if (provider)
        surfaces = provider->floating_surfaces();
    std::vector<FloatingSurface*> wanted;
    std::vector<std::string_view> seen;
    for (auto& surface : surfaces) {
        // Only the first surface with a given key counts. A later duplicate is skipped even if it
        // is the detached one.
        if (std::find(seen.begin(), seen.end(), surface.key) != seen.end())
            continue;
        seen.push_back(surface.key);
        if (surface.detached && surface.rect.is_finite() && !surface.rect.is_empty())
            wanted.push_back(&surface);
    }
    // Windows go first, so that a surface that moved on keeps no stale window.
    std::erase_if(m_cards, [&](const Card& card) {
        return std::none_of(wanted.begin(), wanted.end(),
                            [&](const FloatingSurface* w) { return w->key == card.key; });
    });

    Point origin = window.desktop_origin();
    double scale = window_scale(window);
    // The shift is in window pixels and undoes the origin's move. If the origin goes from x 100 to
    // 150 at scale 2, the shift is (100 - 150) * 2 = -100, so the surface moves left in the window
    // and stays at the same desktop spot.
    std::optional<Point> shift;
    if (m_origin && *m_origin != origin)
        shift = Point{(m_origin->x - origin.x) * scale, (m_origin->y - origin.y) * scale};
    m_origin = origin;
    for (FloatingSurface* surface : wanted) {
        bool has_window = window_for(surface->key) != nullptr;
        // Only surfaces that already had a window are shifted; a newly detached one opens where
        // the provider put it. The local rect follows only when the provider accepts the new
        // place.
        if (shift && has_window) {
            Rect kept = surface->rect.translated(*shift);
            if (provider->detach_floating_surface(surface->key, kept))
                surface->rect = kept;
        }
        // Card::rect keeps this rounded rectangle, because present() uses it as the scene size and
        // origin.
        Rect rect = floating_surface::protocol_rect(surface->rect);
        Rect bounds = to_desktop(rect, origin, scale);
        auto it = std::find_if(m_cards.begin(), m_cards.end(),
                               [&](const Card& card) { return card.key == surface->key; });
        if (it == m_cards.end()) {
            auto opened = window.open_card_window(surface->key, bounds);
            // A surface the platform cannot open a window for gets no card, and it is tried again
            // at the next sync.
            if (!opened)
                continue;
            m_cards.push_back(Card{surface->key, rect, bounds, std::move(opened)});
            continue;
        }
        it->rect = rect;
        // The window is moved or resized only when its bounds changed, not on every frame.
        if (it->bounds != bounds) {
            it->window->set_bounds(bounds);
            it->bounds = bounds;
        }
    }
}

void FloatingWindows::present(FloatingSurfaceProvider& provider, CairoRenderer& renderer,
                              const FrameContext& frame) {
    // One scene is shared by all cards. Each paint callback resets it to its card's size before
    // the provider draws.
    Scene scene;
    for (auto& card : m_cards) {
        card.window->present([&](uint8_t* data, int width, int height, int stride) {
            scene.reset(card.rect.size());
            provider.draw_floating_surface(card.key, scene, frame);
            // Card pixels per window pixel: 1 unless the card's screen has
            // another density than the main window's.
            double scale = width / std::max(card.rect.width(), 1.0);
            // A card rect 300 pixels wide in a window 600 pixels wide renders at scale 2. The
            // rect's origin is passed so the surface's corner lands at the window's corner.
            renderer.render_into(scene, data, width, height, stride, scale, frame.theme.surface,
                                 card.rect.origin());
        });
    }
}

std::optional<FloatingWindows::Routed> FloatingWindows::route(const WindowEvent& event,
                                                              PlatformWindow& window) const {
    // Id 0 is the main window, which is never a card.
    if (event.window == 0)
        return std::nullopt;
    auto it = std::find_if(m_cards.begin(), m_cards.end(),
                           [&](const Card& card) { return card.window->id() == event.window; });
    if (it == m_cards.end())
        return std::nullopt;
    Routed routed{.key = it->key};
    if (event.close_requested) {
        routed.close_requested = true;
        return routed;
    }
    // Card events come in desktop points. They are mapped to main-window pixels with the current
    // origin and scale, the same mapping sync() used to place the window.
    Point origin = window.desktop_origin();
    double scale = window_scale(window);
    auto place = [&](Point p) { return to_window(p, origin, scale); };
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, PointerMove> || std::is_same_v<T, PointerPress> ||
                          std::is_same_v<T, PointerRelease> || std::is_same_v<T, Wheel>) {
                T moved = e;
                moved.pos = place(e.pos);
                // Wheel deltas from a card are in points, so they get the scale but no origin
                // offset.
                if constexpr (std::is_same_v<T, Wheel>) {
                    moved.dx *= scale;
                    moved.dy *= scale;
                }
                routed.event = moved;
            } else if constexpr (std::is_same_v<T, PointerLeave>) {
                routed.event = e;
            }
        },
        event.event);
    return routed;
}

void FloatingWindows::settle_drag(FloatingSurfaceProvider& provider, Rect window) {
    for (const auto& surface : provider.floating_surfaces()) {
        if (!surface.rect.is_finite() || surface.rect.is_empty())
            continue;
        // Only the centre is tested, so a surface straddling the window's edge goes wherever its
        // centre lies.
        bool inside = window.contains(surface.rect.center());
        if (surface.detached && inside)
            provider.reattach_floating_surface(surface.key);
        else if (!surface.detached && !inside)
            provider.detach_floating_surface(surface.key, surface.rect);
    }
}

CardWindow* FloatingWindows::window_for(std::string_view key) const {
    auto it = std::find_if(m_cards.begin(), m_cards.end(), [&](const Card& card) { return card.key == key; });
    // Returns nullptr when no card has the key.
    return it == m_cards.end() ? nullptr : it->window.get();
}

} // namespace kavu::ui
