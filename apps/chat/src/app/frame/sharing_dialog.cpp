// The sharing dialogs over the whole window: "Invite people…" shows the
// ticket (already on the clipboard) and what it shares; "Join a
// workspace…" takes a pasted ticket.
#include "app/chat_app.h"
#include "app/frame/frame.h"
#include "app/frame/frame_parts.h"

#include <ui/text_renderer.h>

#include <algorithm>

namespace chat::app {

namespace ui = kavu::ui;

namespace {

constexpr std::string_view kInviteNote =
    "Whoever holds this ticket can join. The invite shares the whole document: every workspace in it, "
    "not only this one, and whatever the holder adds comes back to you.";
constexpr std::string_view kJoinNote =
    "Paste the invite ticket someone sent you. Joining shares your document with theirs, both ways: "
    "their workspaces appear here and yours reach them.";

// The ticket in lines that fit `width`: it has no spaces to wrap at.
std::vector<std::string> ticket_lines(std::string_view ticket, float size, double width) {
    // Splits the ticket greedily. Each line takes the longest prefix whose measured width fits,
    // found by binary search. This assumes that a longer prefix never measures narrower.
    std::vector<std::string> lines;
    while (!ticket.empty()) {
        // lo starts at 1, so every line takes at least one character even when that character
        // alone is too wide. This guarantees the outer loop ends.
        size_t lo = 1;
        size_t hi = ticket.size();
        while (lo < hi) {
            // Rounding mid up keeps the search moving when hi = lo + 1. For example, with 10
            // characters where 6 fit: mid 6 fits, 8 fails, 7 fails, so lo is 6.
            size_t mid = (lo + hi + 1) / 2;
            if (ui::TextRenderer::measure(ticket.substr(0, mid), size).width <= width)
                lo = mid;
            else
                hi = mid - 1;
        }
        lines.emplace_back(ticket.substr(0, lo));
        ticket.remove_prefix(lo);
    }
    return lines;
}

} // namespace

// The invite note for Invite dialogs; every other kind gets the join note.
std::string_view sharing_note(const SharingDialog& dialog) {
    return dialog.kind == SharingDialog::Kind::Invite ? kInviteNote : kJoinNote;
}

std::string_view sharing_title(const SharingDialog& dialog) {
    return dialog.kind == SharingDialog::Kind::Invite ? "Invite people" : "Join a workspace";
}

namespace {

// One dialog button: its label, the hit kind it registers, and whether it is drawn in the accent
// colour.
struct Button {
    std::string_view label;
    HitKind kind;
    bool primary;
};

} // namespace

// Draws nothing unless the dialog is open. Otherwise it dims the whole window and draws a centred
// card with a title, a note, the ticket box or input field, a status line and two buttons.
void draw_sharing_dialog(ChatApp& app, FramePaint& paint) {
    SharingDialog& dialog = app.interface_state().sharing;
    if (!dialog.open())
        return;
    const ui::Theme& theme = paint.theme;
    double z = paint.scale;
    auto pt = [&](float size) { return static_cast<float>(size * z); };
    const ui::Rect& window = paint.window;
    bool invite = dialog.kind == SharingDialog::Kind::Invite;

    paint.scene.fill_rect(window, ui::Color{0, 0, 0, 0.45f});
    // Clicks anywhere outside the card land on this window-wide Dismiss region.
    paint.regions.add(window, HitTarget::of(HitKind::Dismiss));

    double width = std::min(520 * z, window.width() - 24 * z);
    double pad = 20 * z;
    double inner = width - 2 * pad;
    ui::TextStyle note_style{.size = pt(13), .wrap = ui::Wrap::Word, .max_width = inner};
    std::string_view note = sharing_note(dialog);
    // The note is measured with the same wrapping style it is drawn with, so the card height
    // matches what is drawn.
    double note_h = ui::TextRenderer::measure_styled(note, note_style).height;
    float ticket_pt = pt(12);
    double ticket_line = ui::text_metrics::line_height_px(ticket_pt);
    // Leaves 20 units for the box's 10-unit padding on each side. Join dialogs have no ticket
    // lines.
    std::vector<std::string> lines =
        invite ? ticket_lines(dialog.ticket, ticket_pt, inner - 20 * z) : std::vector<std::string>{};
    // The invite box grows with the number of ticket lines. The join field is a fixed 40 units
    // tall.
    double box_h = invite ? static_cast<double>(lines.size()) * ticket_line + 20 * z : 40 * z;
    double status_h = ui::text_metrics::line_height_px(pt(12));
    double button_h = 34 * z;
    // This sum must match, step by step, the cy advances below. If the two disagree, the buttons
    // end up outside or short of the card's bottom.
    double height = pad + 28 * z + note_h + 14 * z + box_h + 10 * z + status_h + 16 * z + button_h + pad;

    double x = window.center().x - width / 2;
    // The card is centred vertically but never rises above 12 units from the top. A card taller
    // than the window runs past the bottom.
    double y = std::max(window.y0 + 12 * z, window.center().y - height / 2);
    ui::Rect card = ui::Rect::from_xywh(x, y, width, height);
    paint.scene.shadow(card, ui::Radii::all(14 * z), ui::Color{0, 0, 0, 0.4f}, 20 * z, {0, 6 * z});
    paint.scene.fill_bordered(card, theme.surface_raised, theme.edge, z, ui::Radii::all(14 * z));
    // The card itself closes nothing.
    paint.regions.add(card, HitTarget::of(HitKind::MessageMenu));

    double cy = y + pad;
    ui::TextRenderer::draw_text_weighted(paint.scene, sharing_title(dialog), {x + pad, cy}, pt(17),
                                         ui::FontWeight::Bold, theme.on_surface);
    cy += 28 * z;
    ui::TextRenderer::draw_styled(paint.scene, note, {x + pad, cy}, note_style, theme.on_surface_muted);
    cy += note_h + 14 * z;

    ui::Rect box = ui::Rect::from_xywh(x + pad, cy, inner, box_h);
    if (invite) {
        paint.scene.fill_bordered(box, theme.surface_sunken, theme.edge, z, ui::Radii::all(8 * z));
        double ly = cy + 10 * z;
        for (const std::string& line : lines) {
            ui::TextRenderer::draw_text(paint.scene, line, {box.x0 + 10 * z, ly}, ticket_pt,
                                        theme.on_surface);
            ly += ticket_line;
        }
        paint.regions.add(box, HitTarget::of(HitKind::InviteTicket));
    } else {
        paint.scene.fill_bordered(box, theme.surface_sunken,
                                  dialog.field.focused() ? theme.accent : theme.edge, z,
                                  ui::Radii::all(8 * z));
        // The field is restyled and laid out into the box on every draw, before it is drawn.
        dialog.field.set_placeholder("kavu-chat:…");
        dialog.field.set_text_size(pt(13));
        dialog.field.set_padding(10 * z, 10 * z);
        dialog.field.apply_layout_external(box);
        dialog.field.draw(paint.scene, theme);
        paint.regions.add(box, HitTarget::of(HitKind::JoinTicketField));
    }
    cy += box_h + 10 * z;
    // The status line's height is reserved even when it is empty, so the buttons do not shift when
    // a message appears.
    if (!dialog.status.empty())
        ui::TextRenderer::draw_text(paint.scene,
                                    cut_text(dialog.status, pt(12), ui::FontWeight::Regular, inner),
                                    {x + pad, cy}, pt(12), dialog.failed ? theme.danger : theme.success);
    cy += status_h + 16 * z;

    std::vector<Button> buttons;
    if (invite)
        buttons = {{"Copy", HitKind::InviteCopy, false}, {"Close", HitKind::SharingClose, true}};
    else
        buttons = {{"Cancel", HitKind::SharingClose, false}, {"Join", HitKind::JoinSubmit, true}};
    // Buttons are placed from the card's right padding edge leftward, each as wide as its label
    // plus 32 units, with 8 units between them.
    double right = x + width - pad;
    // Laid out right to left, registered in reading order.
    std::vector<std::pair<ui::Rect, const Button*>> placed;
    for (auto it = buttons.rbegin(); it != buttons.rend(); ++it) {
        double w =
            ui::TextRenderer::measure_weighted(it->label, pt(13), ui::FontWeight::SemiBold).width + 32 * z;
        ui::Rect rect{right - w, cy, right, cy + button_h};
        // Inserting at the front reverses the right-to-left pass, so `placed` ends in reading
        // order.
        placed.insert(placed.begin(), {rect, &*it});
        right = rect.x0 - 8 * z;
    }
    for (const auto& [rect, button] : placed) {
        bool hovered = rect.contains(paint.pointer);
        // The primary button uses the accent colour and the other a lifted surface. Hover lifts
        // either one further.
        ui::Color fill = button->primary ? theme.accent : ui::Colors::lift(theme.surface_raised, 0.5f);
        if (hovered)
            fill = ui::Colors::lift(fill, 0.25f);
        paint.scene.fill_rounded(rect, 8 * z, fill);
        ui::Size s = ui::TextRenderer::measure_weighted(button->label, pt(13), ui::FontWeight::SemiBold);
        ui::TextRenderer::draw_text_weighted(
            paint.scene, button->label, {rect.center().x - s.width / 2, rect.center().y - s.height / 2},
            pt(13), ui::FontWeight::SemiBold, button->primary ? theme.on_accent : theme.on_surface);
        paint.regions.add(rect, HitTarget::of(button->kind));
    }
}

} // namespace chat::app
