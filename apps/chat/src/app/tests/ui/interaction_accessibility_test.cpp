/*
 * Checks the accessibility tree ChatApp builds, using the interaction fixture's frame(), act(),
 * click() and key() helpers. It covers the root's label and description, which change with inbox
 * mode; a heading node; and a message list holding only top-level messages in view order. It also
 * checks that exactly one node is marked focused after clicks and Tab, that an open context menu
 * adds item nodes whose ids can be acted on, and the labels and states focus_entry gives each hit
 * target.
 */
#include "interaction_fixture.h"

#include "app/interaction/focus.h"

namespace chat::app {
namespace {

namespace ui = kavu::ui;

using AccessibilityTest = InteractionTest;

// Looks up a node by id and records a failure if it is missing. In that case it returns a shared
// static empty node, so later expectations fail instead of dereferencing null.
const ui::AccessNode& child(const ui::AccessNode& root, std::string_view id) {
    const ui::AccessNode* n = root.find(id);
    EXPECT_TRUE(n) << id;
    static const ui::AccessNode kNone;
    return n ? *n : kNone;
}

// The message comes from u_ghost, an author with no person entry, to check the fallback author
// name.
TEST_F(AccessibilityTest, TreeHasTheHeadingAndTopLevelMessagesOnly) {
    doc::apply_action(
        m_doc,
        {ChatAction::SendMessage{
            .channel = "c_crit", .id = "m_ghost", .author = "u_ghost", .ts = 1782479000, .text = "boo"}});
    // A frame is run after the document edit and before the tree is read.
    frame();
    auto tree = m_app.accessibility_tree();
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->label, "Chat");
    EXPECT_EQ(tree->description, "Channels in the current Kavu workspace");

    const ui::AccessNode& heading = child(*tree, "conversation-heading");
    EXPECT_EQ(heading.label, "# design-crit");
    EXPECT_EQ(heading.description, "Share work, get sharp feedback");
    EXPECT_EQ(heading.kind, ui::AccessKind::Heading);

    const ui::AccessNode& list = child(*tree, "message-list");
    EXPECT_EQ(list.label, "Messages");
    std::vector<std::string> ids;
    for (const ui::AccessNode& n : list.children)
        ids.push_back(n.id);
    // The expected ids come from the view's messages that have no parent, so the tree must keep
    // the view's order and drop replies.
    std::vector<std::string> top_level;
    for (const MessageView& m : m_app.view().messages)
        if (!m.parent)
            top_level.push_back(m.id);
    EXPECT_EQ(ids, top_level);
    EXPECT_LT(top_level.size(), m_app.view().messages.size()); // the thread's replies exist but are left out
    // Message labels read "Author: text", with "You" used for the current user's own messages.
    EXPECT_EQ(child(list, "m_me1").label,
              "You: Love it. One ask: can the 'follow the host' affordance live on the host tile itself "
              "instead of the controls bar?");
    EXPECT_EQ(child(list, "m_ghost").label, "Unknown person: boo");

    act("chat.inbox");
    tree = m_app.accessibility_tree();
    EXPECT_EQ(tree->description, "Inbox: conversations across Kavu workspaces");
}

// The ids of the nodes marked focused, depth first.
void collect_focused(const ui::AccessNode& node, std::vector<std::string>& out) {
    if (node.focused)
        out.push_back(node.id);
    for (const ui::AccessNode& c : node.children)
        collect_focused(c, out);
}

// Returns an empty list when the app has no tree.
std::vector<std::string> focused_ids(ChatApp& app) {
    std::vector<std::string> out;
    if (auto tree = app.accessibility_tree())
        collect_focused(*tree, out);
    return out;
}

// Assistive technologies follow one focused node: the text field that takes
// typed keys, else the control under the focus ring. The message list is a
// polite live region.
TEST_F(AccessibilityTest, OneNodeCarriesTheKeyboardFocus) {
    EXPECT_EQ(child(*m_app.accessibility_tree(), "message-list").live, ui::AccessLive::Polite);
    EXPECT_EQ(child(*m_app.accessibility_tree(), "conversation-heading").live, ui::AccessLive::Off);

    const HitRegion* composer = region(HitKind::FocusMain);
    ASSERT_TRUE(composer);
    // Clicking the composer region focuses it, and exactly one node must then carry the focus
    // mark.
    click(*composer);
    std::vector<std::string> focused = focused_ids(m_app);
    ASSERT_EQ(focused.size(), 1u);
    EXPECT_EQ(child(*m_app.accessibility_tree(), focused[0]).label, "Message composer");

    // Tab moves the focus ring on, away from the composer.
    key(ui::keys::kTab);
    frame();
    focused = focused_ids(m_app);
    ASSERT_EQ(focused.size(), 1u);
    // After Tab, the focused node's id equals the focus ring's focus_id. Shift+Tab moves it again
    // while keeping a single focused node.
    EXPECT_EQ(focused[0], m_app.interface_state().focus_id);
    EXPECT_NE(child(*m_app.accessibility_tree(), focused[0]).label, "Message composer");
    key(ui::keys::kTab, ui::mods::kShift);
    frame();
    EXPECT_EQ(focused_ids(m_app).size(), 1u);
}

TEST_F(AccessibilityTest, OpenMenuJoinsTheTreeAndItsItemsActOnTheSubject) {
    m_app.open_context_menu({MenuSubject::Kind::Message, "m_me1"}, {300, 300});
    auto tree = m_app.accessibility_tree();
    // The menu's nodes join the tree as soon as it opens, with ids of the form
    // "context-menu:item:N".
    ASSERT_TRUE(tree->find("context-menu:item:9"));
    const auto& items = m_app.interface_state().menu.items();
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0].label, "Edit message");
    EXPECT_EQ(items[4].label, "Pin / unpin");
    EXPECT_EQ(items[5].label, "Delete message");
    EXPECT_EQ(items[5].style, ui::MenuItemStyle::Destructive);
    EXPECT_EQ(items[0].style, ui::MenuItemStyle::Normal);

    // Acting on a menu node's id runs that item against the menu's subject. Here it pins m_me1,
    // closes the menu and removes its nodes from the tree.
    EXPECT_TRUE(act("context-menu:item:10"));
    frame();
    EXPECT_TRUE(message("m_me1")->pinned);
    EXPECT_FALSE(m_app.interface_state().menu.is_open());
    EXPECT_FALSE(m_app.accessibility_tree()->find("context-menu:item:9"));
}

