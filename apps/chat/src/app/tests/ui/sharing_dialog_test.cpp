// Inviting and joining through the application's hooks: the workspace
// menu's "Invite people…", the rail's "Join a workspace…", their dialogs
// and actions, and what a join brings (the inviter's workspaces, changes
// both ways, who is connected).
#include "interaction_fixture.h"

#include "app/frame/attachment_card.h"
#include "doc/seed.h"
#include "doc/writers.h"
#include "sync/sync_node.h"

#include <blobstore/fs_blob_store.h>
#include <ui/search/quick_switcher.h>
#include <ui/text_renderer.h>

#include <filesystem>
#include <thread>

namespace chat::app {
namespace {

namespace ui = kavu::ui;
using namespace std::chrono_literals;

// Starts an in-memory sync member on the loopback address. On failure it records a non-fatal
// expectation with the error text and returns nullptr, so each caller must assert on the result.
std::unique_ptr<sync::SyncNode> member(const std::string& user, const std::string& name, crdt::Document doc,
                                       const std::string& secret) {
    auto node = sync::SyncNode::start_in_memory(
        {.bind_hosts = {"127.0.0.1"}, .user_id = user, .user_name = name}, std::move(doc), secret);
    EXPECT_TRUE(node) << node.error_text();
    return node ? node.release_value() : nullptr;
}

class SharingTest : public InteractionTest {
protected:
    void SetUp() override {
        InteractionTest::SetUp();
        // Sharing is on for every test here: a member for u_me with an empty document and a fresh
        // secret. The frame lets the interface pick it up.
        m_app.attach_sync(member("u_me", "Me", crdt::Document(), sync::new_secret()));
        frame();
    }
    // Only the tree's top-level children are searched, and a copy of the match is returned, so
    // later frames do not change it.
    std::optional<ui::AccessNode> node(std::string_view id) {
        auto tree = m_app.accessibility_tree();
        if (!tree)
            return std::nullopt;
        for (const ui::AccessNode& n : tree->children)
            if (n.id == id)
                return n;
        return std::nullopt;
    }
    // Keeps buttons, text fields and labels in tree order, which is the set the Tab checks compare
    // against.
    std::vector<std::string> entry_ids() {
        std::vector<std::string> ids;
        auto tree = m_app.accessibility_tree();
        for (const ui::AccessNode& n : tree->children)
            if (n.kind == ui::AccessKind::Button || n.kind == ui::AccessKind::TextField ||
                n.kind == ui::AccessKind::Label)
                ids.push_back(n.id);
        return ids;
    }
    // Frames until `done` holds (the members work on their own threads).
    template <typename F> bool frames_until(F done, std::chrono::milliseconds limit = 10s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            frame();
            if (done())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST_F(SharingTest, InviteFromTheWorkspaceMenuShowsTheTicketAndCopiesIt) {
    m_app.open_context_menu({MenuSubject::Kind::Workspace, "ws_acme"}, {600, 300});
    frame();
    // With sharing on, the workspace menu has two items, and the invite is the last.
    ASSERT_EQ(m_app.interface_state().menu.items().size(), 2u);
    EXPECT_EQ(m_app.interface_state().menu.items().back().label, "Invite people…");
    ASSERT_TRUE(m_app.activate_context_menu_item("context-menu:item:17")); // Invite people…
    frame();

    auto ticket = node("chat.invite-ticket");
    ASSERT_TRUE(ticket);
    // The ticket must be a single line so it can be pasted as one.
    EXPECT_EQ(ticket->label.find('\n'), std::string::npos) << "one line";
    auto parsed = sync::Ticket::parse(ticket->label);
    ASSERT_TRUE(parsed) << parsed.error_text();
    // The ticket must name this app's own sync member.
    EXPECT_EQ(parsed->addr.id, m_app.sync_member()->id());
    // Opening the dialog already copied the ticket, before any button was pressed.
    EXPECT_EQ(m_services.clipboard().text(), ticket->label);
    ASSERT_TRUE(node("chat.sharing-note"));
    EXPECT_NE(node("chat.sharing-note")->label.find("whole document"), std::string::npos);
    EXPECT_NE(node("chat.sharing-note")->label.find("every workspace"), std::string::npos);
    EXPECT_EQ(node("chat.sharing-status")->label, "Copied to the clipboard");

    // The dialog keeps the keyboard: Tab goes round its own controls only.
    EXPECT_EQ(entry_ids(),
              (std::vector<std::string>{"chat.invite-ticket", "chat.invite-copy", "chat.sharing-close",
                                        "chat.sharing-note", "chat.sharing-status", "chat.connected"}));
    EXPECT_EQ(node("chat.sharing-title")->label, "Invite people");
    // Four Tabs must come back round to the ticket field, so focus cycles only among the dialog's
    // controls.
    for (int i = 0; i < 4; ++i)
        key(ui::keys::kTab);
    EXPECT_EQ(m_app.interface_state().focus_id, "chat.invite-ticket");
    // Emptying the clipboard first means its contents afterwards come from the Copy button alone.
    m_services.clipboard().set_text("");
    ASSERT_TRUE(act("chat.invite-copy"));
    EXPECT_EQ(m_services.clipboard().text(), ticket->label);
    key(ui::keys::kEscape);
    frame();
    EXPECT_FALSE(node("chat.invite-ticket"));
    EXPECT_FALSE(m_app.interface_state().sharing.open());
}

TEST_F(SharingTest, TheActionsOpenTheDialogsAndAreOnlyOfferedWhileSharing) {
    auto tree = m_app.resource_tree();
    ASSERT_TRUE(tree);
    bool workspace_invite = false;
    bool join = false;
    // Looks for the invite action on a chat.workspace resource and the join action on
    // chat.sharing:document, each with its menu label.
    for (const auto& r : *tree) {
        for (const auto& a : r["actions"]) {
            if (r["kind"] == "chat.workspace" && a["id"] == "invite" && a["label"] == "Invite people…")
                workspace_invite = true;
            if (r["address"] == "chat.sharing:document" && a["id"] == "join" &&
                a["label"] == "Join a workspace…")
                join = true;
        }
    }
    EXPECT_TRUE(workspace_invite);
    EXPECT_TRUE(join);
    auto workspace = m_app.resource_by_address("chat.workspace:ws_acme");
    ASSERT_TRUE(workspace);
    EXPECT_NE(workspace->dump().find("\"invite\""), std::string::npos);
    EXPECT_TRUE(m_app.resource_by_address("chat.sharing:document"));

    ASSERT_TRUE(m_app.perform_operation(kavu::actions::OperationType::Effect, "chat.sharing",
                                        nlohmann::json{{"open", "join"}}));
    frame();
    EXPECT_EQ(m_app.interface_state().sharing.kind, SharingDialog::Kind::Join);
    ASSERT_TRUE(node("chat.join-ticket"));
    EXPECT_EQ(node("chat.join-ticket")->label, "Invite ticket");
    ASSERT_TRUE(m_app.perform_operation(kavu::actions::OperationType::Effect, "chat.sharing",
                                        nlohmann::json{{"open", "invite"}}));
    EXPECT_EQ(m_app.interface_state().sharing.kind, SharingDialog::Kind::Invite);
    // An unknown "open" value is refused.
    EXPECT_FALSE(m_app.perform_operation(kavu::actions::OperationType::Effect, "chat.sharing",
                                         nlohmann::json{{"open", "nothing"}}));
    // A "join" with an unparsable ticket is also refused.
    EXPECT_FALSE(m_app.perform_operation(kavu::actions::OperationType::Effect, "chat.sharing",
                                         nlohmann::json{{"join", "kavu-chat:garbage"}}));

    // The same actions run by their addresses, as an Effect only.
    m_app.close_sharing_dialog();
    auto by_address = [&](std::string resource, std::string action, kavu::actions::OperationType type) {
        return kavu::ui::perform_search_action(
            m_app, {.resource = std::move(resource), .action = std::move(action)}, type);
    };
    // Run as a View, the invite is refused with the error text checked below.
    auto refused = by_address("chat.workspace:ws_acme", "invite", kavu::actions::OperationType::View);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error_text(), "sharing requires an Effect operation");
    ASSERT_TRUE(by_address("chat.workspace:ws_acme", "invite", kavu::actions::OperationType::Effect));
    EXPECT_EQ(m_app.interface_state().sharing.kind, SharingDialog::Kind::Invite);
    ASSERT_TRUE(by_address("chat.sharing:document", "join", kavu::actions::OperationType::Effect));
    EXPECT_EQ(m_app.interface_state().sharing.kind, SharingDialog::Kind::Join);

    // A run that shares nothing offers neither.
    m_app.close_sharing_dialog();
    // Detaching the member turns sharing off. The sharing resource, the rail's join button, the
    // open effect and the menu's invite item all go, leaving the menu one item.
    m_app.attach_sync(nullptr);
    frame();
    EXPECT_EQ(m_app.resource_tree()->dump().find("chat.sharing"), std::string::npos);
    EXPECT_FALSE(region(HitKind::JoinWorkspace));
    EXPECT_FALSE(m_app.perform_operation(kavu::actions::OperationType::Effect, "chat.sharing",
                                         nlohmann::json{{"open", "invite"}}));
    m_app.open_context_menu({MenuSubject::Kind::Workspace, "ws_acme"}, {600, 300});
    EXPECT_EQ(m_app.interface_state().menu.items().size(), 1u);
}

TEST_F(SharingTest, AMalformedTicketIsRefusedAndTheDialogStays) {
    const HitRegion* join = region(HitKind::JoinWorkspace);
    ASSERT_TRUE(join);
    click(*join);
    ASSERT_EQ(m_app.interface_state().sharing.kind, SharingDialog::Kind::Join);
    // Three malformed inputs: an empty field, the ticket prefix with a bad body, and a plain word.
    for (std::string bad : {"", "kavu-chat:garbage", "hello"}) {
        // The field is emptied each round so the typed inputs do not run together.
        m_app.interface_state().sharing.field.set_text("");
        type(bad);
        key(ui::keys::kEnter);
        frame();
        ASSERT_TRUE(node("chat.sharing-status")) << bad;
        EXPECT_TRUE(m_app.interface_state().sharing.failed) << bad;
        EXPECT_EQ(m_app.interface_state().sharing.kind, SharingDialog::Kind::Join);
    }
    // A refused join adds no workspace: the count stays at the fixture's three.
    EXPECT_EQ(m_app.view().workspaces.size(), 3u);
}

TEST_F(SharingTest, JoiningShowsTheInvitersWorkspacesAndChangesFlowBothWays) {
    crdt::Document far_doc;
    doc::seed_home(far_doc, "u_far", "Farah Quill", "FQ");
    far_doc.commit();
    std::string far_workspace = doc::list_workspaces(far_doc).front().id;
    std::string far_channel;
    // Keeps the last text channel the inviter has, skipping voice channels.
    for (const ChannelEntry& c : doc::list_channels(far_doc))
        if (!c.voice)
            far_channel = c.id;
    auto inviter = member("u_far", "Farah Quill", std::move(far_doc), sync::new_secret());
    ASSERT_TRUE(inviter);

    // The rail's button, the ticket typed into the field, Enter.
    click(*region(HitKind::JoinWorkspace));
    ASSERT_TRUE(m_app.interface_state().sharing.field.focused());
    // The ticket text is typed character by character into the focused field, as a user would.
    type(inviter->ticket().to_text());
    key(ui::keys::kEnter);
    frame();
    // The join is done when the selection moves to the inviter's workspace. On timeout, the
    // dialog's status text is printed.
    ASSERT_TRUE(frames_until([&] { return m_app.selection().workspace == far_workspace; }))
        << (node("chat.sharing-status") ? node("chat.sharing-status")->label : "");
    EXPECT_FALSE(m_app.interface_state().sharing.open());
    // Four workspaces: this app's three plus the inviter's one.
    EXPECT_EQ(m_app.view().workspaces.size(), 4u) << "nothing of this document is lost";
    // The inviter ends up with four as well, so the merge runs both ways.
    EXPECT_TRUE(frames_until([&] {
        size_t count = 0;
        inviter->read([&](crdt::Document& d) { count = doc::list_workspaces(d).size(); });
        return count == 4;
    })) << "the inviter receives this document too";

    // Who is connected: the people panel and the tree.
    ASSERT_TRUE(frames_until([&] { return m_app.connected_people() == std::vector<std::string>{"u_far"}; }));
    const PersonEntry* far = m_app.view().find_person("u_far");
    ASSERT_TRUE(far);
    EXPECT_EQ(far->status, PresenceStatus::Online);
    // The connected line shows the display name, not the user id.
    EXPECT_EQ(node("chat.connected")->label, "Connected now: Farah Quill");

    // A message sent here reaches the inviter, and one of theirs shows here,
    // without going through a file.
    m_app.select_channel(far_channel);
    frame();
    // The message goes through the normal dispatch path, so it reaches the inviter only by sync.
    m_app.dispatch(ChatAction{ChatAction::SendMessage{
        .channel = far_channel, .id = "m_here", .author = "u_me", .ts = 1782480000, .text = "from here"}});
    EXPECT_TRUE(frames_until([&] {
        bool found = false;
        inviter->read([&](crdt::Document& d) {
            for (const MessageView& m : doc::read_messages(d, far_channel))
                found = found || m.id == "m_here";
        });
        return found;
    }));
    // The inviter writes to its own document; the check below waits for the message to appear
    // here.
    inviter->edit([&](crdt::Document& d) {
        doc::apply_action(d, {ChatAction::SendMessage{.channel = far_channel,
                                                      .id = "m_far",
                                                      .author = "u_far",
                                                      .ts = 1782480001,
                                                      .text = "from far"}});
    });
    EXPECT_TRUE(frames_until([&] { return message("m_far") != nullptr; }));

    // The inviter leaves: no longer connected, shown away.
    inviter.reset();
    EXPECT_TRUE(frames_until([&] { return m_app.connected_people().empty(); }, 20s));
    // The person is still known after leaving, only marked Offline.
    ASSERT_TRUE(m_app.view().find_person("u_far"));
    EXPECT_EQ(m_app.view().find_person("u_far")->status, PresenceStatus::Offline);
}

// The wheel does not reach what the join dialog covers: neither the
// message list under the dialog nor the sidebar beside it scrolls while it
// is open. Closed, the same wheel scrolls the list.
TEST_F(SharingTest, TheWheelOverTheJoinDialogScrollsNothingBehindIt) {
    // More channels than the sidebar shows, so that it could scroll.
    for (int i = 0; i < 24; ++i)
        doc::apply_action(m_doc, {ChatAction::CreateChannel{.workspace = "ws_acme",
                                                            .category = "cat_acme_main",
                                                            .id = "c_extra" + std::to_string(i),
                                                            .name = "extra-" + std::to_string(i),
                                                            .kind = ChannelKind::Text}});
    frame();
    ASSERT_GT(m_app.interface_state().frame.sidebar_content,
              m_app.interface_state().frame.sidebar_list.height());
    const HitRegion* join = region(HitKind::JoinWorkspace);
    ASSERT_TRUE(join);
    click(*join);
    ASSERT_EQ(m_app.interface_state().sharing.kind, SharingDialog::Kind::Join);
    const HitRegion* field = region(HitKind::JoinTicketField);
    ASSERT_TRUE(field);
    // These are references, so each check below reads the state as of the latest frame.
    const FrameState& state = m_app.interface_state().frame;
    const MessageListState& list = m_app.interface_state().list;
    // On the dialog's card above its field (where its note is), and on the
    // field itself.
    const ui::Point over_dialog = {centre(*field).x, field->rect.y0 - 12};
    const ui::Point over_field = centre(*field);
    const ui::Point beside = {state.sidebar_list.x0 + 40, state.sidebar_list.y0 + 40};
    const ui::Point over_list = {(state.main_x0 + state.main_x1) / 2, state.header.y1 + 60};
    // Each of the four points gets three wheel steps, alternating direction. A leak would show at
    // the first step's check.
    for (ui::Point at : {over_dialog, over_field, beside, over_list})
        for (double dy : {48.0, -48.0, 48.0}) {
            send(ui::Wheel{.pos = at, .dy = dy});
            frame();
            EXPECT_EQ(list.scroll_offset, 0) << at.x << "," << at.y;
            EXPECT_EQ(state.sidebar_scroll, 0) << at.x << "," << at.y;
        }
    EXPECT_TRUE(m_app.interface_state().sharing.open());

    key(ui::keys::kEscape);
    frame();
    ASSERT_FALSE(m_app.interface_state().sharing.open());
    // Once the dialog is closed, a wheel of -48 at the same point must raise the list's scroll
    // offset above 0.
    send(ui::Wheel{.pos = over_dialog, .dy = -48});
    frame();
    EXPECT_GT(list.scroll_offset, 0) << "the list scrolls once the dialog is closed";
}

// A picture posted by a member whose blob is not here is asked of the
// others: the card shows it loading until the bytes arrive and verify, then
// the picture loads.
TEST_F(SharingTest, AMissingAttachmentBlobIsFetchedFromTheOthers) {
    namespace fs = std::filesystem;
    // A per-process directory, cleared first, holds two separate stores: this app's and the
    // inviter's.
    fs::path dir = fs::temp_directory_path() / ("kavu-sharing-blobs-" + std::to_string(getpid()));
    fs::remove_all(dir);
    auto here = std::make_shared<blobstore::FsBlobStore>(dir / "here", blobstore::BlobLimits{});
    auto there = std::make_shared<blobstore::FsBlobStore>(dir / "there", blobstore::BlobLimits{});
    // This app's store is installed process-wide; the inviter is given the other one directly.
    blobstore::set_store(here);

    crdt::Document far_doc;
    doc::seed_home(far_doc, "u_far", "Farah Quill", "FQ");
    far_doc.commit();
    auto far = sync::SyncNode::start_in_memory(
        {.bind_hosts = {"127.0.0.1"}, .user_id = "u_far", .user_name = "Farah Quill", .blobs = there},
        std::move(far_doc), sync::new_secret());
    ASSERT_TRUE(far) << far.error_text();
    auto inviter = far.release_value();
    ASSERT_TRUE(m_app.join_workspace(inviter->ticket().to_text()));
    // The join is done once the inviter's ws_home appears in this app's view.
    ASSERT_TRUE(frames_until([&] { return m_app.view().find_workspace("ws_home") != nullptr; }));
    m_app.select_channel("c_general");

    // A one-pixel PNG the inviter does not have yet either.
    const std::vector<uint8_t> png = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d,
                                      0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
                                      0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
                                      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0,
                                      0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00,
                                      0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // The blob is addressed by this key. The attachment below refers to the key only, not the
    // bytes.
    std::string key = blobstore::key_of(png);
    inviter->edit([&](crdt::Document& d) {
        doc::apply_action(
            d, {ChatAction::SendMessage{.channel = "c_general",
                                        .id = "m_pic",
                                        .author = "u_far",
                                        .ts = 1782480001,
                                        .text = "",
                                        .attachment = Attachment{Attachment::Image{"dot.png", key, 1, 1}}}});
    });
    ASSERT_TRUE(frames_until([&] { return message("m_pic") != nullptr; }));
    // With the blob absent both here and at the inviter, the card stays in its loading state.
    EXPECT_TRUE(frames_until([&] { return m_app.fetching_blob(key); })) << "the card shows it loading";
    EXPECT_FALSE(here->has(key));

    // The inviter gets the bytes; they reach this member and the picture.
    ASSERT_TRUE(there->put(png, blobstore::sniff(png)));
    // Success needs both: the bytes stored here and the fetch no longer pending.
    EXPECT_TRUE(frames_until([&] { return here->has(key) && !m_app.fetching_blob(key); }));
    // The bytes stored here must equal the originals exactly.
    EXPECT_EQ(here->get(key), png);
    EXPECT_TRUE(
        frames_until([&] { return m_app.images().get(image_address(key)).state == ui::ImageState::Ready; }));
    // The process-wide store is cleared before its directory is removed.
    blobstore::set_store(nullptr);
    fs::remove_all(dir);
}

// Videos and files whose bytes are asked of the others say so on their
// cards instead of their size, until the bytes are in.
TEST_F(SharingTest, VideoAndFileCardsShowLoadingWhileTheirBlobIsFetched) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("kavu-sharing-cards-" + std::to_string(getpid()));
    fs::remove_all(dir);
    auto here = std::make_shared<blobstore::FsBlobStore>(dir / "here", blobstore::BlobLimits{});
    auto there = std::make_shared<blobstore::FsBlobStore>(dir / "there", blobstore::BlobLimits{});
    blobstore::set_store(here);
    crdt::Document far_doc;
    doc::seed_home(far_doc, "u_far", "Farah Quill", "FQ");
    far_doc.commit();
    auto far = sync::SyncNode::start_in_memory(
        {.bind_hosts = {"127.0.0.1"}, .user_id = "u_far", .user_name = "Farah Quill", .blobs = there},
        std::move(far_doc), sync::new_secret());
    ASSERT_TRUE(far) << far.error_text();
    auto inviter = far.release_value();
    ASSERT_TRUE(m_app.join_workspace(inviter->ticket().to_text()));
    ASSERT_TRUE(frames_until([&] { return m_app.view().find_workspace("ws_home") != nullptr; }));
    m_app.select_channel("c_general");

