/*
 * Tests ChatApp by driving it through the same hooks the toolkit calls (sync, perform,
 * perform_operation, draw_with_presence) and through its direct editing methods, then checking the
 * selection, navigation, view and interface state it exposes. Most tests share one fixture app,
 * made without make_interactive, whose first sync settles on the ws_acme demo selection over an
 * in-memory document. Tests about the interactive variant build their own ChatApp, call
 * make_interactive, and sync it over a fresh document. Many checks read the document directly with
 * the doc:: readers, so they confirm what was written rather than only what the view shows.
 */
#include "actions/action_json.h"
#include "app/chat_app.h"
#include "doc/apply.h"
#include "doc/readers.h"
#include "doc/schema.h"
#include "doc/writers.h"

#include <kavu_actions/action_spec.h>
#include <ui/presence.h>
#include <ui/scene.h>

#include <gtest/gtest.h>

namespace chat::app {
namespace {

using kavu::actions::OperationType;
namespace ui = kavu::ui;

// A screenshot-variant ChatApp over an in-memory document, driven through
// its hooks the way the toolkit drives it.
class ChatAppTest : public ::testing::Test {
protected:
    // The fixed clock makes every message the app sends carry timestamp 1782480000, which
    // SendingFromTheComposers checks. The first sync runs before any test body, so each test
    // begins from the settled demo selection.
    void SetUp() override {
        m_app.set_clock([] { return int64_t{1782480000}; });
        sync();
    }
    // Builds a SyncContext over the shared document with a default Instant and the headless
    // services, the way the toolkit drives a frame. Tests call it after changing the document
    // behind the app's back, so that view() and the read markers catch up.
    void sync() {
        ui::SyncContext context{&m_doc, ui::Instant{}, m_services};
        m_app.sync(context);
    }
    // The operation is encoded to JSON and sent under kOperationKind, as the toolkit would send
    // it. The type defaults to View because navigation operations are refused as Effect; import
    // cases pass Effect explicitly.
    PerformResult perform(const ChatOperation& op, OperationType type = OperationType::View) {
        return m_app.perform(type, kOperationKind, encode_json(op));
    }
    // A missing channel records a non-fatal failure and returns a shared, default-constructed
    // entry. The caller can then keep reading fields without a null dereference, and the test goes
    // on to report its remaining checks.
    const ChannelEntry& channel(std::string_view id) {
        const ChannelEntry* c = m_app.view().find_channel(id);
        EXPECT_TRUE(c) << id;
        static ChannelEntry none;
        return c ? *c : none;
    }
    // The count of changes the action host has reported. Tests compare it before and after a step
    // to show that the step wrote nothing.
    size_t reported() const { return m_app.action_host().changes().size(); }
    // Writes a message straight into the document as u_lena, bypassing the app, as another
    // participant's device would. Ids run m_lena1, m_lena2, … from m_posts. The timestamp is 1000
    // earlier than the fixture clock.
    std::string post_from_lena(std::string_view channel, std::string_view text,
                               std::optional<std::string> parent = std::nullopt) {
        std::string id = "m_lena" + std::to_string(++m_posts);
        doc::apply_action(m_doc, {ChatAction::SendMessage{.channel = std::string(channel),
                                                          .id = id,
                                                          .author = "u_lena",
                                                          .ts = 1782479000,
                                                          .text = std::string(text),
                                                          .parent = std::move(parent)}});
        return id;
    }
    // Reads the document, not the app's view, so counts here do not depend on whether a sync has
    // run since the write.
    std::vector<MessageView> messages(std::string_view channel) { return doc::read_messages(m_doc, channel); }

