// Grouping, naming and measuring the rows of the message list, and the row
// cache that spares a frame from measuring anything it measured before.
#include "app/frame/message_rows.h"

#include "app/chat_app.h"
#include "app/frame/attachment_card.h"

#include <ui/text_renderer.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

namespace chat::app {

namespace ui = kavu::ui;

namespace {

// The same body size as the drawing side, so measured heights fit the drawn text.
constexpr float kTextSize = 15;

// Rounds toward negative infinity: floor_div(-1, 86400) is -1, where -1 / 86400 is 0. A time just
// before the epoch therefore falls on the day before it.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool is_continuation_byte(unsigned char c) {
    // UTF-8 continuation bytes have the form 10xxxxxx; every other byte starts a character.
    return (c & 0xC0) == 0x80;
}

bool on_char_boundary(std::string_view text, uint64_t offset) {
    // The end of the text counts as a boundary; an offset past the end never does.
    return offset == text.size() ||
           (offset < text.size() && !is_continuation_byte(static_cast<unsigned char>(text[offset])));
}

// The mentions that can be drawn: inside the text, on character boundaries,
// in text order and not overlapping.
std::vector<Mention> drawable_mentions(const MessageView& message) {
    // A stable sort keeps the given order among mentions that start at the same byte, so the first
    // one listed is kept.
    std::vector<Mention> sorted = message.mentions;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Mention& a, const Mention& b) { return a.start < b.start; });
    std::vector<Mention> out;
    uint64_t end = 0;
    const std::string& text = message.text;
    for (const Mention& m : sorted) {
        // start is checked first, so that size - start cannot wrap around. This rejects any
        // mention that runs past the text without computing start + len.
        if (m.len == 0 || m.start > text.size() || m.len > text.size() - m.start)
            continue;
        // A mention that starts before the previous kept one ends is dropped. For example, of
        // [0,5) and [3,8), only the first stays.
        if (m.start < end || !on_char_boundary(text, m.start) || !on_char_boundary(text, m.start + m.len))
            continue;
        out.push_back(m);
        end = m.start + m.len;
    }
    return out;
}

double line_height(float size, ui::FontWeight weight = ui::FontWeight::Regular) {
    return ui::TextRenderer::measure_weighted("Ag", size, weight).height;
}

} // namespace

double RowMeasure::height() const {
    double z = zoom;
    // Must stay in step with the y steps of draw_list_row.
    double h = first_in_group ? header + 14 * z : 3 * z;
    if (editing)
        h += text + 16 * z + editor_extra;
    else if (text > 0)
        h += text + 2 * z;
    // Sections a message lacks are zero, so only the 4 z bottom margin is always added.
    return h + edited_link + attachment + reactions + thread_summary + 4 * z;
}

double list_wrap_width(double main_x0, double main_x1, double zoom) {
    // The space from the text column to 18 z short of the right edge, but never below 80 z, so a
    // narrow window still wraps.
    return std::max(80 * zoom, main_x1 - (main_x0 + kTextColumn * zoom) - 18 * zoom);
}

std::vector<MessageGroup> group_messages(std::span<const MessageView> messages) {
    // Groups hold indices into messages. Replies are skipped and never move last_ts.
    std::vector<MessageGroup> groups;
    int64_t last_ts = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
        const MessageView& m = messages[i];
        if (m.parent)
            continue;
        // The difference is taken without overflow for any pair of times.
        bool joins = !groups.empty() && groups.back().author == m.author &&
                     floor_div(m.ts, 86400) == floor_div(last_ts, 86400) &&
                     (m.ts >= last_ts ? static_cast<uint64_t>(m.ts) - static_cast<uint64_t>(last_ts)
                                      : static_cast<uint64_t>(last_ts) - static_cast<uint64_t>(m.ts)) <=
                         static_cast<uint64_t>(kGroupWindowSeconds);
        if (joins)
            groups.back().messages.push_back(i);
        else
            groups.push_back({m.author, {i}});
        last_ts = m.ts;
    }
    return groups;
}

std::vector<Mention> drawable_message_mentions(const MessageView& message) {
    return drawable_mentions(message);
}

bool has_drawable_mentions(const MessageView& message) {
    // Skips the sort and filter when the message has no mentions at all.
    return !message.mentions.empty() && !drawable_mentions(message).empty();
}

