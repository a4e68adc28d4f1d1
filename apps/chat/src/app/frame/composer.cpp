// The two composers: their size from the text, the card with its attach,
// emoji and send buttons, the text field inside, and the view-only notice
// that replaces them when the local person may not write.
#include "app/frame/composer.h"

#include "actions/mentions.h"
#include "app/chat_app.h"
#include "app/frame/mention_completion.h"

#include <ui/color.h>
#include <ui/text_renderer.h>

#include <algorithm>

namespace chat::app {

namespace ui = kavu::ui;

namespace {

constexpr float kTextSize = 15;
constexpr double kCardRadius = 14;
constexpr std::string_view kViewOnly = "🔒 View-only access to this workspace";

// The text's height at the composer's size zoomed by `scale`, wrapped to
// `width`; an empty text has none.
double wrapped_height(std::string_view text, double width, double scale) {
    if (text.empty())
        return 0;
    ui::TextStyle style{.size = static_cast<float>(kTextSize * scale),
                        .weight = ui::FontWeight::Regular,
                        .wrap = ui::Wrap::Word,
                        .max_width = width};
    return ui::TextRenderer::measure_styled(text, style).height;
}

// Grows with the text from one line (76) to 200, the constants times
// `scale`; beyond that the field scrolls inside the card.
double composer_height(std::string_view text, double width, double scale) {
    double text_h = wrapped_height(text, std::max(40 * scale, width - 48 * scale), scale);
    return std::clamp(std::max(text_h - 19 * scale, 0.0) + 76 * scale, 76 * scale, 200 * scale);
}

// The thread composer's card keeps the constants unzoomed, but its text is
// drawn at the interface scale, so the card is measured on the text as
// drawn (an empty card holds one line, where the placeholder shows).
double thread_composer_height(std::string_view text, double width, double scale) {
    double line = ui::text_metrics::line_height_px(static_cast<float>(kTextSize * scale));
    double text_h = std::max(wrapped_height(text, std::max(40.0, width - 48), scale), scale > 1 ? line : 0.0);
    return std::clamp(std::max(text_h - 19, 0.0) + 76, 76.0, 200.0);
}

struct ComposerParts {
    std::optional<ui::Rect> attach;
    // Not shown in a composer too narrow for it beside a readable field.
    std::optional<ui::Rect> emoji;
    ui::Rect send;
    ui::Rect field;
    // The field's padding, inside and around it.
    double pad = 0;
};

// The button row sits where a one-line card has its middle (`row_from_bottom`
// above the card's foot), so the buttons stay at the bottom while the card
// grows upwards. The chrome zooms with the text (`scale`), the buttons no
// taller than that one-line card leaves room for.
ComposerParts layout_parts(const ui::Theme& theme, ui::Rect card, double scale, bool with_attach,
                           std::string_view text, double row_from_bottom) {
    // An empty field still holds one line, where its placeholder shows; the
    // padding gives way before that line is cut.
    const double line = ui::text_metrics::line_height_px(static_cast<float>(kTextSize * scale));
    const double pad = std::min(theme.pad_small * scale, std::max(2.0, (2 * row_from_bottom - line) / 4));
    const double inset = theme.pad_outer * scale;
    const double gap = theme.gap * scale;
    const double h = std::min(theme.control_height * scale, 2 * row_from_bottom - 2 * theme.pad_small);
    const double cy = card.y1 - row_from_bottom;
    ComposerParts parts;
    if (with_attach)
        parts.attach = ui::Rect::from_xywh(card.x0 + inset, cy - h / 2, h, h);
    double x0 = parts.attach ? parts.attach->x1 + pad : card.x0 + pad;
    // In a narrow card the send button turns square, then the emoji button
    // gives way, before the field gets too narrow to read its placeholder.
    const double readable = 4 * line;
    double send_w = 44 * scale;
    if (card.x1 - inset - send_w - 2 * gap - h - x0 < readable)
        send_w = h;
    parts.send = {card.x1 - inset - send_w, cy - h / 2, card.x1 - inset, cy + h / 2};
    ui::Rect emoji{parts.send.x0 - gap - h, cy - h / 2, parts.send.x0 - gap, cy + h / 2};
    if (emoji.x0 - gap - x0 >= readable)
        parts.emoji = emoji;
    double x1 = std::max(x0, (parts.emoji ? parts.emoji->x0 : parts.send.x0) - gap);
    double text_h = std::max(wrapped_height(text, std::max(40 * scale, x1 - x0 - 22 * scale), scale), line);
    double inner = std::max(0.0, card.height() - 2 * pad);
    double field_h = std::min(text_h + 2 * pad, inner);
    double top = card.y0 + (card.height() - field_h) / 2;
    parts.field = {x0, top, x1, top + field_h};
    parts.pad = pad;
    return parts;
}

void draw_centered(ui::Scene& scene, std::string_view text, ui::Rect box, float size, ui::Color color) {
    ui::Size s = ui::TextRenderer::measure(text, size);
    ui::TextRenderer::draw_text(scene, text, {box.center().x - s.width / 2, box.center().y - s.height / 2},
                                size, color);
}

void draw_view_only(FramePaint& paint, ui::Rect rect, double scale) {
    const ui::Theme& theme = paint.theme;
    paint.scene.fill_rounded(rect, kCardRadius * scale, ui::Colors::lift(theme.surface, 0.35f));
    ui::TextRenderer::draw_text(paint.scene, kViewOnly, {rect.x0 + 16 * scale, rect.center().y - 8 * scale},
                                static_cast<float>(14 * scale), theme.on_surface_muted);
}

std::string_view trimmed(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    size_t b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos)
        return {};
    return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The card, its buttons and the field of one composer.
void draw_composer(ChatApp& app, FramePaint& paint, ui::Rect rect, bool thread) {
    const ui::Theme& theme = paint.theme;
    ui::Scene& scene = paint.scene;
    ui::TextInput& input = thread ? app.composers().thread : app.composers().main;
    bool editing = app.composers().editing.has_value();
    bool in_use = thread_composer_in_use(app) == thread && !editing;
    // Only the field that takes keys shows a caret.
    if (!in_use)
        input.set_focused(false);
    bool focused = in_use && input.focused();
    // The thread composer's card keeps its unzoomed height rule; what it
    // holds is drawn at the interface scale like everything else.
    double scale = paint.scale;
    auto pt = [&](float size) { return static_cast<float>(size * scale); };
    double row_from_bottom = thread ? thread_composer_height({}, rect.width(), scale) / 2 : 38 * scale;

    scene.fill_bordered(rect, theme.surface_raised, focused ? theme.accent : theme.edge,
                        (focused ? 1.6 : 1.0) * scale, ui::Radii::all(kCardRadius * scale));
    paint.regions.add(rect, HitTarget::of(thread ? HitKind::FocusThread : HitKind::FocusMain));

    ComposerParts parts =
        layout_parts(theme, rect, scale, !thread, input.buffer().display_text(), row_from_bottom);
    auto hovered = [&](ui::Rect r) { return r.contains(paint.pointer); };

    if (parts.attach) {
        ui::Rect r = *parts.attach;
        scene.fill_rounded(r, 8 * scale, ui::Colors::lift(theme.surface, hovered(r) ? 1.0f : 0.72f));
        draw_centered(scene, "+", r.translated({0, -scale}), pt(20), theme.on_surface);
        paint.regions.add(r, HitTarget::of(HitKind::Attach));
    }

    if (parts.emoji) {
        ui::Rect emoji = *parts.emoji;
        if (hovered(emoji) || app.interface_state().popups.emoji_picker_open)
            scene.fill_rounded(emoji, 8 * scale, ui::Colors::lift(theme.surface_raised, 0.72f));
        draw_centered(scene, "🙂", emoji, pt(16), theme.on_surface);
        paint.regions.add(emoji, HitTarget{HitKind::ComposerEmoji, {}, {}, {emoji.x0 - 140, rect.y0 - 8}});
    }

    ui::Rect send = parts.send;
    bool enabled = !is_blank(input.text());
    ui::Color fill = enabled ? theme.accent : ui::Colors::lift(theme.surface, 0.35f);
    if (enabled && hovered(send))
        fill = ui::color::mix(theme.accent, theme.on_surface, 0.12);
    scene.fill_rounded(send, 9 * scale, fill);
    draw_centered(scene, "➤", send, pt(16), enabled ? theme.on_accent : theme.on_surface_muted);
    paint.regions.add(send, HitTarget::of(HitKind::Send));

    input.set_text_size(pt(kTextSize));
    input.set_padding(11 * scale, parts.pad);
    input.apply_layout_external(parts.field);
    input.draw(scene, theme);

    if (focused)
        draw_mention_list(app, paint, rect, thread);
}

} // namespace

ui::Rect main_composer_rect(ChatApp& app, const FramePaint& paint, double main_x0, double main_x1) {
    double x0 = main_x0 + 14;
    double x1 = main_x1 - 14;
    double h = 76 * paint.scale;
    if (app.writing_permitted())
        h = composer_height(app.composers().main.buffer().display_text(), x1 - x0, paint.scale);
    return {x0, paint.window.y1 - 12 - h, x1, paint.window.y1 - 12};
}

void draw_main_composer(ChatApp& app, FramePaint& paint, ui::Rect rect) {
    ComposerPopups& popups = app.interface_state().popups;
    popups.main_composer = rect;
    if (!app.writing_permitted()) {
        app.composers().main.set_focused(false);
        draw_view_only(paint, rect, paint.scale);
        return;
    }
    if (app.flags().live && !popups.initial_focus_given) {
        popups.initial_focus_given = true;
        if (!app.composers().editing && !thread_composer_in_use(app))
            focus_composer(app, false);
    }
    draw_composer(app, paint, rect, false);
}

// The thread composer: 12 inside the panel, growing with its text like the
// main one, its constants unzoomed at every interface scale.
ui::Rect thread_composer_rect(ChatApp& app, const FramePaint& paint, ui::Rect panel) {
    double x0 = panel.x0 + 12;
    double x1 = panel.x1 - 12;
    double h = 76;
    if (app.writing_permitted())
        h = thread_composer_height(app.composers().thread.buffer().display_text(), x1 - x0, paint.scale);
    return {x0, panel.y1 - 12 - h, x1, panel.y1 - 12};
}

void draw_thread_composer(ChatApp& app, FramePaint& paint, ui::Rect rect) {
    app.interface_state().popups.thread_composer = rect;
    if (!app.writing_permitted()) {
        app.composers().thread.set_focused(false);
        draw_view_only(paint, rect, paint.scale);
        return;
    }
    draw_composer(app, paint, rect, true);
}

// ---- Focus ----

bool thread_composer_in_use(const ChatApp& app) {
    return app.selection().thread.has_value() && app.composers().thread_focus;
}

ui::TextInput& focused_text_input(ChatApp& app) {
    Composers& c = app.composers();
    if (c.editing)
        return c.editor;
    return thread_composer_in_use(app) ? c.thread : c.main;
}

void focus_composer(ChatApp& app, bool thread) {
    Composers& c = app.composers();
    c.thread_focus = thread;
    c.main.set_focused(!thread);
    c.thread.set_focused(thread);
}

void cancel_inline_edit(ChatApp& app) {
    Composers& c = app.composers();
    c.editing.reset();
    c.editing_channel.clear();
    c.editor.set_focused(false);
    c.editor.set_text("");
    app.flags().redraw = true;
}

} // namespace chat::app
