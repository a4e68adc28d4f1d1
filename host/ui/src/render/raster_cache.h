#pragma once

#include "core/handles.h"
#include "render/cairo_renderer.h"

#include <ui/color.h>
#include <ui/geometry.h>
#include <ui/scene.h>

#include <cairo.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>

namespace kavu::ui {

struct Image;
struct ShapedText;

using CairoSurface = Handle<cairo_surface_t, cairo_surface_destroy>;
using CairoContext = Handle<cairo_t, cairo_destroy>;

void set_color(cairo_t* cr, Color c);
// Adds a rounded rectangle to the path. Radii are clamped to half the
// shorter side so that neighbouring corners never overlap.
void rounded_rect_path(cairo_t* cr, Rect r, Radii radii);

// Rounded shapes and texts repeat from frame to frame (every card of a list
// has the same size), and rasterising an anti-aliased rounded path or a run
// of glyphs costs far more than blending a small ready-made bitmap. The
// cache rasterises them once per device size and sub-pixel phase (a quarter
// pixel) and blends the bitmaps from then on; images are kept resampled to
// the size they were last drawn at. Entries unused for a while are evicted
// by least recent use within fixed memory budgets.
class RasterCache {
public:
    // Marks the start of a frame: entries used from now on count as recent.
    void begin_frame() { ++m_frame; }
    // Drops the least recently used entries beyond the budgets.
    void evict();

    // Fills (line 0) or strokes a rounded rectangle; false when the shape is
    // not worth caching and the caller should draw it directly.
    bool rounded(cairo_t* cr, Rect rect, Radii radii, Color color, double line, double scale);
    // A filled card with its inner border, as one cached bitmap when small enough.
    void bordered(cairo_t* cr, const draw::BorderedRect& card, double scale);
    void text(cairo_t* cr, const std::shared_ptr<const ShapedText>& text, Point origin, Color color,
              double scale);
    // The image resampled to w x h device pixels, cached while it is drawn.
    cairo_surface_t* scaled_image(const std::shared_ptr<const Image>& image, int w, int h);

    CairoRenderer::Stats stats() const { return m_stats; }

private:
    struct ScaledKey {
        const Image* image;
        int width;
        int height;
        auto operator<=>(const ScaledKey&) const = default;
    };
    struct ScaledEntry {
        std::weak_ptr<const Image> source; // detects an address reused by a new image
        CairoSurface surface;
        uint64_t last_used = 0;
    };
    struct ShapeKey {
        bool stroke = false;
        int width = 0; // device size, quarter pixels
        int height = 0;
        std::array<int, 4> radii{};
        int line = 0; // stroke width, quarter pixels
        int phase_x = 0;
        int phase_y = 0;
        auto operator<=>(const ShapeKey&) const = default;
    };
    struct CardKey {
        ShapeKey shape;
        std::array<float, 4> fill{};
        std::array<float, 4> border{};
        auto operator<=>(const CardKey&) const = default;
    };
    struct SpriteKey {
        const ShapedText* text = nullptr;
        std::array<float, 4> color{};
        int scale = 0; // device scale, thousandths
        int phase_x = 0;
        int phase_y = 0;
        auto operator<=>(const SpriteKey&) const = default;
    };
    struct CachedSurface {
        CairoSurface surface;
        double offset_x = 0; // device position of the surface relative to the whole-pixel origin
        double offset_y = 0;
        size_t bytes = 0;
        uint64_t last_used = 0;
        std::weak_ptr<const ShapedText> text; // sprites only: detects a reused address
    };
    template <typename Key>
    static void evict_lru(std::map<Key, CachedSurface>& cache, size_t& bytes, size_t budget);

    std::map<ScaledKey, ScaledEntry> m_scaled;
    std::map<ShapeKey, CachedSurface> m_masks;
    std::map<SpriteKey, CachedSurface> m_sprites;
    std::map<CardKey, CachedSurface> m_cards;
    size_t m_card_bytes = 0;
    size_t m_mask_bytes = 0;
    size_t m_sprite_bytes = 0;
    uint64_t m_frame = 0;
    CairoRenderer::Stats m_stats;
};

} // namespace kavu::ui
