/*
 * Checks how the chat composer and its popups are laid out. Each test sets composer text,
 * permissions or popup state on m_app, draws one frame at a given scale, window and optional right
 * panel, and then inspects the fixture's m_main and m_thread card rects and the hit regions that
 * frame recorded. Together the tests cover four things: how the card grows with its text, where
 * its buttons sit and which of them wins a hit test, how the emoji and attachment panels are
 * placed and clamped, and the view-only state in which no composer takes input. A last test checks
 * how attach_kind_for_name classifies file names by extension.
 */
#include "composer_fixture.h"

#include <ui/text_renderer.h>

#include <string>

namespace chat::app::testing {
namespace {

// Used as the emoji panel's height: a panel pushed up from the bottom of an 800-tall window starts
// at 800 - kPickerHeight - 8, and its last cell must end at or above its top plus this value.
constexpr double kPickerHeight = 4324.0 / 7.0;
// The width of each emoji cell, and also the step between columns and between rows of the grid.
constexpr double kCell = 296.0 / 7.0;

TEST_F(ComposerTest, MainComposerGrowsWithItsTextUpTo200TimesScale) {
    // Forty newline-ended lines are far taller than the 200 * scale cap, so the card must stop
    // growing and scroll instead.
    std::string long_text;
    for (int i = 0; i < 40; ++i)
        long_text += "A line of text that keeps the composer growing\n";
    for (double scale : {1.0, 2.0}) {
        SCOPED_TRACE(scale);
        // An empty draft gives the resting card height, 76 * scale, which is 152 at scale 2.
        m_app.composers().main.set_text("");
        draw(scale);
        EXPECT_DOUBLE_EQ(m_main.height(), 76 * scale);
        // Only the height scales: at both scales the card ends 12 above the window's bottom edge
        // and is inset 14 from x = 316 and from the right edge, so x0 stays 330 and x1 stays 1266.
        EXPECT_DOUBLE_EQ(m_main.y1, 800 - 12);
        EXPECT_DOUBLE_EQ(m_main.x0, 316 + 14);
        EXPECT_DOUBLE_EQ(m_main.x1, 1280 - 14);
        // An empty field still has room for a line, where its placeholder shows.
        ui::Rect field = m_app.composers().main.rect();
        // The field must hold one line of the 15 * scale font plus 16 * scale; at scale 2 that is
        // line_height_px(30) + 32.
        EXPECT_GE(field.height(),
                  ui::text_metrics::line_height_px(static_cast<float>(15 * scale)) + 16 * scale);
        EXPECT_EQ(m_app.composers().main.placeholder(), "Message #design-crit");

        m_app.composers().main.set_text("one\ntwo\nthree");
        draw(scale);
        // The text zooms with the card.
        double three_lines = ui::TextRenderer::measure_styled("one\ntwo\nthree",
                                                              {static_cast<float>(15 * scale),
                                                               ui::FontWeight::Regular, ui::Wrap::Word, 1000})
                                 .height;
        // The card grows by the measured text height minus 19 * scale, and never falls below its
        // resting height. For example, if the three lines measured 60 at scale 1, the card would
        // be 60 - 19 + 76 = 117.
        EXPECT_NEAR(m_main.height(), std::max(76 * scale, three_lines - 19 * scale + 76 * scale), 0.01);

        m_app.composers().main.set_text(long_text);
        draw(scale);
        // The forty-line draft hits the cap exactly: 200 at scale 1 and 400 at scale 2.
        EXPECT_DOUBLE_EQ(m_main.height(), 200 * scale);
        // The text field stays inside the card and scrolls within it.
        field = m_app.composers().main.rect();
        EXPECT_GE(field.y0, m_main.y0);
        EXPECT_LE(field.y1, m_main.y1);
        // The field's content is taller than the field, and the field has scrolled away from its
        // top.
        EXPECT_GT(m_app.composers().main.content_height(), field.height());
        EXPECT_GT(m_app.composers().main.scroll_offset(), 0);
    }
}

TEST_F(ComposerTest, ChromeRegionsOfBothComposers) {
    m_app.composers().main.set_text("draft");
    ui::Rect panel{920, 0, 1280, 800};
    // The right panel spans 920 to 1280, so this frame draws a thread composer beside the main
    // one.
    draw(1, {0, 0, 1280, 800}, panel);

    const HitRegion* focus = m_regions.find_kind(HitKind::FocusMain);
    ASSERT_TRUE(focus);
    // The whole main card is the main composer's focus target.
    EXPECT_EQ(focus->rect, m_main);
    // One attach button: the thread composer has none.
    ASSERT_EQ(regions_of(HitKind::Attach).size(), 1u);
    ui::Rect attach = regions_of(HitKind::Attach)[0]->rect;
    // The attach button sits pad_outer in from the card's left edge and is control_height wide.
    EXPECT_DOUBLE_EQ(attach.x0, m_main.x0 + m_theme.pad_outer);
    EXPECT_DOUBLE_EQ(attach.width(), m_theme.control_height);

    auto sends = regions_of(HitKind::Send);
    auto emoji = regions_of(HitKind::ComposerEmoji);
    // There is one send button and one emoji button per composer. Index 0 is taken to be the main
    // composer's, so the main composer's regions must be recorded before the thread composer's.
    ASSERT_EQ(sends.size(), 2u);
    ASSERT_EQ(emoji.size(), 2u);
    // From the right: send sits pad_outer in from the card edge and is 44 wide, and emoji ends one
    // theme gap left of send.
    EXPECT_DOUBLE_EQ(sends[0]->rect.x1, m_main.x1 - m_theme.pad_outer);
    EXPECT_DOUBLE_EQ(sends[0]->rect.width(), 44);
    EXPECT_DOUBLE_EQ(emoji[0]->rect.x1, sends[0]->rect.x0 - m_theme.gap);
    // The emoji button opens the picker above and left of itself.
    EXPECT_EQ(emoji[0]->target.anchor, (ui::Point{emoji[0]->rect.x0 - 140, m_main.y0 - 8}));
    // Buttons are drawn over the card, so they win the hit test.
    EXPECT_EQ(m_regions.hit(sends[0]->rect.center())->target.kind, HitKind::Send);
    EXPECT_EQ(m_regions.hit(attach.center())->target.kind, HitKind::Attach);
    ui::Rect field = m_app.composers().main.rect();
    EXPECT_EQ(m_regions.hit(field.center())->target.kind, HitKind::FocusMain);
    // The text field lies between the attach button's right edge and the emoji button's left edge.
    EXPECT_GE(field.x0, attach.x1);
    EXPECT_LE(field.x1, emoji[0]->rect.x0);

    const HitRegion* thread = m_regions.find_kind(HitKind::FocusThread);
    ASSERT_TRUE(thread);
    // The thread card sits 12 in from the panel's sides (920 + 12 = 932, 1280 - 12 = 1268) and has
    // the same bottom margin and resting height as an empty main card.
    EXPECT_EQ(thread->rect, (ui::Rect{932, 800 - 12 - 76, 1268, 800 - 12}));
    EXPECT_EQ(m_thread, thread->rect);
}

TEST_F(ComposerTest, ViewOnlyNoticeReplacesBothComposers) {
    m_app.composers().main.set_text("a long draft\nwith\nlines\nand more\nlines");
    // Without WriteDocument permission the view-only notice replaces both composers.
    m_app.permissions().revoke(ui::Permission::WriteDocument);
    draw(1.5, {0, 0, 1280, 800}, ui::Rect{920, 0, 1280, 800});
    // Even with a five-line draft, the card keeps its resting height of 76 * 1.5 = 114.
    EXPECT_DOUBLE_EQ(m_main.height(), 76 * 1.5);
    for (HitKind kind :
         {HitKind::FocusMain, HitKind::FocusThread, HitKind::Send, HitKind::Attach, HitKind::ComposerEmoji})
        EXPECT_TRUE(regions_of(kind).empty()) << static_cast<int>(kind);
    EXPECT_FALSE(m_app.composers().main.focused());
    // Keys and emoji do not reach a composer either.
    EXPECT_FALSE(type("x"));
    insert_emoji(m_app, "🙂");
    // The draft is compared with its full original text, which shows the emoji insert changed
    // nothing.
    EXPECT_EQ(m_app.composers().main.text(), "a long draft\nwith\nlines\nand more\nlines");
    toggle_attach_picker(m_app);
    EXPECT_FALSE(m_app.interface_state().popups.attach_picker_open);
}

TEST_F(ComposerTest, EmojiPickerPanelIsPlacedAtItsAnchorAndKeptInside) {
    struct Case {
        ui::Point anchor;
        ui::Rect window;
        ui::Point expected;
    };
    // Anchors that fit are used as given; near the bottom-right corner the panel moves left to x =
    // 1280 - 328 = 952 and up so that it ends 8 above the window's bottom; negative anchors clamp
    // to 8 from the top and left.
    const Case cases[] = {
        {{100, 120}, {0, 0, 1280, 800}, {100, 120}},
        {{1200, 700}, {0, 0, 1280, 800}, {1280 - 328, 800 - kPickerHeight - 8}},
        {{-40, -40}, {0, 0, 1280, 800}, {8, 8}},
        // Too short a window: the panel keeps its top inside.
        {{300, 300}, {0, 0, 1000, 500}, {300, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.anchor.x << "," << c.anchor.y);
        open_emoji_picker(m_app, c.anchor, std::nullopt);
        draw(1, c.window);
        auto cells = regions_of(HitKind::EmojiChoice);
        // The panel has 54 cells: six in the frequent row, then 48 in the sections below it.
        ASSERT_EQ(cells.size(), 6u + 4 * 12);
        // The backdrop comes before the cells and covers the window.
        const HitRegion* dismiss = m_regions.find_kind(HitKind::Dismiss);
        ASSERT_TRUE(dismiss);
        EXPECT_EQ(dismiss->rect, c.window);
        // Subtracting all().data() gives each region's index in the recorded array. Comparing the
        // two indexes checks drawing order, which holds only if find_kind and regions_of return
        // pointers into that same array.
        EXPECT_LT(dismiss - m_regions.all().data(), cells.front() - m_regions.all().data());

        ui::Point p = c.expected;
        EXPECT_EQ(cells[0]->target.id, "👍");
        // The first cell sits 12 in from the panel's left edge and 52 down from its top.
        EXPECT_NEAR(cells[0]->rect.x0, p.x + 12, 1e-9);
        EXPECT_NEAR(cells[0]->rect.y0, p.y + 52, 1e-9);
        EXPECT_NEAR(cells[0]->rect.width(), kCell, 1e-9);
        // Smileys start after the frequent row: label, 16, then the grid.
        double smileys = p.y + 52 + kCell + 6 + 16;
        EXPECT_EQ(cells[6]->target.id, "😀");
        // With p.y = 120, the smileys start at 120 + 52 + 42.29 + 6 + 16, which is about 236.29.
        EXPECT_NEAR(cells[6]->rect.y0, smileys, 1e-9);
        // The twelfth emoji of a section sits in row 2, column 5.
        EXPECT_EQ(cells[17]->target.id, "😴");
        // The twelfth emoji has index 11 in its section. Row 2, column 5 means the grid has seven
        // columns, and its x is p.x + 12 + 4 * kCell.
        EXPECT_NEAR(cells[17]->rect.x0, p.x + 12 + 4 * kCell, 1e-9);
        // Rows follow each other one cell apart, with no gap between them.
        EXPECT_NEAR(cells[17]->rect.y0, smileys + kCell, 1e-9);
        EXPECT_EQ(cells.back()->target.id, "🧩");
        EXPECT_LE(cells.back()->rect.y1, p.y + kPickerHeight);
    }
}

// Builds n image entries named file-i.png, each with a reference under /var/workspace and a size
// of 1000 * (i + 1). The reference is what an AttachPick region carries as its id.
std::vector<AttachFile> files(size_t n) {
    std::vector<AttachFile> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back({.name = "file-" + std::to_string(i) + ".png",
                       .reference = "/var/workspace/file-" + std::to_string(i) + ".png",
                       .size = 1000 * (i + 1),
                       .kind = AttachKind::Image});
    return out;
}

TEST_F(ComposerTest, AttachPickerRowsAndPanelByScale) {
    struct Case {
        double scale;
        size_t files;
        size_t rows;
    };
    // Each case gives a scale, the number of files shown to the picker, and the rows the picker is
    // expected to draw. For example, seven files show six rows at scale 1 but only two at scale 2.
    const Case cases[] = {{1, 7, 6}, {1.15, 3, 3}, {1.2, 7, 4}, {1.5, 9, 4}, {2, 7, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        // The picker is toggled open here and toggled shut at the end of each case, so every case
        // starts from a closed picker.
        toggle_attach_picker(m_app);
        ASSERT_TRUE(m_app.interface_state().popups.attach_picker_open);
        show_attach_files(m_app, files(c.files));
        draw(c.scale);
        auto rows = regions_of(HitKind::AttachPick);
        ASSERT_EQ(rows.size(), c.rows);
        EXPECT_EQ(rows[0]->target.id, "/var/workspace/file-0.png");

        double s = c.scale;
        double k = std::min(s, 1.2);
        (void)k;
        // The panel width is the scale capped at 1.25, times 360, kept between 220 and the window
        // width less 24. At s = 1.5 that is 1.25 * 360 = 450.
        double width = std::max(220.0, std::min(std::min(s, 1.25) * 360, 1280.0 - 24));
        // When the files outnumber the rows, the panel adds a 20 * s line below the rows.
        bool more = c.files > c.rows;
        // At s = 1 with seven files and six rows: 56 + 312 + 8 + 8 + 20 = 404.
        double height = 56 * s + 52 * s * double(c.rows) + 8 + 8 + (more ? 20 * s : 0);
        // The panel ends 10 above the card but is not allowed to start less than 12 from the
        // window's top.
        double top = std::max(m_main.y0 - 10 - height, 12.0);
        // Rows start under the header, inside the panel's width.
        EXPECT_NEAR(rows[0]->rect.y0, top + 56 * s + 4, 1e-9);
        // The panel's left edge is the card's left edge, and each row is inset 6 from both sides
        // of the panel.
        EXPECT_NEAR(rows[0]->rect.x0, m_main.x0 + 6, 1e-9);
        EXPECT_NEAR(rows[0]->rect.x1, m_main.x0 + width - 6, 1e-9);
        // Rows are 52 * s tall and stacked with no space between them.
        EXPECT_NEAR(rows.back()->rect.y1, top + 56 * s + 4 + 52 * s * double(c.rows), 1e-9);
        toggle_attach_picker(m_app);
        EXPECT_FALSE(m_app.interface_state().popups.attach_picker_open);
    }
}

TEST_F(ComposerTest, AttachPickerStatesAndClamping) {
    // A narrow window: the panel keeps 12 from both edges.
    toggle_attach_picker(m_app);
    // A reference to the live picker state, so that the test can set the status and the pending
    // flag directly between draws.
    AttachPicker& picker = m_app.interface_state().popups.attach;
    EXPECT_TRUE(picker.loading);
    EXPECT_EQ(picker.status, "Loading attachments…");
    draw(1, {0, 0, 600, 800});
    EXPECT_TRUE(regions_of(HitKind::AttachPick).empty());
    // The loading text shows in the body only, not also as a status.
    EXPECT_EQ(texts_in(m_theme.danger), 0u);

    show_attach_files(m_app, files(2));
    picker.status = "Attachment import failed: file is unavailable";
    draw(1, {0, 0, 600, 800});
    auto rows = regions_of(HitKind::AttachPick);
    ASSERT_EQ(rows.size(), 2u);
    // In a window 600 wide the panel's right edge clamps to 600 - 12, and the row's 6 inset puts
    // the row's right edge at 582.
    EXPECT_NEAR(rows[0]->rect.x1, 600 - 12 - 6, 1e-9);
    // A failure status is drawn once, in the danger colour.
    EXPECT_EQ(texts_in(m_theme.danger), 1u);

    // While an import runs the rows take no picks.
    picker.import_pending = true;
    picker.status = "Preparing attachment…";
    // The default window is used here; with an import pending, no rows are pickable and the
    // pending status is not drawn as an error.
    draw(1);
    EXPECT_TRUE(regions_of(HitKind::AttachPick).empty());
    EXPECT_EQ(texts_in(m_theme.danger), 0u);
}

TEST(AttachKindTest, ExtensionClassesIgnoreCase) {
    EXPECT_EQ(attach_kind_for_name("clip.MP4"), AttachKind::Video);
    EXPECT_EQ(attach_kind_for_name("shot.jpeg"), AttachKind::Image);
    EXPECT_EQ(attach_kind_for_name("notes.md"), AttachKind::File);
    // A name that is only the extension, with no dot, is classed as a plain File.
    EXPECT_EQ(attach_kind_for_name("png"), AttachKind::File);
}

} // namespace
} // namespace chat::app::testing
