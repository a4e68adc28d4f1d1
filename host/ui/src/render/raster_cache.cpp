/*
 * Rasterises rounded rectangles, bordered cards and shaped texts into small cairo surfaces once,
 * keeps images resampled to a device size, and blends these surfaces into later frames. Each
 * drawing method turns its logical origin into device space and splits it into a whole pixel and a
 * quarter-pixel phase. It then looks the shape up in a map keyed on device size, phase and, where
 * needed, colour. On a miss it renders a new surface shifted by that phase and adds its byte cost;
 * a hit or a build stamps the entry with the frame counter that evict() uses to drop the least
 * recently used entries.
 */
#include "render/raster_cache.h"

#include "text/shaped_text.h"

#include <ui/image_store.h>

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace kavu::ui {

void set_color(cairo_t* cr, Color c) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
}

// Rectangles with zero or negative width or height add nothing to the path, so a fill or stroke
// that follows draws nothing for them.
void rounded_rect_path(cairo_t* cr, Rect r, Radii radii) {
    double w = r.width();
    double h = r.height();
    if (w <= 0 || h <= 0)
        return;
    if (radii.is_zero()) {
        cairo_rectangle(cr, r.x0, r.y0, w, h);
        return;
    }
    // Example: a 40x10 rectangle with every radius at 8 gets limit 5, so each corner becomes a
    // 5-unit arc and both short sides are fully round.
    double limit = std::min(w, h) / 2;
    auto clamp = [&](double v) { return std::clamp(v, 0.0, limit); };
    double tl = clamp(radii.top_left), tr = clamp(radii.top_right);
    double br = clamp(radii.bottom_right), bl = clamp(radii.bottom_left);
    constexpr double kQuarter = M_PI / 2;
    // Starting a new sub-path clears the current point, so the first arc is not joined by a
    // straight line to wherever the path ended before.
    cairo_new_sub_path(cr);
    // Corners run clockwise from the top right. Each is a quarter arc in cairo's y-down angles,
    // where -π/2 points up. A zero radius leaves only the corner point.
    cairo_arc(cr, r.x1 - tr, r.y0 + tr, tr, -kQuarter, 0);
    cairo_arc(cr, r.x1 - br, r.y1 - br, br, 0, kQuarter);
    cairo_arc(cr, r.x0 + bl, r.y1 - bl, bl, kQuarter, 2 * kQuarter);
    cairo_arc(cr, r.x0 + tl, r.y0 + tl, tl, 2 * kQuarter, 3 * kQuarter);
    cairo_close_path(cr);
}

namespace {

// At most 96 resampled images stay cached. Masks and cards may each hold 16 MiB of surface bytes
// and sprites 48 MiB.
constexpr size_t kScaledCacheEntries = 96;
// Positions are quantised to quarter pixels, so one shape can have up to 16 cached phase
// combinations.
constexpr int kPhases = 4;
constexpr size_t kMaskBudget = 16u << 20;
constexpr size_t kSpriteBudget = 48u << 20;
constexpr double kMaxCachedSide = 640; // larger shapes are drawn directly

// Rounds to the nearest quarter unit: 2.3 becomes 9, which is 2.25.
int quarter(double v) {
    return static_cast<int>(std::lround(v * kPhases));
}

// Splits a device coordinate into whole pixels and a quarter-pixel phase.
std::pair<double, int> split_phase(double v) {
    // Example: 10.9 has a fraction of 0.9, and 0.9 x 4 = 3.6 rounds to 4, a whole pixel, so the
    // result is 11 with phase 0. 10.3 gives 10 with phase 1.
    double whole = std::floor(v);
    int phase = std::clamp(quarter(v - whole), 0, kPhases);
    if (phase == kPhases) {
        whole += 1;
        phase = 0;
    }
    return {whole, phase};
}

} // namespace

template <typename Key>
void RasterCache::evict_lru(std::map<Key, CachedSurface>& cache, size_t& bytes, size_t budget) {
    // Each pass scans the whole map for the smallest last_used stamp, so dropping k entries costs
    // k linear scans. On a tie the entry that sorts first by key goes. The loop stops once the
    // bytes fit or the map is empty.
    while (bytes > budget && !cache.empty()) {
        auto oldest = std::min_element(cache.begin(), cache.end(), [](const auto& a, const auto& b) {
            return a.second.last_used < b.second.last_used;
        });
        bytes -= oldest->second.bytes;
        cache.erase(oldest);
    }
}

