// The call in the running interface: a click on a voice channel shows the
// floating card; its controls and the stage's are hit regions like any
// other; the card drags, leaves the window and comes back; quitting leaves
// the call.
#include "app/frame/call_overlay.h"
#include "interaction_fixture.h"
#include "media/sim_media_net.h"
#include "render_call/call_layout.h"

#include <memory>

namespace chat::app {
namespace {

namespace ui = kavu::ui;

// Scans every record doc::call_participants gives for the channel, so a channel with no records,
// or an unknown one, yields false.
bool has_record(const crdt::Document& doc, std::string_view channel, std::string_view user) {
    for (const CallParticipant& p : doc::call_participants(doc, channel))
        if (p.user == user)
            return true;
    return false;
}

// The helpers below use ASSERT inside void functions, so a failed check returns from the helper
// only; the calling test goes on and its later expectations report the consequences.
class CallOverlayTest : public InteractionTest {
protected:
    // Joins c_huddle the way a person does, by clicking its sidebar row, then requires the call
    // state to report in_call.
    void join_huddle() {
        const HitRegion* row = region(HitTarget::with_id(HitKind::VoiceChannel, "c_huddle"));
        ASSERT_TRUE(row);
        click(*row);
        ASSERT_TRUE(m_app.call().call().in_call);
    }
    // Clicks the region of that kind; on failure the message carries the kind's numeric value so
    // the absent control can be identified.
    void click_kind(HitKind kind) {
        const HitRegion* r = region(kind);
        ASSERT_TRUE(r) << static_cast<int>(kind);
        click(*r);
    }
};

// One call through its whole life: a docked card after joining, the stage after expanding,
// audio-only in the document, the conversation back after collapsing, and no record, card or
// surface key after leaving.
TEST_F(CallOverlayTest, TheCardAndTheStageCarryTheCall) {
    join_huddle();
    EXPECT_FALSE(m_app.call().call().expanded);
    EXPECT_TRUE(has_record(m_doc, "c_huddle", "u_me"));
    // Exactly one floating surface exists after joining, keyed "chat-call:" followed by the
    // channel id, and still docked in the window.
    std::vector<ui::FloatingSurface> surfaces = m_app.floating_surfaces();
    ASSERT_EQ(surfaces.size(), 1u);
    EXPECT_EQ(surfaces[0].key, "chat-call:c_huddle");
    EXPECT_FALSE(surfaces[0].detached);
    for (HitKind kind : {HitKind::CallDragHandle, HitKind::CallParticipantsToggle, HitKind::CallMute,
                         HitKind::CallDeafen, HitKind::CallExpand, HitKind::CallLeave})
        EXPECT_TRUE(region(kind)) << static_cast<int>(kind);
    // Audio-only is a stage control, so the card alone must not offer it.
    EXPECT_FALSE(region(HitKind::CallAudioOnly));
    // The card stays inside the main column, above the composer.
    const HitRegion* composer = region(HitKind::FocusMain);
    ASSERT_TRUE(composer);
    // The card's bottom edge y1 must not pass the composer's top edge y0, and its right edge must
    // not pass the main column's right edge.
    EXPECT_LE(surfaces[0].rect.y1, composer->rect.y0);
    EXPECT_LE(surfaces[0].rect.x1, m_app.interface_state().frame.main_x1);

    // Expand: the stage replaces the conversation, the card is gone.
    click_kind(HitKind::CallExpand);
    EXPECT_TRUE(m_app.call().call().expanded);
    EXPECT_TRUE(region(HitKind::CallAudioOnly));
    EXPECT_TRUE(region(HitKind::CallShareScreen));
    EXPECT_FALSE(region(HitKind::FocusMain));
    EXPECT_TRUE(m_app.floating_surfaces().empty());
    // The surface key outlives the card: while expanded there is no floating surface, yet
    // call_surface_key still names the call.
    EXPECT_EQ(call_surface_key(m_app), std::optional<std::string>("chat-call:c_huddle"));

    // Audio only, published to the document.
    click_kind(HitKind::CallAudioOnly);
    EXPECT_TRUE(m_app.call().call().audio_only);
    // Read back from the document, not from app state, which shows the toggle was published.
    auto records = doc::call_participants(m_doc, "c_huddle");
    auto me = std::find_if(records.begin(), records.end(), [](const auto& p) { return p.user == "u_me"; });
    ASSERT_NE(me, records.end());
    EXPECT_TRUE(me->audio_only);

    // Collapse (the stage's "Collapse" is the expand toggle) and leave.
    click_kind(HitKind::CallExpand);
    EXPECT_FALSE(m_app.call().call().expanded);
    EXPECT_TRUE(region(HitKind::FocusMain));
    click_kind(HitKind::CallLeave);
    EXPECT_FALSE(m_app.call().call().in_call);
    EXPECT_FALSE(has_record(m_doc, "c_huddle", "u_me"));
    EXPECT_FALSE(region(HitKind::CallLeave));
    EXPECT_TRUE(m_app.floating_surfaces().empty());
    EXPECT_FALSE(call_surface_key(m_app));
}

// Checks the CallPicture built from the demo records: tile order and flags, the channel name, and
// summary texts that follow the record count and screen sharing.
TEST_F(CallOverlayTest, PictureFollowsTheRecords) {
    join_huddle();
    render_call::CallPicture picture = call_picture(m_app);
    ASSERT_EQ(picture.tiles.size(), 4u);
    // The local tile leads; the last two tiles are told apart only by their audio_only and muted
    // flags.
    EXPECT_TRUE(picture.tiles[0].local);
    EXPECT_EQ(picture.tiles[1].name, "Lena Moss"); // talking first
    EXPECT_TRUE(picture.tiles[2].audio_only);      // Nika
    EXPECT_TRUE(picture.tiles[3].muted);           // Theo
    EXPECT_EQ(picture.channel_name, "Design Huddle");
    // The local record is the fourth: the call goes through a relay.
    EXPECT_EQ(picture.record_count, 4u);
    // With four records the line ends "host relay"; below, with three, it ends "peer-to-peer", so
    // the transport text follows record_count.
    EXPECT_EQ(render_call::participants_line(picture), "▾ 4 in call · host relay");

    // Theo's record is removed straight through the document, not by a click; one frame is enough
    // for the picture to reflect it.
    doc::apply_action(m_doc, {ChatAction::LeaveCall{.channel = "c_huddle", .user = "u_theo"}});
    frame();
    picture = call_picture(m_app);
    EXPECT_EQ(picture.record_count, 3u);
    EXPECT_EQ(render_call::participants_line(picture), "▾ 3 in call · peer-to-peer");

    // A remote screen share makes that person the presenter.
    doc::apply_action(m_doc,
                      {ChatAction::SetScreenShare{.channel = "c_huddle", .user = "u_nika", .sharing = true}});
    frame();
    picture = call_picture(m_app);
    // presenter is an index into tiles; with Theo gone the tiles are the local one, Lena and Nika,
    // so index 2 is Nika's.
    EXPECT_EQ(picture.presenter, std::optional<size_t>(2));
    EXPECT_EQ(render_call::stage_header_text(picture), "3 in the call · Nika Ford is sharing a screen");
}

// 40 frames 16 ms apart, 640 ms of simulated time, bring open_fraction to 0 and stop the
// animation; the card ends 40 units shorter than it was with the list open.
TEST_F(CallOverlayTest, TheParticipantsListFoldsAway) {
    join_huddle();
    ui::Rect open_card = m_app.floating_surfaces().at(0).rect;
    click_kind(HitKind::CallParticipantsToggle);
    EXPECT_FALSE(m_app.call().call().participants_open);
    for (int i = 0; i < 40; ++i) {
        advance(std::chrono::milliseconds(16));
        frame();
    }
    EXPECT_DOUBLE_EQ(m_app.interface_state().call_overlay.open_fraction, 0);
    EXPECT_FALSE(m_app.flags().animating);
    EXPECT_DOUBLE_EQ(open_card.height() - m_app.floating_surfaces().at(0).rect.height(), 40);
}

TEST_F(CallOverlayTest, TheCardDragsLeavesTheWindowAndComesBack) {
    join_huddle();
    ui::Rect before = m_app.floating_surfaces().at(0).rect;
    const HitRegion* handle = nullptr;
    // Several regions share the CallDragHandle kind; the loop keeps the last one shorter than 40
    // units, so a thin grip is pressed and not a taller region of the same kind.
    for (const HitRegion& r : regions().all())
        if (r.target.kind == HitKind::CallDragHandle && r.rect.height() < 40)
            handle = &r;
    ASSERT_TRUE(handle);
    ui::Point grip = centre(*handle);
    press(grip);
    EXPECT_TRUE(m_app.dragging());
    move({grip.x - 200, grip.y - 100});
    release({grip.x - 200, grip.y - 100});
    frame();
    EXPECT_FALSE(m_app.dragging());
    ui::Rect after = m_app.floating_surfaces().at(0).rect;
    // A drag of (-200, -100) moves the card origin by exactly that much; for example, an x0 of 900
    // becomes 700.
    EXPECT_DOUBLE_EQ(after.x0, before.x0 - 200);
    EXPECT_DOUBLE_EQ(after.y0, before.y0 - 100);

    // Dropped outside the window, the toolkit detaches it: it is then drawn
    // as a surface of its own, and its controls still answer.
    ui::Rect outside = ui::Rect::from_origin_size({1400, 200}, after.size());
    ASSERT_TRUE(m_app.detach_floating_surface("chat-call:c_huddle", outside));
    // An unknown key is refused, by detach here and by reattach below.
    EXPECT_FALSE(m_app.detach_floating_surface("chat-call:c_other", outside));
    frame();
    std::vector<ui::FloatingSurface> surfaces = m_app.floating_surfaces();
    ASSERT_EQ(surfaces.size(), 1u);
    EXPECT_TRUE(surfaces[0].detached);
    EXPECT_EQ(surfaces[0].rect, outside);
    const HitRegion* leave = region(HitKind::CallLeave);
    ASSERT_TRUE(leave);
    EXPECT_GE(leave->rect.x0, 1400);
    ui::Scene card;
    // The detached card is drawn into a Scene of its own with a context built from fixture state;
    // a non-empty command list shows it draws on its own.
    ui::FrameContext context{m_theme, m_window, m_now, m_services, m_pointer};
    m_app.draw_floating_surface("chat-call:c_huddle", card, context);
    EXPECT_FALSE(card.commands().empty());

    // Back into the window with the hand-off's glide.
    EXPECT_FALSE(m_app.reattach_floating_surface("chat-call:c_other"));
    ASSERT_TRUE(m_app.reattach_floating_surface("chat-call:c_huddle"));
    EXPECT_FALSE(m_app.interface_state().floating_call.is_detached());
    // Reattaching clears the detached state at once but asks for more frames; after 30 frames of
    // 16 ms the card no longer awaits adoption and its centre lies inside the window.
    EXPECT_TRUE(m_app.needs_another_frame());
    for (int i = 0; i < 30; ++i) {
        advance(std::chrono::milliseconds(16));
        frame();
    }
    EXPECT_FALSE(m_app.interface_state().floating_call.awaits_adoption());
    EXPECT_TRUE(m_window.contains(m_app.floating_surfaces().at(0).rect.center()));
}

TEST_F(CallOverlayTest, ALargeInterfaceKeepsTheCardOutOfTheWindow) {
    join_huddle();
    // With the theme scaled by 2 and a 2560x1600 window, the frame drawn after the change offers
    // no CallExpand region on the card.
    m_theme = m_theme.with_scale(2);
    m_window = {0, 0, 2560, 1600};
    frame();
    EXPECT_FALSE(region(HitKind::CallExpand));
    // The header's call button still opens the stage.
    click_kind(HitKind::StartCall);
    EXPECT_TRUE(m_app.call().call().expanded);
    EXPECT_TRUE(region(HitKind::CallLeave));
}

// Uses a ChatApp of its own, not the fixture's; it exists only inside the inner block, so leaving
// the block destroys the app while it is still in a call.
TEST(CallOnQuit, ClosingTheAppLeavesTheCall) {
    crdt::Document doc;
    ui::HeadlessServices services;
    {
        ChatApp app;
        LocalIdentity me{.id = "u_quit", .name = "Quinn", .initials = "QU"};
        app.make_interactive(me, std::make_unique<SimMediaNet>());
        ui::SyncContext context{&doc, ui::Instant{}, services};
        app.sync(context);
        std::string voice;
        // Takes the last voice channel the view lists, so the test does not depend on a fixed
        // channel id.
        for (const ChannelEntry& c : app.view().channels)
            if (c.voice)
                voice = c.id;
        ASSERT_FALSE(voice.empty());
        app.select_voice_channel(voice);
        ASSERT_TRUE(app.call().call().in_call);
        ASSERT_TRUE(has_record(doc, voice, "u_quit"));
    }
    // Every channel is checked, not only the joined one, so a record left anywhere for u_quit
    // fails the test.
    for (const ChannelEntry& c : doc::list_channels(doc))
        EXPECT_FALSE(has_record(doc, c.id, "u_quit")) << c.id;
}

} // namespace
} // namespace chat::app
