#pragma once

#include "app/frame/message_list_state.h"
#include "app/frame/message_text.h"
#include "doc/views.h"

#include <ui/geometry.h>
#include <ui/rich_text_layout.h>
#include <ui/theme.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace chat::app {

class ChatApp;

// Messages by one author join a group while each follows the group's last
// message within this many seconds.
inline constexpr int64_t kGroupWindowSeconds = 300;
// The instant the day labels of a screenshot count days back from
// (2026-06-26 12:40 UTC), fixed so that a picture never depends on the
// machine's clock. Interactive runs count from the present.
inline constexpr int64_t kDayLabelReference = 1782477600;
// Space above the first row: the day label stands in it. A separator of the
// same height stands between messages of different days.
inline constexpr double kListLead = 36;

// One author's consecutive top-level messages, as indices into the
// channel's messages.
struct MessageGroup {
    std::string author;
    std::vector<size_t> messages;
    bool operator==(const MessageGroup&) const = default;
};
// Replies (messages with a parent) belong to threads and are skipped; a
// group never spans two days (UTC).
std::vector<MessageGroup> group_messages(std::span<const MessageView> messages);

// The vertical pieces of one row of the list, in logical pixels.
struct RowMeasure {
    std::string id;
    double header = 0;
    double text = 0;
    double attachment = 0;
    double reactions = 0;
    double edited_link = 0;
    double thread_summary = 0;
    double editor_extra = 0;
    bool first_in_group = false;
    bool editing = false;
    double zoom = 1; // the frame's scale the row was measured at

    double height() const;
    bool operator==(const RowMeasure&) const = default;
};

// What row measures depend on besides the message.
struct RowMetrics {
    double wrap_width = 80; // text column width
    double scale = 1;       // the frame's zoom (at least 1): every size is multiplied by it
    double pad = 8;         // the theme's small padding
};

// The text column of the main list: x offset from the column's left (times
// the zoom) and the wrap width for a column from x0 to x1.
inline constexpr double kTextColumn = 70;
double list_wrap_width(double main_x0, double main_x1, double zoom = 1);

// Height of a message's text at `size` wrapped to `width`; 0 for no text.
double message_text_height(const MessageView& message, float size, double width);
// The same, drawn without formatting.
double plain_text_height(const MessageView& message, float size, double width);
// The text as styled runs, mentions highlighted. Mentions that fall outside
// the text, overlap an earlier one or cut through a character are ignored.
std::vector<kavu::ui::TextSpan> message_spans(const MessageView& message, const kavu::ui::Theme& theme);
bool has_drawable_mentions(const MessageView& message);
// The mentions that can be drawn, in text order.
std::vector<Mention> drawable_message_mentions(const MessageView& message);

// Measures one main-list row. `editor_text` is the editor's text height
// while this message is being edited.
RowMeasure measure_row(const MessageView& message, bool first_in_group, bool has_replies,
                       std::optional<double> editor_text, const RowMetrics& metrics);

// Who wrote a message, as the list names them: "You", the person's name,
// else "Someone (xxxx)" from the end of the id.
std::string author_label(const ChatApp& app, std::string_view author);
// HH:MM of a timestamp, UTC, 24-hour clock.
std::string time_of_day(int64_t ts);
// The day of a message against the day of `reference` (UTC days): "Today",
// "Yesterday", the weekday within the last week, else the date ("June 12,
// 2026"); "Today" without messages.
std::string day_label(std::optional<int64_t> first_ts, int64_t reference = kDayLabelReference);

// Replies of one thread root, for its summary card.
struct ThreadSummary {
    size_t replies = 0;
    int64_t last_reply_ts = 0;
    std::vector<std::string> authors; // the first three distinct reply authors
};

struct ListRow {
    size_t message = 0; // index into the view's messages
    RowMeasure measure;
    double top = 0; // from the first row's top
    // A day separator stands in the lead's height above the row (its top
    // already leaves room for it): the row starts another day.
    bool day_break = false;
    // The text's height was measured; false: it is estimated from the
    // text's length until the row comes near the view (a long channel opens
    // without shaping every message it holds).
    bool exact = true;
};

// The current channel's rows, measured, with their running tops.
struct ListLayout {
    // What the rows were built from.
    uint64_t generation = 0;
    RowMetrics metrics;
    std::optional<std::string> editing;
    double editor_text = 0;
    int64_t reference = kDayLabelReference; // the instant day labels count from
    bool built = false;

    std::vector<ListRow> rows;
    std::unordered_map<std::string, ThreadSummary> threads; // by root message id
    double rows_height = 0;

    // Text heights by message id, reused across rebuilds while the text and
    // wrap width stay the same.
    struct TextMemo {
        size_t text_hash = 0;
        size_t mention_count = 0;
        double wrap_width = 0;
        double zoom = 0;
        double height = 0;
        // The text's formatting as measured; null for plain text.
        std::shared_ptr<const FormattedText> formatted;
    };
    std::unordered_map<std::string, TextMemo> text_memo;
    // What estimates are made of, for the zoom they were taken at: the
    // average width of a character and the height of a line.
    double estimate_zoom = 0;
    double estimate_char = 0;
    double estimate_line = 0;

    double lead() const { return kListLead * metrics.scale; }
    double content_height() const { return lead() + rows_height; }
    // The first row whose bottom lies below `y` (relative to the first row).
    size_t first_row_below(double y) const;
    const ListRow* find(std::string_view message_id) const;
};

// The formatting a row of the current layout was measured with; null for
// plain text or a message the layout does not hold.
const FormattedText* measured_formatting(const ChatApp& app, std::string_view message_id);

// Brings the layout up to date with the app's messages and the metrics;
// measures only rows whose inputs changed.
ListLayout& update_list_layout(ChatApp& app, const RowMetrics& metrics);
// Measures the rows that overlap [y0, y1] (relative to the first row's top)
// and carry an estimated text height, and moves the rows after them; true
// when a row's height changed.
bool measure_rows_in(ListLayout& layout, const std::vector<MessageView>& messages, double y0, double y1);
// The thread summary of a root, or null without replies.
const ThreadSummary* thread_summary(const ListLayout& layout, std::string_view root);

} // namespace chat::app