cairo_surface_t* RasterCache::scaled_image(const std::shared_ptr<const Image>& image, int w, int h) {
    ScaledKey key{image.get(), w, h};
    auto it = m_scaled.find(key);
    // The key holds the raw image address. A hit counts only while the weak pointer still locks to
    // this same image, so a new image placed at a freed address is resampled instead of showing
    // the old pixels.
    if (it != m_scaled.end() && it->second.source.lock() == image) {
        it->second.last_used = m_frame;
        return it->second.surface.get();
    }
    // The source surface wraps the image's pixels without copying them, read as ARGB32 with the
    // image's own stride. The caller's shared_ptr keeps those pixels alive for this call.
    CairoSurface source(cairo_image_surface_create_for_data(const_cast<uint8_t*>(image->pixels.data()),
                                                            CAIRO_FORMAT_ARGB32, image->width, image->height,
                                                            image->stride));
    CairoSurface target(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
    CairoContext cr(cairo_create(target.get()));
    // Scaling the context maps the whole source onto w x h. For a 200x100 image drawn into 50x25,
    // both factors are 0.25.
    cairo_scale(cr.get(), static_cast<double>(w) / image->width, static_cast<double>(h) / image->height);
    cairo_set_source_surface(cr.get(), source.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_GOOD);
    // Pad extension repeats the edge pixels outward, so the filter does not blend transparent
    // black into the image's borders.
    cairo_pattern_set_extend(cairo_get_source(cr.get()), CAIRO_EXTEND_PAD);
    cairo_paint(cr.get());
    // The context is released and the surface flushed before the surface is stored, so all drawing
    // has finished by the time callers paint it.
    cr.reset();
    cairo_surface_flush(target.get());
    ++m_stats.images_scaled;
    // operator[] either reuses a stale entry under the same key (a reused address) or creates a
    // new one. Its source, surface and stamp are all overwritten.
    auto& entry = m_scaled[key];
    entry.source = image;
    entry.surface = std::move(target);
    entry.last_used = m_frame;
    return entry.surface.get();
}

bool RasterCache::rounded(cairo_t* cr, Rect rect, Radii radii, Color color, double line, double scale) {
    double x = rect.x0, y = rect.y0;
    // Only the origin goes through the context's transform. Width, height and radii are multiplied
    // by `scale` alone, so the cached size matches only when the context maps user space to device
    // space by that scale plus a translation.
    cairo_user_to_device(cr, &x, &y);
    double w = rect.width() * scale;
    double h = rect.height() * scale;
    // Returning false leaves empty, oversized or non-finite shapes to the caller. For example, a
    // shape 700 device pixels wide is never cached.
    if (w <= 0 || h <= 0 || w > kMaxCachedSide || h > kMaxCachedSide || !std::isfinite(x) ||
        !std::isfinite(y))
        return false;
    auto [whole_x, phase_x] = split_phase(x);
    auto [whole_y, phase_y] = split_phase(y);
    // The key holds sizes, radii and line width in quarter pixels, plus the two phases, so shapes
    // closer than an eighth of a pixel share a mask. Colour is left out because the A8 mask is
    // tinted when it is blended.
    ShapeKey key{line > 0,
                 quarter(w),
                 quarter(h),
                 {quarter(radii.top_left * scale), quarter(radii.top_right * scale),
                  quarter(radii.bottom_right * scale), quarter(radii.bottom_left * scale)},
                 quarter(line * scale),
                 phase_x,
                 phase_y};
    auto it = m_masks.find(key);
    if (it == m_masks.end()) {
        // The padding keeps the anti-aliased edge, and for strokes the half of the line outside
        // the path, inside the mask. The extra pixel covers the phase shift. Example: w = 100 with
        // a 2-pixel line gives pad 3 and a mask 107 pixels wide.
        double pad = line > 0 ? std::ceil(line * scale) + 1 : 1;
        int mw = static_cast<int>(std::ceil(w + 2 * pad + 1));
        int mh = static_cast<int>(std::ceil(h + 2 * pad + 1));
        CachedSurface entry;
        entry.surface.reset(cairo_image_surface_create(CAIRO_FORMAT_A8, mw, mh));
        CairoContext mc(cairo_create(entry.surface.get()));
        // The path starts at pad plus the phase fraction. Blending the mask at the whole pixel
        // minus pad therefore puts the edge at the exact quarter-pixel position.
        double ox = pad + static_cast<double>(phase_x) / kPhases;
        double oy = pad + static_cast<double>(phase_y) / kPhases;
        Radii device{radii.top_left * scale, radii.top_right * scale, radii.bottom_right * scale,
                     radii.bottom_left * scale};
        rounded_rect_path(mc.get(), Rect{ox, oy, ox + w, oy + h}, device);
        cairo_set_source_rgba(mc.get(), 0, 0, 0, 1);
        if (line > 0) {
            cairo_set_line_width(mc.get(), line * scale);
            cairo_stroke(mc.get());
        } else {
            cairo_fill(mc.get());
        }
        mc.reset();
        cairo_surface_flush(entry.surface.get());
        entry.offset_x = -pad;
        entry.offset_y = -pad;
        // The cost is stride times height, which counts row padding as part of the real
        // allocation.
        entry.bytes = static_cast<size_t>(cairo_image_surface_get_stride(entry.surface.get())) * mh;
        m_mask_bytes += entry.bytes;
        ++m_stats.masks_built;
        it = m_masks.emplace(key, std::move(entry)).first;
    }
    it->second.last_used = m_frame;
    // The identity matrix makes the whole-pixel offsets exact device positions. Save and restore
    // give the caller back its matrix and source.
    cairo_save(cr);
    cairo_identity_matrix(cr);
    set_color(cr, color);
    cairo_mask_surface(cr, it->second.surface.get(), whole_x + it->second.offset_x,
                       whole_y + it->second.offset_y);
    cairo_restore(cr);
    return true;
}

// Most texts have no colour glyphs: they are rasterised once in white, kept
// as an alpha mask and blended in any colour. A text with colour emoji is
// kept as a colour sprite per text colour instead.
void RasterCache::text(cairo_t* cr, const std::shared_ptr<const ShapedText>& text, Point origin, Color color,
                       double scale) {
    double x = origin.x, y = origin.y;
    cairo_user_to_device(cr, &x, &y);
    auto [whole_x, phase_x] = split_phase(x);
    auto [whole_y, phase_y] = split_phase(y);
    // The scale is keyed in thousandths, so 1.25 becomes 1250.
    int scale_key = static_cast<int>(std::lround(scale * 1000));
    double px = static_cast<double>(phase_x) / kPhases;
    double py = static_cast<double>(phase_y) / kPhases;

    // An entry whose weak pointer no longer locks to this text was built for a freed object whose
    // address has been reused. It is erased and its bytes subtracted, and the end iterator makes
    // the caller rebuild it.
    auto find_valid = [&](const SpriteKey& key) {
        auto it = m_sprites.find(key);
        if (it != m_sprites.end() && it->second.text.lock() != text) {
            m_sprite_bytes -= it->second.bytes;
            m_sprites.erase(it);
            return m_sprites.end();
        }
        return it;
    };
    // Rasterises the text in `ink` colour into a new ARGB sprite; nothing
    // when it is too large to keep.
    auto rasterise = [&](Color ink_color) -> std::optional<CachedSurface> {
        PangoRectangle ink;
        pango_layout_get_extents(text->layout.get(), &ink, nullptr);
        // Ink extents go from Pango units to device pixels, are shifted by the phase and widened
        // by one pixel on each side. Example: ink 0..10.2 at scale 1 and phase 0.25 gives -1..12,
        // a sprite 13 pixels wide.
        double ink_x0 = std::floor(static_cast<double>(ink.x) / PANGO_SCALE * scale + px) - 1;
        double ink_y0 = std::floor(static_cast<double>(ink.y) / PANGO_SCALE * scale + py) - 1;
        double ink_x1 = std::ceil(static_cast<double>(ink.x + ink.width) / PANGO_SCALE * scale + px) + 1;
        double ink_y1 = std::ceil(static_cast<double>(ink.y + ink.height) / PANGO_SCALE * scale + py) + 1;
        int sw = std::max(1, static_cast<int>(ink_x1 - ink_x0));
        int sh = std::max(1, static_cast<int>(ink_y1 - ink_y0));
        if (sw > 4096 || sh > 4096)
            return std::nullopt;
        CachedSurface entry;
        entry.surface.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, sw, sh));
        CairoContext sc(cairo_create(entry.surface.get()));
        // Translating by the phase minus ink_x0 puts the layout origin at its sub-pixel phase
        // inside the sprite, which matches the offset stored as ink_x0.
        cairo_translate(sc.get(), px - ink_x0, py - ink_y0);
        cairo_scale(sc.get(), scale, scale);
        set_color(sc.get(), ink_color);
        cairo_move_to(sc.get(), 0, 0);
        pango_cairo_show_layout(sc.get(), text->layout.get());
        sc.reset();
        cairo_surface_flush(entry.surface.get());
        entry.offset_x = ink_x0;
        entry.offset_y = ink_y0;
        entry.text = text;
        ++m_stats.sprites_built;
        return entry;
    };
    auto store = [&](const SpriteKey& key, CachedSurface entry) {
        // Surfaces are costed at stride times height. An entry with no surface, the marker for
        // coloured text, is charged 64 bytes so it still counts toward the budget.
        entry.bytes = entry.surface
                          ? static_cast<size_t>(cairo_image_surface_get_stride(entry.surface.get())) *
                                cairo_image_surface_get_height(entry.surface.get())
                          : 64;
        m_sprite_bytes += entry.bytes;
        return m_sprites.emplace(key, std::move(entry)).first;
    };

    // Colour components of -1 key the colour-independent probe entry apart from the per-colour
    // sprites.
    SpriteKey plain_key{text.get(), {-1, -1, -1, -1}, scale_key, phase_x, phase_y};
    auto plain = find_valid(plain_key);
    if (plain == m_sprites.end()) {
        auto white = rasterise(Color{1, 1, 1, 1});
        // When the text is too large to keep as a sprite, it is drawn straight through the
        // caller's transform, and nothing is cached.
        if (!white) {
            cairo_save(cr);
            set_color(cr, color);
            cairo_move_to(cr, origin.x, origin.y);
            pango_cairo_show_layout(cr, text->layout.get());
            cairo_restore(cr);
            return;
        }
        cairo_surface_t* argb = white->surface.get();
        int w = cairo_image_surface_get_width(argb);
        int h = cairo_image_surface_get_height(argb);
        int stride = cairo_image_surface_get_stride(argb);
        const uint8_t* data = cairo_image_surface_get_data(argb);
        bool colourless = true;
        // Text rendered in white is premultiplied, so a colourless pixel has red, green and blue
        // equal to alpha. Any other pixel means a colour glyph, and the scan stops at the first
        // one.
        for (int row = 0; row < h && colourless; ++row) {
            const auto* p = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(row) * stride);
            for (int col = 0; col < w; ++col) {
                uint32_t a = p[col] >> 24;
                if (((p[col] >> 16) & 0xff) != a || ((p[col] >> 8) & 0xff) != a || (p[col] & 0xff) != a) {
                    colourless = false;
                    break;
                }
            }
        }
        CachedSurface entry;
        entry.offset_x = white->offset_x;
        entry.offset_y = white->offset_y;
        entry.text = text;
        // Colourless text keeps only its alpha as an A8 mask, a quarter of the ARGB size. Coloured
        // text stores an entry with no surface, which sends every later call to the per-colour
        // sprite path.
        if (colourless) {
            entry.surface.reset(cairo_image_surface_create(CAIRO_FORMAT_A8, w, h));
            uint8_t* mask = cairo_image_surface_get_data(entry.surface.get());
            int mask_stride = cairo_image_surface_get_stride(entry.surface.get());
            for (int row = 0; row < h; ++row) {
                const auto* p = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(row) * stride);
                for (int col = 0; col < w; ++col)
                    mask[static_cast<size_t>(row) * mask_stride + col] = static_cast<uint8_t>(p[col] >> 24);
            }
            // The pixels were written directly, so cairo must be told before the surface is used
            // as a mask.
            cairo_surface_mark_dirty(entry.surface.get());
        }
        plain = store(plain_key, std::move(entry));
    }
    plain->second.last_used = m_frame;
    // A surface here is the A8 mask, which is tinted with the requested colour as it is masked.
    if (plain->second.surface) {
        cairo_save(cr);
        cairo_identity_matrix(cr);
        set_color(cr, color);
        cairo_mask_surface(cr, plain->second.surface.get(), whole_x + plain->second.offset_x,
                           whole_y + plain->second.offset_y);
        cairo_restore(cr);
        return;
    }

    // Coloured text gets one sprite per exact colour, scale and phase, so each distinct colour of
    // the same text builds another sprite.
    SpriteKey key{text.get(), {color.r, color.g, color.b, color.a}, scale_key, phase_x, phase_y};
    auto it = find_valid(key);
    if (it == m_sprites.end()) {
        auto sprite = rasterise(color);
        if (!sprite)
            return;
        it = store(key, std::move(*sprite));
    }
    it->second.last_used = m_frame;
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_set_source_surface(cr, it->second.surface.get(), whole_x + it->second.offset_x,
                             whole_y + it->second.offset_y);
    cairo_paint(cr);
    cairo_restore(cr);
}

