// The workspace rail: the inbox button with its unread badge and the
// button of the current workspace.
#include "app/chat_app.h"
#include "app/frame/frame.h"
#include "app/frame/frame_parts.h"

#include <ui/avatar.h>
#include <ui/presence.h>

namespace chat::app {

namespace ui = kavu::ui;

namespace {

// Unscaled button side; radius 24 (half the side) makes a circle, and kSelectedRadius makes a
// rounded square.
constexpr double kButtonSide = 48;
constexpr double kSelectedRadius = 16;

// A selected button keeps the accent colour whether or not it is hovered.
ui::Color button_fill(const FramePaint& paint, ui::Rect button, bool selected) {
    if (selected)
        return paint.theme.accent;
    bool hovered = button.contains(paint.pointer);
    return ui::Colors::lift(rail_background(paint.theme), hovered ? 0.55f : 0.3f);
}

void draw_centered(FramePaint& paint, std::string_view text, ui::Point center, float size,
                   ui::FontWeight weight, ui::Color color) {
    ui::Size s = ui::TextRenderer::measure_weighted(text, size, weight);
    ui::TextRenderer::draw_text_weighted(paint.scene, text, {center.x - s.width / 2, center.y - s.height / 2},
                                         size, weight, color);
}

// The total unread count over the inbox button's top right corner, ringed
// in the rail's colour so that it stands off the button.
void draw_inbox_badge(FramePaint& paint, ui::Rect button, uint64_t count) {
    // Draws a pill of unread_badge_text(count), centred on a point 5 units in from the button's
    // top right corner.
    double z = paint.scale;
    std::string text = unread_badge_text(count);
    float size = 9 * static_cast<float>(z);
    double radius = 10.5 * z;
    ui::Size s = ui::TextRenderer::measure_weighted(text, size, ui::FontWeight::Bold);
    // half_width is at least the radius, so short text gets a circle and longer text stretches it
    // into a pill. For example, at z=1 with text width 14: 7+5=12 > 10.5, so the badge is 24 wide.
    double half_width = std::max(radius, s.width / 2 + 5 * z);
    ui::Point center{button.x1 - 5 * z, button.y0 + 5 * z};
    ui::Rect badge{center.x - half_width, center.y - radius, center.x + half_width, center.y + radius};
    // The badge grown by 2 units is filled with the rail colour first, leaving a ring that
    // separates the red badge from the button under it.
    paint.scene.fill_rounded(badge.inset(-2 * z), radius + 2 * z, rail_background(paint.theme));
    paint.scene.fill_rounded(badge, radius, paint.theme.danger);
    draw_centered(paint, text, center, size, ui::FontWeight::Bold, paint.theme.on_danger);
}

} // namespace

// Fills the full-height rail starting at `x`, then draws the inbox button, a divider, the optional
// join button and the current workspace's button. Each button is registered as a hit region.
void draw_rail(ChatApp& app, FramePaint& paint, double x) {
    const ui::Theme& theme = paint.theme;
    double z = paint.scale;
    double y0 = paint.window.y0;
    paint.scene.fill_rect({x, y0, x + kRailWidth * z, paint.window.y1}, rail_background(theme));
    bool inbox = app.navigation().inbox_view;

    ui::Rect inbox_button = ui::Rect::from_xywh(x + 10 * z, y0 + 16 * z, kButtonSide * z, kButtonSide * z);
    // The selected inbox is drawn as a rounded square; otherwise it is a circle.
    paint.scene.fill_rounded(inbox_button, (inbox ? kSelectedRadius : kButtonSide / 2) * z,
                             button_fill(paint, inbox_button, inbox));
    draw_centered(paint, "✉", inbox_button.center(), 20 * static_cast<float>(z), ui::FontWeight::Regular,
                  inbox ? theme.on_accent : theme.on_surface);
    // The badge is drawn only when the summed unread count is above zero.
    if (uint64_t unread = total_unread(app.view()); unread > 0)
        draw_inbox_badge(paint, inbox_button, unread);
    paint.regions.add(inbox_button, HitTarget::of(HitKind::Inbox));

    // The divider is always 1 pixel tall, whatever the scale.
    paint.scene.fill_rect({x + 18 * z, y0 + 75 * z, x + 50 * z, y0 + 75 * z + 1},
                          ui::Colors::hairline_on(rail_background(theme)));

    // "Join a workspace…" while this run shares the document.
    if (app.sync_member()) {
        // Sits at 142, below the workspace button (82 + 48 = 130), with a 12-unit gap.
        ui::Rect join = ui::Rect::from_xywh(x + 10 * z, y0 + 142 * z, kButtonSide * z, kButtonSide * z);
        paint.scene.fill_rounded(join, kButtonSide / 2 * z, button_fill(paint, join, false));
        draw_centered(paint, "+", join.center(), 22 * static_cast<float>(z), ui::FontWeight::Regular,
                      theme.success);
        paint.regions.add(join, HitTarget::of(HitKind::JoinWorkspace));
    }

    // Prefers the context workspace and falls back to the selected one. With neither found, no
    // workspace button is drawn.
    const WorkspaceEntry* workspace = app.view().find_workspace(app.selection().context_workspace);
    if (!workspace)
        workspace = app.view().find_workspace(app.selection().workspace);
    if (!workspace)
        return;
    ui::Rect button = ui::Rect::from_xywh(x + 10 * z, y0 + 82 * z, kButtonSide * z, kButtonSide * z);
    // The workspace button and the inbox button are never selected together: whichever view is
    // shown owns the selection.
    bool selected = !inbox;
    ui::Color fill = ui::presence::user_color(static_cast<uint32_t>(workspace->color_idx));
    // An idle workspace button is blended 35% toward the rail colour. Hovering restores its full
    // colour.
    if (!selected && !button.contains(paint.pointer))
        fill = ui::color::mix(fill, rail_background(theme), 0.35);
    paint.scene.fill_rounded(button, (selected ? kSelectedRadius : kButtonSide / 2) * z, fill);
    // A thin bar at the rail's left edge marks the selected workspace.
    if (selected)
        paint.scene.fill_rounded({x + 3 * z, y0 + 90 * z, x + 7 * z, y0 + 122 * z}, 2 * z, theme.on_surface);
    std::string label =
        workspace->glyph.empty() ? ui::Avatar::initials_for_name(workspace->name) : workspace->glyph;
    // Chooses white or near-black label ink by the higher contrast ratio against the fill. A tie
    // goes to white.
    ui::Color text =
        ui::color::contrast_ratio(fill, {1, 1, 1, 1}) >= ui::color::contrast_ratio(fill, {0, 0, 0, 1})
            ? ui::Color{1, 1, 1, 1}
            : ui::Color::rgb(0x111218);
    draw_centered(paint, label, button.center(), 17 * static_cast<float>(z), ui::FontWeight::Bold, text);
    paint.regions.add(button, HitTarget::of(HitKind::CurrentContext));
}

} // namespace chat::app
