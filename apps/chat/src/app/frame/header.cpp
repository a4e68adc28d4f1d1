// The conversation header: the channel's glyph, name and topic, the people
// and call buttons, and the "☰" button that brings the sidebar back.
#include "app/chat_app.h"
#include "app/frame/frame.h"
#include "app/frame/frame_parts.h"

#include <ui/button.h>
#include <ui/surface.h>

namespace chat::app {

namespace ui = kavu::ui;

namespace {

constexpr float kGlyphSize = 18;
constexpr float kTitleSize = 17;
constexpr float kSubtitleSize = 13;
constexpr float kButtonTextSize = 13;

// Decides whether the call and people buttons appear: they do only when one of the view's people
// is the local identity. The scan returns on the first match, and an empty people list gives
// false.
bool local_person_listed(const ChatApp& app) {
    for (const PersonEntry& p : app.view().people)
        if (app.identity().is_local(p.id))
            return true;
    return false;
}

// A button's resting fill is the surface lifted by `rest`, and by 0.18 more while the pointer is
// inside the rectangle; a rest of 0.35 becomes 0.53 on hover.
ui::Color hover_lift(const FramePaint& paint, ui::Rect rect, float rest) {
    bool hovered = rect.contains(paint.pointer);
    return ui::Colors::lift(paint.theme.surface, hovered ? rest + 0.18f : rest);
}

// The labels of the header's buttons; an empty label is a button not shown.
// A narrow header first drops the buttons' words, then everything but the
// call button, so that the conversation's name keeps its room.
struct HeaderLabels {
    std::string call;
    std::string people;
    std::string pins;
};

// The label forms header_labels can build; draw_header tries them in this order until the title
// has room.
enum class ButtonLabels { Full, Glyphs, CallOnly };

// Counts the pinned messages in the view's message list. Zero hides the pins button and closes its
// list in draw_pins_button.
size_t pinned_count(const ChatApp& app) {
    size_t pinned = 0;
    for (const MessageView& m : app.view().messages)
        pinned += m.pinned ? 1 : 0;
    return pinned;
}

// In the Full form with 5 people, 2 pins and no call, the labels are "📹 Call", "👥 5" and "📌 2".
// Glyphs keeps only the emoji, and CallOnly leaves people and pins empty even when they would
// apply. Call and people both hinge on local_person_listed, while pins hinge only on the pinned
// count.
HeaderLabels header_labels(const ChatApp& app, ButtonLabels form) {
    HeaderLabels labels;
    bool full = form == ButtonLabels::Full;
    if (local_person_listed(app)) {
        bool in_call = app.call().call().in_call;
        labels.call = in_call ? (full ? "● In call" : "●") : (full ? "📹 Call" : "📹");
        if (form != ButtonLabels::CallOnly)
            labels.people = full ? "👥 " + std::to_string(app.view().people.size()) : "👥";
    }
    if (size_t pinned = pinned_count(app); pinned > 0 && form != ButtonLabels::CallOnly)
        labels.pins = full ? "📌 " + std::to_string(pinned) : "📌";
    return labels;
}

// The measured label at the scaled 13-point Medium size, plus the theme's button padding on both
// sides. The drawing functions size their buttons with this same call, so buttons_left predicts
// exactly what gets drawn.
double button_width(const FramePaint& paint, std::string_view label) {
    double z = paint.scale;
    float size = kButtonTextSize * static_cast<float>(z);
    return ui::TextRenderer::measure_weighted(label, size, ui::FontWeight::Medium).width +
           2 * paint.theme.button_padding * z;
}

// Where the buttons with these labels begin, from the header's right.
double buttons_left(const FramePaint& paint, ui::Rect header, const HeaderLabels& labels) {
    double z = paint.scale;
    double gap = paint.theme.gap * z;
    double x = header.x1 - paint.theme.pad_outer * z;
    bool first = true;
    // Walks in drawing order (call, people, pins), skipping empty labels, with a gap before every
    // button but the first. Take x1 800, pad 16, zoom 1, widths 70, 50 and 40, gap 8: 784, then
    // 714, then 656, then 608.
    for (const std::string* label : {&labels.call, &labels.people, &labels.pins}) {
        if (label->empty())
            continue;
        x -= (first ? 0 : gap) + button_width(paint, *label);
        first = false;
    }
    return x;
}

// The call and people buttons at the header's right; returns the left edge
// of what they occupy (the header's right edge when they are not shown).
double draw_header_buttons(ChatApp& app, FramePaint& paint, ui::Rect header, double center,
                           const HeaderLabels& labels) {
    // Without a call label neither button is drawn. The header's right edge then comes back
    // unchanged, and draw_header reads that as "nothing on the right".
    if (labels.call.empty())
        return header.x1;
    const ui::Theme& theme = paint.theme;
    double z = paint.scale;
    float size = kButtonTextSize * static_cast<float>(z);
    double height = theme.control_height * z;

    bool in_call = app.call().call().in_call;
    double right = header.x1 - theme.pad_outer * z;
    ui::Rect call{right - button_width(paint, labels.call), center - height / 2, right, center + height / 2};
    ui::ButtonStyle call_style{.radius = 8 * z, .text_size = size};
    // In a call the button takes the accent fill and on_accent text; otherwise it is a
    // hover-lifted surface.
    call_style.fill = in_call ? theme.accent : hover_lift(paint, call, 0.72f);
    call_style.text_color = in_call ? theme.on_accent : theme.on_surface;
    ui::Button::paint(paint.scene, call, labels.call, call_style, theme);
    paint.regions.add(call, HitTarget::of(HitKind::StartCall));
    // The people label is empty here only in the CallOnly form, so the call button's left edge
    // bounds the title.
    if (labels.people.empty())
        return call.x0;

    double people_right = call.x0 - theme.gap * z;
    ui::Rect people{people_right - button_width(paint, labels.people), call.y0, people_right, call.y1};
    // The accent tint shows the right panel as effectively open, which makes the button read as
    // the toggle its region triggers.
    bool panel_open = app.interface_state().frame.right.effectively_open();
    ui::ButtonStyle people_style{.radius = 8 * z, .text_size = size};
    people_style.fill = panel_open ? theme.accent.with_alpha(0.22f) : hover_lift(paint, people, 0.35f);
    people_style.text_color = theme.on_surface;
    ui::Button::paint(paint.scene, people, labels.people, people_style, theme);
    paint.regions.add(people, HitTarget::of(HitKind::ToggleRightFlap));
    return people.x0;
}

// "📌 N" left of the header's other buttons while the conversation has
// pinned messages; it opens their list. Returns the new left edge.
double draw_pins_button(ChatApp& app, FramePaint& paint, double right, double center,
                        const HeaderLabels& labels) {
    // The open flag is reset on every frame without pins, before the label check, so the list
    // cannot stay open after the last pin goes.
    if (pinned_count(app) == 0) {
        app.interface_state().pins_open = false;
        return right;
    }
    // The CallOnly form hides the button although pins exist; in that case pins_open keeps its
    // value.
    if (labels.pins.empty())
        return right;
    const ui::Theme& theme = paint.theme;
    double z = paint.scale;
    float size = kButtonTextSize * static_cast<float>(z);
    double height = theme.control_height * z;
    ui::Rect button{right - button_width(paint, labels.pins), center - height / 2, right,
                    center + height / 2};
    bool open = app.interface_state().pins_open;
    ui::ButtonStyle style{.radius = 8 * z, .text_size = size};
    style.fill = open ? theme.accent.with_alpha(0.22f) : hover_lift(paint, button, 0.35f);
    style.text_color = theme.on_surface;
    ui::Button::paint(paint.scene, button, labels.pins, style, theme);
    paint.regions.add(button, HitTarget::of(HitKind::PinnedList));
    return button.x0;
}

void draw_menu_button(FramePaint& paint, ui::Rect header, double center) {
    double z = paint.scale;
    // A 32-unit square, 12 units from the header's left and centred vertically. It fits inside the
    // 54-unit slot draw_header leaves before the glyph when menu_slot is set.
    ui::Rect button = ui::Rect::from_xywh(header.x0 + 12 * z, center - 16 * z, 32 * z, 32 * z);
    paint.scene.fill_rounded(button, 8 * z, hover_lift(paint, button, 0.72f));
    float size = 16 * static_cast<float>(z);
    // Centred by its measured box rather than by a baseline.
    ui::Size glyph = ui::TextRenderer::measure("☰", size);
    ui::TextRenderer::draw_text(paint.scene, "☰",
                                {button.center().x - glyph.width / 2, button.center().y - glyph.height / 2},
                                size, paint.theme.on_surface);
    paint.regions.add(button, HitTarget::of(HitKind::ToggleLeftFlap));
}

} // namespace

std::string header_subtitle(const ChatApp& app, const ChannelEntry& channel) {
    if (!app.navigation().inbox_view)
        return channel.topic;
    std::string workspace = workspace_name_or_default(app.view(), channel.workspace);
    if (channel.topic.empty())
        return "From " + workspace;
    return channel.topic + " · " + workspace;
}

void draw_header(ChatApp& app, FramePaint& paint, bool menu_slot, bool menu_button) {
    const ui::Theme& theme = paint.theme;
    ui::Rect header = app.interface_state().frame.header;
    double z = paint.scale;
    double center = (header.y0 + header.y1) / 2;
    auto pt = [&](float size) { return size * static_cast<float>(z); };

    // Drawn on the header's last pixel row.
    ui::surface::separator(paint.scene, header.x0, header.x1, header.y1 - 1, theme);
    const ChannelEntry* channel = app.view().find_channel(app.selection().channel);
    // With menu_slot the glyph starts 54 units in, past the menu button; otherwise it starts 18
    // units in. The title follows 22 units after the glyph.
    double glyph_x = header.x0 + (menu_slot ? 54 : 18) * z;
    double title_x = glyph_x + 22 * z;

    // The buttons keep their words while the title keeps a readable start.
    double title_need =
        channel
            ? std::min(ui::TextRenderer::measure_weighted(channel->name, pt(kTitleSize), ui::FontWeight::Bold)
                           .width,
                       96 * z)
            : 0.0;
    // Keeps the first form whose buttons leave at least title_need (the name's width, capped at 96
    // units) between title_x and a 12-unit margin. When no form fits, CallOnly stays. At zoom 1
    // with title_x 40 and buttons starting at 120, the room is 68, which is below 96, so Glyphs is
    // tried next.
    HeaderLabels labels;
    for (ButtonLabels form : {ButtonLabels::Full, ButtonLabels::Glyphs, ButtonLabels::CallOnly}) {
        labels = header_labels(app, form);
        if (buttons_left(paint, header, labels) - 12 * z - title_x >= title_need)
            break;
    }
    double buttons = draw_header_buttons(app, paint, header, center, labels);
    // Pins go one gap left of the call and people buttons, or at the padded right edge when those
    // are absent; buttons_left computes the same placement.
    double pins_right = buttons < header.x1 ? buttons - theme.gap * z : header.x1 - theme.pad_outer * z;
    double pins_left = draw_pins_button(app, paint, pins_right, center, labels);
    // Text must stop 12 units before the leftmost drawn button: the pins when they were drawn,
    // otherwise the call and people edge. With nothing drawn, that edge is header.x1.
    double limit = (pins_left < pins_right ? pins_left : buttons) - 12 * z;
    // Registered after the right-hand buttons, so on overlap this region wins hit testing, since
    // later regions are the topmost.
    if (menu_button)
        draw_menu_button(paint, header, center);

    // The title, glyph and topic share one baseline, the title's centred one.
    double baseline = centered_baseline(center, pt(kTitleSize));
    std::string_view glyph = channel && channel->voice ? "🔊" : "#";
    if (channel && channel->voice) {
        // A colour glyph has its own line metrics: centre it instead.
        ui::Size size = ui::TextRenderer::measure(glyph, pt(kGlyphSize));
        ui::TextRenderer::draw_text(paint.scene, glyph, {glyph_x, center - size.height / 2}, pt(kGlyphSize),
                                    theme.on_surface_muted);
    } else {
        ui::TextRenderer::draw_text(paint.scene, glyph,
                                    {glyph_x, text_top_for_baseline(baseline, pt(kGlyphSize))},
                                    pt(kGlyphSize), theme.on_surface_muted);
    }
    // Without a selected channel only the "#" glyph is drawn.
    if (!channel)
        return;

    // The title is cut with "…" to the room before limit. The subtitle then starts after the width
    // actually drawn, not after the full name.
    std::string title = cut_text(channel->name, pt(kTitleSize), ui::FontWeight::Bold, limit - title_x);
    ui::Size title_size = ui::TextRenderer::draw_text_weighted(
        paint.scene, title, {title_x, text_top_for_baseline(baseline, pt(kTitleSize))}, pt(kTitleSize),
        ui::FontWeight::Bold, theme.on_surface);

    std::string subtitle = header_subtitle(app, *channel);
    double subtitle_x = title_x + title_size.width + 18 * z;
    double room = limit - subtitle_x;
    // A subtitle is drawn only with at least 48 units of room, so a bare "…" or a few letters
    // never appear.
    if (subtitle.empty() || room < 48 * z)
        return;
    ui::TextRenderer::draw_text(paint.scene,
                                cut_text(subtitle, pt(kSubtitleSize), ui::FontWeight::Regular, room),
                                {subtitle_x, text_top_for_baseline(baseline, pt(kSubtitleSize))},
                                pt(kSubtitleSize), theme.on_surface_muted);
}

} // namespace chat::app
