// One row of the main message list: header, text or inline editor, edited
// link, attachment, reactions and thread summary.
#include "app/frame/message_row.h"

#include "app/chat_app.h"
#include "app/frame/attachment_card.h"

#include <ui/avatar.h>
#include <ui/presence.h>
#include <ui/rich_text_layout.h>
#include <ui/text_renderer.h>

#include <algorithm>

namespace chat::app {

namespace ui = kavu::ui;

namespace {

// Body text size before scaling. The row measures in message_rows.cpp use the same 15, so text
// drawn here fills the height they reserved for it.
constexpr float kTextSize = 15;

// Measures "Ag", which has both a tall letter and a descender, so the result is the height of one
// line of text at this size and weight.
double line_height(float size, ui::FontWeight weight = ui::FontWeight::Regular) {
    return ui::TextRenderer::measure_weighted("Ag", size, weight).height;
}

// Scales a point size by the frame's zoom; for example, 12.5 at scale 2 gives 25.
float pt(const FramePaint& paint, float size) {
    return static_cast<float>(size * paint.scale);
}

// A small text button of the inline editor.
void text_button(FramePaint& paint, ui::Rect rect, std::string_view label, bool primary, double radius) {
    // A primary button is filled with the accent colour and mixed 12% toward white on hover. A
    // secondary button is a bordered surface that is lifted further on hover. The label is centred
    // from its measured size. No hit region is added here; the caller registers one.
    const ui::Theme& theme = paint.theme;
    bool hovered = rect.contains(paint.pointer);
    if (primary) {
        ui::Color fill =
            hovered ? ui::color::mix(theme.accent, ui::Color::rgb(0xffffff), 0.12) : theme.accent;
        paint.scene.fill_rounded(rect, radius, fill);
    } else {
        paint.scene.fill_bordered(rect, ui::Colors::lift(theme.surface, hovered ? 0.72f : 0.5f), theme.edge,
                                  1, ui::Radii::all(radius));
    }
    ui::FontWeight weight = primary ? ui::FontWeight::Bold : ui::FontWeight::Regular;
    ui::Size size = ui::TextRenderer::measure_weighted(label, pt(paint, 12.5f), weight);
    ui::TextRenderer::draw_text_weighted(
        paint.scene, label, {rect.center().x - size.width / 2, rect.center().y - size.height / 2},
        pt(paint, 12.5f), weight, primary ? theme.on_accent : theme.on_surface);
}

// Lays the reaction chips out left to right from x. Each chip is as wide as its label plus 10 z on
// either side, and chips are gap apart. The add-reaction chip always comes last, even when the
// message has no reactions. Each chip registers a target that carries the message id and its
// emoji.
void draw_reactions(ChatApp& app, FramePaint& paint, const MessageView& message, double x, double y,
                    double height, const ui::Rect& clip) {
    const ui::Theme& theme = paint.theme;
    double z = paint.scale;
    double gap = theme.gap * z;
    for (const ReactionGroup& group : message.reactions) {
        // The emoji, two spaces and the number of people, for example "👍  3".
        std::string label = group.emoji + "  " + std::to_string(group.users.size());
        ui::Size size = ui::TextRenderer::measure(label, pt(paint, 12.5f));
        ui::Rect chip = ui::Rect::from_xywh(x, y, size.width + 20 * z, height);
        // Chips the local person reacted with get an accent border and tint; the others get a
        // plain lifted fill.
        bool mine = reacted_by_me(app, group);
        bool hovered = chip.contains(paint.pointer);
        if (mine)
            paint.scene.fill_bordered(chip, theme.accent.with_alpha(hovered ? 0.26f : 0.18f), theme.accent, z,
                                      ui::Radii::all(height / 2));
        else
            paint.scene.fill_rounded(chip, height / 2,
                                     ui::Colors::lift(theme.surface, hovered ? 0.5f : 0.35f));
        ui::TextRenderer::draw_text(paint.scene, label, {chip.x0 + 10 * z, chip.center().y - size.height / 2},
                                    pt(paint, 12.5f), theme.on_surface);
        add_region(paint, chip, clip, HitTarget::with_ids(HitKind::Reaction, message.id, group.emoji));
        x = chip.x1 + gap;
    }
    // The trailing chip that opens the emoji picker. It uses a slightly larger glyph size than the
    // reaction labels.
    ui::Size add = ui::TextRenderer::measure("☺", pt(paint, 14));
    ui::Rect chip = ui::Rect::from_xywh(x, y, add.width + 20 * z, height);
    bool hovered = chip.contains(paint.pointer);
    paint.scene.fill_rounded(chip, height / 2, ui::Colors::lift(theme.surface, hovered ? 0.5f : 0.35f));
    ui::TextRenderer::draw_text(paint.scene, "☺", {chip.x0 + 10 * z, chip.center().y - add.height / 2},
                                pt(paint, 14), hovered ? theme.on_surface : theme.on_surface_muted);
    // The anchor is the chip's bottom-left corner plus 4 z, so the picker opens just below the
    // chip.
    add_region(paint, chip, clip,
               HitTarget::with_anchor(HitKind::AddReaction, message.id, {chip.x0, chip.y1 + 4 * z}));
}

// The card is at least 38 z tall, or one 13 pt line plus small padding on both sides if that is
// more. Its width is capped at 360 z, and it sits 4 z below y.
void draw_thread_summary(ChatApp& app, FramePaint& paint, const MessageView& message,
                         const ThreadSummary& thread, double x, double y, double width,
                         const ui::Rect& clip) {
    const ui::Theme& theme = paint.theme;
    double z = paint.scale;
    double h = std::max(38 * z, line_height(pt(paint, 13)) + 2 * theme.pad_small * z);
    ui::Rect card = ui::Rect::from_xywh(x, y + 4 * z, std::min(width, 360 * z), h);
    // The pointer must also be inside the clip, so a card scrolled partly out of the list does not
    // light up where it is hidden.
    bool hovered = card.contains(paint.pointer) && clip.contains(paint.pointer);
    if (hovered)
        paint.scene.fill_bordered(card, theme.accent.with_alpha(0.14f), theme.accent, z,
                                  ui::Radii::all(10 * z));
    else
        paint.scene.fill_bordered(card, ui::Colors::lift(theme.surface, 0.35f), theme.edge, z,
                                  ui::Radii::all(10 * z));
    double cy = card.center().y;
    // Avatar centres start 25 z from x and step 17 z apart. Each avatar is 22 z wide, so
    // neighbours overlap by 5 z. The 12.5 z ring under each leaves a 1.5 z rim around it.
    double cx = x + 25 * z;
    for (const std::string& author : thread.authors) {
        // A ring in the card's colour keeps overlapping avatars apart.
        paint.scene.fill_circle({cx, cy}, 12.5 * z,
                                hovered ? ui::color::over(theme.accent.with_alpha(0.14f), theme.surface)
                                        : ui::Colors::lift(theme.surface, 0.35f));
        draw_person_avatar(app, paint, author, {cx - 11 * z, cy - 11 * z}, 22 * z);
        cx += 17 * z;
    }
    // After the loop, cx is one step past the last centre. Undoing the step, then adding the
    // radius (11 z) and a 10 z gap, gives the text start. With two authors at z = 1, the centres
    // are x+25 and x+42, cx ends at x+59, and text_x = x+63. With no authors, text_x = x+29.
    double text_x = cx - 17 * z + 11 * z + 10 * z;
    // "1 reply" in the singular; every other count, zero included, reads "N replies".
    std::string count = std::to_string(thread.replies) + (thread.replies == 1 ? " reply" : " replies");
    ui::Size count_size = ui::TextRenderer::measure_weighted(count, pt(paint, 13), ui::FontWeight::SemiBold);
    ui::TextRenderer::draw_text_weighted(paint.scene, count, {text_x, cy - count_size.height / 2},
                                         pt(paint, 13), ui::FontWeight::SemiBold, theme.accent);
    std::string last = "last reply " + time_of_day(thread.last_reply_ts);
    ui::Size last_size = ui::TextRenderer::measure(last, pt(paint, 11));
    // The last-reply time is right-aligned 14 z inside the card. It is drawn only when it clears
    // the count by more than 12 z; otherwise it is left out.
    if (card.x1 - 14 * z - last_size.width > text_x + count_size.width + 12 * z)
        ui::TextRenderer::draw_text(paint.scene, last,
                                    {card.x1 - 14 * z - last_size.width, cy - last_size.height / 2},
                                    pt(paint, 11), theme.on_surface_muted);
    // The whole card is one target that opens the thread of this message.
    add_region(paint, card, clip, HitTarget::with_id(HitKind::OpenThread, message.id));
}

} // namespace

bool action_bar_editable(ChatApp& app, const MessageView& message) {
    // Both conditions must hold: writing is permitted, and the local identity is the author.
    return app.writing_permitted() && app.identity().is_local(message.author);
}

ui::Rect action_bar_rect(ui::Rect row, size_t buttons, double z) {
    // Each button is 28 z square, with a 3 z inset on both ends. The bar stands 12 z in from the
    // row's right edge and 2 z below its top. With 4 buttons at z = 1, the bar is 118 wide and
    // spans x1-130 to x1-12, and y0+2 to y0+36.
    double width = static_cast<double>(buttons) * 28 * z + 6 * z;
    return {row.x1 - 12 * z - width, row.y0 + 2 * z, row.x1 - 12 * z, row.y0 + 2 * z + 28 * z + 6 * z};
}

void draw_action_bar(ChatApp& app, FramePaint& paint, const MessageView& message, ui::Rect row, bool shown,
                     const ui::Rect& clip, bool in_thread) {
    const ui::Theme& theme = paint.theme;
    double z = paint.scale;
    double side = 28 * z;
    double inset = 3 * z;
    // The order of the pushes below is the left-to-right order of the buttons. The main list gets
    // 3 buttons, or 4 with edit, which is the count draw_list_row passes to action_bar_rect.
    bool editable = action_bar_editable(app, message);
    struct Button {
        std::string_view glyph;
        HitTarget target;
    };
    std::vector<Button> buttons;
    buttons.push_back({"☺", HitTarget::with_id(HitKind::AddReaction, message.id)});
    if (!in_thread)
        buttons.push_back({"💬", HitTarget::with_id(HitKind::ReplyInThread, message.id)});
    if (editable)
        buttons.push_back({"✎", HitTarget::with_id(HitKind::StartEdit, message.id)});
    buttons.push_back({"⋯", HitTarget::with_id(HitKind::MessageActions, message.id)});
    // Uses the same rect as action_bar_rect, so callers that reserve the bar's area get exactly
    // what is drawn here.
    ui::Rect bar = action_bar_rect(row, buttons.size(), z);
    if (shown) {
        paint.scene.shadow(bar, ui::Radii::all(9 * z), ui::Color{0, 0, 0, 0.3f}, 6 * z, {0, z});
        paint.scene.fill_bordered(bar, ui::Colors::lift(theme.surface, 0.6f), theme.edge, z,
                                  ui::Radii::all(9 * z));
    }
    // The buttons start after the left inset and sit one inset below the bar's top.
    double x = bar.x0 + inset;
    for (Button& b : buttons) {
        ui::Rect r = ui::Rect::from_xywh(x, bar.y0 + inset, side, side);
        if (shown) {
            // Only the button under the pointer gets the lifted hover fill.
            if (r.contains(paint.pointer))
                paint.scene.fill_rounded(r, 7 * z, ui::Colors::lift(theme.surface, 0.9f));
            float size = static_cast<float>(14 * z);
            ui::Size g = ui::TextRenderer::measure(b.glyph, size);
            ui::TextRenderer::draw_text(paint.scene, b.glyph,
                                        {r.center().x - g.width / 2, r.center().y - g.height / 2}, size,
                                        theme.on_surface);
        }
        // Popups opened from the bar stand below its button.
        b.target.anchor = {r.x0, r.y1 + 4 * z};
        // Each button's region is added even when the bar is hidden, so its targets exist on every
        // frame.
        add_region(paint, r, clip, std::move(b.target));
        x += side;
    }
}

double draw_inline_editor(ChatApp& app, FramePaint& paint, const InlineEditorPlace& place) {
    double text_x = place.text_x;
    double width = place.width;
    double y = place.top;
    const ui::Rect& clip = place.clip;
    const ui::Theme& theme = paint.theme;
    double z = paint.scale;
    // The box reaches 8 z past the text column on both sides. It is 16 z taller than the text,
    // which matches the 8 z padding given to the editor below. The same 16 z appears in
    // RowMeasure::height for an editing row.
    ui::Rect box{text_x - 8 * z, y, text_x + width + 8 * z, y + place.text_height + 16 * z};
    paint.scene.fill_rounded(box, 10 * z, ui::Colors::lift(theme.surface, 0.2f));
    paint.scene.stroke_rect(box.inset(0.8 * z), theme.accent, 1.6 * z, ui::Radii::all(10 * z));
    // The editor is shared by all messages and is configured again on every frame. set_focused
    // keeps keys going to it while it is drawn inline.
    ui::TextInput& editor = app.composers().editor;
    editor.set_placeholder("Edit message…");
    editor.set_text_size(place.text_size);
    editor.set_padding(8 * z, 8 * z);
    editor.set_focused(true);
    // Places the input inside the box drawn above instead of letting it lay itself out.
    editor.apply_layout_external(box);
    editor.draw(paint.scene, theme);
    // A click anywhere in the box aims at the editor.
    add_region(paint, box, clip, HitTarget::of(HitKind::FocusEdit));

    double strip = place.strip;
    // The centre line of the strip under the box, 2 z lower than its middle. The hint and both
    // buttons are centred on it.
    double cy = box.y1 + strip / 2 + 2 * z;
    double hint_h = line_height(pt(paint, 11));
    ui::TextRenderer::draw_text(paint.scene, "Enter to save · Esc to cancel", {text_x, cy - hint_h / 2},
                                pt(paint, 11), theme.on_surface_muted);
    // Save is 56 z wide at the box's right edge. Cancel is 62 z wide and 8 z to its left. Both are
    // 24 z tall, centred on cy.
    ui::Rect save{box.x1 - 56 * z, cy - 12 * z, box.x1, cy + 12 * z};
    ui::Rect cancel{save.x0 - 8 * z - 62 * z, cy - 12 * z, save.x0 - 8 * z, cy + 12 * z};
    text_button(paint, cancel, "Cancel", false, 7 * z);
    text_button(paint, save, "Save", true, 7 * z);
    add_region(paint, cancel, clip, HitTarget::of(HitKind::EditCancel));
    add_region(paint, save, clip, HitTarget::of(HitKind::EditSave));
    // The returned height matches the editing term of RowMeasure::height (text + 16 z +
    // editor_extra), since draw_list_row passes editor_extra as the strip.
    return place.text_height + 16 * z + strip;
}

void add_region(FramePaint& paint, ui::Rect rect, const ui::Rect& clip, HitTarget target) {
    // The region is cut to the clip, so no target reaches outside the list area. A region wholly
    // outside it is dropped.
    ui::Rect cut = rect.intersect(clip);
    if (!cut.is_empty())
        paint.regions.add(cut, std::move(target));
}

bool reacted_by_me(const ChatApp& app, const ReactionGroup& group) {
    // True when any one of the group's users is the local identity.
    return std::any_of(group.users.begin(), group.users.end(),
                       [&](const std::string& user) { return app.identity().is_local(user); });
}

void draw_person_avatar(ChatApp& app, FramePaint& paint, std::string_view person, ui::Point origin,
                        double size) {
    const LocalIdentity& me = app.identity();
    std::string initials;
    ui::Color color;
    // People are looked up in the people directory first and among the users second. The local
    // identity comes next, and last the name from person_name, with a colour index from
    // ui::presence for the id.
    const PersonEntry* entry = app.view().find_person(person);
    if (!entry)
        entry = app.view().find_user(person);
    if (entry) {
        // Stored initials win; when they are empty, initials are made from the entry's name.
        initials = entry->initials.empty() ? ui::Avatar::initials_for_name(entry->name) : entry->initials;
        color = ui::presence::user_color(static_cast<uint32_t>(entry->color_idx));
    } else if (me.is_local(person)) {
        initials = me.initials;
        color = ui::presence::user_color(me.color_idx);
    } else {
        initials = ui::Avatar::initials_for_name(app.person_name(person));
        color = ui::presence::user_color(ui::presence::color_index_for(person));
    }
    // A colour known to presence replaces whichever colour was picked above.
    if (auto it = app.presence().colors.find(person); it != app.presence().colors.end())
        color = it->second;
    // When no initials can be made, "?" is drawn so the avatar is never blank.
    if (initials.empty())
        initials = "?";
    ui::Avatar::draw_at(paint.scene, origin, size, initials, color, paint.theme);
}

// y walks down the same sections, in the same order and by the same amounts, that
// RowMeasure::height adds up: header or 3 z, text or editor, edited link, attachment, reactions,
// thread summary. Changing one without the other makes rows overlap or leave gaps.
void draw_list_row(ChatApp& app, FramePaint& paint, const MessageView& message, const RowMeasure& measure,
                   const ThreadSummary* thread, const RowPlace& place) {
    const ui::Theme& theme = paint.theme;
    double z = paint.scale;
    double text_x = place.main_x0 + kTextColumn * z;
    // The same wrap width the measures are made for, so drawn text breaks where it was measured.
    double width = list_wrap_width(place.main_x0, place.main_x1, z);
    double top = place.top;
    double height = measure.height();
    // The row's background is inset 4 z from the column on both sides.
    ui::Rect row{place.main_x0 + 4 * z, top, place.main_x1 - 4 * z, top + height};

    // A revealed message, such as one jumped to, keeps its accent tint over the hover shade. A row
    // being edited gets no hover shade.
    if (app.selection().reveal && *app.selection().reveal == message.id)
        paint.scene.fill_rounded(row, 8 * z, theme.accent.with_alpha(0.12f));
    else if (row.contains(paint.pointer) && place.clip.contains(paint.pointer) && !measure.editing)
        paint.scene.fill_rounded(row, 8 * z, ui::Colors::lift(theme.surface, 0.45f));

    double y = top;
    if (measure.first_in_group) {
        // The 14 z before the header matches the 14 z that RowMeasure::height adds for a first
        // row.
        y += 14 * z;
        draw_person_avatar(app, paint, message.author, {place.main_x0 + 16 * z, y}, 40 * z);
        std::string name = author_label(app, message.author);
        float name_pt = pt(paint, 14.5f);
        float when_pt = pt(paint, 11.5f);
        ui::Size name_size = ui::TextRenderer::measure_weighted(name, name_pt, ui::FontWeight::Bold);
        std::string when = time_of_day(message.ts);
        ui::Size when_size = ui::TextRenderer::measure(when, when_pt);
        // Leaves room for the time and one gap, never less than zero. The name is then cut to the
        // room left.
        double name_room = std::max(0.0, width - when_size.width - theme.gap * z);
        std::string shown = ui::TextRenderer::cut_to_fit(name, name_pt, ui::FontWeight::Bold, name_room);
        double name_w = ui::TextRenderer::measure_weighted(shown, name_pt, ui::FontWeight::Bold).width;
        ui::TextRenderer::draw_text_weighted(paint.scene, shown, {text_x, y}, name_pt, ui::FontWeight::Bold,
                                             theme.on_surface);
        // Bottom-aligned with the name, nudged to share its baseline.
        double when_y = y + name_size.height - when_size.height - z;
        ui::TextRenderer::draw_text(paint.scene, when, {text_x + name_w + theme.gap * z, when_y}, when_pt,
                                    theme.on_surface_muted);
        if (message.pinned) {
            // The pin label follows the time and is drawn only when 60 z of the column remain
            // after its start.
            double pin_x = text_x + name_w + theme.gap * z + when_size.width + theme.gap * z;
            if (pin_x + 60 * z < text_x + width)
                ui::TextRenderer::draw_text(paint.scene, "📌 Pinned", {pin_x, when_y}, when_pt, theme.accent);
        }
        y += measure.header;
    } else {
        // A follow-on row in a group starts 3 z down, matching height() for a row that is not
        // first.
        y += 3 * z;
        // A pinned message inside a group carries its pin in the gutter.
        if (message.pinned)
            ui::TextRenderer::draw_text(paint.scene, "📌", {place.main_x0 + 40 * z, y + 2 * z},
                                        pt(paint, 11.5f), theme.accent);
    }

    if (measure.editing) {
        // measure.text is the editor's own text height, at least 19 z (measure_row), so the box is
        // sized to what is being typed.
        y += draw_inline_editor(
            app, paint,
            {text_x, width, y, measure.text, measure.editor_extra, pt(paint, kTextSize), place.clip});
    } else {
        // The text's own targets (links, code blocks) lie over the menu's.
        double text_bottom = measure.text > 0 ? y + measure.text + 2 * z : y;
        // The menu target runs from the row's top to 2 z under the text. With no text it covers
        // the header alone.
        add_region(paint, {place.main_x0 + 4 * z, top, place.main_x1 - 4 * z, text_bottom}, place.clip,
                   HitTarget::with_id(HitKind::MessageMenu, message.id));
        if (measure.text > 0)
            draw_message_text(app, paint, message, measured_formatting(app, message.id),
                              {{text_x, y},
                               width,
                               pt(paint, kTextSize),
                               place.clip,
                               place.focused,
                               action_bar_rect(row, action_bar_editable(app, message) ? 4 : 3, z)});
        y = text_bottom;
    }

    // Only edited messages not being edited have a link height, set in measure_with_text.
    if (measure.edited_link > 0) {
        std::string_view link = "(edited) · view history";
        ui::Size size = ui::TextRenderer::measure(link, pt(paint, 11.5f));
        ui::Rect rect = ui::Rect::from_xywh(text_x, y, size.width, measure.edited_link);
        bool hovered = rect.contains(paint.pointer);
        ui::TextRenderer::draw_text(paint.scene, link, {text_x, y + z}, pt(paint, 11.5f),
                                    hovered ? theme.accent : theme.on_surface_muted);
        // The history popup is anchored 18 z below the top of the link.
        add_region(paint, rect, place.clip,
                   HitTarget::with_anchor(HitKind::EditHistory, message.id, {text_x, y + 18 * z}));
        y += measure.edited_link;
    }

    // The card sits a margin down inside its block. Only the card itself is clickable, not the
    // whole block.
    if (message.attachment && measure.attachment > 0) {
        double margin = attachment_card_margin(*message.attachment, z);
        ui::Point origin{text_x, y + margin};
        draw_attachment_card(app, paint, *message.attachment, origin, width);
        ui::Size card = attachment_card_size(*message.attachment, width, z);
        add_region(paint, ui::Rect::from_xywh(origin.x, origin.y, card.width, card.height), place.clip,
                   HitTarget::with_id(HitKind::Attachment, message.id));
        y += measure.attachment;
    }

    if (measure.reactions > 0) {
        // The chips are 6 z shorter than the section, because measure_with_text adds 6 z of space
        // below them.
        draw_reactions(app, paint, message, text_x, y, measure.reactions - 6 * z, place.clip);
        y += measure.reactions;
    }

    // Needs both a height from the measure and a summary from the layout; when either is missing,
    // nothing is drawn.
    if (measure.thread_summary > 0 && thread)
        draw_thread_summary(app, paint, message, *thread, text_x, y, width, place.clip);

    // Drawn last so the bar paints over the row's text. While editing, it is neither drawn nor
    // registered.
    if (!measure.editing) {
        bool hovered = row.contains(paint.pointer) && place.clip.contains(paint.pointer);
        draw_action_bar(app, paint, message, row, hovered || place.focused, place.clip);
    }
}

} // namespace chat::app
