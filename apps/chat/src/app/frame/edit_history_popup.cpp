// The edit-history popup: a message's current text and its earlier
// versions, newest first.
#include "app/chat_app.h"
#include "app/frame/message_list.h"
#include "app/frame/message_rows.h"

#include <ui/text_renderer.h>

#include <algorithm>

namespace chat::app {

namespace ui = kavu::ui;

namespace {

constexpr double kWidth = 380;
constexpr double kEntryGap = 6; // on each side of the separator

} // namespace

// A history entry holds a replaced text and the time of the edit that
// replaced it, so a version was written when the entry before it was
// replaced (the first one when the message was posted) and the current
// text at the last edit. An entry stamped before the message was posted
// can only carry the time its own text was written (content written that
// way by earlier versions of the document), and is shown with that time.
std::vector<HistoryLine> history_lines(const MessageView& message) {
    std::vector<HistoryLine> lines;
    const std::vector<HistoryEntry>& history = message.history;
    auto replaced_at = [&](size_t i) { return history[i].ts >= message.ts; };
    int64_t current = !history.empty() && replaced_at(history.size() - 1) ? history.back().ts : message.ts;
    lines.push_back({"Now · " + time_of_day(current), &message.text});
    for (size_t i = history.size(); i-- > 0;) {
        int64_t written = history[i].ts;
        if (replaced_at(i))
            written = i == 0 || !replaced_at(i - 1) ? message.ts : history[i - 1].ts;
        lines.push_back({"Edited · " + time_of_day(written), &history[i].text});
    }
    return lines;
}

void draw_edit_history_popup(ChatApp& app, FramePaint& paint) {
    MessageListState& state = app.interface_state().list;
    if (!state.history_popup_message)
        return;
    const MessageView* message = app.view().find_message(*state.history_popup_message);
    if (!message) {
        // The message went away (deleted, or another channel is shown).
        state.history_popup_message.reset();
        return;
    }
    const ui::Theme& theme = paint.theme;
    paint.regions.add(paint.window, HitTarget::of(HitKind::Dismiss));

    std::vector<HistoryLine> lines;
    for (const HistoryLine& line : history_lines(*message))
        lines.push_back(line);

    double z = paint.scale;
    auto pt = [&](float size) { return static_cast<float>(size * z); };
    double width = kWidth * z;
    double text_width = width - 28 * z;
    ui::TextStyle style{pt(13), ui::FontWeight::Regular, ui::Wrap::Word, text_width};
    std::vector<double> heights;
    double entries = 0;
    for (const HistoryLine& line : lines) {
        double h = 18 * z + std::max(ui::TextRenderer::measure_styled(*line.text, style).height,
                                     ui::TextRenderer::measure("Ag", pt(13)).height);
        heights.push_back(h);
        entries += h;
    }
    entries += 2 * kEntryGap * z * static_cast<double>(lines.size() - 1);
    const ui::Rect& window = paint.window;
    double height = std::min(44 * z + entries, std::max(60 * z, window.height() - 16 * z));

    double x = std::clamp(state.history_anchor.x, window.x0 + 8 * z,
                          std::max(window.x0 + 8 * z, window.x1 - 8 * z - width));
    double y = std::clamp(state.history_anchor.y, window.y0 + 8 * z,
                          std::max(window.y0 + 8 * z, window.y1 - 8 * z - height));
    ui::Rect card = ui::Rect::from_xywh(x, y, width, height);
    paint.scene.shadow(card, ui::Radii::all(12 * z), ui::Color{0, 0, 0, 0.4f}, 16 * z, {0, 4 * z});
    paint.scene.fill_bordered(card, theme.surface_raised, theme.edge, z, ui::Radii::all(12 * z));
    ui::TextRenderer::draw_text_weighted(paint.scene, "Edit history", {x + 14 * z, y + 12 * z}, pt(13),
                                         ui::FontWeight::Bold, theme.on_surface);

    ui::ScopedClip clip(paint.scene, card.inset(z), ui::Radii::all(11 * z));
    double ey = y + 38 * z;
    ui::Color hairline = ui::Colors::hairline_on(theme.surface_raised);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            ey += kEntryGap * z;
            double ly = std::round(ey) + 0.5;
            paint.scene.line({x + 14 * z, ly}, {x + width - 14 * z, ly}, hairline, 1);
            ey += kEntryGap * z;
        }
        if (ey > card.y1)
            break;
        ui::TextRenderer::draw_text(paint.scene, lines[i].label, {x + 14 * z, ey}, pt(11),
                                    i == 0 ? theme.accent : theme.on_surface_muted);
        ui::TextRenderer::draw_styled(paint.scene, *lines[i].text, {x + 14 * z, ey + 18 * z}, style,
                                      theme.on_surface);
        ey += heights[i];
    }
}

} // namespace chat::app
