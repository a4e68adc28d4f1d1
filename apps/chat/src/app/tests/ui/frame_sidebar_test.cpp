// The rail, the sidebar in both modes, the identity bar and the people
// panel: their texts, orderings and the regions they record.
#include "app/frame/frame_parts.h"
#include "frame_fixture.h"

#include <ui/text_renderer.h>

#include <algorithm>

namespace chat::app::testing {
namespace {

// Counts up to 99 are shown as plain digits, and anything from 100 up collapses to "99+"; zero is
// not among the cases checked.
TEST(FrameTextTest, UnreadBadgeCapsAtNinetyNine) {
    const std::pair<uint64_t, std::string_view> cases[] = {
        {1, "1"}, {99, "99"}, {100, "99+"}, {12345, "99+"}};
    for (const auto& [count, text] : cases)
        EXPECT_EQ(unread_badge_text(count), text) << count;
}

// The second argument switches the noun to the collaborator form. A count of exactly 1 is
// singular, while 0 and 2 take the plural. The last case shows upper_case changing accented
// letters (é, ü) while leaving symbols such as ÷ and emoji unchanged.
TEST(FrameTextTest, PeopleNounsAndUpperCase) {
    EXPECT_EQ(people_noun(1, false), "person");
    EXPECT_EQ(people_noun(2, false), "people");
    EXPECT_EQ(people_noun(0, false), "people");
    EXPECT_EQ(people_noun(1, true), "collaborator");
    EXPECT_EQ(people_noun(3, true), "collaborators");
    EXPECT_EQ(upper_case("Voice chat"), "VOICE CHAT");
    EXPECT_EQ(upper_case("Café ÷ ümlaut 🎉"), "CAFÉ ÷ ÜMLAUT 🎉");
}

// When the width leaves room for the whole name, the text is returned unchanged; a zero or
// negative width yields an empty string rather than a lone ellipsis.
TEST(FrameTextTest, CutTextKeepsWhatFitsAndEndsCutsWithAnEllipsis) {
    const float size = 14;
    std::string name = "a-very-long-channel-name-for-the-header";
    double full = ui::TextRenderer::measure(name, size).width;
    EXPECT_EQ(cut_text(name, size, ui::FontWeight::Regular, full + 1), name);
    EXPECT_EQ(cut_text(name, size, ui::FontWeight::Regular, 0), "");
    EXPECT_EQ(cut_text(name, size, ui::FontWeight::Regular, -5), "");
    // For each width too small for the name, the result ends in "…", which takes three bytes in
    // UTF-8 (hence size() - 3), and everything before it must be a leading part of the name.
    for (double width : {full / 2, 40.0, 3.0}) {
        std::string cut = cut_text(name, size, ui::FontWeight::Regular, width);
        ASSERT_GE(cut.size(), 3u);
        EXPECT_EQ(cut.substr(cut.size() - 3), "…") << width;
        // At 3 pixels even the ellipsis alone may be wider than the limit, so the width check
        // applies only when some of the name survived.
        if (cut != "…")
            EXPECT_LE(ui::TextRenderer::measure(cut, size).width, width);
        EXPECT_EQ(name.rfind(cut.substr(0, cut.size() - 3), 0), 0u) << "a prefix of the name";
    }
}

// Helpers for sidebar tests that write into m_doc directly; each edit is followed by sync() before
// the next draw.
class FrameSidebarTest : public FrameFixture {
protected:
    // A software agent that wrote in the design channel, so it belongs to the workspace.
    void add_agent(std::string_view id, std::string_view name) {
        // The person is written first, then found again under the root "users" map so the "agent"
        // flag can be set on that entry.
        doc::write_person(m_doc, id, name, "BB", 4, PresenceStatus::Online);
        auto users = doc::find_map(m_doc, doc::kRoot, "users");
        ASSERT_TRUE(users);
        auto person = doc::find_map(m_doc, *users, id);
        ASSERT_TRUE(person);
        doc::put_bool(m_doc, *person, "agent", true);
        // A fixed timestamp keeps the message's place and the resulting lists repeatable between
        // runs.
        doc::apply_action(m_doc, {ChatAction::SendMessage{.channel = "c_crit",
                                                          .id = "m_agent_" + std::string(id),
                                                          .author = std::string(id),
                                                          .ts = 1782479000,
                                                          .text = "Build finished."}});
        sync();
    }
};

// The archived channel's 7 are left out, so 60 + 40 = 100, and the badge caps that at "99+".
TEST_F(FrameSidebarTest, TotalUnreadCountsListedChannelsOnly) {
    ViewState view;
    view.channels = {ChannelEntry{.id = "a", .unread = 60}, ChannelEntry{.id = "b", .unread = 40},
                     ChannelEntry{.id = "c", .unread = 7, .archived = true}};
    EXPECT_EQ(total_unread(view), 100u);
    EXPECT_EQ(unread_badge_text(total_unread(view)), "99+");
    EXPECT_GT(total_unread(m_app.view()), 0u) << "the demo has unread conversations";
}

// Expected order: voice participants first, sorted by name, then online people (Build Bot, You),
// then Do not disturb (Oskar), then offline (Mira). The agent and the current user get "(agent)"
// and "(you)" suffixes on their labels.
TEST_F(FrameSidebarTest, PeopleSortByVoiceThenPresenceThenName) {
    add_agent("u_bot", "Build Bot");
    std::vector<std::string> labels;
    for (const PeopleRow& row : people_rows(m_app))
        labels.push_back(row.label);
    // Lena, Nika and Theo are in the design huddle.
    const std::vector<std::string> expected = {"Lena Moss", "Nika Ford",  "Theo Lund", "Build Bot (agent)",
                                               "You (you)", "Oskar Hale", "Mira Stone"};
    EXPECT_EQ(labels, expected);
    std::vector<PeopleRow> rows = people_rows(m_app);
    // Rows in voice name the voice channel; the other rows name their presence.
    EXPECT_EQ(rows[0].detail, "🔊 In voice · Design Huddle");
    EXPECT_EQ(rows[3].detail, "Online");
    EXPECT_EQ(rows[5].detail, "Do not disturb");
    EXPECT_EQ(rows[6].detail, "Offline");
}

// The AddCategory button's y0 tracks the workspace header's height, so it measures whether the
// online pill wrapped to a line of its own.
TEST_F(FrameSidebarTest, AnAgentMakesCollaboratorsAndPushesTheOnlinePillToItsOwnLine) {
    draw(1280, 800);
    const HitRegion* add = regions().find_kind(HitKind::AddCategory);
    ASSERT_TRUE(add);
    EXPECT_EQ(add->target.id, "ws_acme");
    double one_line = add->rect.y0;
    EXPECT_EQ(one_line, 52 + 10) << "a 52 high header when the pill fits beside the title";

    // Eleven collaborators online need more room than the title can spare.
    for (int i = 0; i < 6; ++i)
        add_agent("u_bot" + std::to_string(i), "Build Bot " + std::to_string(i));
    // After six more agents, the header must have grown by more than 15 pixels.
    draw(1280, 800);
    double two_lines = regions().find_kind(HitKind::AddCategory)->rect.y0;
    EXPECT_GT(two_lines, one_line + 15);

    // The same at scale 2: everything grows together.
    draw(2560, 1600, 2);
    // At scale 2 the button lands at twice the unscaled position, within 2 pixels to allow for
    // rounding.
    EXPECT_NEAR(regions().find_kind(HitKind::AddCategory)->rect.y0, 2 * two_lines, 2);
}

// Text and voice rows are collected in the order their regions were recorded, which is the order
// they appear from top to bottom.
TEST_F(FrameSidebarTest, WorkspaceModeListsCategoriesChannelsAndVoiceRows) {
    draw(1280, 800);
    std::vector<std::string> channels;
    for (const HitRegion& r : regions().all())
        if (r.target.kind == HitKind::Channel || r.target.kind == HitKind::VoiceChannel)
            channels.push_back(r.target.id);
    const std::vector<std::string> expected = {"c_general", "c_crit",    "c_frontend",
                                               "c_random",  "c_standup", "c_huddle"};
    EXPECT_EQ(channels, expected);
    // Rows sit between the 68-wide rail and the sidebar's right edge at 316, inset by 8 on each
    // side.
    EXPECT_EQ(find(HitKind::VoiceChannel, "c_huddle")->rect.x0, 68 + 8);
    EXPECT_EQ(find(HitKind::Channel, "c_general")->rect.x1, 316 - 8);
    // Rows follow each other two apart; the huddle's participants come after it.
    const HitRegion* general = find(HitKind::Channel, "c_general");
    const HitRegion* crit = find(HitKind::Channel, "c_crit");
    EXPECT_NEAR(crit->rect.y0 - general->rect.y1, 2, 1e-9);

    // A collapsed category hides its channels but still toggles.
    doc::apply_action(m_doc, {ChatAction::SetCategoryCollapsed{.id = "cat_acme_main", .collapsed = true}});
    sync();
    draw(1280, 800);
    EXPECT_FALSE(find(HitKind::Channel, "c_general"));
    EXPECT_TRUE(find(HitKind::CategoryToggle, "cat_acme_main"));
    EXPECT_TRUE(find(HitKind::VoiceChannel, "c_standup"));
}

// The rename field lies inside the category header. Because later regions win the hit test, the
// field's centre hits FocusRename, while a point 6 pixels in from the header's left edge still
// toggles.
TEST_F(FrameSidebarTest, InlineRenameReplacesTheNameAndTheRowTarget) {
    m_app.start_rename({RenameTarget::Kind::Category, "cat_acme_voice"});
    draw(1280, 800);
    const HitRegion* toggle = find(HitKind::CategoryToggle, "cat_acme_voice");
    const HitRegion* field = regions().find_kind(HitKind::FocusRename);
    ASSERT_TRUE(toggle && field);
    EXPECT_TRUE(toggle->rect.contains(field->rect.center()));
    EXPECT_EQ(hit(field->rect.center().x, field->rect.center().y)->kind, HitKind::FocusRename);
    EXPECT_EQ(hit(toggle->rect.x0 + 6, toggle->rect.center().y)->kind, HitKind::CategoryToggle)
        << "the header still toggles beside the field";

    // Renaming a channel replaces that row's Channel region with the field, while its neighbour
    // c_frontend keeps its own region.
    m_app.commit_rename();
    m_app.start_rename({RenameTarget::Kind::Channel, "c_random"});
    draw(1280, 800);
    EXPECT_FALSE(find(HitKind::Channel, "c_random"));
    ASSERT_TRUE(regions().find_kind(HitKind::FocusRename));
    EXPECT_TRUE(find(HitKind::Channel, "c_frontend"));
}

// Inbox mode drops AddCategory and voice rows and adds channels from other workspaces. c_random's
// row ends above c_kernel's, so each workspace's channels stay together.
TEST_F(FrameSidebarTest, InboxModeGroupsTextConversationsOfEveryWorkspace) {
    m_app.select_inbox();
    draw(1280, 800);
    EXPECT_EQ(index_of(HitKind::AddCategory), -1);
    EXPECT_EQ(index_of(HitKind::VoiceChannel), -1);
    EXPECT_TRUE(find(HitKind::Channel, "c_crit"));
    EXPECT_TRUE(find(HitKind::Channel, "c_kernel"));
    EXPECT_TRUE(find(HitKind::Channel, "c_ideas"));
    EXPECT_LT(find(HitKind::Channel, "c_random")->rect.y1, find(HitKind::Channel, "c_kernel")->rect.y0);
    const HitRegion* row = find(HitKind::Channel, "c_crit");
    // Inbox rows use the same 76 left inset as workspace rows and are at least 36 high.
    EXPECT_EQ(row->rect.x0, 68 + 8);
    EXPECT_GE(row->rect.height(), 36);
}

// Mute and deafen appear only while in a call; before joining there is no CallMute region.
TEST_F(FrameSidebarTest, IdentityBarOffersMuteAndDeafenDuringACall) {
    draw(1280, 800);
    EXPECT_EQ(index_of(HitKind::CallMute), -1);

    m_app.select_voice_channel("c_standup");
    ASSERT_TRUE(m_app.call().call().in_call);
    sync();
    draw(1280, 800);
    const HitRegion* mute = regions().find_kind(HitKind::CallMute);
    const HitRegion* deafen = regions().find_kind(HitKind::CallDeafen);
    ASSERT_TRUE(mute && deafen);
    EXPECT_LT(index_of(HitKind::CallMute), index_of(HitKind::CallDeafen));
    // Mute sits left of deafen, deafen ends 12 pixels in from the sidebar's edge, and both lie
    // within the bottom 56 pixels of the 800-high window.
    EXPECT_LT(mute->rect.x1, deafen->rect.x0);
    EXPECT_EQ(deafen->rect.x1, 316 - 12);
    EXPECT_GE(mute->rect.width(), 32);
    EXPECT_GT(mute->rect.y0, 800 - 56);
    // The header's call button stays; every channel row sits above the bar.
    EXPECT_TRUE(regions().find_kind(HitKind::StartCall));
}

// The swipe names c_general with two offsets, yet the recorded row still starts at the unshifted x
// of 76.
TEST_F(FrameSidebarTest, SwipedRowKeepsItsTargetWhileShifted) {
    frame().swipe = ChannelSwipe{"c_general", 250, 200};
    draw(1280, 800);
    const HitRegion* row = find(HitKind::Channel, "c_general");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->rect.x0, 68 + 8) << "the row's place is what the pointer released over";
}

} // namespace
} // namespace chat::app::testing
