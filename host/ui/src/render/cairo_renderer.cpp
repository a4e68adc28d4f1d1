/*
 * Plays a Scene's draw commands into a cairo context. It asks RasterCache for rounded shapes,
 * borders, scaled images and text, and falls back to plain cairo paths when the cache declines.
 * render prepares each frame: it starts a cache frame and resets clip and group tracking. It
 * paints the background unless the first command already covers the target, then maps logical
 * units to device pixels with scale and origin. After playing every command it closes clips and
 * groups the scene left open and lets the cache evict. render_into draws into caller memory as
 * ARGB32; render_to_pixels allocates a zeroed buffer for it.
 */
#include "render/cairo_renderer.h"

#include "render/raster_cache.h"

#include <ui/image_store.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kavu::ui {

namespace {

using CairoPattern = Handle<cairo_pattern_t, cairo_pattern_destroy>;

// Moves every corner radius by d but never below zero: a radius of 4 grown by -6 gives 0.
Radii grown(Radii r, double d) {
    auto g = [&](double v) { return std::max(0.0, v + d); };
    return {g(r.top_left), g(r.top_right), g(r.bottom_right), g(r.bottom_left)};
}

} // namespace

// Plays draw commands into cairo. Clips and opacity groups are tracked so
// that an unbalanced scene can be closed at the end of the frame.
struct CairoRenderer::Impl {
    // Lives across frames; render brackets each frame with begin_frame and evict.
    RasterCache cache;
    std::vector<float> opacity_stack; // alphas of the open opacity groups
    // Number of PushClip saves not yet restored, so stray pops can be ignored and leftovers
    // restored.
    int clip_depth = 0;

    void draw(cairo_t* cr, const DrawCommand& command, double scale);
};

