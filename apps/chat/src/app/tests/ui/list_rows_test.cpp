/*
 * Tests the building blocks of the message list: grouping messages into runs by author, measuring
 * a row's height from its parts, wrapping, author names, day and time labels, mention spans,
 * attachment card sizes and image addresses. Most tests call these free functions directly with
 * hand-made MessageView values. The grouping test also draws the list through the fixture and
 * compares the ListLayout rows with group_messages. Expected heights are written as sums of fixed
 * paddings and measured text heights, so each term that measure_row adds shows in the expected
 * value.
 */
#include "list_fixture.h"

#include "app/frame/attachment_card.h"

#include <ui/text_renderer.h>

namespace chat::app {
namespace {

// Height of one line at the given size and weight, measured on a sample that has both a tall
// letter and a descending letter.
double line(float size, ui::FontWeight weight = ui::FontWeight::Regular) {
    return ui::TextRenderer::measure_weighted("Ag", size, weight).height;
}

using RowsTest = ListFixture;

// Trace: b is 300 s after a and joins its group, and c is 301 s after b and starts a new one. d
// has another author, and e is 110 s earlier than d yet joins it, so a negative gap counts as
// within the window. The reply r is left out of both groups and rows, which is why index 2 is
// missing.
TEST_F(RowsTest, GroupsJoinWithinFiveMinutesAndSkipReplies) {
    std::string a = post("u_lena", 1000, "one");
    std::string b = post("u_lena", 1300, "300 s later: same group");
    doc::MessageRecord reply;
    reply.parent = a;
    std::string r = post("u_theo", 1350, "a reply between them", reply);
    std::string c = post("u_lena", 1601, "301 s later: a new group");
    std::string d = post("u_theo", 1610, "another author");
    std::string e = post("u_theo", 1500, "earlier time, still within 300 s");

    std::vector<MessageGroup> groups = group_messages(m_app.view().messages);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].author, "u_lena");
    EXPECT_EQ(groups[0].messages, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(groups[1].messages, (std::vector<size_t>{3}));
    EXPECT_EQ(groups[2].messages, (std::vector<size_t>{4, 5}));

    // The drawn list agrees: headers where groups start, the reply absent.
    draw_list();
    // The layout is read after drawing, once draw_list has filled it in.
    const ListLayout& layout = *list().layout;
    std::vector<std::pair<std::string, bool>> rows;
    for (const ListRow& row : layout.rows)
        rows.emplace_back(row.measure.id, row.measure.first_in_group);
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, bool>>{
                        {a, true}, {b, false}, {c, true}, {d, true}, {e, false}}));
    for (const HitRegion& region : m_regions.all())
        EXPECT_NE(region.target.id, r);
    // a has a reply, so it gets an OpenThread region.
    ASSERT_TRUE(region(HitKind::OpenThread, a));
}

TEST_F(RowsTest, RowMeasuresAddUpTheirParts) {
    // A group header is one bold line plus 8.
    const double header = line(14.5f, ui::FontWeight::Bold) + 8;
    const double one_line =
        ui::TextRenderer::measure_styled("Short text", {15, ui::FontWeight::Regular, ui::Wrap::Word, 500})
            .height;
    // Reaction and edited rows have floors of 26 and 18; otherwise they take a measured line plus
    // padding, and reactions add 6 below.
    const double reactions = std::max(26.0, line(12.5f) + 16) + 6;
    const double edited = std::max(18.0, line(11.5f) + 8);

    MessageView plain{.id = "m", .author = "u_lena", .text = "Short text"};
    MessageView empty_file = plain;
    empty_file.text.clear();
    empty_file.attachment = Attachment{Attachment::File{.name = "notes.md", .blob = "x", .size = 10}};
    MessageView empty{.id = "e", .author = "u_lena"};
    MessageView reacted = plain;
    reacted.reactions = {ReactionGroup{.emoji = "👍", .users = {"u_me"}}};
    MessageView changed = plain;
    changed.edited = true;
    MessageView image = plain;
    image.attachment = Attachment{Attachment::Image{.name = "a.png", .blob = "b", .w = 640, .h = 360}};

    struct Case {
        const char* what;
        MessageView message;
        bool first;
        bool replies;
        std::optional<double> editor;
        double scale;
        double expected;
    };
    // Each expected height is a gap of 3 (or header + 14 for a first row), then the content, then
    // 4 at the bottom, with 2 after the text before any extra part. For example the file card
    // without text is 3 + 58 + 12 + 4 = 77, and 154 at scale 2.
    const Case cases[] = {
        {"first in group", plain, true, false, {}, 1, header + 14 + one_line + 2 + 4},
        {"continuation", plain, false, false, {}, 1, 3 + one_line + 2 + 4},
        {"file card, no text", empty_file, false, false, {}, 1, 3 + 58 + 12 + 4},
        {"file card at scale 2: every size doubles", empty_file, false, false, {}, 2, 2 * (3 + 58 + 12 + 4)},
        {"image card", image, false, false, {}, 1, 3 + one_line + 2 + 210 + 24 + 4},
        {"reactions", reacted, false, false, {}, 1, 3 + one_line + 2 + reactions + 4},
        {"edited", changed, false, false, {}, 1, 3 + one_line + 2 + edited + 4},
        {"thread", plain, false, true, {}, 1, 3 + one_line + 2 + 46 + 4},
        {"thread at scale 2", empty, false, true, {}, 2, 2 * (3 + 46 + 4)},
        {"editing a short text", changed, false, false, 5.0, 1, 3 + 19 + 16 + 30 + 4},
        {"editing a tall text", plain, true, false, 60.0, 1, header + 14 + 60 + 16 + 30 + 4},
    };
    for (const Case& c : cases) {
        // The editing cases show an editor height of 5 raised to 19 and 60 kept as given, each
        // followed by 16 + 30. The metrics are a 500 wide column at the case's scale.
        RowMeasure m = measure_row(c.message, c.first, c.replies, c.editor, {500, c.scale, 8});
        EXPECT_NEAR(m.height(), c.expected, 1e-9) << c.what;
    }
}

