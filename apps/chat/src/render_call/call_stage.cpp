/*
 * Paints the expanded call over a given area and records its clickable controls. It fills the area
 * and asks stage_layout for the header line, the tile stage and the bar. It then draws the header
 * text with the screen-share toggle, then either a featured screen above a filmstrip (when the
 * presenter index points at a tile) or the tile grid, and finally the control bar. Hits are
 * appended in that drawing order, so the toggle, when reported, precedes the bar's buttons.
 * Geometry and texts come from call_layout, and each participant is painted by draw_call_tile.
 */
#include "render_call/call_stage.h"

#include "render_call/call_layout.h"
#include "render_call/call_tile.h"

#include <ui/button.h>
#include <ui/color.h>
#include <ui/i18n.h>
#include <ui/image_store.h>
#include <ui/text_renderer.h>

#include <algorithm>

namespace chat::render_call {

namespace ui = kavu::ui;

namespace {

// Text sizes at zoom 1; every use multiplies them by z.
constexpr float kHeaderText = 12;
constexpr float kBadgeText = 11.5f;
constexpr float kBarText = 13;
constexpr float kShareText = 11.5f;
// Each bar button is at least this wide, times z, before any shrinking of the whole row.
constexpr double kMinBarButton = 96;

// The local tile's pill always reads "You (host)", whatever its own name; for the others the view
// points into the tile's name, so it lives only as long as the tile.
std::string_view tile_pill_name(const CallTile& tile) {
    return tile.local ? std::string_view("You (host)") : std::string_view(tile.name);
}

// The header line, with the screen-share toggle at its right.
void draw_header_line(ui::Scene& scene, const ui::Theme& theme, double z, const StageLayout& layout,
                      const CallPicture& picture, ui::Point pointer, std::vector<CallHit>& hits) {
    ui::Rect line = layout.header_line;
    float share_size = kShareText * static_cast<float>(z);
    std::string_view share_label = picture.sharing ? "■ Stop sharing" : "🖥 Share screen";
    ui::ButtonStyle style{.radius = 8 * z, .text_size = share_size};
    // The toggle is its label plus the button padding on both sides and 8z of slack; it ends at
    // the stage's right edge and sits 3z inside the header line at top and bottom.
    double share_w = ui::TextRenderer::measure_weighted(share_label, share_size, style.weight).width +
                     2 * theme.button_padding + 8 * z;
    ui::Rect share{layout.stage.x1 - share_w, line.y0 + 3 * z, layout.stage.x1, line.y1 - 3 * z};
    // While sharing, the stop button stays usable even without screen permission.
    bool share_enabled = picture.sharing || picture.screen_permitted;
    style.hovered = share.contains(pointer);
    style.disabled = !share_enabled;
    style.fill =
        picture.sharing ? theme.accent : ui::Colors::lift(theme.surface, style.hovered ? 0.5f : 0.3f);
    style.text_color = picture.sharing ? theme.on_accent : theme.on_surface;

    float size = kHeaderText * static_cast<float>(z);
    double text_h = ui::TextRenderer::measure("Ag", size).height;
    // The text keeps clear of the toggle on both sides so that it stays centred.
    double room = line.width() - 2 * (line.x1 - share.x0 + 8 * z);
    draw_centered_text(scene, stage_header_text(picture), (line.x0 + line.x1) / 2,
                       (line.y0 + line.y1 - text_h) / 2, size, ui::FontWeight::Medium, theme.on_surface_muted,
                       room);
    // In a very narrow stage, where the toggle would start within 40z of the line's left edge, it
    // is neither painted nor hittable, though the header text is already drawn.
    if (share.x0 - line.x0 < 40 * z)
        return;
    ui::Button::paint(scene, share, share_label, style, theme);
    // A disabled toggle is painted but not reported as a hit.
    if (share_enabled)
        hits.push_back({share, CallControl::ShareScreen});
}

void draw_live_badge(ui::Scene& scene, const ui::Theme& theme, double z, ui::Rect tile,
                     const CallPicture& picture) {
    float size = kBadgeText * static_cast<float>(z);
    std::string text = live_badge_text(picture);
    // The pill starts 12z inside the tile and is the text plus 34z wide, so taking both off keeps
    // a 12z margin on the right too; with no room left the badge is skipped.
    double max_text = tile.width() - 24 * z - 34 * z;
    if (max_text <= 0)
        return;
    text = ui::TextRenderer::cut_to_fit(text, size, ui::FontWeight::Medium, max_text);
    ui::Size measured = ui::TextRenderer::measure_weighted(text, size, ui::FontWeight::Medium);
    ui::Rect pill = ui::Rect::from_xywh(tile.x0 + 12 * z, tile.y0 + 12 * z, measured.width + 34 * z, 24 * z);
    scene.fill_rounded(pill, 12 * z, ui::Color{0, 0, 0, 0.6f});
    // The red dot sits 14z into the pill; the text starts at 24z, after the dot, and is centred in
    // the 24z height.
    scene.fill_circle({pill.x0 + 14 * z, pill.y0 + 12 * z}, 4 * z, theme.danger);
    ui::TextRenderer::draw_text_weighted(scene, text,
                                         {pill.x0 + 24 * z, pill.y0 + (24 * z - measured.height) / 2}, size,
                                         ui::FontWeight::Medium, ui::Color::rgb(0xf4f5f8));
}

void draw_featured(ui::Scene& scene, const ui::Theme& theme, double z, ui::Rect tile,
                   const CallPicture& picture) {
    if (tile.is_empty())
        return;
    // The corner radius never exceeds half the shorter side, so the rounding fits small tiles.
    double radius = std::min(14 * z, std::min(tile.width(), tile.height()) / 2);
    ui::Color fill = ui::Colors::lift(theme.surface_sunken, 0.15f);
    scene.fill_rounded(tile, radius, fill);
    if (picture.presenter_screen) {
        ui::image_store::paint_image_cover(scene, picture.presenter_screen, tile, radius);
    } else {
        auto [first, second] = featured_placeholder(picture);
        float big = 16 * static_cast<float>(z);
        float small = 12.5f * static_cast<float>(z);
        double h1 = ui::TextRenderer::measure("Ag", big).height;
        double h2 = ui::TextRenderer::measure("Ag", small).height;
        double gap = 6 * z;
        // The two placeholder lines and their 6z gap are centred as one block: the top is the
        // tile's middle less half the block's height.
        double top = (tile.y0 + tile.y1 - (h1 + gap + h2)) / 2;
        double cx = (tile.x0 + tile.x1) / 2;
        double room = tile.width() - 32 * z;
        draw_centered_text(scene, first, cx, top, big, ui::FontWeight::SemiBold, theme.on_surface, room);
        draw_centered_text(scene, second, cx, top + h1 + gap, small, ui::FontWeight::Regular,
                           theme.on_surface_muted, room);
    }
    // The badge appears whether or not a screen frame has arrived.
    draw_live_badge(scene, theme, z, tile, picture);
    // The 1-wide hairline is inset half a pixel with a radius half a pixel smaller, so it runs
    // along the inside of the rounded edge.
    scene.stroke_rect(tile.inset(0.5), ui::Colors::hairline_on(fill), 1,
                      ui::Radii::all(std::max(0.0, radius - 0.5)));
}

void draw_bar(ui::Scene& scene, const ui::Theme& theme, double z, ui::Rect bar, const CallPicture& picture,
              ui::Point pointer, std::vector<CallHit>& hits) {
    std::vector<StageButton> buttons = stage_buttons(picture);
    float size = kBarText * static_cast<float>(z);
    ui::ButtonStyle base{.radius = 10 * z, .text_size = size};
    std::vector<double> widths;
    double total = 0;
    for (const StageButton& b : buttons) {
        // Each width is the translated label's button width plus 8z, raised to kMinBarButton × z.
        double w = std::max(ui::Button::width_for(ui::EmbeddedCatalog::t(b.key), base, theme) + 8 * z,
                            kMinBarButton * z);
        widths.push_back(w);
        total += w;
    }
    double gap = theme.spacing * z;
    // The gaps between buttons count towards the total, so the row can be centred as one block.
    total += gap * double(buttons.size() - 1);
    // A bar wider than the stage shrinks its buttons alike.
    double shrink = total > bar.width() && total > 0 ? bar.width() / total : 1.0;
    // Example: five buttons totalling 632 with gaps in a 400-wide bar get shrink 400/632, so
    // widths and gaps scale by about 0.63 and the row exactly fills the bar; a row that fits keeps
    // shrink 1 and is centred.
    double x = (bar.x0 + bar.x1) / 2 - total * shrink / 2;
    for (size_t i = 0; i < buttons.size(); ++i) {
        const StageButton& b = buttons[i];
        ui::Rect rect{x, bar.y0, x + widths[i] * shrink, bar.y1};
        x = rect.x1 + gap * shrink;
        ui::ButtonStyle style = base;
        // Disabled buttons never take the hover look.
        style.hovered = b.enabled && rect.contains(pointer);
        style.disabled = !b.enabled;
        // Leave always uses the danger kind; an active audio-only button takes the accent, while
        // any other active button takes the danger colours.
        if (b.control == CallControl::Leave) {
            style.kind = ui::ButtonKind::Danger;
        } else if (b.active) {
            style.fill = b.control == CallControl::AudioOnly ? theme.accent : theme.danger;
            style.text_color = b.control == CallControl::AudioOnly ? theme.on_accent : theme.on_danger;
        } else {
            style.fill = ui::Colors::lift(theme.surface, style.hovered ? 0.9f : 0.72f);
            style.text_color = theme.on_surface;
        }
        ui::Button::paint(scene, rect, ui::EmbeddedCatalog::t(b.key), style, theme);
        // Only enabled buttons are reported, so a denied control is drawn but cannot be hit.
        if (b.enabled)
            hits.push_back({rect, b.control});
    }
}

} // namespace

void draw_call_stage(ui::Scene& scene, const ui::Theme& theme, double z, ui::Rect area,
                     const CallPicture& picture, ui::Point pointer, std::vector<CallHit>& hits) {
    // An empty area draws nothing and adds no hits.
    if (area.is_empty())
        return;
    scene.fill_rect(area, theme.surface);
    StageLayout layout = stage_layout(area, z);
    draw_header_line(scene, theme, z, layout, picture, pointer, hits);

    // A presenter index past the end of the tiles falls back to the grid rather than the featured
    // view.
    bool featured = picture.presenter && *picture.presenter < picture.tiles.size();
    if (featured) {
        FeaturedLayout f = featured_layout(layout.stage, picture.tiles.size(), z);
        draw_featured(scene, theme, z, f.featured, picture);
        for (size_t i = 0; i < f.tiles.size(); ++i)
            draw_call_tile(scene, theme, z, f.tiles[i], picture.tiles[i], tile_pill_name(picture.tiles[i]));
    } else {
        std::vector<ui::Rect> rects = grid_layout(layout.stage, picture.tiles.size(), z);
        // grid_layout returns one place even for zero tiles, so the loop is bounded by both counts
        // and an empty call draws no tile.
        for (size_t i = 0; i < rects.size() && i < picture.tiles.size(); ++i)
            draw_call_tile(scene, theme, z, rects[i], picture.tiles[i], tile_pill_name(picture.tiles[i]));
    }
    // The bar is drawn last, so its hits follow the header toggle's.
    draw_bar(scene, theme, z, layout.bar, picture, pointer, hits);
}

} // namespace chat::render_call
