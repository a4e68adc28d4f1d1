/*
 * Checks that semantic ids and hit targets convert both ways, then performs activations by id
 * through the fixture's act(), the same route an assistive click or text action takes. It then
 * asserts on the app's selection, navigation, composers, call, popups and document drafts. The
 * activations cover threads, reactions, the emoji picker, call controls, refused writes, add
 * buttons, composer drafts, the order in which Dismiss closes layers, jump to latest and sidebar
 * selection. Each TEST_F starts from the fixture's demo state, already synchronised and drawn
 * once.
 */
#include "interaction_fixture.h"

#include "app/interaction/semantic_ids.h"
#include "doc/readers.h"

namespace chat::app {
namespace {

using kavu::ui::widget::SemanticAction;
namespace ui = kavu::ui;

// Each case is checked in both directions: semantic_id must give the exact string, and
// parse_semantic_id must give back an equal target. The attach-pick path holds a colon, so for a
// one-id kind everything after the kind's separator, colons included, must become the id. Kinds
// with no name of their own use "chat.control:" plus the kind name, with an id written as ("..."),
// as in MessageMenu("m_1").
TEST(SemanticIds, EveryTargetRoundTripsThroughItsId) {
    const struct {
        HitTarget target;
        std::string id;
    } cases[] = {
        {HitTarget::of(HitKind::Inbox), "chat.inbox"},
        {HitTarget::of(HitKind::CurrentContext), "chat.current-context"},
        {HitTarget::with_id(HitKind::Channel, "c_1"), "chat.channel:c_1"},
        {HitTarget::with_id(HitKind::VoiceChannel, "c_v"), "chat.voice-channel:c_v"},
        {HitTarget::with_id(HitKind::CategoryToggle, "cat_1"), "chat.category-toggle:cat_1"},
        {HitTarget::with_ids(HitKind::AddChannel, "ws_1", "cat_1"), "chat.add-channel:ws_1:cat_1"},
        {HitTarget::with_id(HitKind::AddCategory, "ws_1"), "chat.add-category:ws_1"},
        {HitTarget::of(HitKind::FocusRename), "chat.rename"},
        {HitTarget::with_ids(HitKind::Reaction, "m_1", "👍"), "chat.reaction:m_1:👍"},
        {HitTarget::with_id(HitKind::AddReaction, "m_1"), "chat.add-reaction:m_1"},
        {HitTarget::with_id(HitKind::OpenThread, "m_1"), "chat.open-thread:m_1"},
        {HitTarget::with_id(HitKind::EditHistory, "m_1"), "chat.edit-history:m_1"},
        {HitTarget::of(HitKind::EditSave), "chat.edit-save"},
        {HitTarget::of(HitKind::EditCancel), "chat.edit-cancel"},
        {HitTarget::of(HitKind::FocusEdit), "chat.message-edit"},
        {HitTarget::with_id(HitKind::EmojiChoice, "❤️"), "chat.emoji-choice:❤️"},
        {HitTarget::of(HitKind::FocusMain), "chat.composer"},
        {HitTarget::of(HitKind::FocusThread), "chat.thread-composer"},
        {HitTarget::of(HitKind::Send), "chat.send"},
        {HitTarget::of(HitKind::JumpToLatest), "chat.jump-to-latest"},
        {HitTarget::of(HitKind::ComposerEmoji), "chat.composer-emoji"},
        {HitTarget::of(HitKind::Attach), "chat.attach"},
        {HitTarget::with_id(HitKind::AttachPick, "/var/workspace/a:b.pdf"),
         "chat.attach-pick:/var/workspace/a:b.pdf"},
        {HitTarget::of(HitKind::StartCall), "chat.start-call"},
        {HitTarget::of(HitKind::CloseThread), "chat.close-thread"},
        {HitTarget::of(HitKind::CallParticipantsToggle), "chat.call-participants"},
        {HitTarget::of(HitKind::CallMute), "chat.call-mute"},
        {HitTarget::of(HitKind::CallDeafen), "chat.call-deafen"},
        {HitTarget::of(HitKind::CallAudioOnly), "chat.call-audio-only"},
        {HitTarget::of(HitKind::CallShareScreen), "chat.call-share-screen"},
        {HitTarget::of(HitKind::CallExpand), "chat.call-expand"},
        {HitTarget::of(HitKind::CallLeave), "chat.call-leave"},
        {HitTarget::of(HitKind::ToggleLeftFlap), "chat.toggle-navigation"},
        {HitTarget::of(HitKind::ToggleRightFlap), "chat.toggle-details"},
        {HitTarget::with_id(HitKind::MessageMenu, "m_1"), "chat.control:MessageMenu(\"m_1\")"},
        {HitTarget::of(HitKind::CallDragHandle), "chat.control:CallDragHandle"},
        {HitTarget::of(HitKind::Dismiss), "chat.control:Dismiss"},
        {HitTarget::with_id(HitKind::ReplyInThread, "m_1"), "chat.reply-in-thread:m_1"},
        {HitTarget::with_id(HitKind::StartEdit, "m_1"), "chat.edit-message:m_1"},
        {HitTarget::with_id(HitKind::MessageActions, "m_1"), "chat.message-actions:m_1"},
        {HitTarget::of(HitKind::PinnedList), "chat.pinned-messages"},
        {HitTarget::with_id(HitKind::PinnedJump, "m_1"), "chat.pinned-message:m_1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(semantic_id(c.target), c.id);
        // Streaming c.id names the failing case, because the target itself may not print readably.
        EXPECT_EQ(parse_semantic_id(c.id), c.target) << c.id;
    }
    // These must all be refused: an empty string, a prefix with no kind, a missing or empty id,
    // junk after a known kind name, a two-id kind given one id, an empty first id, an unknown
    // control name, and a string without the "chat." prefix.
    for (std::string_view bad :
         {"", "chat", "chat.channel", "chat.channel:", "chat.sendx", "chat.add-channel:ws",
          "chat.reaction::👍", "chat.control:Nothing", "conversation-heading"})
        EXPECT_FALSE(parse_semantic_id(bad)) << bad;
}

using ActivationTest = InteractionTest;

// Activating open-thread on the thread that is already open acts as a toggle: it clears the
// selection, hides the panel and takes focus from the thread composer. The thread is reset first
// so that the first activation is an opening; the demo otherwise starts with m_concept open.
TEST_F(ActivationTest, OpenThreadTwiceClosesItAgain) {
    m_app.selection().thread.reset();
    m_app.navigation().thread_shown = false;
    ASSERT_TRUE(act("chat.open-thread:m_concept"));
    EXPECT_EQ(m_app.selection().thread, "m_concept");
    EXPECT_TRUE(m_app.navigation().thread_shown);
    // The right flap's override is expected to be forced open, not just left unset.
    EXPECT_EQ(m_app.interface_state().frame.right.override_open, true);
    EXPECT_TRUE(m_app.composers().thread_focus);
    ASSERT_TRUE(act("chat.open-thread:m_concept"));
    EXPECT_FALSE(m_app.selection().thread);
    EXPECT_FALSE(m_app.navigation().thread_shown);
    EXPECT_FALSE(m_app.composers().thread_focus);
}

// In the demo, "u_me" is already among the 🎉 reactors on m_open, so the first activation removes
// the reaction and the second restores it.
TEST_F(ActivationTest, ReactionChipTogglesTheLocalPersonsReaction) {
    ASSERT_TRUE(reacted("m_open", "🎉"));
    act("chat.reaction:m_open:🎉");
    EXPECT_FALSE(reacted("m_open", "🎉"));
    act("chat.reaction:m_open:🎉");
    EXPECT_TRUE(reacted("m_open", "🎉"));
}

// The picker remembers the message it was opened from, and a choice applies to that message and
// closes the picker. The second round shows that choosing an emoji already used by "u_me" removes
// it again.
TEST_F(ActivationTest, PickerOpenedFromAMessageTogglesItsReactionAndCloses) {
    ASSERT_FALSE(reacted("m_me1", "👍"));
    act("chat.add-reaction:m_me1");
    // This is a reference to live state, so later expectations see what each act() changed.
    const ComposerPopups& popups = m_app.interface_state().popups;
    ASSERT_TRUE(popups.emoji_picker_open);
    EXPECT_EQ(popups.emoji_picker_message, "m_me1");
    act("chat.emoji-choice:👍");
    EXPECT_TRUE(reacted("m_me1", "👍"));
    EXPECT_FALSE(popups.emoji_picker_open);
    act("chat.add-reaction:m_me1");
    act("chat.emoji-choice:👍");
    EXPECT_FALSE(reacted("m_me1", "👍"));
}

// Joining the voice channel keeps the text selection. Deafening also mutes, unmuting also
// undeafens, and expand enlarges the call stage.
TEST_F(ActivationTest, DeafenMutesAndUnmuteUndeafens) {
    act("chat.voice-channel:c_huddle");
    const LocalCall& call = m_app.call().call();
    ASSERT_TRUE(call.in_call);
    EXPECT_EQ(m_app.selection().channel, "c_crit"); // joining leaves the selection
    ASSERT_FALSE(call.muted);
    act("chat.call-deafen");
    EXPECT_TRUE(call.deafened);
    EXPECT_TRUE(call.muted);
    act("chat.call-mute");
    EXPECT_FALSE(call.muted);
    EXPECT_FALSE(call.deafened);
    act("chat.call-expand");
    EXPECT_TRUE(call.expanded);
}

// With WriteDocument revoked, every listed activation is expected to leave state as it was. That
// includes local toggles such as collapsing a category, opening the pickers, starting or muting a
// call and renaming.
TEST_F(ActivationTest, WithoutWritePermissionChangingTargetsDoNothing) {
    deny_writing();
    size_t channels = m_app.view().channels.size();
    size_t categories = m_app.view().categories.size();
    for (std::string_view id :
         {"chat.add-channel:ws_acme:cat_acme_main", "chat.add-category:ws_acme", "chat.reaction:m_open:🎉",
          "chat.attach", "chat.category-toggle:cat_acme_main", "chat.start-call", "chat.call-mute",
          "chat.call-deafen", "chat.composer-emoji"})
        act(id);
    // frame() re-synchronises the view from the document, so any write that slipped through would
    // show in the counts below.
    frame();
    EXPECT_EQ(m_app.view().channels.size(), channels);
    EXPECT_EQ(m_app.view().categories.size(), categories);
    EXPECT_TRUE(reacted("m_open", "🎉"));
    EXPECT_FALSE(m_app.view().find_category("cat_acme_main")->collapsed);
    EXPECT_FALSE(m_app.interface_state().popups.attach_picker_open);
    EXPECT_FALSE(m_app.interface_state().popups.emoji_picker_open);
    EXPECT_FALSE(m_app.call().call().in_call);
    EXPECT_FALSE(m_app.call().call().muted);
    EXPECT_FALSE(m_app.composers().renaming);

    // Typing into the composer through an assistive action is refused too.
    EXPECT_FALSE(act("chat.composer", SemanticAction::SetValue, "hello"));
    // No draft should be stored at all, not even an empty one.
    EXPECT_FALSE(doc::draft_text(m_doc, "c_crit"));
}

// Each add button creates an entry with a default name ("new-channel" in the given category, or
// "New Category") and puts the rename composer on it, prefilled with that name.
TEST_F(ActivationTest, AddButtonsCreateAndStartTheirRename) {
    act("chat.add-channel:ws_acme:cat_acme_main");
    ASSERT_TRUE(m_app.composers().renaming);
    const ChannelEntry* created = channel(m_app.composers().renaming->id);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->name, "new-channel");
    EXPECT_EQ(created->category, "cat_acme_main");
    EXPECT_FALSE(created->voice);
    EXPECT_EQ(m_app.composers().rename.text(), "new-channel");

    act("chat.add-category:ws_acme");
    ASSERT_TRUE(m_app.composers().renaming);
    EXPECT_EQ(m_app.composers().renaming->kind, RenameTarget::Kind::Category);
    const CategoryEntry* category = m_app.view().find_category(m_app.composers().renaming->id);
    ASSERT_TRUE(category);
    EXPECT_EQ(category->name, "New Category");
}

// SetValue replaces the stored draft and InsertText appends to it. The main composer's buffer
// follows the draft of the current channel, c_crit.
TEST_F(ActivationTest, ComposerTextActionsStoreTheDraft) {
    ASSERT_TRUE(act("chat.composer", SemanticAction::SetValue, "hello"));
    EXPECT_EQ(doc::draft_text(m_doc, "c_crit"), "hello");
    ASSERT_TRUE(act("chat.composer", SemanticAction::InsertText, " there"));
    EXPECT_EQ(doc::draft_text(m_doc, "c_crit"), "hello there");
    EXPECT_EQ(m_app.composers().main.text(), "hello there");

    // The thread composer writes the thread's draft and takes the focus.
    ASSERT_TRUE(act("chat.thread-composer", SemanticAction::SetValue, "reply"));
    EXPECT_TRUE(m_app.composers().thread_focus);
    // Thread drafts live under thread_draft_key(channel, root message), separate from the
    // channel's own draft.
    EXPECT_EQ(doc::draft_text(m_doc, doc::thread_draft_key("c_crit", "m_concept")), "reply");
    EXPECT_EQ(doc::draft_text(m_doc, "c_crit"), "hello there");

    // Send goes from the focused thread composer: it posts the reply and empties the thread draft,
    // and the main draft is not affected.
    act("chat.send");
    // value_or("") treats a missing draft the same as an empty one, so either result passes.
    EXPECT_FALSE(doc::draft_text(m_doc, doc::thread_draft_key("c_crit", "m_concept")).value_or("").size());
    auto replies = std::count_if(m_app.view().messages.begin(), m_app.view().messages.end(),
                                 [](const MessageView& m) { return m.text == "reply"; });
    // Exactly one, so the reply was posted once and nothing was sent from the main composer.
    EXPECT_EQ(replies, 1);
}

// Each Dismiss closes one layer only, in this order: attach picker, emoji picker (clearing its
// message), history popup, then in a narrow window the forced-open navigation flap.
TEST_F(ActivationTest, DismissClosesTheTopPopupThenAnOverlayPanel) {
    InterfaceState& s = m_app.interface_state();
    s.popups.attach_picker_open = true;
    s.popups.emoji_picker_open = true;
    s.popups.emoji_picker_message = "m_open";
    s.list.history_popup_message = "m_nika";
    act("chat.control:Dismiss");
    EXPECT_FALSE(s.popups.attach_picker_open);
    EXPECT_TRUE(s.popups.emoji_picker_open);
    act("chat.control:Dismiss");
    EXPECT_FALSE(s.popups.emoji_picker_open);
    EXPECT_FALSE(s.popups.emoji_picker_message);
    EXPECT_TRUE(s.list.history_popup_message);
    act("chat.control:Dismiss");
    EXPECT_FALSE(s.list.history_popup_message);

    // In a narrow window the forced-open navigation closes next.
    m_window = {0, 0, 700, 800};
    // A 700-wide window makes the frame narrow, but only once a frame has been drawn with it.
    frame();
    ASSERT_TRUE(s.frame.narrow);
    act("chat.toggle-navigation");
    EXPECT_EQ(s.frame.left.override_open, true);
    act("chat.control:Dismiss");
    EXPECT_EQ(s.frame.left.override_open, false);
}

// Jump to latest sets the scroll offset to 0, marks the list as at the bottom and drops any
// pending jump request. Closing the thread hands the focus back to the main composer.
TEST_F(ActivationTest, JumpToLatestAndCloseThread) {
    InterfaceState& s = m_app.interface_state();
    s.list.scroll_offset = 300;
    s.list.at_bottom = false;
    s.list.jump_request = "m_open";
    act("chat.jump-to-latest");
    EXPECT_EQ(s.list.scroll_offset, 0);
    EXPECT_TRUE(s.list.at_bottom);
    EXPECT_FALSE(s.list.jump_request);

    act("chat.thread-composer", SemanticAction::Focus);
    EXPECT_TRUE(m_app.composers().thread_focus);
    act("chat.close-thread");
    EXPECT_FALSE(m_app.selection().thread);
    EXPECT_FALSE(m_app.composers().thread_focus);
    EXPECT_TRUE(m_app.composers().main.focused());
}

// A channel in another workspace switches both the workspace and the channel but keeps the inbox
// view. current-context leaves the inbox and returns to ws_acme's c_general.
TEST_F(ActivationTest, SidebarEntriesChangeTheSelection) {
    act("chat.inbox");
    EXPECT_TRUE(m_app.navigation().inbox_view);
    EXPECT_FALSE(m_app.selection().thread);
    act("chat.channel:c_kernel");
    EXPECT_EQ(m_app.selection().workspace, "ws_kavu");
    EXPECT_EQ(m_app.selection().channel, "c_kernel");
    EXPECT_TRUE(m_app.navigation().inbox_view); // a conversation entry keeps the inbox
    act("chat.current-context");
    EXPECT_FALSE(m_app.navigation().inbox_view);
    EXPECT_EQ(m_app.selection().workspace, "ws_acme");
    EXPECT_EQ(m_app.selection().channel, "c_general");
}

} // namespace
} // namespace chat::app