void CairoRenderer::Impl::draw(cairo_t* cr, const DrawCommand& command, double scale) {
    // One branch per command type; a type with no branch draws nothing.
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, draw::FillRect>) {
                // Only rounded fills try the cache; when it declines, the path is filled directly.
                if (!c.radii.is_zero() && cache.rounded(cr, c.rect, c.radii, c.color, 0, scale))
                    return;
                rounded_rect_path(cr, c.rect, c.radii);
                set_color(cr, c.color);
                cairo_fill(cr);
            } else if constexpr (std::is_same_v<T, draw::StrokeRect>) {
                // A stroke with positive width tries the cache first.
                if (c.width > 0 && cache.rounded(cr, c.rect, c.radii, c.color, c.width, scale))
                    return;
                rounded_rect_path(cr, c.rect, c.radii);
                set_color(cr, c.color);
                cairo_set_line_width(cr, c.width);
                cairo_stroke(cr);
            } else if constexpr (std::is_same_v<T, draw::FillGradient>) {
                // The gradient's end points are in the same user coordinates as the rect; the
                // pattern stays the source until the next colour is set.
                CairoPattern pattern(cairo_pattern_create_linear(c.gradient.start.x, c.gradient.start.y,
                                                                 c.gradient.end.x, c.gradient.end.y));
                for (const auto& stop : c.gradient.stops)
                    cairo_pattern_add_color_stop_rgba(pattern.get(), stop.offset, stop.color.r, stop.color.g,
                                                      stop.color.b, stop.color.a);
                rounded_rect_path(cr, c.rect, c.radii);
                cairo_set_source(cr, pattern.get());
                cairo_fill(cr);
            } else if constexpr (std::is_same_v<T, draw::Shadow>) {
                // A soft shadow as concentric rounded rectangles whose alpha
                // falls off quadratically: close to a blurred edge, at a tiny
                // fraction of a real blur's cost.
                constexpr int kSteps = 6;
                Rect base = c.rect.translated(c.offset);
                // Draws from the outermost layer (t = 1, grown by the full blur) inward to t =
                // 1/6. Alpha rises inward: about 0.029·a at t = 1 and 0.284·a at t = 1/6. The
                // overlapping layers add up to the darkest band near the shape.
                for (int i = kSteps; i >= 1; --i) {
                    double t = static_cast<double>(i) / kSteps;
                    double grow = c.blur * t;
                    float alpha = c.color.a * static_cast<float>((1 - t) * (1 - t) + 0.08) / kSteps * 2.2f;
                    Rect layer = base.inset(-grow);
                    Radii layer_radii = grown(c.radii, grow);
                    // Capped at 1 because the factor is applied to any colour alpha.
                    Color layer_color = c.color.with_alpha(std::min(alpha, 1.0f));
                    if (cache.rounded(cr, layer, layer_radii, layer_color, 0, scale))
                        continue;
                    rounded_rect_path(cr, layer, layer_radii);
                    set_color(cr, layer_color);
                    cairo_fill(cr);
                }
            } else if constexpr (std::is_same_v<T, draw::Line>) {
                cairo_move_to(cr, c.from.x, c.from.y);
                cairo_line_to(cr, c.to.x, c.to.y);
                set_color(cr, c.color);
                cairo_set_line_width(cr, c.width);
                cairo_stroke(cr);
            } else if constexpr (std::is_same_v<T, draw::Circle>) {
                // A new sub-path keeps the arc from being joined to an earlier current point.
                cairo_new_sub_path(cr);
                cairo_arc(cr, c.center.x, c.center.y, std::max(0.0, c.radius), 0, 2 * M_PI);
                set_color(cr, c.color);
                // A positive stroke width draws an outline; otherwise the circle is filled.
                if (c.stroke_width > 0) {
                    cairo_set_line_width(cr, c.stroke_width);
                    cairo_stroke(cr);
                } else {
                    cairo_fill(cr);
                }
            } else if constexpr (std::is_same_v<T, draw::PushClip>) {
                // Paired with the cairo_restore in PopClip or at the end of render.
                ++clip_depth;
                cairo_save(cr);
                rounded_rect_path(cr, c.rect, c.radii);
                // The zero-size rectangle makes the clip empty, so nothing inside this clip is
                // drawn.
                if (c.rect.is_empty())
                    cairo_rectangle(cr, 0, 0, 0, 0);
                cairo_clip(cr);
            } else if constexpr (std::is_same_v<T, draw::PopClip>) {
                // A pop without its push would put cairo into an error
                // state that drops the rest of the frame; ignore it.
                if (clip_depth > 0) {
                    --clip_depth;
                    cairo_restore(cr);
                }
            } else if constexpr (std::is_same_v<T, draw::PushOpacity>) {
                // Later commands go to an offscreen group that PopOpacity composites with this
                // alpha.
                cairo_push_group(cr);
                opacity_stack.push_back(c.opacity);
            } else if constexpr (std::is_same_v<T, draw::PopOpacity>) {
                // A pop with no matching push is ignored, as with PopClip.
                if (opacity_stack.empty())
                    return;
                float opacity = opacity_stack.back();
                opacity_stack.pop_back();
                cairo_pop_group_to_source(cr);
                cairo_paint_with_alpha(cr, std::clamp(opacity, 0.0f, 1.0f));
            } else if constexpr (std::is_same_v<T, draw::ImageCover>) {
                if (!c.image || c.image->width <= 0 || c.image->height <= 0 || c.rect.is_empty())
                    return;
                // The larger ratio makes the image fill the rect both ways; the clip crops the
                // rest. A 200×100 image in a 100×100 rect gives cover 1, drawn 200×100 and shifted
                // 50 left.
                double cover = std::max(c.rect.width() / c.image->width, c.rect.height() / c.image->height);
                double draw_w = c.image->width * cover;
                double draw_h = c.image->height * cover;
                // Device-pixel size, at least 1 so a tiny target still gets a surface.
                int pixel_w = std::max(1, static_cast<int>(std::lround(draw_w * scale)));
                int pixel_h = std::max(1, static_cast<int>(std::lround(draw_h * scale)));
                cairo_surface_t* surface = cache.scaled_image(c.image, pixel_w, pixel_h);
                cairo_save(cr);
                rounded_rect_path(cr, c.rect, c.radii);
                cairo_clip(cr);
                // The cached copy already has the device size: blending it
                // untransformed at a whole pixel keeps pixman on its fast path.
                double x = c.rect.x0 + (c.rect.width() - draw_w) / 2;
                double y = c.rect.y0 + (c.rect.height() - draw_h) / 2;
                // Converted to device space before the matrix is reset; the clip set above is
                // unaffected, and cairo_restore brings the matrix back.
                cairo_user_to_device(cr, &x, &y);
                cairo_identity_matrix(cr);
                cairo_set_source_surface(cr, surface, std::round(x), std::round(y));
                // Full opacity uses a plain paint; a negative opacity paints with alpha 0.
                if (c.opacity >= 1)
                    cairo_paint(cr);
                else
                    cairo_paint_with_alpha(cr, std::max(0.0f, c.opacity));
                cairo_restore(cr);
            } else if constexpr (std::is_same_v<T, draw::BorderedRect>) {
                // Bordered rectangles are drawn entirely by the cache.
                cache.bordered(cr, c, scale);
            } else if constexpr (std::is_same_v<T, draw::Text>) {
                // A command with no text draws nothing.
                if (c.text)
                    cache.text(cr, c.text, c.origin, c.color, scale);
            }
        },
        command);
}