TEST_F(RowsTest, LongTextsWrapToTheColumn) {
    // Five-letter words separated by single spaces, so lines can break only at spaces.
    std::string text(400, 'x');
    for (size_t i = 5; i < text.size(); i += 6)
        text[i] = ' ';
    MessageView m{.id = "m", .author = "u_lena", .text = text};
    double narrow = measure_row(m, false, false, {}, {list_wrap_width(0, 400), 1, 8}).text;
    double wide = measure_row(m, false, false, {}, {list_wrap_width(0, 1200), 1, 8}).text;
    // For a width of 100 starting at 0, the wrap width is 80.
    EXPECT_EQ(list_wrap_width(0, 100), 80);
    // A third of the width must give more than twice the text height.
    EXPECT_GT(narrow, 2 * wide);
}

TEST_F(RowsTest, AuthorsAreNamedForPeople) {
    struct Case {
        std::string author;
        std::string expected;
    };
    // The local user is "You" and known users get their names. Anyone else is "Someone" with the
    // last four characters after the last colon, or of the whole id when there is no colon.
    // Characters are counted in UTF-8 rather than bytes, and fewer are shown when that part is
    // shorter, as "peer:ab" gives "(ab)".
    const Case cases[] = {
        {"u_me", "You"},
        {"u_lena", "Lena Moss"},
        {"peer:abcdef12", "Someone (ef12)"},
        {"peer:ab", "Someone (ab)"},
        {"a:b:c:wxyz1234", "Someone (1234)"},
        {"u_stranger", "Someone (nger)"},
        {"peer:ééééé", "Someone (éééé)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(author_label(m_app, c.author), c.expected) << c.author;
}

TEST(ListLabels, DayLabelCountsWholeDaysBackFromTheReferenceDay) {
    struct Case {
        std::optional<int64_t> ts;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, "Today"},   {1782432000, "Today"}, // 2026-06-26 00:00
        {1782431999, "Yesterday"},                        // 2026-06-25 23:59:59
        {1782345600, "Yesterday"},                        // 2026-06-25 00:00
        {1781956800, "Saturday"},                         // 2026-06-20 12:00, six days back
        {0, "January 1, 1970"},                           // the epoch
        {1782518400, "Today"},                            // a later day is never a negative count
        {-1, "December 31, 1969"},                        // before the epoch: whole days round down
    };
    for (const Case& c : cases)
        EXPECT_EQ(day_label(c.ts), c.expected) << (c.ts ? *c.ts : -999);
}

TEST(ListLabels, TimeOfDayIsUtcHoursAndMinutes) {
    // Hours and minutes are taken in UTC and wrap within the day, so -60 gives 23:59.
    EXPECT_EQ(time_of_day(1782477600), "12:40");
    EXPECT_EQ(time_of_day(0), "00:00");
    EXPECT_EQ(time_of_day(86399), "23:59");
    EXPECT_EQ(time_of_day(-60), "23:59");
}

TEST(ListLabels, MentionSpansKeepTheTextAndDropBrokenRanges) {
    ui::Theme theme = ui::Theme::dark();
    MessageView m{.id = "m", .text = "hi @Lena and @Theo, é!"};
    // Only ranges that are in bounds, do not overlap and fall on character boundaries become bold
    // spans, in text order whatever their listed order. The rest of the text stays in plain spans,
    // so joining the spans gives back the original.
    m.mentions = {
        Mention{.user = "u_theo", .start = 13, .len = 5}, // "@Theo", listed out of order
        Mention{.user = "u_lena", .start = 3, .len = 5},  // "@Lena"
        Mention{.user = "u_x", .start = 4, .len = 2},     // overlaps "@Lena"
        Mention{.user = "u_y", .start = 21, .len = 1},    // cuts through "é"
        Mention{.user = "u_z", .start = 20, .len = 9999}, // past the end
        Mention{.user = "u_w", .start = 9999, .len = 1},  // past the end
    };
    std::vector<ui::TextSpan> spans = message_spans(m, theme);
    std::string joined;
    std::vector<std::string> bold;
    for (const ui::TextSpan& s : spans) {
        joined += s.text;
        if (s.bold)
            bold.push_back(s.text);
    }
    EXPECT_EQ(joined, m.text);
    EXPECT_EQ(bold, (std::vector<std::string>{"@Lena", "@Theo"}));
    // True here because two ranges survive; false for broken, whose only range runs past the end
    // of the text.
    EXPECT_TRUE(has_drawable_mentions(m));

    MessageView broken{.id = "m", .text = "short"};
    broken.mentions = {Mention{.user = "u", .start = 3, .len = 10}};
    EXPECT_FALSE(has_drawable_mentions(broken));
    // A text whose only mention is broken still measures to a positive height.
    EXPECT_GT(message_text_height(broken, 15, 300), 0);
}

// Images and videos fit within 380 x 210, or within the available width if that is smaller,
// keeping their proportions. For example 800 x 200 is width-bound, giving 380 x 95, and 100 x 400
// is height-bound, giving 52.5 x 210. A zero dimension counts as 1, so 380 x 0 gives 380 x 1. A
// file card is 360 x 58 times the scale, narrowed to the column: at scale 2 in 240 it is 240 x
// 116.
TEST(ListCards, CardSizesKeepProportionsWithinTheirBox) {
    auto image = [](uint32_t w, uint32_t h) {
        return Attachment{Attachment::Image{.name = "i.png", .blob = "b", .w = w, .h = h}};
    };
    auto video = [](uint32_t w, uint32_t h) {
        return Attachment{Attachment::Video{.name = "v.webm", .blob = "b", .w = w, .h = h, .size = 1}};
    };
    Attachment file{Attachment::File{.name = "f.md", .blob = "b", .size = 1}};
    struct Case {
        const char* what;
        Attachment attachment;
        double available;
        double scale;
        double w;
        double h;
    };
    const Case cases[] = {
        {"wide image", image(800, 200), 600, 1, 380, 95},
        {"16:9 image hits the height", image(640, 360), 600, 1, 210.0 * 640 / 360, 210},
        {"tall image", image(100, 400), 600, 1, 52.5, 210},
        {"missing dimensions count as 1", image(0, 0), 600, 1, 210, 210},
        {"missing height", image(380, 0), 600, 1, 380, 1},
        {"narrow column", image(800, 200), 200, 1, 200, 50},
        {"video without dimensions is 16:9", video(0, 0), 600, 1, 210.0 * 16 / 9, 210},
        {"video with dimensions", video(400, 400), 600, 1, 210, 210},
        {"file card", file, 600, 1, 360, 58},
        {"file card in a narrow column", file, 240, 2, 240, 116},
    };
    for (const Case& c : cases) {
        ui::Size size = attachment_card_size(c.attachment, c.available, c.scale);
        EXPECT_NEAR(size.width, c.w, 1e-9) << c.what;
        EXPECT_NEAR(size.height, c.h, 1e-9) << c.what;
    }
}

TEST(ListCards, ImageAddressesAndSources) {
    // A demo address passes through unchanged, while a 64-character key gains the blob-scheme
    // prefix.
    EXPECT_EQ(image_address("kavu-demo://call-grid"), "kavu-demo://call-grid");
    std::string key(64, 'a');
    EXPECT_EQ(image_address(key), "kavu-blob://" + key);
}

} // namespace
} // namespace chat::app
