/*
 * Sends key presses and typed text through the fixture, then checks the order in which Escape
 * closes layers, the rename field's key handling, cancelling an inline edit, channel navigation
 * shortcuts and Tab focus cycling. Some tests call frame() between keys so that document writes
 * are synchronised into the view and the hit regions are drawn again.
 */
#include "interaction_fixture.h"

namespace chat::app {
namespace {

namespace ui = kavu::ui;
namespace keys = kavu::ui::keys;
namespace mods = kavu::ui::mods;

using KeysTest = InteractionTest;

// One Escape closes one layer: the context menu, then the emoji picker (clearing its message),
// then the expanded call stage, then the thread. The call itself stays joined throughout.
TEST_F(KeysTest, EscapeClosesOnePopupAtATimeThenTheStageThenTheThread) {
    InterfaceState& s = m_app.interface_state();
    act("chat.voice-channel:c_huddle");
    act("chat.call-expand");
    ASSERT_TRUE(m_app.call().call().expanded);
    act("chat.add-reaction:m_open");
    m_app.open_context_menu({MenuSubject::Kind::Message, "m_open"}, {400, 300});
    ASSERT_TRUE(s.popups.emoji_picker_open);
    ASSERT_TRUE(s.menu.is_open());

    key(keys::kEscape);
    EXPECT_FALSE(s.menu.is_open());
    EXPECT_TRUE(s.popups.emoji_picker_open);
    key(keys::kEscape);
    EXPECT_FALSE(s.popups.emoji_picker_open);
    EXPECT_FALSE(s.popups.emoji_picker_message);
    EXPECT_TRUE(m_app.call().call().expanded);
    key(keys::kEscape);
    EXPECT_FALSE(m_app.call().call().expanded);
    EXPECT_EQ(m_app.selection().thread, "m_concept");
    key(keys::kEscape);
    EXPECT_FALSE(m_app.selection().thread);
    EXPECT_TRUE(m_app.call().call().in_call);
}

TEST_F(KeysTest, RenameFieldTakesKeysAndEscapeCancels) {
    m_app.open_context_menu({MenuSubject::Kind::Channel, "c_random"}, {100, 100});
    // For a channel menu, item 0 is Rename; the new rename field is prefilled with the channel's
    // current name.
    ASSERT_TRUE(m_app.activate_context_menu_item("context-menu:item:0")); // Rename
    ASSERT_TRUE(m_app.composers().renaming);
    EXPECT_EQ(m_app.composers().rename.text(), "random");
    type("-talk");
    EXPECT_EQ(m_app.composers().rename.text(), "random-talk");
    key(keys::kEnter);
    // Enter writes the new name to the document, and the view shows it only after the next sync.
    frame();
    EXPECT_FALSE(m_app.composers().renaming);
    EXPECT_EQ(channel("c_random")->name, "random-talk");

    m_app.open_context_menu({MenuSubject::Kind::Channel, "c_random"}, {100, 100});
    m_app.activate_context_menu_item("context-menu:item:0");
    type("x");
    key(keys::kEscape);
    EXPECT_FALSE(m_app.composers().renaming);
    // Escape cancels the rename and empties its buffer; nothing is written, and the key is
    // consumed before it can close the thread.
    EXPECT_EQ(m_app.composers().rename.text(), "");
    frame();
    EXPECT_EQ(channel("c_random")->name, "random-talk");
    // The thread stays open: Escape was the rename's.
    EXPECT_EQ(m_app.selection().thread, "m_concept");
}

TEST_F(KeysTest, EscapeCancelsAnInlineEdit) {
    m_app.start_edit("m_me1");
    ASSERT_TRUE(m_app.composers().editing);
    key(keys::kEscape);
    EXPECT_FALSE(m_app.composers().editing);
    EXPECT_EQ(m_app.selection().thread, "m_concept");
}

TEST_F(KeysTest, ChannelShortcuts) {
    // Ctrl+Shift+A: the next conversation with unread messages after the
    // current one, then in the other workspaces.
    ASSERT_GT(channel("c_general")->unread, 0u);
    // Posting directly to the document gives c_kernel, in the other workspace, an unread message.
    // The frame() then synchronises that into the view.
    doc::apply_action(m_doc, {ChatAction::SendMessage{.channel = "c_kernel",
                                                      .id = "m_k1",
                                                      .author = "u_lena",
                                                      .ts = 1782479000,
                                                      .text = "kernel news"}});
    frame();
    // The first press picks c_general, which has unread messages in the current workspace, before
    // looking in the other workspaces.
    key('a', mods::kCtrl | mods::kShift);
    EXPECT_EQ(m_app.selection().channel, "c_general");
    frame();
    key('a', mods::kCtrl | mods::kShift);
    EXPECT_EQ(m_app.selection().channel, "c_kernel");
    EXPECT_EQ(m_app.selection().workspace, "ws_kavu");
    frame();
    // Opening a conversation clears its unread count once a frame has synchronised it.
    EXPECT_EQ(channel("c_kernel")->unread, 0u);
    EXPECT_EQ(channel("c_general")->unread, 0u);

    // Alt+Down and Alt+Up walk the sidebar's text channels, wrapping.
    act("chat.channel:c_crit");
    // These steps imply the text channel order c_general, c_crit, c_frontend, with c_random last,
    // so Up from c_general wraps to c_random and Down wraps back.
    key(keys::kDown, mods::kAlt);
    EXPECT_EQ(m_app.selection().channel, "c_frontend");
    key(keys::kUp, mods::kAlt);
    key(keys::kUp, mods::kAlt);
    EXPECT_EQ(m_app.selection().channel, "c_general");
    key(keys::kUp, mods::kAlt);
    EXPECT_EQ(m_app.selection().channel, "c_random");
    key(keys::kDown, mods::kAlt);
    EXPECT_EQ(m_app.selection().channel, "c_general");

    // Ctrl+End jumps to the newest message.
    m_app.interface_state().list.scroll_offset = 500;
    m_app.interface_state().list.at_bottom = false;
    key(keys::kEnd, mods::kCtrl);
    EXPECT_EQ(m_app.interface_state().list.scroll_offset, 0);
    EXPECT_TRUE(m_app.interface_state().list.at_bottom);
}

TEST_F(KeysTest, TabWalksTheFocusEntriesAndWrapsBothWays) {
    std::vector<std::string> ids;
    size_t count = 0;
    {
        // Children whose ids start with "chat." are counted as the focus entries that Tab walks.
        auto tree = m_app.accessibility_tree();
        ASSERT_TRUE(tree);
        for (const ui::AccessNode& n : tree->children)
            if (n.id.starts_with("chat."))
                ++count;
    }
    if (count < 2)
        GTEST_SKIP() << "the frame registers fewer than two focusable regions";
    InterfaceState& s = m_app.interface_state();
    // Shift+Tab with nothing focused lands on the last entry and makes the focus ring visible.
    key(keys::kTab, mods::kShift);
    EXPECT_EQ(s.focus_index, count - 1); // backwards with nothing focused: the last
    EXPECT_TRUE(s.focus_visible);
    key(keys::kTab);
    EXPECT_EQ(s.focus_index, 0u); // forwards from the last wraps to the first
    key(keys::kTab, mods::kShift);
    EXPECT_EQ(s.focus_index, count - 1); // backwards from the first wraps to the last
    // focus_rect and move_focus accept indices 0..count-1 with 1 as the first argument; index
    // count, or 2 as the first argument, is refused.
    ASSERT_TRUE(m_app.focus_rect(1, count - 1));
    EXPECT_FALSE(m_app.focus_rect(1, count));
    EXPECT_FALSE(m_app.focus_rect(2, 0));
    EXPECT_FALSE(m_app.move_focus(1, count));
    EXPECT_TRUE(m_app.move_focus(1, 0));
    EXPECT_EQ(s.focus_index, 0u);
    EXPECT_EQ(focus_ring_rect(m_app), m_app.focus_rect(1, 0));

    // A press of the pointer clears the keyboard focus.
    press({-50, -50});
    EXPECT_FALSE(s.focus_index);
}

} // namespace
} // namespace chat::app