CairoRenderer::CairoRenderer() : m_impl(std::make_unique<Impl>()) {}
CairoRenderer::~CairoRenderer() = default;

CairoRenderer::Stats CairoRenderer::stats() const {
    return m_impl->cache.stats();
}

void CairoRenderer::render(const Scene& scene, cairo_t* cr, double scale, Color background, Point origin) {
    m_impl->cache.begin_frame();
    m_impl->opacity_stack.clear();
    m_impl->clip_depth = 0;
    // Undone by the restore at the end, so the caller's context comes back without this frame's
    // scale, translation or clips.
    cairo_save(cr);
    // Most frames begin by filling the whole window; clearing first would
    // write every pixel twice.
    bool covered = false;
    if (!scene.commands().empty()) {
        if (const auto* fill = std::get_if<draw::FillRect>(&scene.commands().front())) {
            Rect target = Rect::from_origin_size(origin, scene.size());
            // Covered only when the fill is opaque, square-cornered and spans a non-empty target:
            // e.g. a full-window opaque background rect.
            covered = fill->color.a >= 1 && fill->radii.is_zero() && fill->rect.x0 <= target.x0 &&
                      fill->rect.y0 <= target.y0 && fill->rect.x1 >= target.x1 &&
                      fill->rect.y1 >= target.y1 && !target.is_empty();
        }
    }
    if (!covered) {
        // SOURCE writes the background with its own alpha instead of blending it onto old pixels.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        set_color(cr, background);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    }
    // Scaling before translating makes origin land on device (0,0): origin (100,50) at scale 2
    // puts (110,50) at device (20,0).
    cairo_scale(cr, scale, scale);
    cairo_translate(cr, -origin.x, -origin.y);
    for (const auto& command : scene.commands())
        m_impl->draw(cr, command, scale);
    // An unbalanced scene must not leak clips or groups into the next frame.
    for (; m_impl->clip_depth > 0; --m_impl->clip_depth)
        cairo_restore(cr);
    while (!m_impl->opacity_stack.empty()) {
        m_impl->opacity_stack.pop_back();
        cairo_pop_group_to_source(cr);
        // Groups left open are composited at full alpha; their stored opacity is dropped.
        cairo_paint(cr);
    }
    cairo_restore(cr);
    m_impl->cache.evict();
}

void CairoRenderer::render_into(const Scene& scene, uint8_t* data, int width, int height, int stride,
                                double scale, Color background, Point origin) {
    // cairo draws straight into the caller's buffer, which must hold height rows of stride bytes.
    CairoSurface surface(
        cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, width, height, stride));
    CairoContext cr(cairo_create(surface.get()));
    render(scene, cr.get(), scale, background, origin);
    // The context is released before the flush so that all drawing has reached the pixel data.
    cr.reset();
    cairo_surface_flush(surface.get());
}

CairoRenderer::Pixels CairoRenderer::render_to_pixels(const Scene& scene, int width, int height, double scale,
                                                      Color background) {
    Pixels pixels;
    pixels.width = width;
    pixels.height = height;
    // The stride comes from cairo, so the rows meet its alignment for ARGB32.
    pixels.stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
    pixels.data.assign(static_cast<size_t>(pixels.stride) * static_cast<size_t>(height), 0);
    // The origin is left at its default.
    render_into(scene, pixels.data.data(), width, height, pixels.stride, scale, background);
    return pixels;
}

} // namespace kavu::ui