    // Draws one frame into a fresh scene and joins every shaped text run with newlines, so a
    // card's wording can be searched.
    auto drawn = [&] {
        sync();
        ui::Scene scene;
        ui::FrameContext context{m_theme, m_window, m_now, m_services, m_pointer};
        m_app.draw(scene, context);
        std::string all;
        for (const ui::DrawCommand& c : scene.commands())
            if (const auto* t = std::get_if<ui::draw::Text>(&c); t && t->text)
                all += ui::shaped_text_string(*t->text) + "\n";
        return all;
    };
    struct Case {
        std::string id;
        std::vector<uint8_t> bytes;
        Attachment attachment;
        std::string loading, loaded;
    };
    // The filler sizes, 5000 and 3000 bytes, match the sizes given in each attachment.
    std::vector<uint8_t> film(5000, 7), notes(3000, 9);
    // For each card: the text shown while its blob is fetched, and a prefix of the size line that
    // replaces it.
    const Case cases[] = {
        {"m_film", film, Attachment{Attachment::Video{"film.mp4", blobstore::key_of(film), 640, 360, 5000}},
         "Loading shared video…", "video · "},
        {"m_notes", notes, Attachment{Attachment::File{"notes.pdf", blobstore::key_of(notes), 3000}},
         "Loading shared file…", "PDF · "},
    };
    for (const Case& c : cases) {
        // The key is read back from the attachment, so the fetch check follows whatever blob the
        // card names.
        std::string key = c.attachment.blob();
        inviter->edit([&](crdt::Document& d) {
            doc::apply_action(d, {ChatAction::SendMessage{.channel = "c_general",
                                                          .id = c.id,
                                                          .author = "u_far",
                                                          .ts = 1782480001,
                                                          .text = "",
                                                          .attachment = c.attachment}});
        });
        // The card must exist and its fetch must have started before the loading text is checked.
        ASSERT_TRUE(frames_until([&] { return message(c.id) != nullptr && m_app.fetching_blob(key); }))
            << c.id;
        std::string texts = drawn();
        EXPECT_NE(texts.find(c.loading), std::string::npos) << texts;
        EXPECT_EQ(texts.find(c.loaded), std::string::npos) << texts;

        // Putting the bytes on the inviter's side lets the fetch finish; the blob info is left at
        // its defaults.
        ASSERT_TRUE(there->put(c.bytes, blobstore::BlobInfo{}));
        EXPECT_TRUE(frames_until([&] { return here->has(key) && !m_app.fetching_blob(key); })) << c.id;
        texts = drawn();
        EXPECT_EQ(texts.find(c.loading), std::string::npos) << texts;
        EXPECT_NE(texts.find(c.loaded), std::string::npos) << texts;
    }
    // The process-wide store is cleared so it no longer points into the directory being removed.
    blobstore::set_store(nullptr);
    fs::remove_all(dir);
}

} // namespace
} // namespace chat::app