    crdt::Document m_doc;
    ui::HeadlessServices m_services;
    ChatApp m_app;
    // Counter behind the ids post_from_lena generates; it is per fixture, so ids start again at
    // m_lena1 in each test.
    int m_posts = 0;
};

TEST_F(ChatAppTest, ScreenshotVariantKeepsTheDemoSelectionAndReadsIt) {
    const Selection& s = m_app.selection();
    EXPECT_EQ(s.workspace, "ws_acme");
    EXPECT_EQ(s.context_workspace, "ws_acme");
    EXPECT_EQ(s.channel, "c_crit");
    EXPECT_EQ(s.thread, "m_concept");
    EXPECT_FALSE(m_app.flags().live);
    EXPECT_EQ(m_app.view().workspaces.size(), 3u);
    EXPECT_EQ(channel("c_crit").unread, 0u);
    EXPECT_GT(channel("c_general").unread, 0u);
    // After the first sync, the open channel's read marker for u_me equals its number of top-level
    // messages. Opening a channel therefore marks all of it read.
    EXPECT_EQ(doc::read_marker(m_doc, "c_crit", "u_me"),
              static_cast<int64_t>(doc::top_level_count(m_doc, "c_crit")));
    EXPECT_EQ(m_app.composers().main.placeholder(), "Message #design-crit");
    EXPECT_EQ(m_app.composers().thread.placeholder(), "Reply…");

    // People of the workspace: sorted by name, the local person among them.
    std::vector<std::string> names;
    for (const PersonEntry& p : m_app.view().people)
        names.push_back(p.name);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_TRUE(m_app.view().find_person("u_me"));

    // A second synchronisation finds nothing to mark.
    size_t before = reported();
    // Marking is idempotent: a channel that is already read produces no new reported change.
    sync();
    EXPECT_EQ(reported(), before);
}

TEST_F(ChatAppTest, InteractiveVariantStartsEmptyAndSettlesOnTheHomeWorkspace) {
    crdt::Document doc;
    ChatApp live;
    live.make_interactive(LocalIdentity{.id = "u_kim", .name = "Kim Park", .initials = "KP", .color_idx = 3},
                          nullptr);
    // Before any sync, the interactive variant has no workspace, channel or thread selected. The
    // first sync picks ws_home and its c_general, and the local identity's name and colour appear
    // as a person.
    EXPECT_TRUE(live.selection().workspace.empty());
    EXPECT_TRUE(live.selection().channel.empty());
    EXPECT_FALSE(live.selection().thread);
    ui::SyncContext context{&doc, ui::Instant{}, m_services};
    live.sync(context);
    EXPECT_EQ(live.selection().workspace, "ws_home");
    EXPECT_EQ(live.selection().context_workspace, "ws_home");
    EXPECT_EQ(live.selection().channel, "c_general");
    const PersonEntry* me = live.view().find_user("u_kim");
    ASSERT_TRUE(me);
    EXPECT_EQ(me->name, "Kim Park");
    EXPECT_EQ(me->color_idx, 3);
}

TEST_F(ChatAppTest, RunningAppKeepsTheStatusThePersonSet) {
    crdt::Document doc;
    ChatApp live;
    live.make_interactive(LocalIdentity{.id = "u_kim", .name = "Kim Park", .initials = "KP", .color_idx = 3},
                          nullptr);
    ui::SyncContext context{&doc, ui::Instant{}, m_services};
    live.sync(context);
    ASSERT_TRUE(live.view().find_user("u_kim"));
    EXPECT_EQ(live.view().find_user("u_kim")->status, PresenceStatus::Online);
    // "Do not disturb" written into the document (from another device or
    // kavu-chat-ctl) survives the running app's next synchronisations.
    doc::refresh_person(doc, "u_kim", "Kim Park", "KP", 3, PresenceStatus::Dnd);
    doc.commit();
    live.sync(context);
    live.sync(context);
    EXPECT_EQ(live.view().find_user("u_kim")->status, PresenceStatus::Dnd);
    // The "offline" a finished run left turns online on the next start.
    doc::refresh_person(doc, "u_kim", "Kim Park", "KP", 3, PresenceStatus::Offline);
    doc.commit();
    ChatApp next;
    next.make_interactive(LocalIdentity{.id = "u_kim", .name = "Kim Park", .initials = "KP", .color_idx = 3},
                          nullptr);
    next.sync(context);
    EXPECT_EQ(next.view().find_user("u_kim")->status, PresenceStatus::Online);
}

TEST_F(ChatAppTest, RedrawRequestIsReportedOnce) {
    ASSERT_EQ(perform({ChatOperation::OpenChannel{.workspace = "ws_acme", .channel = "c_general"}}).status,
              PerformStatus::Done);
    // The request is consumed by reading it, so a second take finds none until something asks for
    // another redraw.
    EXPECT_TRUE(m_app.take_redraw_request());
    EXPECT_FALSE(m_app.take_redraw_request());
}

TEST_F(ChatAppTest, OperationFailuresAndTypeChecks) {
    // The stub accepts only the path "/ok", so the import cases can tell rejection by the importer
    // from failure of the app's own checks.
    m_app.set_import_starter([](const std::string&, const std::string& path) { return path == "/ok"; });
    struct Case {
        std::string kind;
        std::string payload;
        OperationType type;
        PerformResult expected;
    };
    auto op = [](const ChatOperation& o) { return encode_json(o); };
    const std::string open_general =
        op({ChatOperation::OpenChannel{.workspace = "ws_acme", .channel = "c_general"}});
    // The expected results show the order of checks. An unknown kind, or a Query, is not handled
    // at all. Effect navigation and View imports fail on type before the payload is looked at. Ids
    // are then checked against the document, with c_general refused under ws_kavu because it is
    // not that workspace's. The import's path and the importer's answer come last.
    const Case cases[] = {
        {"chat.action", open_general, OperationType::View, PerformResult::not_handled()},
        {"chat.operation", open_general, OperationType::Query, PerformResult::not_handled()},
        {"chat.operation", open_general, OperationType::Effect,
         PerformResult::failed("Chat navigation requires a View operation")},
        {"chat.operation", op({ChatOperation::ImportAttachment{.channel = "c_crit", .path = "/ok"}}),
         OperationType::View, PerformResult::failed("attachment import requires an Effect operation")},
        {"chat.operation", op({ChatOperation::OpenChannel{.workspace = "ws_kavu", .channel = "c_general"}}),
         OperationType::View, PerformResult::failed("conversation no longer exists")},
        {"chat.operation", op({ChatOperation::OpenWorkspace{.workspace = "ws_gone"}}), OperationType::View,
         PerformResult::failed("workspace no longer exists")},
        {"chat.operation",
         op({ChatOperation::OpenCategory{.workspace = "ws_kavu", .category = "cat_acme_main"}}),
         OperationType::View, PerformResult::failed("category no longer exists")},
        {"chat.operation",
         op({ChatOperation::RevealMessage{.workspace = "ws_acme", .channel = "c_crit", .message = "m_gone"}}),
         OperationType::View, PerformResult::failed("message no longer exists")},
        {"chat.operation", op({ChatOperation::OpenPerson{.user = "u_gone"}}), OperationType::View,
         PerformResult::failed("person no longer exists")},
        {"chat.operation", op({ChatOperation::ImportAttachment{.channel = "c_crit", .path = ""}}),
         OperationType::Effect, PerformResult::failed("attachment path is empty")},
        {"chat.operation", op({ChatOperation::ImportAttachment{.channel = "c_gone", .path = "/ok"}}),
         OperationType::Effect, PerformResult::failed("conversation no longer exists")},
        {"chat.operation", op({ChatOperation::ImportAttachment{.channel = "c_crit", .path = "/no"}}),
         OperationType::Effect, PerformResult::failed("attachment import was not accepted")},
        {"chat.operation", op({ChatOperation::ImportAttachment{.channel = "c_crit", .path = "/ok"}}),
         OperationType::Effect, PerformResult::done()},
    };
    // None of these operations, including the successful import, may move the channel or thread
    // selection; the loop checks that after each case.
    Selection before = m_app.selection();
    for (const Case& c : cases) {
        EXPECT_EQ(m_app.perform(c.type, c.kind, c.payload), c.expected) << c.payload;
        EXPECT_EQ(m_app.selection().channel, before.channel) << c.payload;
        EXPECT_EQ(m_app.selection().thread, before.thread) << c.payload;
    }
    // A truncated payload of the right kind and type fails with a message rather than being passed
    // over as not handled.
    PerformResult garbled = m_app.perform(OperationType::View, "chat.operation", "{\"OpenChannel\":");
    EXPECT_EQ(garbled.status, PerformStatus::Failed);
    EXPECT_FALSE(garbled.message.empty());
}

TEST_F(ChatAppTest, RevealLeavesTheChannelUnreadAndOpeningReadsIt) {
    // Lena's new post leaves c_general with more than one unread message, so both the kept-unread
    // and the fully-read outcomes can be told apart.
    std::string id = post_from_lena("c_general", "news");
    sync();
    uint32_t unread = channel("c_general").unread;
    ASSERT_GT(unread, 1u);

    ASSERT_EQ(
        perform({ChatOperation::RevealMessage{.workspace = "ws_acme", .channel = "c_general", .message = id}})
            .status,
        PerformStatus::Done);
    // Revealing a message selects its channel and marks the reveal pending but does not read it,
    // so the marker stays 0. Opening the channel afterwards clears the reveal and raises the
    // marker to the earlier unread count.
    sync();
    EXPECT_EQ(m_app.selection().channel, "c_general");
    EXPECT_EQ(m_app.selection().reveal, id);
    EXPECT_TRUE(m_app.navigation().reveal_pending);
    EXPECT_FALSE(m_app.selection().thread); // no parent: the open thread closes
    EXPECT_EQ(doc::read_marker(m_doc, "c_general", "u_me"), 0);

    ASSERT_EQ(perform({ChatOperation::OpenChannel{.workspace = "ws_acme", .channel = "c_general"}}).status,
              PerformStatus::Done);
    sync();
    EXPECT_FALSE(m_app.selection().reveal);
    EXPECT_EQ(doc::read_marker(m_doc, "c_general", "u_me"), static_cast<int64_t>(unread));
    EXPECT_EQ(channel("c_general").unread, 0u);
}

TEST_F(ChatAppTest, RevealWithAParentOpensTheThreadAndTheRightPanel) {
    // The last message read from c_crit is taken to be a reply inside the m_concept thread.
    std::string reply = messages("c_crit").back().id; // a reply in the m_concept thread
    ASSERT_EQ(perform({ChatOperation::OpenChannel{.workspace = "ws_acme", .channel = "c_general"}}).status,
              PerformStatus::Done);
    // The right panel is forced closed first, so the check below shows that revealing a reply
    // reopens it along with the thread.
    m_app.interface_state().frame.right.override_open = false;
    ASSERT_EQ(
        perform({ChatOperation::RevealMessage{
                    .workspace = "ws_acme", .channel = "c_crit", .message = reply, .parent = "m_concept"}})
            .status,
        PerformStatus::Done);
    EXPECT_EQ(m_app.selection().thread, "m_concept");
    EXPECT_TRUE(m_app.navigation().thread_shown);
    EXPECT_EQ(m_app.interface_state().frame.right.override_open, true);
    EXPECT_FALSE(m_app.navigation().read_marking);
}

TEST_F(ChatAppTest, OpenCategoryAndOpenPerson) {
    // An empty category has no channel to open, so opening it clears the channel selection. A
    // category in ws_kavu selects its channel c_kernel.
    doc::apply_action(
        m_doc, {ChatAction::CreateCategory{.workspace = "ws_acme", .id = "cat_empty", .name = "Empty"}});
    sync();
    ASSERT_EQ(perform({ChatOperation::OpenCategory{.workspace = "ws_acme", .category = "cat_empty"}}).status,
              PerformStatus::Done);
    EXPECT_TRUE(m_app.selection().channel.empty());
    ASSERT_EQ(
        perform({ChatOperation::OpenCategory{.workspace = "ws_kavu", .category = "cat_kavu_eng"}}).status,
        PerformStatus::Done);
    EXPECT_EQ(m_app.selection().channel, "c_kernel");
    sync();

    // Nobody has spoken in Kavu Core: Lena is not one of its people, so
    // opening her goes to the first channel she took part in.
    ASSERT_FALSE(m_app.view().find_person("u_lena"));
    // Lena is not among ws_kavu's people, so opening her switches the workspace and channel,
    // focuses her and opens the right panel.
    ASSERT_EQ(perform({ChatOperation::OpenPerson{.user = "u_lena"}}).status, PerformStatus::Done);
    EXPECT_EQ(m_app.selection().workspace, "ws_acme");
    EXPECT_EQ(m_app.selection().channel, "c_general");
    EXPECT_EQ(m_app.selection().focused_person, "u_lena");
    EXPECT_EQ(m_app.interface_state().frame.right.override_open, true);

    // A member of the current workspace only gets the focus.
    ASSERT_EQ(perform({ChatOperation::OpenChannel{.workspace = "ws_acme", .channel = "c_crit"}}).status,
              PerformStatus::Done);
    sync();
    // Theo is a person of the current workspace, so only the focus changes and the channel stays
    // put.
    ASSERT_EQ(perform({ChatOperation::OpenPerson{.user = "u_theo"}}).status, PerformStatus::Done);
    EXPECT_EQ(m_app.selection().channel, "c_crit");
    EXPECT_EQ(m_app.selection().focused_person, "u_theo");
}

TEST_F(ChatAppTest, SendingFromTheComposers) {
    // A blank draft sends nothing and stays.
    m_app.composers().thread_focus = false;
    // A whitespace-only draft is neither sent nor cleared; the stored draft keeps its exact text.
    m_app.store_draft(false, "  \n ");
    size_t count = messages("c_crit").size();
    m_app.send_from_composer();
    EXPECT_EQ(messages("c_crit").size(), count);
    EXPECT_EQ(doc::draft_text(m_doc, "c_crit"), "  \n ");

    m_app.store_draft(false, "ping @lena moss ");
    // The list is scrolled away from the bottom so the test can show that sending resets the
    // scroll offset to 0.
    m_app.interface_state().list.scroll_offset = 120;
    m_app.send_from_composer();
    auto after = messages("c_crit");
    ASSERT_EQ(after.size(), count + 1);
    // The text is stored untrimmed, trailing space included. The single expected mention of u_lena
    // begins at index 5, just after "ping ".
    EXPECT_EQ(after.back().text, "ping @lena moss ");
    EXPECT_EQ(after.back().author, "u_me");
    EXPECT_EQ(after.back().ts, 1782480000);
    EXPECT_FALSE(after.back().parent);
    EXPECT_EQ(after.back().mentions, (std::vector<Mention>{{"u_lena", 5, 10, false}}));
    EXPECT_FALSE(doc::draft_text(m_doc, "c_crit").value_or("").size());
    EXPECT_EQ(m_app.interface_state().list.scroll_offset, 0);
    EXPECT_EQ(m_app.view().messages.size(), count + 1);

    // From the thread composer: a reply to the open thread; the channel's
    // own draft is left alone.
    m_app.store_draft(false, "keep me");
    // The thread composer replies to the selected thread, m_concept. It clears only the thread's
    // draft key, while the channel draft and the main composer's text stay "keep me".
    m_app.composers().thread_focus = true;
    m_app.store_draft(true, "in thread");
    m_app.send_from_composer();
    after = messages("c_crit");
    EXPECT_EQ(after.back().text, "in thread");
    EXPECT_EQ(after.back().parent, "m_concept");
    EXPECT_FALSE(doc::draft_text(m_doc, doc::thread_draft_key("c_crit", "m_concept")).value_or("").size());
    EXPECT_EQ(doc::draft_text(m_doc, "c_crit"), "keep me");
    EXPECT_EQ(m_app.composers().main.text(), "keep me");
}

TEST_F(ChatAppTest, ReadOnlyRefusesSends) {
    // Without WriteDocument permission, sending adds no message even with a non-blank draft.
    m_app.permissions().revoke(ui::Permission::WriteDocument);
    m_app.store_draft(false, "hello");
    size_t count = messages("c_crit").size();
    m_app.send_from_composer();
    EXPECT_EQ(messages("c_crit").size(), count);
}

TEST_F(ChatAppTest, InlineEdit) {
    // Editing someone else's message does not start. Starting on one's own message puts the cursor
    // at the end of its text.
    m_app.start_edit("m_theo"); // someone else's message
    EXPECT_FALSE(m_app.composers().editing);
    m_app.start_edit("m_me1");
    ASSERT_EQ(m_app.composers().editing, "m_me1");
    EXPECT_EQ(m_app.composers().editor.cursor_pos(), m_app.composers().editor.text().size());

    m_app.composers().editor.set_text("   ");
    // A blank save ends the edit without an action, so the message is not flagged as edited.
    m_app.save_edit(); // blank: the edit ends without an action
    EXPECT_FALSE(m_app.composers().editing);
    EXPECT_FALSE(m_app.view().find_message("m_me1")->edited);

    // Saved after moving to another channel: the edit still lands.
    m_app.start_edit("m_me1");
    m_app.composers().editor.set_text("Changed my mind ");
    // The edit keeps its target message id, so saving it after switching channels still changes
    // m_me1; the editor is left empty afterwards.
    m_app.select_channel("c_general");
    m_app.save_edit();
    m_app.select_channel("c_crit");
    const MessageView* m = m_app.view().find_message("m_me1");
    EXPECT_EQ(m->text, "Changed my mind ");
    EXPECT_TRUE(m->edited);
    EXPECT_TRUE(m_app.composers().editor.text().empty());
}

TEST_F(ChatAppTest, RenameCommitsTrimmedNamesOnly) {
    // Rename starts with the target's current name in the editor. A blank name ends the rename
    // without reporting a change, and other names are trimmed before commit.
    m_app.start_rename({RenameTarget::Kind::Channel, "c_random"});
    EXPECT_EQ(m_app.composers().rename.text(), "random");
    m_app.composers().rename.set_text("   ");
    size_t before = reported();
    m_app.commit_rename();
    EXPECT_EQ(reported(), before);
    EXPECT_FALSE(m_app.composers().renaming);

    m_app.start_rename({RenameTarget::Kind::Category, "cat_acme_main"});
    m_app.composers().rename.set_text("  Main  ");
    m_app.commit_rename();
    EXPECT_EQ(m_app.view().find_category("cat_acme_main")->name, "Main");
    EXPECT_TRUE(m_app.composers().rename.text().empty());
}

TEST_F(ChatAppTest, ReactionTogglesAddThenRemove) {
    auto mine = [&] {
        for (const ReactionGroup& g : m_app.view().find_message("m_me1")->reactions)
            if (g.emoji == "🙌")
                return std::find(g.users.begin(), g.users.end(), "u_me") != g.users.end();
        return false;
    };
    // Toggling the same emoji twice adds the local person to its reaction group and then removes
    // them.
    m_app.toggle_reaction("m_me1", "🙌");
    EXPECT_TRUE(mine());
    m_app.toggle_reaction("m_me1", "🙌");
    EXPECT_FALSE(mine());
}

TEST_F(ChatAppTest, ContextMenuItems) {
    // Archiving another channel keeps the selection.
    m_app.carry_out_menu_item({MenuSubject::Kind::Channel, "c_random"}, MenuItem::ArchiveUnarchive);
    EXPECT_TRUE(channel("c_random").archived);
    EXPECT_EQ(m_app.selection().channel, "c_crit");
    m_app.carry_out_menu_item({MenuSubject::Kind::Channel, "c_random"}, MenuItem::ArchiveUnarchive);
    EXPECT_FALSE(channel("c_random").archived);

    // Deleting the current channel moves to the workspace's first channel.
    m_app.carry_out_menu_item({MenuSubject::Kind::Channel, "c_crit"}, MenuItem::Delete);
    EXPECT_FALSE(m_app.view().find_channel("c_crit"));
    EXPECT_EQ(m_app.selection().channel, "c_general");
    sync();
    EXPECT_FALSE(m_app.selection().thread); // its thread went with it

    // New voice channel in a category, then its rename starts.
    m_app.carry_out_menu_item({MenuSubject::Kind::Category, "cat_acme_voice"}, MenuItem::NewVoiceChannel);
    ASSERT_TRUE(m_app.composers().renaming);
    const ChannelEntry* created = m_app.view().find_channel(m_app.composers().renaming->id);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->name, "New Voice");
    EXPECT_TRUE(created->voice);
    EXPECT_EQ(created->category, "cat_acme_voice");
    EXPECT_EQ(m_app.composers().rename.text(), "New Voice");