std::vector<ui::TextSpan> message_spans(const MessageView& message, const ui::Theme& theme) {
    std::vector<ui::TextSpan> spans;
    const std::string& text = message.text;
    uint64_t at = 0;
    // Plain spans and mention spans alternate and cover the whole text in order. For "hi @ann!"
    // with a mention at 3 of length 4, the spans are "hi ", a bold "@ann" and "!".
    for (const Mention& m : drawable_mentions(message)) {
        if (m.start > at)
            spans.push_back({.text = text.substr(at, m.start - at)});
        spans.push_back({.text = text.substr(m.start, m.len),
                         .bold = true,
                         .color = theme.accent,
                         .background = theme.mention_background});
        at = m.start + m.len;
    }
    if (at < text.size())
        spans.push_back({.text = text.substr(at)});
    return spans;
}

double message_text_height(const MessageView& message, float size, double width) {
    if (message.text.empty())
        return 0;
    // A formatted layout wins when format_message_text gives one; otherwise the plain measure is
    // used.
    if (auto formatted = format_message_text(message, size, width))
        return formatted->height;
    return plain_text_height(message, size, width);
}

double plain_text_height(const MessageView& message, float size, double width) {
    if (message.text.empty())
        return 0;
    if (has_drawable_mentions(message)) {
        // Mentions are shaped with their own weight and measured as such;
        // the theme only colours them.
        std::vector<ui::TextSpan> spans = message_spans(message, ui::Theme::dark());
        return ui::RichTextLayout::shape(spans, size, width).height();
    }
    return ui::TextRenderer::measure_styled(message.text,
                                            {size, ui::FontWeight::Regular, ui::Wrap::Word, width})
        .height;
}

namespace {

// A row's measure with its text height already known.
RowMeasure measure_with_text(const MessageView& message, bool first_in_group, bool has_replies, bool editing,
                             double text, const RowMetrics& metrics) {
    // Each absent section keeps its zero height, so height() adds nothing for it.
    RowMeasure r;
    r.id = message.id;
    r.first_in_group = first_in_group;
    r.editing = editing;
    double z = metrics.scale;
    r.zoom = z;
    double pad = metrics.pad * z;
    auto pt = [&](float size) { return static_cast<float>(size * z); };
    if (first_in_group)
        r.header = line_height(pt(14.5f), ui::FontWeight::Bold) + pad;
    r.text = text;
    if (message.attachment)
        r.attachment = attachment_block_height(*message.attachment, metrics.wrap_width, z);
    if (!message.reactions.empty())
        r.reactions = std::max(26 * z, line_height(pt(12.5f)) + 2 * pad) + 6 * z;
    // While editing, the editor replaces the text, so the edited link is not measured.
    if (message.edited && !editing)
        r.edited_link = std::max(18 * z, line_height(pt(11.5f)) + pad);
    // A fixed 46 z, whatever the number of replies.
    if (has_replies)
        r.thread_summary = 46 * z;
    // The strip under the edit box for the hint and the buttons.
    if (editing)
        r.editor_extra = 30 * z;
    return r;
}

} // namespace

RowMeasure measure_row(const MessageView& message, bool first_in_group, bool has_replies,
                       std::optional<double> editor_text, const RowMetrics& metrics) {
    double z = metrics.scale;
    // An edited row takes the editor's height, never under 19 z, so an empty editor keeps one
    // line. Other rows measure the message itself.
    double text = editor_text
                      ? std::max(19 * z, *editor_text)
                      : message_text_height(message, static_cast<float>(kTextSize * z), metrics.wrap_width);
    return measure_with_text(message, first_in_group, has_replies, editor_text.has_value(), text, metrics);
}

std::string author_label(const ChatApp& app, std::string_view author) {
    // The local person always reads as "You", whatever their stored name.
    if (app.identity().is_local(author))
        return "You";
    std::string name = app.person_name(author);
    // A directory name is used only when it is not just the id repeated.
    if (!name.empty() && name != author)
        return name;
    std::string_view tail = author;
    // Only the part after the last colon is shown. For "u:a1b2c3d4", the label is "Someone
    // (c3d4)".
    if (size_t colon = tail.rfind(':'); colon != std::string_view::npos)
        tail = tail.substr(colon + 1);
    // The last four characters, not bytes, so that an id never splits a
    // character.
    size_t start = tail.size();
    // Steps back over bytes and counts only lead bytes. A tail shorter than four characters is
    // shown whole.
    for (int chars = 0; start > 0 && chars < 4;) {
        --start;
        if (!is_continuation_byte(static_cast<unsigned char>(tail[start])))
            ++chars;
    }
    return "Someone (" + std::string(tail.substr(start)) + ")";
}

