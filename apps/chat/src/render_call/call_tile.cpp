/*
 * Paints one participant tile and the small pieces other call views share with it. draw_call_tile
 * fills a rounded rectangle, then shows either the camera frame with a talking outline or an
 * avatar with an optional caption, and finishes with the name pill, the sharing badge when set,
 * and a border. draw_name_pill and draw_centered_text cut their text to the room they are given
 * before measuring, so each width they work with is that of the text actually shown.
 */
#include "render_call/call_tile.h"

#include "render_call/call_layout.h"

#include <ui/avatar.h>
#include <ui/color.h>
#include <ui/image_store.h>

#include <algorithm>

namespace chat::render_call {

namespace ui = kavu::ui;

namespace {

// Sizes at zoom 1, multiplied by z where used.
constexpr double kTileRadius = 14;
constexpr float kPillText = 12;
constexpr float kCaptionText = 12;
constexpr float kBadgeText = 11;

ui::Color tile_fill(const ui::Theme& theme) {
    return ui::Colors::lift(theme.surface_sunken, 0.3f);
}

// The badge is a capsule 10z in from the tile's top-right corner; if it would not fit with 10z to
// spare on each side it is skipped.
void draw_sharing_badge(ui::Scene& scene, const ui::Theme& theme, double z, ui::Rect tile) {
    float size = kBadgeText * static_cast<float>(z);
    std::string_view text = "🖥 Sharing";
    ui::Size measured = ui::TextRenderer::measure_weighted(text, size, ui::FontWeight::Medium);
    double height = measured.height + 6 * z;
    double width = measured.width + 16 * z;
    if (width > tile.width() - 20 * z)
        return;
    ui::Rect pill = ui::Rect::from_xywh(tile.x1 - 10 * z - width, tile.y0 + 10 * z, width, height);
    scene.fill_rounded(pill, height / 2, theme.accent);
    ui::TextRenderer::draw_text_weighted(scene, text, {pill.x0 + 8 * z, pill.y0 + 3 * z}, size,
                                         ui::FontWeight::Medium, theme.on_accent);
}

} // namespace

ui::Size draw_centered_text(ui::Scene& scene, std::string_view text, double center_x, double top, float size,
                            ui::FontWeight weight, ui::Color color, double max_width) {
    // Cutting comes before measuring so the centring uses the width of the text actually drawn;
    // the returned size lets callers stack lines.
    std::string cut = ui::TextRenderer::cut_to_fit(text, size, weight, max_width);
    ui::Size measured = ui::TextRenderer::measure_weighted(cut, size, weight);
    ui::TextRenderer::draw_text_weighted(scene, cut, {center_x - measured.width / 2, top}, size, weight,
                                         color);
    return measured;
}

ui::Rect draw_name_pill(ui::Scene& scene, const ui::Theme& theme, double z, ui::Rect area,
                        std::string_view name, bool muted) {
    float size = kPillText * static_cast<float>(z);
    // The room leaves 10z on each side of the pill and the pill's 8z padding on each side of the
    // text.
    double room = area.width() - 20 * z - 16 * z;
    std::string text =
        ui::TextRenderer::cut_to_fit(name_pill_text(name, muted), size, ui::FontWeight::Medium, room);
    ui::Size measured = ui::TextRenderer::measure_weighted(text, size, ui::FontWeight::Medium);
    double height = measured.height + 6 * z;
    // The pill hugs its text and sits 10z from the area's left and bottom edges.
    ui::Rect pill =
        ui::Rect::from_xywh(area.x0 + 10 * z, area.y1 - 10 * z - height, measured.width + 16 * z, height);
    scene.fill_rounded(pill, 8 * z, ui::Color{0, 0, 0, 0.55f});
    ui::TextRenderer::draw_text_weighted(scene, text, {pill.x0 + 8 * z, pill.y0 + 3 * z}, size,
                                         ui::FontWeight::Medium, ui::Color::rgb(0xf4f5f8));
    return pill;
}

void draw_call_tile(ui::Scene& scene, const ui::Theme& theme, double z, ui::Rect rect, const CallTile& tile,
                    std::string_view pill_name) {
    if (rect.is_empty())
        return;
    double radius = std::min(kTileRadius * z, std::min(rect.width(), rect.height()) / 2);
    ui::Color fill = tile_fill(theme);
    scene.fill_rounded(rect, radius, fill);

    if (tile.camera) {
        ui::image_store::paint_image_cover(scene, tile.camera, rect, radius);
        // With a camera frame, talking shows as an accent outline around the tile rather than a
        // ring around the avatar.
        if (tile.talking)
            scene.stroke_rect(rect, theme.accent, 2.5 * z, ui::Radii::all(radius));
    } else {
        // The avatar and its caption, centred in the room above the pill.
        double r = std::clamp(0.22 * rect.height(), 16 * z, 46 * z);
        // The radius is 22% of the tile height within 16z..46z: at z 1 a tile 200 high gives 44,
        // one 300 high gives 46.
        float caption_size = kCaptionText * static_cast<float>(z);
        double caption_h = ui::TextRenderer::measure(no_video_caption(tile), caption_size).height;
        // The bottom band kept for the pill is one pill line plus 22z; room is what remains above
        // it, less an 8z top margin.
        double pill_room = ui::TextRenderer::measure("Ag", kPillText * static_cast<float>(z)).height + 22 * z;
        double room = rect.height() - pill_room - 8 * z;
        double group = 2 * r + 6 * z + caption_h;
        // If the avatar, its 6z gap and the caption do not fit in that room, the caption is
        // dropped and only the avatar is placed.
        bool caption = group <= room;
        if (!caption)
            group = 2 * r;
        // Large tiles centre the avatar in the tile; small ones above the pill.
        double top = std::max(rect.y0 + 8 * z, std::min(rect.y0 + (rect.height() - group) / 2,
                                                        rect.y0 + 8 * z + (room - group) / 2));
        // top takes the higher of centring in the whole tile and centring in the room, but not
        // above 8z from the top edge. Example at z 1, 300 high, pill text 15 high: room 255, group
        // 113, whole-tile offset 93.5, room offset 79, so the group starts 79 down.
        ui::Point center{(rect.x0 + rect.x1) / 2, top + r};
        if (tile.talking)
            scene.stroke_circle(center, r + 4 * z, theme.success, 2.5 * z);
        // A tile without initials shows a question mark.
        ui::Avatar::draw_at(scene, {center.x - r, center.y - r}, 2 * r,
                            tile.initials.empty() ? "?" : tile.initials, tile.color, theme);
        if (caption)
            draw_centered_text(scene, no_video_caption(tile), center.x, center.y + r + 6 * z, caption_size,
                               ui::FontWeight::Regular, theme.on_surface_muted, rect.width() - 16 * z);
    }

    // The pill is drawn on both paths and reads pill_name, not the tile's own name.
    draw_name_pill(scene, theme, z, rect, pill_name, tile.muted);
    if (tile.sharing)
        draw_sharing_badge(scene, theme, z, rect);
    // The border comes last so it lies over the camera frame or the avatar.
    scene.stroke_rect(rect.inset(0.5), ui::Colors::hairline_on(fill), 1,
                      ui::Radii::all(std::max(0.0, radius - 0.5)));
}

} // namespace chat::render_call