    m_app.carry_out_menu_item({MenuSubject::Kind::Workspace, "ws_acme"}, MenuItem::NewCategory);
    ASSERT_TRUE(m_app.composers().renaming);
    EXPECT_EQ(m_app.view().find_category(m_app.composers().renaming->id)->name, "New Category");

    m_app.carry_out_menu_item({MenuSubject::Kind::Category, "cat_acme_main"}, MenuItem::CollapseExpand);
    EXPECT_TRUE(m_app.view().find_category("cat_acme_main")->collapsed);

    // Through the toolkit's assistive path.
    ASSERT_EQ(perform({ChatOperation::OpenChannel{.workspace = "ws_acme", .channel = "c_general"}}).status,
              PerformStatus::Done);
    sync();
    std::string msg = m_app.view().messages.front().id;
    // This path goes through the opened menu and its accessible item id, the way assistive tools
    // reach it, rather than through carry_out_menu_item.
    m_app.open_context_menu({MenuSubject::Kind::Message, msg}, {10, 10});
    EXPECT_TRUE(m_app.menu_shown());
    EXPECT_TRUE(m_app.activate_context_menu_item("context-menu:item:10")); // Pin / unpin
    EXPECT_TRUE(m_app.view().find_message(msg)->pinned);
}

TEST_F(ChatAppTest, SidebarSelectionPaths) {
    std::string id = post_from_lena("c_frontend", "look");
    sync();
    ASSERT_GT(channel("c_frontend").unread, 0u);
    // Choosing the inbox closes any thread. Selecting a channel from the inbox keeps the inbox
    // view while opening the channel and marking it read.
    m_app.select_inbox();
    EXPECT_TRUE(m_app.navigation().inbox_view);
    EXPECT_FALSE(m_app.selection().thread);
    m_app.select_channel("c_frontend");
    EXPECT_TRUE(m_app.navigation().inbox_view); // stays in the inbox
    EXPECT_EQ(m_app.selection().channel, "c_frontend");
    EXPECT_EQ(channel("c_frontend").unread, 0u);
    EXPECT_EQ(doc::read_marker(m_doc, "c_frontend", "u_me"), 1);

    // A channel of another workspace, then back to the context workspace.
    m_app.select_channel("c_kernel");
    EXPECT_EQ(m_app.selection().workspace, "ws_kavu");
    m_app.select_current_context();
    EXPECT_FALSE(m_app.navigation().inbox_view);
    EXPECT_EQ(m_app.selection().workspace, "ws_acme");
    EXPECT_EQ(m_app.selection().channel, "c_general");
}

TEST_F(ChatAppTest, JoiningAVoiceChannelKeepsTheSelectionAndSwitchesCalls) {
    // Selecting a voice channel joins its call without changing the text channel selection.
    // Picking another voice channel moves the call, and the document's participant lists show u_me
    // only in the new one.
    m_app.select_channel("c_huddle");
    EXPECT_EQ(m_app.selection().channel, "c_crit");
    ASSERT_TRUE(m_app.call().call().in_call);
    EXPECT_EQ(m_app.call().call().channel, "c_huddle");
    m_app.select_voice_channel("c_standup");
    EXPECT_EQ(m_app.call().call().channel, "c_standup");
    auto in = [&](std::string_view channel) {
        for (const CallParticipant& p : doc::call_participants(m_doc, channel))
            if (p.user == "u_me")
                return true;
        return false;
    };
    EXPECT_TRUE(in("c_standup"));
    EXPECT_FALSE(in("c_huddle"));

    // Deafening mutes; unmuting undeafens.
    m_app.call().toggle_deafen();
    EXPECT_TRUE(m_app.call().call().muted);
    EXPECT_TRUE(m_app.call().call().deafened);
    m_app.call().toggle_mute();
    EXPECT_FALSE(m_app.call().call().muted);
    EXPECT_FALSE(m_app.call().call().deafened);

    // A leave asked for runs at the next synchronisation.
    m_app.call().set_pending_leave();
    sync();
    EXPECT_FALSE(m_app.call().call().in_call);
    EXPECT_FALSE(in("c_standup"));
}

TEST_F(ChatAppTest, ToolkitHooks) {
    EXPECT_EQ(m_app.type_name(), "chat::app::ChatApp");
    EXPECT_EQ(m_app.display_name(), "ChatApp");
    EXPECT_EQ(m_app.operation_kinds(), (std::vector<std::string>{"chat.operation", "chat.sharing"}));

    // The resource tree is an array of four entries ending with the people list. Person addresses
    // resolve to that person's title, and unknown ids resolve to nothing.
    auto tree = m_app.resource_tree();
    ASSERT_TRUE(tree && tree->is_array());
    EXPECT_EQ(tree->size(), 4u);
    EXPECT_EQ(tree->back()["address"], "chat.people:");
    auto person = m_app.resource_by_address("chat.person:u_lena");
    ASSERT_TRUE(person);
    EXPECT_EQ((*person)["title"], "Lena Moss");
    EXPECT_FALSE(m_app.resource_by_address("chat.person:u_gone"));

    // The toolkit's entry carries the caller's operation type.
    auto opened = m_app.perform_operation(
        OperationType::View, "chat.operation",
        nlohmann::json::parse(encode_json(
            ChatOperation{ChatOperation::OpenChannel{.workspace = "ws_kavu", .channel = "c_kernel"}})));
    EXPECT_TRUE(opened);
    EXPECT_EQ(m_app.selection().channel, "c_kernel");
    sync();
    // An import starts as an Effect; a second one while it runs is refused,
    // and the first ends in the picker's status.
    auto import_x = [&] {
        return m_app.perform_operation(
            OperationType::Effect, "chat.operation",
            nlohmann::json::parse(encode_json(ChatOperation{
                ChatOperation::ImportAttachment{.channel = "c_kernel", .path = "/x/missing"}})));
    };
    EXPECT_TRUE(import_x());
    auto again = import_x();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error_text(), "attachment import was not accepted");
    // Waits up to 20 seconds for the background import. The failure reaches the attach popup's
    // status only at the following sync.
    ASSERT_TRUE(m_app.attachments().wait_for_results(std::chrono::seconds(20)));
    sync();
    EXPECT_EQ(m_app.interface_state().popups.attach.status, "Attachment import failed: file is unavailable");