// Labels, kinds and states of focus entries for regions as the frame
// registers them.
TEST_F(AccessibilityTest, FocusEntryLabels) {
    // The new message gives c_kernel exactly one unread, which the labels below rely on.
    doc::apply_action(m_doc, {ChatAction::SendMessage{.channel = "c_kernel",
                                                      .id = "m_k1",
                                                      .author = "u_lena",
                                                      .ts = 1782479000,
                                                      .text = "kernel news"}});
    frame();
    auto label = [&](const HitTarget& t) {
        auto e = focus_entry(m_app, HitRegion{{0, 0, 10, 10}, t});
        return e ? e->label : std::string("<none>");
    };
    auto state = [&](const HitTarget& t) { return focus_entry(m_app, HitRegion{{0, 0, 10, 10}, t})->state; };
    // The Inbox count expected here is c_general's unread plus the one new c_kernel message.
    uint64_t unread = channel("c_general")->unread + 1;
    EXPECT_EQ(label(HitTarget::of(HitKind::Inbox)), "Inbox, " + std::to_string(unread) + " unread");
    EXPECT_EQ(label(HitTarget::of(HitKind::CurrentContext)), "Acme Design channels, current workspace");
    EXPECT_TRUE(state(HitTarget::of(HitKind::CurrentContext)));
    EXPECT_EQ(label(HitTarget::with_id(HitKind::Channel, "c_crit")), "# design-crit");
    EXPECT_TRUE(state(HitTarget::with_id(HitKind::Channel, "c_crit")));
    EXPECT_EQ(label(HitTarget::with_id(HitKind::Channel, "c_kernel")), "# kernel, 1 unread");
    EXPECT_EQ(label(HitTarget::with_id(HitKind::VoiceChannel, "c_huddle")), "🔊 Design Huddle");
    // An unknown channel gets no entry at all, while an unknown category falls back to a generic
    // label.
    EXPECT_EQ(label(HitTarget::with_id(HitKind::Channel, "c_gone")), "<none>");
    EXPECT_EQ(label(HitTarget::with_id(HitKind::CategoryToggle, "cat_acme_main")), "Collapse Channels");
    EXPECT_EQ(label(HitTarget::with_id(HitKind::CategoryToggle, "cat_gone")), "Collapse category");
    // A reaction's label depends on whether the current user already reacted with that emoji: 🎉 is
    // offered for removal, 👀 for adding.
    EXPECT_EQ(label(HitTarget::with_ids(HitKind::Reaction, "m_open", "🎉")), "Remove 🎉 reaction");
    EXPECT_EQ(label(HitTarget::with_ids(HitKind::Reaction, "m_open", "👀")), "Add 👀 reaction");
    // Only the file name is kept from the path.
    EXPECT_EQ(label(HitTarget::with_id(HitKind::AttachPick, "/var/workspace/notes/plan.pdf")),
              "Attach plan.pdf");
    EXPECT_EQ(label(HitTarget::with_id(HitKind::EmojiChoice, "🔥")), "Choose 🔥");
    // These kinds produce no focus entry.
    for (HitKind none : {HitKind::MessageMenu, HitKind::CallDragHandle, HitKind::Dismiss})
        EXPECT_EQ(label(HitTarget::of(none)), "<none>");

    // In inbox mode, channel labels gain their workspace name, and the selected state moves from
    // CurrentContext to Inbox.
    act("chat.inbox");
    EXPECT_EQ(label(HitTarget::with_id(HitKind::Channel, "c_kernel")), "# kernel, from Kavu Core, 1 unread");
    EXPECT_TRUE(state(HitTarget::of(HitKind::Inbox)));
    EXPECT_FALSE(state(HitTarget::of(HitKind::CurrentContext)));
}

} // namespace
} // namespace chat::app
