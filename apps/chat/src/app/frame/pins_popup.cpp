// The list of a conversation's pinned messages, opened from the header's
// pin button; choosing one scrolls the conversation to it.
#include "app/chat_app.h"
#include "app/frame/frame_parts.h"
#include "app/frame/message_list.h"
#include "app/frame/message_rows.h"

#include <ui/text_renderer.h>

#include <algorithm>

namespace chat::app {

namespace ui = kavu::ui;

// Depends on draw order: the header must already have registered its PinnedList region in this
// frame. If that region is missing, the popup closes itself instead of floating without an anchor.
void draw_pins_popup(ChatApp& app, FramePaint& paint) {
    InterfaceState& state = app.interface_state();
    if (!state.pins_open)
        return;
    const HitRegion* button = paint.regions.find_kind(HitKind::PinnedList);
    if (!button) {
        state.pins_open = false;
        return;
    }
    // Holds pointers into app.view().messages, so the view must not change while this draw runs.
    std::vector<const MessageView*> pinned;
    for (const MessageView& m : app.view().messages)
        if (m.pinned)
            pinned.push_back(&m);
    // Newest first.
    std::reverse(pinned.begin(), pinned.end());

    const ui::Theme& theme = paint.theme;
    double z = paint.scale;
    auto pt = [&](float size) { return static_cast<float>(size * z); };
    const ui::Rect& window = paint.window;
    // A window-wide Dismiss region is added before the card's rows, so in drawing order it lies
    // under them.
    paint.regions.add(window, HitTarget::of(HitKind::Dismiss));

    double width = std::min(360 * z, window.width() - 16 * z);
    double entry = 54 * z;
    double head = 40 * z;
    // Counts how many entries fit between the pin button's bottom and the window bottom. It is
    // never less than 1. For example, with height 800, button bottom 60 and z=1: (800-60-24-40)/54
    // ≈ 12.5, which gives 12.
    size_t fit =
        static_cast<size_t>(std::max(1.0, (window.height() - button->rect.y1 - 24 * z - head) / entry));
    size_t shown = std::min(pinned.size(), fit);
    double height = head + static_cast<double>(shown) * entry + 8 * z;
    // The card is right-aligned to the button and kept 8 units inside the window. The std::max
    // keeps the upper bound at or above the lower one when the card is wider than the window,
    // which std::clamp requires.
    double x = std::clamp(button->rect.x1 - width, window.x0 + 8 * z,
                          std::max(window.x0 + 8 * z, window.x1 - 8 * z - width));
    double y = button->rect.y1 + 6 * z;
    ui::Rect card = ui::Rect::from_xywh(x, y, width, height);
    paint.scene.shadow(card, ui::Radii::all(12 * z), ui::Color{0, 0, 0, 0.4f}, 16 * z, {0, 4 * z});
    paint.scene.fill_bordered(card, theme.surface_raised, theme.edge, z, ui::Radii::all(12 * z));
    ui::TextRenderer::draw_text_weighted(paint.scene, "Pinned messages", {x + 14 * z, y + 12 * z}, pt(13),
                                         ui::FontWeight::Bold, theme.on_surface);

    double ey = y + head;
    double text_width = width - 28 * z;
    for (size_t i = 0; i < shown; ++i) {
        const MessageView& m = *pinned[i];
        ui::Rect row{x + 4 * z, ey, x + width - 4 * z, ey + entry};
        if (row.contains(paint.pointer))
            paint.scene.fill_rounded(row, 8 * z, ui::Colors::lift(theme.surface_raised, 0.35f));
        std::string who = author_label(app, m.author) + " · " + time_of_day(m.ts);
        ui::TextRenderer::draw_text_weighted(
            paint.scene, cut_text(who, pt(11.5f), ui::FontWeight::Bold, text_width), {x + 14 * z, ey + 8 * z},
            pt(11.5f), ui::FontWeight::Bold, theme.on_surface_muted);
        // A message with only an attachment shows "Attachment" instead of an empty line.
        std::string text = m.text.empty() && m.attachment ? std::string("Attachment") : m.text;
        // Line breaks are turned into spaces so each entry stays on one cut line.
        std::replace(text.begin(), text.end(), '\n', ' ');
        ui::TextRenderer::draw_text(paint.scene, cut_text(text, pt(13), ui::FontWeight::Regular, text_width),
                                    {x + 14 * z, ey + 26 * z}, pt(13), theme.on_surface);
        // Each row jumps to its message by id.
        paint.regions.add(row, HitTarget::with_id(HitKind::PinnedJump, m.id));
        ey += entry;
    }
}

} // namespace chat::app
