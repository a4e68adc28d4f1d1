// The main message list: scrolling, the day label, the visible rows, the
// jump-to-latest pill and the empty-channel view.
#include "app/frame/message_list.h"

#include "app/chat_app.h"
#include "app/frame/attachment_card.h"
#include "app/frame/message_row.h"
#include "app/frame/message_rows.h"
#include "app/interaction/focus.h"

#include <ui/text_renderer.h>

#include <algorithm>

namespace chat::app {

namespace ui = kavu::ui;

namespace {

// The row a jump to `target` centres: a reply is shown through its
// thread's root.
std::string jump_target(const std::vector<MessageView>& messages, std::string target) {
    // Only a reply present in `messages` is redirected to its parent; an id not found there is
    // returned unchanged.
    for (const MessageView& m : messages)
        if (m.id == target && m.parent)
            return *m.parent;
    return target;
}

// Measures the rows about to be drawn, and a list's height around them,
// where they carry estimated heights; the first row in view stays where it
// is (or the newest at the bottom). A requested message is measured first.
void measure_shown_rows(MessageListState& state, ListLayout& layout, const std::vector<MessageView>& messages,
                        double list_top, double list_bottom) {
    // The margin is one list height, so rows a screen above and below the visible part are
    // measured as well.
    double margin = list_bottom - list_top;
    if (state.jump_request) {
        // On a jump only the rows within a screen of the target are measured, and the offset is
        // left for settle_scroll to centre.
        if (const ListRow* row = layout.find(jump_target(messages, *state.jump_request)))
            measure_rows_in(layout, messages, row->top - margin, row->top + margin);
        return;
    }
    // Each pass measures what the offset of the last one shows; the offset
    // settles once the rows in view are measured.
    for (int pass = 0; pass < 8; ++pass) {
        double content = layout.content_height();
        double offset = state.scroll_offset;
        // The same rule as settle_scroll: while scrolled up, growth since last frame's content
        // height is added so the view stays on the same rows.
        if (!state.at_bottom && state.content_height > 0)
            offset += content - state.content_height;
        // Content shorter than the list hangs from list_top; otherwise base puts the newest row's
        // bottom at list_bottom, and positive offsets reveal older rows.
        double base = content <= margin ? list_top : list_bottom - content;
        // The content's top may not come below list_top nor its bottom above list_bottom; when the
        // content fits, both bounds are list_top.
        double top = std::clamp(base + offset, std::min(list_bottom - content, list_top), list_top);
        double rows_top = top + layout.lead();
        // y0 is the list's top edge in row coordinates, which begin after the layout's lead.
        double y0 = list_top - rows_top;
        size_t anchor = layout.first_row_below(y0);
        double anchor_top = anchor < layout.rows.size() ? layout.rows[anchor].top : 0;
        // A false result from measure_rows_in ends the passes; otherwise at most eight run per
        // frame.
        if (!measure_rows_in(layout, messages, y0 - margin, list_bottom - rows_top + margin))
            return;
        if (!state.at_bottom && anchor < layout.rows.size()) {
            // Keep the first row in view in its place on the screen.
            state.scroll_offset -= layout.rows[anchor].top - anchor_top;
        }
    }
}

// The offset that keeps the list where the person left it, centres a
// requested message, and stays inside the content.
void settle_scroll(MessageListState& state, const ListLayout& layout,
                   const std::vector<MessageView>& messages, double list_top, double list_bottom) {
    double content = layout.content_height();
    // The offset counts from the bottom, so while scrolled up, adding the content's growth keeps
    // the same rows in view; a jump replaces the offset anyway.
    if (!state.at_bottom && !state.jump_request && state.content_height > 0)
        state.scroll_offset += content - state.content_height;
    double base = content <= list_bottom - list_top ? list_top : list_bottom - content;
    if (state.jump_request) {
        if (const ListRow* row = layout.find(jump_target(messages, *state.jump_request)))
            state.scroll_offset =
                (list_top + list_bottom) / 2 - base - (row->top + layout.lead() + row->measure.height() / 2);
        // Cleared even when the target row is not found, so a jump is tried in one frame only.
        state.jump_request.reset();
    }
    double top = base + state.scroll_offset;
    top = std::clamp(top, std::min(list_bottom - content, list_top), list_top);
    // The clamped position is written back, so the offset never runs past either end.
    state.scroll_offset = top - base;
    // Within half a unit of zero counts as at the bottom, which turns off the next frame's growth
    // correction so new messages keep the newest row in view.
    state.at_bottom = state.scroll_offset <= 0.5;
    // Kept for the next frame's growth correction.
    state.content_height = content;
}

// Point sizes grow with the paint's scale.
float pt(const FramePaint& paint, float size) {
    return static_cast<float>(size * paint.scale);
}

// Centres the label on y; each hairline runs from 24*z inside its edge to 14*z short of the text
// and is drawn only when that length is positive, so a narrow list shows the label alone.
void draw_day_label(FramePaint& paint, double x0, double x1, double y, std::string_view label) {
    const ui::Theme& theme = paint.theme;
    double z = paint.scale;
    ui::Size size = ui::TextRenderer::measure(label, pt(paint, 11.5f));
    double cx = (x0 + x1) / 2;
    double tx = cx - size.width / 2;
    ui::Color hairline = ui::Colors::hairline_on(theme.surface);
    // Rounding plus half a unit centres the 1-unit line on a pixel row.
    double ly = std::round(y) + 0.5;
    if (tx - 14 * z > x0 + 24 * z)
        paint.scene.line({x0 + 24 * z, ly}, {tx - 14 * z, ly}, hairline, 1);
    if (x1 - 24 * z > tx + size.width + 14 * z)
        paint.scene.line({tx + size.width + 14 * z, ly}, {x1 - 24 * z, ly}, hairline, 1);
    ui::TextRenderer::draw_text(paint.scene, label, {tx, y - size.height / 2}, pt(paint, 11.5f),
                                theme.on_surface_muted);
}

void draw_jump_pill(FramePaint& paint, double main_x1, double list_bottom) {
    const ui::Theme& theme = paint.theme;
    double z = paint.scale;
    std::string_view label = "↓ Jump to latest";
    float size_pt = pt(paint, 12.5f);
    ui::Size size = ui::TextRenderer::measure_weighted(label, size_pt, ui::FontWeight::Bold);
    // At least 152*z wide, or the label plus 14*z padding on each side when that is wider.
    double width = std::max(152 * z, size.width + 28 * z);
    double height = 36 * z;
    // Anchored 16*z from the right edge and 14*z above the list's bottom.
    ui::Rect pill{main_x1 - 16 * z - width, list_bottom - 14 * z - height, main_x1 - 16 * z,
                  list_bottom - 14 * z};
    paint.scene.shadow(pill.inset(-3 * z), ui::Radii::all(15 * z), ui::Color{0, 0, 0, 0.35f}, 6 * z, {0, z});
    bool hovered = pill.contains(paint.pointer);
    // Hovering lightens the accent 12% towards white.
    ui::Color fill = hovered ? ui::color::mix(theme.accent, ui::Color::rgb(0xffffff), 0.12) : theme.accent;
    paint.scene.fill_rounded(pill, 12 * z, fill);
    ui::TextRenderer::draw_text_weighted(
        paint.scene, label, {pill.center().x - size.width / 2, pill.center().y - size.height / 2}, size_pt,
        ui::FontWeight::Bold, theme.on_accent);
    double cy = pill.center().y;
    // The hit region is as wide as the pill but 44*z tall around its centre, taller than the 36*z
    // pill.
    paint.regions.add({pill.x0, cy - 22 * z, pill.x1, cy + 22 * z}, HitTarget::of(HitKind::JumpToLatest));
}

void draw_empty_channel(ChatApp& app, FramePaint& paint, ui::Rect area) {
    const ui::Theme& theme = paint.theme;
    double z = paint.scale;
    // A channel that is not found still gives the title "#".
    const ChannelEntry* channel = app.view().find_channel(app.selection().channel);
    std::string name = "#" + (channel ? channel->name : std::string());
    double cx = area.center().x;
    // The middle of the area, but never more than 220*z below its top.
    double cy = area.y0 + std::min(area.height() / 2, 220 * z);
    paint.scene.fill_circle({cx, cy}, 30 * z, ui::Colors::lift(theme.surface, 0.35f));
    ui::Size hash = ui::TextRenderer::measure_weighted("#", pt(paint, 30), ui::FontWeight::Bold);
    ui::TextRenderer::draw_text_weighted(paint.scene, "#", {cx - hash.width / 2, cy - hash.height / 2},
                                         pt(paint, 30), ui::FontWeight::Bold, theme.on_surface_muted);
    double room = area.width() - 48 * z;
    // The title is cut to the area's width less 24*z on each side.
    std::string title = ui::TextRenderer::cut_to_fit(name, pt(paint, 20), ui::FontWeight::Bold, room);
    ui::Size title_size = ui::TextRenderer::measure_weighted(title, pt(paint, 20), ui::FontWeight::Bold);
    ui::TextRenderer::draw_text_weighted(paint.scene, title,
                                         {cx - title_size.width / 2, cy + 46 * z - title_size.height / 2},
                                         pt(paint, 20), ui::FontWeight::Bold, theme.on_surface);
    std::string line = app.writing_permitted()
                           ? "This is the start of " + name + ". Write the first message to begin."
                           : "There are no messages in " + name + " yet.";
    // A line too long for the column wraps, centred line by line.
    ui::TextStyle style{pt(paint, 13), ui::FontWeight::Regular, ui::Wrap::Word, room};
    ui::Size one = ui::TextRenderer::measure(line, pt(paint, 13));
    // A line that fits is centred; a longer one starts 24*z from the left edge and wraps at
    // `room`.
    double x = one.width <= room ? cx - one.width / 2 : area.x0 + 24 * z;
    ui::TextRenderer::draw_styled(paint.scene, line, {x, cy + 76 * z - one.height / 2}, style,
                                  theme.on_surface_muted);
}

} // namespace

// The message whose control has the keyboard focus (in the last frame's
// entries), if any.
std::optional<std::string> focused_message(const ChatApp& app) {
    const InterfaceState& state = app.interface_state();
    // Nothing when no focus index is set or the focus is not shown.
    if (!state.focus_index || !state.focus_visible)
        return std::nullopt;
    std::vector<FocusEntry> entries = focus_entries(app);
    // An index from the last frame may lie beyond the current entries; then nothing is returned.
    if (*state.focus_index >= entries.size())
        return std::nullopt;
    const HitTarget& t = entries[*state.focus_index].target;
    // Only targets tied to a message return its id; other focus targets give nothing.
    switch (t.kind) {
    case HitKind::Reaction:
    case HitKind::AddReaction:
    case HitKind::OpenThread:
    case HitKind::EditHistory:
    case HitKind::ReplyInThread:
    case HitKind::StartEdit:
    case HitKind::MessageActions:
    case HitKind::Link:
    case HitKind::CodeCopy:
        return t.id;
    default:
        return std::nullopt;
    }
}

void draw_message_list(ChatApp& app, FramePaint& paint, ui::Rect area) {
    MessageListState& state = app.interface_state().list;
    // A revealed message is scrolled to once.
    if (app.navigation().reveal_pending && app.selection().reveal) {
        state.jump_request = *app.selection().reveal;
        // Clearing reveal_pending turns a reveal into one jump request instead of one per frame.
        app.navigation().reveal_pending = false;
    }
    // Cleared before any early return, so hit-testing never sees rows from an earlier frame.
    app.interface_state().frame.message_rows.clear();
    app.interface_state().frame.message_list = area;
    if (area.is_empty())
        return;
    double x0 = area.x0;
    double x1 = area.x1;
    // Rows are laid out for this area's wrap width at the current scale.
    RowMetrics metrics{list_wrap_width(x0, x1, paint.scale), paint.scale, paint.theme.pad_small};
    ListLayout& layout = update_list_layout(app, metrics);
    const std::vector<MessageView>& messages = app.view().messages;

    ui::ScopedClip clip(paint.scene, area);
    // An empty channel resets scrolling to the bottom and drops any pending jump.
    if (layout.rows.empty()) {
        state.scroll_offset = 0;
        state.content_height = 0;
        state.at_bottom = true;
        state.jump_request.reset();
        draw_empty_channel(app, paint, area);
        return;
    }

    // Measuring comes first because settle_scroll reads the measured content height.
    measure_shown_rows(state, layout, messages, area.y0, area.y1);
    settle_scroll(state, layout, messages, area.y0, area.y1);
    double content = layout.content_height();
    // The same base and offset as settle_scroll, so drawing uses the settled position.
    double base = content <= area.height() ? area.y0 : area.y1 - content;
    double top = base + state.scroll_offset;

    // The first row's day label is drawn 18*z below the content's top.
    draw_day_label(paint, x0, x1, top + 18 * paint.scale,
                   day_label(messages[layout.rows.front().message].ts, layout.reference));

    double rows_top = top + layout.lead();
    FrameState& frame = app.interface_state().frame;
    std::optional<std::string> focused = focused_message(app);
    // Starts at the first row below the list's top edge and stops at the first row whose top,
    // counting a day separator above it, is at or past the bottom.
    for (size_t i = layout.first_row_below(area.y0 - rows_top); i < layout.rows.size(); ++i) {
        const ListRow& row = layout.rows[i];
        double y = rows_top + row.top;
        // A day-break row has a separator one lead tall above it, with its label centred in that
        // gap.
        double separator = row.day_break ? layout.lead() : 0;
        if (y - separator >= area.y1)
            break;
        const MessageView& message = messages[row.message];
        if (row.day_break)
            draw_day_label(paint, x0, x1, y - separator / 2, day_label(message.ts, layout.reference));
        // The registered rectangle is clipped to the list, so a partly hidden row is hit only
        // where it shows.
        frame.message_rows.push_back(
            {message.id, ui::Rect{x0, y, x1, y + row.measure.height()}.intersect(area)});
        draw_list_row(app, paint, message, row.measure, thread_summary(layout, message.id),
                      RowPlace{x0, x1, y, area, focused && *focused == message.id});
    }

    if (!state.at_bottom)
        draw_jump_pill(paint, x1, area.y1);
}

void prefetch_message_images(ChatApp& app) {
    MessageListState& state = app.interface_state().list;
    // Runs once per change of the messages generation.
    if (state.prefetched_generation == state.messages_generation)
        return;
    state.prefetched_generation = state.messages_generation;
    // The newest pictures are the ones a channel opens on (and the open
    // thread's root); older ones load when scrolled to.
    constexpr int kAhead = 8;
    int asked = 0;
    const std::vector<MessageView>& messages = app.view().messages;
    const std::optional<std::string>& thread = app.selection().thread;
    // Walks newest first; after kAhead image requests only the open thread's root is still
    // requested.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        bool root = thread && *thread == it->id;
        // Messages without an attachment do not count towards kAhead, nor do attachments that are
        // not images.
        if (!it->attachment || (asked >= kAhead && !root))
            continue;
        const auto* image = std::get_if<Attachment::Image>(&it->attachment->value);
        // Images whose source the permissions refuse are skipped and not counted.
        if (!image || !image_source_allowed(app, image->blob))
            continue;
        (void)app.images().get(image_address(image->blob));
        // Counts the image just requested; the result of get is discarded, the call being made to
        // start the load.
        ++asked;
    }
}

void scroll_message_list(ChatApp& app, double steps) {
    MessageListState& list = app.interface_state().list;
    // 44 units per notch, not multiplied by the paint scale; the offset is clamped only in the
    // next settle_scroll.
    list.scroll_offset += 44 * steps;
    // Scrolling towards older messages leaves the bottom at once; scrolling the other way leaves
    // at_bottom for settle_scroll to work out from the clamped offset.
    if (steps > 0)
        list.at_bottom = false;
}

} // namespace chat::app
