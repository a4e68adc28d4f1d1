// The thread panel: one message with its replies in the right panel, and
// the thread composer at its foot.
#include "app/chat_app.h"
#include "app/frame/attachment_card.h"
#include "app/frame/composer.h"
#include "app/frame/frame_parts.h"
#include "app/frame/message_list.h"
#include "app/frame/message_row.h"
#include "app/frame/message_rows.h"

#include <ui/text_renderer.h>

#include <algorithm>

namespace chat::app {

namespace ui = kavu::ui;

namespace {

constexpr float kThreadTextSize = 14;
constexpr double kRowPadTop = 10;
constexpr double kRowPadBottom = 8;
constexpr double kChipHeight = 22;
// Under the inline editor's box: its hint and buttons.
constexpr double kEditorStrip = 30;

// Where the pieces of thread rows stand in a panel; every size is
// multiplied by the zoom z.
struct ThreadColumn {
    double x0 = 0;
    double x1 = 0;
    double z = 1;
    double avatar = 32;
    // The x where names, text, attachments and reactions start, to the right of the avatar.
    double text_x = 0;
    // The width of the text column; wrapping and row heights depend on it.
    double width = 0;

    float pt(float size) const { return static_cast<float>(size * z); }
};

ThreadColumn thread_column(ui::Rect panel, double zoom) {
    ThreadColumn c;
    c.x0 = panel.x0;
    c.x1 = panel.x1;
    c.z = zoom;
    c.avatar = 32 * zoom;
    // At zoom 1 with the panel at x 0, text starts at 16 + 32 + 10 = 58. The width is never under
    // 60 units, so in a very narrow panel the text can run past the panel's edge.
    c.text_x = panel.x0 + 16 * zoom + c.avatar + 10 * zoom;
    c.width = std::max(60 * zoom, panel.x1 - 16 * zoom - c.text_x);
    return c;
}

double name_height(const ThreadColumn& c) {
    return ui::TextRenderer::measure_weighted("Ag", c.pt(13.5f), ui::FontWeight::Bold).height;
}

double text_height(const MessageView& m, const ThreadColumn& c) {
    return message_text_height(m, c.pt(kThreadTextSize), c.width);
}

bool is_editing(const ChatApp& app, const MessageView& m) {
    // `editing` holds the id of the message being edited, if any; only that message counts as
    // editing.
    return app.composers().editing && *app.composers().editing == m.id;
}

// The inline editor's text width: its box reaches 8 beyond the text on
// each side and keeps the column's right margin.
double editor_width(const ThreadColumn& c) {
    return std::max(40 * c.z, c.width - 8 * c.z);
}

// The inline editor's text, at least one line high.
double editor_text_height(const ChatApp& app, const ThreadColumn& c) {
    const std::string& text = app.composers().editor.text();
    // An empty editor measures 0 and is then raised to one line's height, so the box never
    // collapses.
    double h = text.empty()
                   ? 0
                   : ui::TextRenderer::measure_styled(text, {c.pt(kThreadTextSize), ui::FontWeight::Regular,
                                                             ui::Wrap::Word, editor_width(c)})
                         .height;
    return std::max(h, ui::text_metrics::line_height_px(c.pt(kThreadTextSize)));
}

// The height must add up the same steps that draw_thread_row advances through, because
// draw_thread_panel sums these heights to place rows and size the scroll. A row is never shorter
// than the avatar plus the top and bottom padding.
double thread_row_height(const ChatApp& app, const MessageView& m, const ThreadColumn& c) {
    double z = c.z;
    double h = name_height(c) + 2 * z;
    double text = text_height(m, c);
    if (is_editing(app, m))
        h += editor_text_height(app, c) + (16 + kEditorStrip + 4) * z;
    else if (text > 0)
        h += text + 2 * z;
    if (m.attachment)
        h += attachment_block_height(*m.attachment, c.width, z);
    if (!m.reactions.empty())
        h += (kChipHeight + 8) * z;
    return (kRowPadTop + kRowPadBottom) * z + std::max(h, c.avatar);
}

void draw_thread_row(ChatApp& app, FramePaint& paint, const MessageView& m, const ThreadColumn& c, double y,
                     double height, const ui::Rect& clip, bool focused) {
    const ui::Theme& theme = paint.theme;
    double z = c.z;
    double top = y;
    ui::Rect row{c.x0 + 4 * z, top, c.x1 - 4 * z, top + height};
    // The hover fill needs the pointer inside the visible rows as well, so a row scrolled under
    // the header is not lit. The row being edited is never lit.
    if (row.contains(paint.pointer) && clip.contains(paint.pointer) && !is_editing(app, m))
        paint.scene.fill_rounded(row, 8 * z, ui::Colors::lift(panel_background(theme), 0.45f));
    y += kRowPadTop * z;
    draw_person_avatar(app, paint, m.author, {c.x0 + 16 * z, y}, c.avatar);
    std::string when = time_of_day(m.ts);
    ui::Size when_size = ui::TextRenderer::measure(when, c.pt(11));
    // The name gets the column width less the time and an 8-unit gap, never below 0.
    double room = std::max(0.0, c.width - when_size.width - 8 * z);
    std::string name =
        ui::TextRenderer::cut_to_fit(author_label(app, m.author), c.pt(13.5f), ui::FontWeight::Bold, room);
    ui::Size name_size = ui::TextRenderer::measure_weighted(name, c.pt(13.5f), ui::FontWeight::Bold);
    ui::TextRenderer::draw_text_weighted(paint.scene, name, {c.text_x, y}, c.pt(13.5f), ui::FontWeight::Bold,
                                         theme.on_surface);
    // The time sits 8 units after the name, with its bottom aligned to the bottom of the name
    // line.
    ui::TextRenderer::draw_text(
        paint.scene, when, {c.text_x + name_size.width + 8 * z, y + name_height(c) - when_size.height - z},
        c.pt(11), theme.on_surface_muted);
    y += name_height(c) + 2 * z;
    double text = text_height(m, c);
    if (is_editing(app, m)) {
        // draw_inline_editor returns the height it used, which moves y past the box and its strip.
        y += draw_inline_editor(app, paint,
                                {c.text_x, editor_width(c), y, editor_text_height(app, c), kEditorStrip * z,
                                 c.pt(kThreadTextSize), clip});
        y += 4 * z;
    } else if (text > 0) {
        // Every reply offers the message menu, as in the list; links and
        // code blocks lie over it.
        add_region(paint, {row.x0, top, row.x1, y + text + 2 * z}, clip,
                   HitTarget::with_id(HitKind::MessageMenu, m.id));
        float size = c.pt(kThreadTextSize);
        std::shared_ptr<const FormattedText> formatted = format_message_text(m, size, c.width);
        draw_message_text(app, paint, m, formatted.get(),
                          {{c.text_x, y},
                           c.width,
                           size,
                           clip,
                           focused,
                           action_bar_rect(row, action_bar_editable(app, m) ? 3 : 2, z)});
        y += text + 2 * z;
    } else {
        // A reply with no text still offers the menu, over its name line only.
        add_region(paint, {row.x0, top, row.x1, y}, clip, HitTarget::with_id(HitKind::MessageMenu, m.id));
    }
    if (m.attachment) {
        // The card is pushed down by its own margin, while y moves by the whole block height,
        // matching what thread_row_height counts.
        ui::Point origin{c.text_x, y + attachment_card_margin(*m.attachment, z)};
        draw_attachment_card(app, paint, *m.attachment, origin, c.width);
        ui::Size card = attachment_card_size(*m.attachment, c.width, z);
        add_region(paint, ui::Rect::from_xywh(origin.x, origin.y, card.width, card.height), clip,
                   HitTarget::with_id(HitKind::Attachment, m.id));
        y += attachment_block_height(*m.attachment, c.width, z);
    }
    if (!m.reactions.empty()) {
        double x = c.text_x;
        y += 4 * z;
        double chip_h = kChipHeight * z;
        for (const ReactionGroup& group : m.reactions) {
            std::string label = group.emoji + " " + std::to_string(group.users.size());
            ui::Size size = ui::TextRenderer::measure(label, c.pt(11.5f));
            ui::Rect chip = ui::Rect::from_xywh(x, y, size.width + 16 * z, chip_h);
            // Only one line of chips is drawn. A chip other than the first that would pass the
            // right margin ends the loop, so the row keeps the single chip line its height allows
            // for.
            if (x > c.text_x && chip.x1 > c.x1 - 12 * z)
                break;
            ui::Color fill = ui::Colors::lift(theme.surface, chip.contains(paint.pointer) ? 0.5f : 0.35f);
            // Reactions the local user took part in get an accent border and tint instead of the
            // plain fill.
            if (reacted_by_me(app, group))
                paint.scene.fill_bordered(chip, theme.accent.with_alpha(0.18f), theme.accent, z,
                                          ui::Radii::all(chip_h / 2));
            else
                paint.scene.fill_rounded(chip, chip_h / 2, fill);
            ui::TextRenderer::draw_text(paint.scene, label,
                                        {chip.x0 + 8 * z, chip.center().y - size.height / 2}, c.pt(11.5f),
                                        theme.on_surface);
            add_region(paint, chip, clip, HitTarget::with_ids(HitKind::Reaction, m.id, group.emoji));
            x = chip.x1 + theme.gap * z;
        }
    }
    // The action bar shows on hover or keyboard focus, and never on the row being edited.
    if (!is_editing(app, m)) {
        bool hovered = row.contains(paint.pointer) && clip.contains(paint.pointer);
        draw_action_bar(app, paint, m, row, hovered || focused, clip, true);
    }
}

void draw_divider(FramePaint& paint, const ThreadColumn& c, double y, size_t replies) {
    const ui::Theme& theme = paint.theme;
    double z = c.z;
    // Only a count of 1 is singular, so 0 gives "0 replies".
    std::string label = std::to_string(replies) + (replies == 1 ? " reply" : " replies");
    ui::Size size = ui::TextRenderer::measure(label, c.pt(11.5f));
    double cx = (c.x0 + c.x1) / 2;
    double tx = cx - size.width / 2;
    double gap = 10 * z;
    ui::Color hairline = ui::Colors::hairline_on(theme.surface_raised);
    // Rounding and adding 0.5 puts the 1-unit hairline on a pixel centre, so it draws crisp.
    double ly = std::round(y) + 0.5;
    // The two hairlines stop 10 units short of the label on each side.
    paint.scene.line({c.x0 + 16 * z, ly}, {tx - gap, ly}, hairline, 1);
    paint.scene.line({tx + size.width + gap, ly}, {c.x1 - 16 * z, ly}, hairline, 1);
    ui::TextRenderer::draw_text(paint.scene, label, {tx, y - size.height / 2}, c.pt(11.5f),
                                theme.on_surface_muted);
}

void draw_header(ChatApp& app, FramePaint& paint, ui::Rect panel) {
    const ui::Theme& theme = paint.theme;
    double z = paint.scale;
    auto pt = [&](float size) { return static_cast<float>(size * z); };
    // The compact layout puts a back button where the title would start.
    bool back = app.interface_state().frame.compact && app.interface_state().scale <= 1.25f;
    double inset = back ? 92 * z : 16 * z;
    ui::TextRenderer::draw_text_weighted(paint.scene, "Thread", {panel.x0 + inset, panel.y0 + 12 * z}, pt(15),
                                         ui::FontWeight::Bold, theme.on_surface);
    const ChannelEntry* channel = app.view().find_channel(app.selection().channel);
    std::string name = "#" + (channel ? channel->name : std::string());
    // The channel name leaves 16 units at the right when the back button is shown, or 68 to clear
    // the close button.
    double room = panel.width() - inset - (back ? 16 : 68) * z;
    ui::TextRenderer::draw_text(paint.scene,
                                ui::TextRenderer::cut_to_fit(name, pt(11.5f), ui::FontWeight::Regular, room),
                                {panel.x0 + inset, panel.y0 + 31 * z}, pt(11.5f), theme.on_surface_muted);

    ui::Rect button;
    std::string_view glyph;
    float glyph_size = pt(13);
    if (back) {
        button = {panel.x0 + 12 * z, panel.y0 + 10 * z, panel.x0 + 78 * z, panel.y0 + 42 * z};
        glyph = "← Back";
    } else {
        // The close button grows with the zoom only up to 1.2, so its side is at most 52.8 units.
        double side = 44 * std::min(z, 1.2);
        button = ui::Rect::from_xywh(panel.x1 - 12 * z - side, panel.y0 + 8 * z, side, side);
        glyph = "✕";
        glyph_size = pt(15);
    }
    bool hovered = button.contains(paint.pointer);
    paint.scene.fill_rounded(button, 8 * z, ui::Colors::lift(theme.surface_raised, hovered ? 0.72f : 0.35f));
    ui::Size size = ui::TextRenderer::measure(glyph, glyph_size);
    ui::TextRenderer::draw_text(paint.scene, glyph,
                                {button.center().x - size.width / 2, button.center().y - size.height / 2},
                                glyph_size, theme.on_surface);
    // Both the back button and the close button close the thread.
    paint.regions.add(button, HitTarget::of(HitKind::CloseThread));

    // The separator lies 52 units under the panel's top; draw_thread_panel starts the rows one
    // unit below it.
    double sep = std::round(panel.y0 + 52 * z) + 0.5;
    paint.scene.line({panel.x0, sep}, {panel.x1, sep}, ui::Colors::hairline_on(theme.surface_raised), 1);
}

// Keeps the thread's offset inside its rows; rows already in view stay put
// while replies arrive below them. Returns the offset.
double settle_thread_scroll(MessageListState& state, const std::string& thread, double content,
                            double overflow) {
    // Opening another thread starts it at offset 0 and forgets the old content height.
    if (state.thread_scrolled != thread) {
        state.thread_scrolled = thread;
        state.thread_offset = 0;
        state.thread_content_height = 0;
    }
    // The offset counts from the bottom of the content. When the user has scrolled up and the
    // content grows, the offset grows by the same amount: at 100 with content going from 800 to
    // 860, it becomes 160. An offset of 0 stays at the latest replies.
    if (state.thread_offset > 0.5 && state.thread_content_height > 0)
        state.thread_offset += content - state.thread_content_height;
    state.thread_offset = std::clamp(state.thread_offset, 0.0, overflow);
    state.thread_content_height = content;
    return state.thread_offset;
}

} // namespace

void scroll_thread_panel(ChatApp& app, double steps) {
    InterfaceState& state = app.interface_state();
    MessageListState& list = state.list;
    double overflow = std::max(0.0, list.thread_content_height - state.frame.thread_rows.height());
    // Positive steps raise the offset, which moves towards earlier rows, 44 units per notch. The
    // overflow is taken from the last frame's content height and rows rect.
    list.thread_offset = std::clamp(list.thread_offset + 44 * steps, 0.0, overflow);
}

void draw_thread_panel(ChatApp& app, FramePaint& paint, ui::Rect panel) {
    if (panel.is_empty())
        return;
    // The frame has filled the panel and drawn its border.
    draw_header(app, paint, panel);

    ui::Rect composer = thread_composer_rect(app, paint, panel);
    // The rows fill the space from just below the header separator to 6 units above the thread
    // composer.
    ui::Rect area{panel.x0, std::round(panel.y0 + 52 * paint.scale) + 1, panel.x1,
                  composer.y0 - 6 * paint.scale};
    const std::optional<std::string>& root_id = app.selection().thread;
    const MessageView* root = root_id ? app.view().find_message(*root_id) : nullptr;
    if (root && !area.is_empty()) {
        // Replies keep the order of the view's messages; only direct replies to the root are
        // gathered.
        std::vector<const MessageView*> replies;
        for (const MessageView& m : app.view().messages)
            if (m.parent && *m.parent == root->id)
                replies.push_back(&m);
        ThreadColumn column = thread_column(panel, paint.scale);
        double divider = 30 * paint.scale;
        // The total includes the root, a 30-unit divider, every reply and 8 units at the foot; it
        // must match what the row lambda advances.
        double total = thread_row_height(app, *root, column) + divider;
        for (const MessageView* m : replies)
            total += thread_row_height(app, *m, column);
        total += 8 * paint.scale;
        // A thread longer than the panel opens on its latest replies and
        // scrolls up from there.
        double overflow = std::max(0.0, total - area.height());
        double y =
            area.y0 - overflow + settle_thread_scroll(app.interface_state().list, root->id, total, overflow);
        FrameState& frame = app.interface_state().frame;
        // The rows rect and first region index are saved for scroll_thread_panel and for later
        // handling of this frame's regions.
        frame.thread_rows = area;
        frame.thread_regions_from = paint.regions.size();
        ui::ScopedClip clip(paint.scene, area);
        std::optional<std::string> focused = focused_message(app);
        auto row = [&](const MessageView& m) {
            double h = thread_row_height(app, m, column);
            // Rows wholly outside the visible area are skipped but still advance y, so the rows
            // after them keep their places.
            if (y + h > area.y0 && y < area.y1)
                draw_thread_row(app, paint, m, column, y, h, area, focused && *focused == m.id);
            y += h;
        };
        row(*root);
        // The divider's label and hairlines are centred in its 30-unit band.
        draw_divider(paint, column, y + divider / 2, replies.size());
        y += divider;
        for (const MessageView* m : replies)
            row(*m);
    }
    // The thread composer is drawn even when no root message is found.
    draw_thread_composer(app, paint, composer);
}

} // namespace chat::app