std::string time_of_day(int64_t ts) {
    // Seconds into the UTC day, 0 to 86399, even for negative times. For example, 3723 gives
    // "01:02". buf fits "HH:MM" and its terminator.
    int64_t seconds = ts - floor_div(ts, 86400) * 86400;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(seconds / 3600),
                  static_cast<int>(seconds % 3600 / 60));
    return buf;
}

std::string day_label(std::optional<int64_t> first_ts, int64_t reference) {
    // With no time for the day, the label falls back to "Today".
    if (!first_ts)
        return "Today";
    int64_t day = floor_div(*first_ts, 86400);
    int64_t days = floor_div(reference, 86400) - day;
    // A day after the reference (a peer's clock running ahead) reads as the
    // present day rather than as a date to come.
    if (days <= 0)
        return "Today";
    // Exactly one day before the reference.
    if (days == 1)
        return "Yesterday";
    if (days < 7) {
        static constexpr const char* kWeekdays[] = {"Thursday", "Friday",  "Saturday", "Sunday",
                                                    "Monday",   "Tuesday", "Wednesday"};
        // The remainder is never negative, so day 4 gives index 4, "Monday".
        return kWeekdays[day - floor_div(day, 7) * 7]; // 1970-01-01 was a Thursday
    }
    // The civil date of a day count (proleptic Gregorian calendar).
    int64_t z = day + 719468;
    int64_t era = floor_div(z, 146097);
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    static constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                              "May",       "June",     "July",     "August",
                                              "September", "October",  "November", "December"};
    return std::string(kMonths[m - 1]) + " " + std::to_string(d) + ", " + std::to_string(y);
}

// ---- The row cache ----

void ListLayoutDeleter::operator()(ListLayout* layout) const {
    // Defined where ListLayout is complete, so MessageListState can own the layout through a
    // unique_ptr with only its forward declaration.
    delete layout;
}

size_t ListLayout::first_row_below(double y) const {
    // Binary search over rows in increasing top order, which rebuild and measure_rows_in keep. It
    // returns the first row whose bottom lies below y, or rows.size() when every row ends above y.
    auto it = std::upper_bound(rows.begin(), rows.end(), y, [](double v, const ListRow& row) {
        return v < row.top + row.measure.height();
    });
    return static_cast<size_t>(it - rows.begin());
}

const ListRow* ListLayout::find(std::string_view message_id) const {
    // A linear scan by message id; nullptr when no row has it.
    for (const ListRow& row : rows)
        if (row.measure.id == message_id)
            return &row;
    return nullptr;
}

const FormattedText* measured_formatting(const ChatApp& app, std::string_view message_id) {
    // The formatting stored by the last measure of this message. nullptr when there is no layout,
    // no memo, or the memo holds none.
    const ListLayout* layout = app.interface_state().list.layout.get();
    if (!layout)
        return nullptr;
    auto it = layout->text_memo.find(std::string(message_id));
    return it == layout->text_memo.end() ? nullptr : it->second.formatted.get();
}

const ThreadSummary* thread_summary(const ListLayout& layout, std::string_view root) {
    auto it = layout.threads.find(std::string(root));
    return it == layout.threads.end() ? nullptr : &it->second;
}

