/*
 * Checks that drawing the message list registers hit regions with the right kinds, rectangles and
 * payloads: the inline editor's field and buttons, reaction chips, the edit-history and
 * thread-card targets, and the jump-to-latest pill. Each test posts messages with the fixture's
 * post, draws with draw_list, then finds regions in m_regions by kind alone or by kind and message
 * id. Positions are checked against kArea, list_wrap_width and the theme's gap.
 */
#include "list_fixture.h"

namespace chat::app {
namespace {

using TargetsTest = ListFixture;

TEST_F(TargetsTest, InlineEditorRegistersItsFieldAndButtons) {
    std::string mine = post("u_me", 1782470000, "Typo in here");
    std::string theirs = post("u_lena", 1782470100, "Not editable by you");
    // start_edit on a message by someone else leaves editing unset; only the local person's own
    // message enters editing.
    m_app.start_edit(theirs);
    EXPECT_FALSE(m_app.composers().editing);
    m_app.start_edit(mine);
    ASSERT_EQ(m_app.composers().editing, mine);
    draw_list();

    // While a message is being edited, its row registers no message menu.
    EXPECT_FALSE(region(HitKind::MessageMenu, mine));
    const HitRegion* field = m_regions.find_kind(HitKind::FocusEdit);
    const HitRegion* save = m_regions.find_kind(HitKind::EditSave);
    const HitRegion* cancel = m_regions.find_kind(HitKind::EditCancel);
    ASSERT_TRUE(field && save && cancel);
    // The text column starts 70 past the area's left edge, and the field reaches 8 beyond the
    // wrapped text on each side.
    double text_x = kArea.x0 + 70;
    double width = list_wrap_width(kArea.x0, kArea.x1);
    EXPECT_EQ(field->rect.x0, text_x - 8);
    EXPECT_EQ(field->rect.x1, text_x + width + 8);
    EXPECT_EQ(save->rect.width(), 56);
    EXPECT_EQ(save->rect.height(), 24);
    // Save is flush with the field's right edge, Cancel sits 8 to its left, and both lie below the
    // field.
    EXPECT_EQ(save->rect.x1, field->rect.x1);
    EXPECT_EQ(cancel->rect.width(), 62);
    EXPECT_EQ(cancel->rect.x1, save->rect.x0 - 8);
    EXPECT_GT(save->rect.y0, field->rect.y1);
    EXPECT_EQ(m_app.composers().editor.placeholder(), "Edit message…");
    EXPECT_EQ(m_app.composers().editor.rect(), field->rect);

    // The row grows with the editor's text.
    double before = list().layout->rows.front().measure.height();
    // Four 30-character words make the editor's text far longer than before; the test expects the
    // row to be taller on the next draw.
    m_app.composers().editor.set_text(std::string(30, 'w') + " " + std::string(30, 'w') + " " +
                                      std::string(30, 'w') + " " + std::string(30, 'w'));
    draw_list();
    EXPECT_GT(list().layout->rows.front().measure.height(), before);
}

TEST_F(TargetsTest, ReactionsEditedLinkAndThreadCardCarryTheirPayloads) {
    doc::MessageRecord rich;
    rich.reactions = {ReactionGroup{.emoji = "🎉", .users = {"u_me", "u_theo"}},
                      ReactionGroup{.emoji = "👀", .users = {"u_theo"}}};
    rich.edited = true;
    rich.history = {HistoryEntry{.text = "first", .ts = 1782469000}};
    std::string id = post("u_lena", 1782470000, "Edited, reacted and replied to", rich);
    doc::MessageRecord reply;
    reply.parent = id;
    post("u_theo", 1782470100, "a reply", reply);
    draw_list();

    const HitRegion* party = nullptr;
    const HitRegion* eyes = nullptr;
    // Both reactions share kind and id, so the emoji in target.second tells them apart; any emoji
    // other than the party one lands in eyes.
    for (const HitRegion& r : m_regions.all())
        if (r.target.kind == HitKind::Reaction && r.target.id == id)
            (r.target.second == "🎉" ? party : eyes) = &r;
    ASSERT_TRUE(party && eyes);
    // Chips are laid left to right with the theme's gap between them.
    EXPECT_EQ(eyes->rect.x0, party->rect.x1 + m_theme.gap);
    const HitRegion* add = region(HitKind::AddReaction, id);
    ASSERT_TRUE(add);
    // The add-reaction anchor is the rect's bottom-left corner moved 4 down; the button shares the
    // chips' top edge.
    EXPECT_EQ(add->target.anchor, (ui::Point{add->rect.x0, add->rect.y1 + 4}));
    EXPECT_EQ(add->rect.y0, party->rect.y0);

    const HitRegion* history = region(HitKind::EditHistory, id);
    ASSERT_TRUE(history);
    EXPECT_EQ(history->target.anchor, (ui::Point{kArea.x0 + 70, history->rect.y0 + 18}));
    // The history region must end at or above the top of the reaction row, allowing one unit of
    // overlap.
    EXPECT_LT(history->rect.y1, party->rect.y0 + 1);

    const HitRegion* thread = region(HitKind::OpenThread, id);
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->rect.x0, kArea.x0 + 70);
    EXPECT_LE(thread->rect.width(), 360);
    EXPECT_GT(thread->rect.y0, party->rect.y1);
    // Someone else's message has its menu too.
    EXPECT_TRUE(region(HitKind::MessageMenu, id));
}

TEST_F(TargetsTest, JumpPillSitsAboveTheListFoot) {
    // The 30 fillers, 1000 apart in time, are posted with m_batch set and then taken in by a
    // single sync.
    m_batch = true;
    for (int i = 0; i < 30; ++i)
        post("u_lena", 1782400000 + 1000 * i, "filler " + std::to_string(i));
    m_batch = false;
    sync();
    draw_list();
    // At the bottom of the list no pill is registered; scrolling by 4 makes one appear.
    EXPECT_EQ(count(HitKind::JumpToLatest), 0u);
    scroll_message_list(m_app, 4);
    draw_list();
    const HitRegion* pill = m_regions.find_kind(HitKind::JumpToLatest);
    ASSERT_TRUE(pill);
    EXPECT_EQ(pill->rect.x1, kArea.x1 - 16);
    EXPECT_GE(pill->rect.width(), 152);
    // The pill is 36 high with its bottom 14 above the list's foot; the
    // region covers its centre line by 22 either way.
    EXPECT_NEAR(pill->rect.center().y, kArea.y1 - 14 - 18, 1e-9);
    EXPECT_NEAR(pill->rect.height(), 44, 1e-9);
    // The pill is registered after the rows, so it wins over them.
    const HitRegion* hit = m_regions.hit(pill->rect.center());
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->target.kind, HitKind::JumpToLatest);
}

} // namespace
} // namespace chat::app
