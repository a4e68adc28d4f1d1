/*
 * Draws the floating call card around the local video rectangle and reports where it can be
 * pressed. draw_call_card builds a CardLayout from the video rect and the list's open fraction,
 * then paints the shadow, outline and body, then the header, local preview, participants line,
 * chips and button row in that order, so each later piece lies on top of the earlier ones.
 * card_hits and draw_buttons both take their button rectangles from card_buttons, so the hit areas
 * match what is painted as long as both get the same layout, spacing and z. Every size is a
 * logical constant multiplied by the zoom z.
 */
#include "render_call/call_card.h"

#include "render_call/call_tile.h"

#include <ui/avatar.h>
#include <ui/button.h>
#include <ui/color.h>
#include <ui/image_store.h>
#include <ui/surface.h>
#include <ui/text_renderer.h>

#include <algorithm>

namespace chat::render_call {

namespace ui = kavu::ui;

namespace {

// Radii and text sizes in logical pixels; each use multiplies them by z.
constexpr double kCardRadius = 16;
constexpr double kVideoRadius = 10;
constexpr float kTitleText = 13;
constexpr float kCountText = 11.5f;
constexpr float kLineText = 11.5f;
constexpr float kCaptionText = 12;
constexpr float kStatusText = 10;
constexpr float kButtonText = 11.5f;
constexpr double kChipRadius = 16;
// The list is drawn only once it has opened this far.
constexpr double kListVisible = 0.001;

// The grip is centred on the header 5z below its top. The member count is anchored 48z from the
// right edge, with its icon 18z further left. The title gets the room from its 16z left inset up
// to 8z short of the icon: for a header from x 0 to 300 at z 1, count_x is 252 and room is 252 -
// 18 - 8 - 16 = 210.
void draw_header(ui::Scene& scene, const ui::Theme& theme, double z, const CardLayout& layout,
                 const CallPicture& picture, bool dragging_look) {
    ui::Rect header = layout.header;
    ui::surface::floating_drag_grip(scene, {(header.x0 + header.x1) / 2, header.y0 + 5 * z}, theme,
                                    dragging_look);
    float count_size = kCountText * static_cast<float>(z);
    std::string count = std::to_string(header_count(picture));
    double count_x = header.x1 - 48 * z;
    ui::TextRenderer::draw_text(scene, "👥 " + count, {count_x - 18 * z, header.y0 + 12 * z}, count_size,
                                theme.on_surface_muted);
    float title_size = kTitleText * static_cast<float>(z);
    double room = count_x - 18 * z - 8 * z - (header.x0 + 16 * z);
    ui::TextRenderer::draw_text_weighted(
        scene, ui::TextRenderer::cut_to_fit(picture.channel_name, title_size, ui::FontWeight::SemiBold, room),
        {header.x0 + 16 * z, header.y0 + 10 * z}, title_size, ui::FontWeight::SemiBold, theme.on_surface);
}

void draw_local_preview(ui::Scene& scene, const ui::Theme& theme, double z, ui::Rect video,
                        const CallPicture& picture, const CallTile* local) {
    // The corner radius is capped at half the shorter side, so a very small preview becomes a pill
    // instead of drawing corners that overlap.
    double radius = std::min(kVideoRadius * z, std::min(video.width(), video.height()) / 2);
    scene.fill_rounded(video, radius, ui::Colors::lift(theme.surface_sunken, 0.1f));
    // Camera frames are shown only when there is a local tile, it has a camera image, and the call
    // is not audio-only. Otherwise a placeholder with an avatar and a caption fills the rect.
    bool preview = local && local->camera && !picture.audio_only;
    if (preview) {
        ui::image_store::paint_image_cover(scene, local->camera, video, radius);
    } else {
        ui::Rect panel = video.inset(10 * z);
        // When the 10z inset leaves nothing, the placeholder is skipped and only the base fill,
        // the pill and the outline remain.
        if (!panel.is_empty()) {
            scene.fill_rounded(panel, std::min(14 * z, panel.height() / 2),
                               ui::Colors::lift(theme.surface_sunken, 0.3f));
            // The avatar radius is 20% of the video height, kept between 22z and 52z: a height of
            // 200 at z 1 gives 40, and a height of 60 gives 22.
            double r = std::clamp(0.2 * video.height(), 22 * z, 52 * z);
            float caption_size = kCaptionText * static_cast<float>(z);
            std::string_view caption = picture.audio_only ? "Camera off" : "No video";
            double caption_h = ui::TextRenderer::measure(caption, caption_size).height;
            // This centres the block vertically in the panel. The block is the avatar diameter, a
            // 6z gap and the caption height.
            double top = (panel.y0 + panel.y1 - (2 * r + 6 * z + caption_h)) / 2;
            ui::Point center{(panel.x0 + panel.x1) / 2, top + r};
            // Without a local tile, or with empty initials, the avatar shows "?". Without a local
            // tile it also takes the theme accent colour.
            ui::Avatar::draw_at(scene, {center.x - r, center.y - r}, 2 * r,
                                local && !local->initials.empty() ? local->initials : "?",
                                local ? local->color : theme.accent, theme);
            draw_centered_text(scene, caption, center.x, center.y + r + 6 * z, caption_size,
                               ui::FontWeight::Regular, theme.on_surface_muted, panel.width() - 16 * z);
        }
    }
    draw_name_pill(scene, theme, z, video, "You", picture.muted);
    // Muted gets a 1 px hairline inset by 0.5 so it falls on whole pixels, with its radius reduced
    // by the same 0.5 so the corners stay concentric. Unmuted gets a 2.5z accent ring on the
    // rect's edge.
    if (picture.muted)
        scene.stroke_rect(video.inset(0.5), ui::Colors::hairline_on(theme.surface_raised), 1,
                          ui::Radii::all(std::max(0.0, radius - 0.5)));
    else
        scene.stroke_rect(video, theme.accent, 2.5 * z, ui::Radii::all(radius));

    // The status badge sits in the top-left corner. The text is cut to the video width minus the
    // 10z margin and 6z of padding on each side (20z + 12z), and it sits on a 60% black backing so
    // it reads over any frame.
    if (picture.media_status && !picture.media_status->empty()) {
        float size = kStatusText * static_cast<float>(z);
        std::string text = ui::TextRenderer::cut_to_fit(*picture.media_status, size, ui::FontWeight::Regular,
                                                        video.width() - 20 * z - 12 * z);
        ui::Size measured = ui::TextRenderer::measure(text, size);
        ui::Point origin{video.x0 + 10 * z, video.y0 + 12 * z};
        scene.fill_rounded(ui::Rect::from_xywh(origin.x - 6 * z, origin.y - 3 * z, measured.width + 12 * z,
                                               measured.height + 6 * z),
                           6 * z, ui::Color{0, 0, 0, 0.6f});
        ui::TextRenderer::draw_text(scene, text, origin, size, ui::Color::rgb(0xf4f5f8));
    }
}

void draw_participants_line(ui::Scene& scene, const ui::Theme& theme, double z, ui::Rect line,
                            const CallPicture& picture, ui::Point pointer) {
    // The whole line is lifted while the pointer is over it, which shows that it toggles the list.
    if (line.contains(pointer))
        scene.fill_rounded(line, 8 * z, ui::Colors::lift(theme.surface_raised, 0.35f));
    float size = kLineText * static_cast<float>(z);
    std::string text = ui::TextRenderer::cut_to_fit(participants_line(picture), size, ui::FontWeight::Medium,
                                                    line.width() - 12 * z);
    // The text is centred using the height of "Ag" instead of the actual label, so its vertical
    // position does not change with the letters it contains.
    double h = ui::TextRenderer::measure("Ag", size).height;
    ui::TextRenderer::draw_text_weighted(scene, text, {line.x0 + 6 * z, (line.y0 + line.y1 - h) / 2}, size,
                                         ui::FontWeight::Medium, theme.on_surface_muted);
}

void draw_chips(ui::Scene& scene, const ui::Theme& theme, double z, const CardLayout& layout,
                const CallPicture& picture, double open_fraction) {
    // Chips appear only with at least two tiles, a list opened past kListVisible and a non-empty
    // list rect.
    if (picture.tiles.size() < 2 || open_fraction <= kListVisible || layout.list.is_empty())
        return;
    // Opacity follows smoothstep of the open fraction, and the clip to the list rect cuts off chip
    // rows that the half-opened list has no room for yet.
    ui::ScopedOpacity fade(scene, static_cast<float>(smoothstep(open_fraction)));
    ui::ScopedClip clip(scene, layout.list);
    size_t columns = chip_columns(layout.inner_width);
    size_t index = 0;
    for (const CallTile& tile : picture.tiles) {
        // The local tile is skipped, and index advances only for remote tiles, so the grid has no
        // hole where "You" would be.
        if (tile.local)
            continue;
        ui::Point c = chip_center(layout.list, index++, columns, z);
        double r = kChipRadius * z;
        // The talking ring has radius 18z, just outside the 16z avatar.
        if (tile.talking)
            scene.stroke_circle(c, 18 * z, theme.success, 2 * z);
        ui::Avatar::draw_at(scene, {c.x - r, c.y - r}, 2 * r, tile.initials.empty() ? "?" : tile.initials,
                            tile.color, theme);
        // The badge sits at the lower right with a 6.5z ring in the card colour around it. Muted
        // wins over audio-only for the colour.
        if (tile.muted || tile.audio_only) {
            ui::Point dot{c.x + 10.8 * z, c.y + 10.8 * z};
            scene.fill_circle(dot, 6.5 * z, theme.surface_raised);
            scene.fill_circle(dot, 5 * z, tile.muted ? theme.danger : theme.warning);
        }
    }
}

void draw_buttons(ui::Scene& scene, const ui::Theme& theme, double z, const CardLayout& layout,
                  const CallPicture& picture, const CardLook& look) {
    float size = kButtonText * static_cast<float>(z);
    // Each button is styled by role. Danger buttons get the danger kind and a lighter mix when
    // hovered; active toggles are filled with the danger colour; the rest are a lifted surface,
    // lifted more when hovered.
    for (const CardButton& b : card_buttons(picture, layout, theme.spacing, z)) {
        ui::ButtonStyle style{.radius = 8 * z, .text_size = size};
        style.hovered =
            b.rect.contains(look.pointer) || (b.control == CallControl::Leave && look.leave_hovered);
        if (b.danger) {
            style.kind = ui::ButtonKind::Danger;
            if (style.hovered)
                style.fill = ui::color::mix(theme.danger, ui::Color::rgb(0xffffff), 0.18);
        } else if (b.active) {
            style.fill = theme.danger;
            style.text_color = theme.on_danger;
        } else {
            style.fill = ui::Colors::lift(theme.surface_raised, style.hovered ? 0.6f : 0.4f);
            style.text_color = theme.on_surface;
        }
        // The button's own padding is too wide for a row of four: the label
        // is set here, icon and label when both fit, else the label alone.
        ui::Button::paint(scene, b.rect, "", style, theme);
        std::string label = b.icon + " " + b.label;
        double room = b.rect.width() - 8 * z;
        // When "icon label" is wider than the button minus 8z, only the label is drawn, and it is
        // still limited to that room.
        if (ui::TextRenderer::measure_weighted(label, size, style.weight).width > room)
            label = b.label;
        ui::Color color = b.danger ? theme.on_danger : (b.active ? theme.on_danger : theme.on_surface);
        double h = ui::TextRenderer::measure("Ag", size).height;
        draw_centered_text(scene, label, (b.rect.x0 + b.rect.x1) / 2, (b.rect.y0 + b.rect.y1 - h) / 2, size,
                           style.weight, color, room);
    }
}

} // namespace

std::vector<CallHit> card_hits(const CardLayout& layout, const CallPicture& picture, double spacing,
                               double z) {
    // Buttons are added last and come from the same card_buttons call as draw_buttons, so their
    // rectangles match the painted ones.
    std::vector<CallHit> hits;
    // The whole card first, so that a press on its body moves it rather
    // than reaching what lies under it.
    hits.push_back({layout.card, CallControl::DragHandle});
    hits.push_back({layout.header, CallControl::DragHandle});
    hits.push_back({layout.line, CallControl::ParticipantsToggle});
    for (const CardButton& b : card_buttons(picture, layout, spacing, z))
        hits.push_back({b.rect, b.control});
    return hits;
}

void draw_call_card(ui::Scene& scene, const ui::Theme& theme, double z, ui::Rect video,
                    const CallPicture& picture, const CardLook& look) {
    CardLayout layout = card_layout(video, look.open_fraction, z);
    double radius = kCardRadius * z;
    // A lifted card gets the deeper shadow level, 4 instead of 3.
    ui::surface::shadow(scene, layout.card, radius, look.lifted ? 4 : 3, theme);
    ui::surface::soft_outline(scene, layout.card, radius, theme.accent.with_alpha(0.25f), 3 * z);
    scene.fill_bordered(layout.card, theme.surface_raised, ui::surface::edge_on(theme.surface_raised, theme),
                        1, ui::Radii::all(radius));

    const CallTile* local = nullptr;
    // The loop keeps the last tile marked local, and local stays null when there is none.
    for (const CallTile& t : picture.tiles)
        if (t.local)
            local = &t;
    // The grip is lit while the card is dragged or the pointer is over the header.
    draw_header(scene, theme, z, layout, picture, look.lifted || layout.header.contains(look.pointer));
    draw_local_preview(scene, theme, z, video, picture, local);
    draw_participants_line(scene, theme, z, layout.line, picture, look.pointer);
    draw_chips(scene, theme, z, layout, picture, look.open_fraction);
    draw_buttons(scene, theme, z, layout, picture, look);
}

} // namespace chat::render_call