namespace {
// Draws fill and border directly; the card cache falls back to this for
// shapes too large to keep.
void draw_bordered_direct(cairo_t* cr, const draw::BorderedRect& c) {
    rounded_rect_path(cr, c.rect, c.radii);
    set_color(cr, c.fill);
    cairo_fill(cr);
    if (c.border_width <= 0 || c.border.a <= 0)
        return;
    // The border is stroked along a path inset by half its width, with radii shrunk by the same
    // amount, so the stroke stays inside the rectangle. Example: width 4 and radius 10 are stroked
    // on an inset of 2 with radius 8.
    double half = c.border_width / 2;
    Radii inner{std::max(0.0, c.radii.top_left - half), std::max(0.0, c.radii.top_right - half),
                std::max(0.0, c.radii.bottom_right - half), std::max(0.0, c.radii.bottom_left - half)};
    rounded_rect_path(cr, c.rect.inset(half), inner);
    set_color(cr, c.border);
    cairo_set_line_width(cr, c.border_width);
    cairo_stroke(cr);
}
} // namespace

void RasterCache::bordered(cairo_t* cr, const draw::BorderedRect& c, double scale) {
    double x = c.rect.x0, y = c.rect.y0;
    cairo_user_to_device(cr, &x, &y);
    double w = c.rect.width() * scale;
    double h = c.rect.height() * scale;
    if (w <= 0 || h <= 0)
        return;
    // Cards too large to cache, or with a non-finite origin, are drawn directly through the
    // caller's transform.
    if (w > kMaxCachedSide || h > kMaxCachedSide || !std::isfinite(x) || !std::isfinite(y)) {
        draw_bordered_direct(cr, c);
        return;
    }
    auto [whole_x, phase_x] = split_phase(x);
    auto [whole_y, phase_y] = split_phase(y);
    // Cards are colour bitmaps, so the fill and border colours join the shape in the key. The
    // stroke flag is always true here.
    CardKey key{ShapeKey{true,
                         quarter(w),
                         quarter(h),
                         {quarter(c.radii.top_left * scale), quarter(c.radii.top_right * scale),
                          quarter(c.radii.bottom_right * scale), quarter(c.radii.bottom_left * scale)},
                         quarter(c.border_width * scale),
                         phase_x,
                         phase_y},
                {c.fill.r, c.fill.g, c.fill.b, c.fill.a},
                {c.border.r, c.border.g, c.border.b, c.border.a}};
    auto it = m_cards.find(key);
    if (it == m_cards.end()) {
        // The surface is the device size plus 3 pixels: a 1-pixel margin on each side and one
        // pixel for the phase shift. The card is drawn at 1 plus the phase and blended at the
        // whole pixel minus 1.
        int sw = static_cast<int>(std::ceil(w + 3));
        int sh = static_cast<int>(std::ceil(h + 3));
        CachedSurface entry;
        entry.surface.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, sw, sh));
        CairoContext sc(cairo_create(entry.surface.get()));
        cairo_translate(sc.get(), 1 + static_cast<double>(phase_x) / kPhases,
                        1 + static_cast<double>(phase_y) / kPhases);
        cairo_scale(sc.get(), scale, scale);
        // The copy is moved to the origin, so the bitmap depends only on size, radii, border and
        // colours, not on where the card sits.
        draw::BorderedRect local = c;
        local.rect = Rect{0, 0, c.rect.width(), c.rect.height()};
        draw_bordered_direct(sc.get(), local);
        sc.reset();
        cairo_surface_flush(entry.surface.get());
        entry.offset_x = -1;
        entry.offset_y = -1;
        entry.bytes = static_cast<size_t>(cairo_image_surface_get_stride(entry.surface.get())) * sh;
        m_card_bytes += entry.bytes;
        ++m_stats.masks_built;
        it = m_cards.emplace(key, std::move(entry)).first;
    }
    it->second.last_used = m_frame;
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_set_source_surface(cr, it->second.surface.get(), whole_x + it->second.offset_x,
                             whole_y + it->second.offset_y);
    cairo_paint(cr);
    cairo_restore(cr);
}

void RasterCache::evict() {
    // Resampled images are limited by entry count rather than bytes, and the oldest are dropped
    // until 96 remain. The three surface maps are then trimmed to their byte budgets.
    while (m_scaled.size() > kScaledCacheEntries) {
        auto oldest = std::min_element(m_scaled.begin(), m_scaled.end(), [](const auto& a, const auto& b) {
            return a.second.last_used < b.second.last_used;
        });
        m_scaled.erase(oldest);
    }
    evict_lru(m_masks, m_mask_bytes, kMaskBudget);
    evict_lru(m_sprites, m_sprite_bytes, kSpriteBudget);
    evict_lru(m_cards, m_card_bytes, kMaskBudget);
}

} // namespace kavu::ui