    // The checkpoint is handed over once.
    ASSERT_TRUE(m_app.perform_operation(
        OperationType::View, "chat.operation",
        nlohmann::json::parse(encode_json(
            ChatOperation{ChatOperation::OpenChannel{.workspace = "ws_acme", .channel = "c_crit"}}))));
    sync();
    (void)m_app.change_checkpoint();
    m_app.toggle_reaction("m_me1", "👍");
    EXPECT_TRUE(m_app.change_checkpoint());
    EXPECT_FALSE(m_app.change_checkpoint());
}

TEST_F(ChatAppTest, PresenceNamesAndMentionCandidates) {
    // Presence names are trimmed before use. A blank presence name falls back to the id. People
    // the context does not list keep their document name.
    ui::PresenceCtx presence("u_me", std::nullopt,
                             {{"u_lena", "  Lena (laptop) "}, {"u_guest", "Guest"}, {"u_blank", "   "}});
    ui::Scene scene;
    ui::Theme theme;
    ui::FrameContext frame{theme, ui::Rect{0, 0, 800, 600}, ui::Instant{}, m_services};
    m_app.draw_with_presence(scene, frame, presence);
    EXPECT_EQ(m_app.person_name("u_lena"), "Lena (laptop)");
    EXPECT_EQ(m_app.person_name("u_blank"), "u_blank");
    EXPECT_EQ(m_app.person_name("u_theo"), "Theo Lund");
    EXPECT_EQ(m_app.window_rect(), (ui::Rect{0, 0, 800, 600}));
    // Mention candidates include presence-only participants such as u_guest and are sorted by
    // name.
    auto candidates = m_app.mention_candidates();
    auto guest = std::find_if(candidates.begin(), candidates.end(),
                              [](const MentionCandidate& c) { return c.id == "u_guest"; });
    ASSERT_NE(guest, candidates.end());
    EXPECT_EQ(guest->name, "Guest");
    EXPECT_TRUE(std::is_sorted(candidates.begin(), candidates.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }));

    // A participant the context no longer lists is forgotten.
    m_app.draw_with_presence(scene, frame, ui::PresenceCtx("u_me", std::nullopt, {}));
    EXPECT_EQ(m_app.person_name("u_lena"), "Lena Moss");
}

TEST_F(ChatAppTest, EmptyCurrentChannelMarksNothingRead) {
    // Lena's unread post and the extra channel c_x leave material that could be marked, so an
    // empty report below shows that a cleared channel selection marks nothing.
    post_from_lena("c_general", "unread");
    doc::apply_action(
        m_doc, {ChatAction::CreateChannel{.workspace = "ws_acme", .category = "", .id = "c_x", .name = "x"}});
    sync();
    m_app.selection().channel.clear();
    size_t before = reported();
    m_app.mark_current_channel_read();
    EXPECT_EQ(reported(), before);
}

} // namespace
} // namespace chat::app