namespace {

double editor_text_height(ChatApp& app, double width, double zoom) {
    const std::string& text = app.composers().editor.text();
    // An empty editor measures 0; measure_row and rebuild then raise it to 19 z.
    if (text.empty())
        return 0;
    float size = static_cast<float>(kTextSize * zoom);
    return ui::TextRenderer::measure_styled(text, {size, ui::FontWeight::Regular, ui::Wrap::Word, width})
        .height;
}

// The text height measured before for the same text, wrap width and zoom.
std::optional<double> remembered_text_height(const ListLayout& layout, const MessageView& m, double width,
                                             double zoom) {
    auto it = layout.text_memo.find(m.id);
    if (it == layout.text_memo.end())
        return std::nullopt;
    const ListLayout::TextMemo& memo = it->second;
    // Reused only when the wrap width, zoom, mention count and text hash all match. A change to
    // any of them makes the text be measured again.
    if (memo.wrap_width != width || memo.zoom != zoom || memo.mention_count != m.mentions.size() ||
        memo.height < 0 || memo.text_hash != std::hash<std::string_view>{}(m.text))
        return std::nullopt;
    return memo.height;
}

double memo_text_height(ListLayout& layout, const MessageView& m, double width, double zoom) {
    if (auto known = remembered_text_height(layout, m, width, zoom))
        return *known;
    float size = static_cast<float>(kTextSize * zoom);
    // The formatted layout is kept in the memo for drawing, through measured_formatting, next to
    // its height.
    std::shared_ptr<const FormattedText> formatted = format_message_text(m, size, width);
    double height = formatted ? formatted->height : plain_text_height(m, size, width);
    layout.text_memo[m.id] = {
        std::hash<std::string_view>{}(m.text), m.mentions.size(), width, zoom, height, std::move(formatted)};
    return height;
}

// A text height from the text's length alone: characters of average width
// wrapped to the column, line by line. Only rows far from the view carry
// one; they are measured when they come near it.
double estimated_text_height(ListLayout& layout, const MessageView& m, double width, double zoom) {
    if (m.text.empty())
        return 0;
    // The average character width is taken from a sample line once per zoom and reused for every
    // message.
    if (layout.estimate_zoom != zoom) {
        constexpr std::string_view kSample = "the quick brown fox jumps over the lazy dog, 0123456789";
        float size = static_cast<float>(kTextSize * zoom);
        layout.estimate_char = ui::TextRenderer::measure(kSample, size).width / double(kSample.size());
        layout.estimate_line = line_height(size);
        layout.estimate_zoom = zoom;
    }
    auto lines_of = [&](size_t chars) {
        double w = double(chars) * layout.estimate_char;
        // Lines = ceil(chars × average width / wrap width), at least one per line of text, empty
        // lines included. For 120 characters at 8 wide in a 400 column, that is 960 / 400 = 2.4,
        // so 3 lines. The width is floored at 1 so there is no division by zero.
        return std::max(1.0, std::ceil(w / std::max(1.0, width)));
    };
    double lines = 0;
    size_t chars = 0;
    for (char c : m.text) {
        if (c == '\n') {
            lines += lines_of(chars);
            chars = 0;
        } else if (!is_continuation_byte(static_cast<unsigned char>(c))) {
            ++chars;
        }
    }
    lines += lines_of(chars);
    return lines * layout.estimate_line;
}

void rebuild(ListLayout& layout, ChatApp& app) {
    const std::vector<MessageView>& messages = app.view().messages;
    // Thread summaries come from replies first, so each top-level row knows whether it has
    // replies.
    layout.threads.clear();
    for (const MessageView& m : messages) {
        if (!m.parent)
            continue;
        ThreadSummary& t = layout.threads[*m.parent];
        ++t.replies;
        // The first reply seeds the time and later ones keep the maximum, so the list's order does
        // not matter.
        t.last_reply_ts = t.replies == 1 ? m.ts : std::max(t.last_reply_ts, m.ts);
        // Up to three distinct authors, in the order their first reply appears.
        if (t.authors.size() < 3 &&
            std::find(t.authors.begin(), t.authors.end(), m.author) == t.authors.end())
            t.authors.push_back(m.author);
    }

    // Only top-level messages get rows; rows are stacked from 0 in list order.
    layout.rows.clear();
    double top = 0;
    std::string_view last_author;
    int64_t last_ts = 0;
    bool any = false;
    for (size_t i = 0; i < messages.size(); ++i) {
        const MessageView& m = messages[i];
        if (m.parent)
            continue;
        uint64_t apart = m.ts >= last_ts ? static_cast<uint64_t>(m.ts) - static_cast<uint64_t>(last_ts)
                                         : static_cast<uint64_t>(last_ts) - static_cast<uint64_t>(m.ts);
        // Another day starts with a separator and a full header.
        bool day_break = any && floor_div(m.ts, 86400) != floor_div(last_ts, 86400);
        // The lead for a day separator is added above the row's top, so the row itself starts
        // below it.
        if (day_break)
            top += kListLead * layout.metrics.scale;
        // The same grouping rule as group_messages, with a day break also forcing a full header.
        bool first = !any || day_break || m.author != last_author ||
                     apart > static_cast<uint64_t>(kGroupWindowSeconds);
        any = true;
        last_author = m.author;
        last_ts = m.ts;

        bool editing = layout.editing && *layout.editing == m.id;
        bool replies = layout.threads.count(m.id) > 0;
        double z = layout.metrics.scale;
        // Rows get their measured text height once they come near the view
        // (measure_rows_in); until then a remembered one or an estimate.
        std::optional<double> text = editing
                                         ? std::optional(std::max(19 * z, layout.editor_text))
                                         : remembered_text_height(layout, m, layout.metrics.wrap_width, z);
        // exact records whether the height is a real measure rather than an estimate.
        bool exact = text.has_value();
        if (!text)
            text = estimated_text_height(layout, m, layout.metrics.wrap_width, z);
        RowMeasure measure = measure_with_text(m, first, replies, editing, *text, layout.metrics);
        layout.rows.push_back({i, std::move(measure), top, day_break, exact});
        top += layout.rows.back().measure.height();
    }
    layout.rows_height = top;
    // Forget measures of messages that are gone, now and then.
    if (layout.text_memo.size() > 2 * layout.rows.size() + 64) {
        std::unordered_map<std::string, ListLayout::TextMemo> kept;
        for (const ListRow& row : layout.rows)
            if (auto it = layout.text_memo.find(row.measure.id); it != layout.text_memo.end())
                kept.emplace(it->first, it->second);
        layout.text_memo = std::move(kept);
    }
}

} // namespace

bool measure_rows_in(ListLayout& layout, const std::vector<MessageView>& messages, double y0, double y1) {
    std::optional<size_t> first_changed;
    double z = layout.metrics.scale;
    // Visits the rows that reach into [y0, y1).
    for (size_t i = layout.first_row_below(y0); i < layout.rows.size() && layout.rows[i].top < y1; ++i) {
        ListRow& row = layout.rows[i];
        // Rows already measured are skipped, as are rows whose index does not fit the given
        // messages.
        if (row.exact || row.message >= messages.size())
            continue;
        // Marked exact even when the measure equals the estimate, so it is not measured again.
        row.exact = true;
        double text = memo_text_height(layout, messages[row.message], layout.metrics.wrap_width, z);
        if (text != row.measure.text) {
            row.measure.text = text;
            if (!first_changed)
                first_changed = i;
        }
    }
    if (!first_changed)
        return false;
    // The rows below the first changed one move by what it and the others
    // gained or lost.
    double top = layout.rows[*first_changed].top;
    for (size_t i = *first_changed; i < layout.rows.size(); ++i) {
        ListRow& row = layout.rows[i];
        // Later rows after a day break get the separator lead again as they are restacked.
        if (i > *first_changed && row.day_break)
            top += kListLead * layout.metrics.scale;
        row.top = top;
        top += row.measure.height();
    }
    layout.rows_height = top;
    // True when any row moved or changed height.
    return true;
}

ListLayout& update_list_layout(ChatApp& app, const RowMetrics& metrics) {
    MessageListState& state = app.interface_state().list;
    // Created on first use; `built` being false then forces the first rebuild, even at generation
    // 0.
    if (!state.layout)
        state.layout.reset(new ListLayout);
    ListLayout& layout = *state.layout;
    const Composers& composers = app.composers();
    // Only an edit in this channel is drawn inline.
    std::optional<std::string> editing;
    // An edit started in another channel leaves this channel's rows as they are.
    if (composers.editing && composers.editing_channel == app.selection().channel)
        editing = composers.editing;
    double editor_text = editing ? editor_text_height(app, metrics.wrap_width, metrics.scale) : 0;
    // The labels change at midnight; the rows themselves do not.
    layout.reference = app.day_reference();
    bool metrics_same = layout.metrics.wrap_width == metrics.wrap_width &&
                        layout.metrics.scale == metrics.scale && layout.metrics.pad == metrics.pad;
    // The layout is reused as long as the messages, the metrics, the edited message and the
    // editor's text height are all unchanged. Heights already measured by measure_rows_in then
    // survive between frames.
    if (layout.built && layout.generation == state.messages_generation && metrics_same &&
        layout.editing == editing && layout.editor_text == editor_text)
        return layout;
    layout.generation = state.messages_generation;
    layout.metrics = metrics;
    layout.editing = std::move(editing);
    layout.editor_text = editor_text;
    layout.built = true;
    // Every row returns to a remembered or estimated text height, as measure_rows_in left none for
    // the new rows.
    rebuild(layout, app);
    return layout;
}

} // namespace chat::app
