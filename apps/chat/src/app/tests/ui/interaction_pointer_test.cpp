#include "interaction_fixture.h"

namespace chat::app {
namespace {

namespace ui = kavu::ui;

using PointerTest = InteractionTest;

// A horizontal drag over a channel row: released far enough to the left it
// deletes the channel, barely moved it opens it, in between nothing.
TEST_F(PointerTest, ChannelRowSwipeThresholds) {
    const struct {
        double distance;
        bool opens;
        bool deletes;
    } cases[] = {
        {0, true, false}, {5.5, true, false}, {6, false, false}, {87.5, false, false}, {88, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.distance);
        act("chat.channel:c_crit");
        frame();
        const HitRegion* row = region(HitTarget::with_id(HitKind::Channel, "c_random"));
        ASSERT_TRUE(row);
        ui::Point start = centre(*row);
        press(start);
        ASSERT_TRUE(m_app.interface_state().frame.swipe);
        move({start.x - c.distance, start.y});
        release({start.x - c.distance, start.y});
        EXPECT_FALSE(m_app.interface_state().frame.swipe);
        frame();
        EXPECT_EQ(m_app.selection().channel == "c_random", c.opens);
        EXPECT_EQ(channel("c_random") == nullptr, c.deletes);
    }
}

TEST_F(PointerTest, SwipeDeleteNeedsWritePermission) {
    deny_writing();
    const HitRegion* row = region(HitTarget::with_id(HitKind::Channel, "c_random"));
    ASSERT_TRUE(row);
    ui::Point start = centre(*row);
    press(start);
    move({start.x - 120, start.y});
    release({start.x - 120, start.y});
    frame();
    EXPECT_TRUE(channel("c_random"));
}

TEST_F(PointerTest, SecondaryPressOpensTheMenuOfWhatLiesUnderThePointer) {
    auto labels = [&] {
        std::vector<std::string> out;
        for (const auto& item : m_app.interface_state().menu.items())
            out.push_back(item.label);
        return out;
    };
    using Labels = std::vector<std::string>;
    const HitRegion* row = region(HitTarget::with_id(HitKind::Channel, "c_random"));
    ASSERT_TRUE(row);
    press(centre(*row), ui::PointerButton::Secondary);
    ASSERT_TRUE(m_app.menu_shown());
    EXPECT_EQ(labels(), (Labels{"Delete", "Archive / unarchive", "Rename", "Move up", "Move down"}));
    EXPECT_EQ(m_app.interface_state().menu_subject, (MenuSubject{MenuSubject::Kind::Channel, "c_random"}));
    EXPECT_EQ(m_app.interface_state().menu.items()[0].style, ui::MenuItemStyle::Destructive);

    // A second secondary press replaces the menu.
    const HitRegion* header = region(HitTarget::with_id(HitKind::CategoryToggle, "cat_acme_main"));
    ASSERT_TRUE(header);
    press(centre(*header), ui::PointerButton::Secondary);
    EXPECT_EQ(labels(),
              (Labels{"New text channel", "New voice channel", "Rename", "Collapse / expand", "Delete"}));
    EXPECT_EQ(m_app.interface_state().menu_subject,
              (MenuSubject{MenuSubject::Kind::Category, "cat_acme_main"}));

    // Choosing an item with the pointer carries it out for the subject.
    frame();
    ui::Rect menu = m_app.interface_state().menu.rect();
    ui::Point first{(menu.x0 + menu.x1) / 2, menu.y0 + 16};
    move(first);
    press(first);
    release(first);
    frame();
    EXPECT_FALSE(m_app.menu_shown());
    ASSERT_TRUE(m_app.composers().renaming);
    EXPECT_EQ(channel(m_app.composers().renaming->id)->category, "cat_acme_main");

    // Anywhere else the workspace's menu opens; outside every region none.
    key(ui::keys::kEscape);
    const HitRegion* send = region(HitKind::Send);
    ASSERT_TRUE(send);
    press(centre(*send), ui::PointerButton::Secondary);
    EXPECT_EQ(labels(), (Labels{"New category"}));
    EXPECT_EQ(m_app.interface_state().menu_subject, (MenuSubject{MenuSubject::Kind::Workspace, "ws_acme"}));
}

TEST_F(PointerTest, HoveredMessageRowOpensTheMessageMenu) {
    m_app.selection().thread.reset();
    m_app.navigation().thread_shown = false;
    frame();
    const HitRegion* focus = region(HitKind::FocusMain);
    ASSERT_TRUE(focus);
    // The rows stand above the composer; hover one, then draw again.
    for (double y = focus->rect.y0 - 30; y > 100 && !region(HitKind::MessageMenu); y -= 40) {
        move({(focus->rect.x0 + focus->rect.x1) / 2, y});
        frame();
    }
    const HitRegion* row = region(HitKind::MessageMenu);
    ASSERT_TRUE(row);
    std::string id = row->target.id;
    // Every message registers the region; press inside it.
    move(centre(*row));
    frame();
    row = region(HitKind::MessageMenu);
    ASSERT_TRUE(row);
    id = row->target.id;
    press(centre(*row), ui::PointerButton::Secondary);
    ASSERT_TRUE(m_app.menu_shown());
    EXPECT_EQ(m_app.interface_state().menu_subject, (MenuSubject{MenuSubject::Kind::Message, id}));
    // Reacting, replying, copying and pinning for everyone's messages; one's
    // own can also be edited and deleted.
    const MessageView* message = m_app.view().find_message(id);
    ASSERT_TRUE(message);
    EXPECT_EQ(m_app.interface_state().menu.items().size(), message->author == "u_me" ? 6u : 4u);
}

TEST_F(PointerTest, HoverSetsCursorsAndTooltips) {
    const HitRegion* send = region(HitKind::Send);
    ASSERT_TRUE(send);
    move(centre(*send));
    EXPECT_EQ(m_services.cursor(), ui::CursorShape::Hand);
    EXPECT_TRUE(m_app.interface_state().tooltips.is_pending());
    advance(std::chrono::milliseconds(600));
    frame();
    ASSERT_TRUE(m_app.interface_state().tooltips.visible());
    EXPECT_EQ(m_app.interface_state().tooltips.visible()->text, "Send message");

    const HitRegion* field = region(HitKind::FocusMain);
    ASSERT_TRUE(field);
    move(centre(*field));
    EXPECT_EQ(m_services.cursor(), ui::CursorShape::Text);

    // Over the header's empty middle: the conversation's full name and topic.
    ui::Rect header = m_app.interface_state().frame.header;
    ui::Point middle{header.x0 + header.width() * 0.55, (header.y0 + header.y1) / 2};
    ASSERT_FALSE(regions().hit(middle));
    move(middle);
    advance(std::chrono::milliseconds(600));
    frame();
    ASSERT_TRUE(m_app.interface_state().tooltips.visible());
    EXPECT_EQ(m_app.interface_state().tooltips.visible()->text,
              "# design-crit — Share work, get sharp feedback");
}

TEST_F(PointerTest, ClicksOnRegionsActivateThem) {
    const HitRegion* inbox = region(HitKind::Inbox);
    ASSERT_TRUE(inbox);
    click(*inbox);
    EXPECT_TRUE(m_app.navigation().inbox_view);

    // An inbox row of another workspace opens at the click.
    const HitRegion* kernel = region(HitTarget::with_id(HitKind::Channel, "c_kernel"));
    ASSERT_TRUE(kernel);
    click(*kernel);
    EXPECT_EQ(m_app.selection().channel, "c_kernel");

    const HitRegion* context = region(HitKind::CurrentContext);
    ASSERT_TRUE(context);
    click(*context);
    EXPECT_FALSE(m_app.navigation().inbox_view);
}

TEST_F(PointerTest, WheelOverTheListScrollsIt) {
    const HitRegion* field = region(HitKind::FocusMain);
    ASSERT_TRUE(field);
    ui::Point over_list{(field->rect.x0 + field->rect.x1) / 2, field->rect.y0 - 120};
    move(over_list);
    double before = m_app.interface_state().list.scroll_offset;
    send(ui::Wheel{.pos = over_list, .dy = -96});
    EXPECT_GT(m_app.interface_state().list.scroll_offset, before);
}

// The open thread scrolls under the wheel on its own, kept inside its rows;
// the main list does not move, and the thread composer takes no scrolling.
TEST_F(PointerTest, WheelOverTheThreadScrollsItsRows) {
    m_window = {0, 0, 1280, 500};
    frame();
    const FrameState& f = m_app.interface_state().frame;
    const MessageListState& list = m_app.interface_state().list;
    ASSERT_FALSE(f.thread_rows.is_empty());
    ASSERT_GE(f.thread_rows.x0, f.right_panel.x0);
    double overflow = list.thread_content_height - f.thread_rows.height();
    ASSERT_GT(overflow, 100) << "the demo thread must be taller than its rows here";
    // A thread opens on its latest replies.
    EXPECT_EQ(list.thread_offset, 0);
    double main_before = list.scroll_offset;

    ui::Point over{(f.thread_rows.x0 + f.thread_rows.x1) / 2, f.thread_rows.y0 + 30};
    move(over);
    frame();
    EXPECT_TRUE(send(ui::Wheel{.pos = over, .dy = -48}));
    EXPECT_DOUBLE_EQ(list.thread_offset, 44);
    frame();
    EXPECT_DOUBLE_EQ(list.thread_offset, 44);
    EXPECT_EQ(list.scroll_offset, main_before);

    // Far past either end: clamped at once and after the next frame.
    send(ui::Wheel{.pos = over, .dy = -4800});
    EXPECT_DOUBLE_EQ(list.thread_offset, overflow);
    frame();
    EXPECT_DOUBLE_EQ(list.thread_offset, overflow);
    send(ui::Wheel{.pos = over, .dy = 4800});
    EXPECT_DOUBLE_EQ(list.thread_offset, 0);

    const HitRegion* composer = region(HitKind::FocusThread);
    ASSERT_TRUE(composer);
    send(ui::Wheel{.pos = centre(*composer), .dy = -48});
    EXPECT_DOUBLE_EQ(list.thread_offset, 0);

    // Another thread opens on its latest replies again.
    send(ui::Wheel{.pos = over, .dy = -48});
    frame();
    ASSERT_GT(list.thread_offset, 0);
    m_app.interface_state().list.thread_scrolled = "another thread";
    frame();
    EXPECT_EQ(list.thread_offset, 0);
}

// A reply of the local person's own offers the message menu in the thread
// panel, and editing it opens the inline editor in its row there.
TEST_F(PointerTest, OwnThreadRepliesOfferTheMessageMenuAndEditInPlace) {
    frame();
    ui::Rect panel = m_app.interface_state().frame.right_panel;
    ASSERT_FALSE(panel.is_empty());
    const HitRegion* reply = nullptr;
    for (const HitRegion& r : regions().all())
        if (r.target.kind == HitKind::MessageMenu && r.rect.x0 >= panel.x0)
            reply = &r;
    ASSERT_TRUE(reply);
    const MessageView* m = message(reply->target.id);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->parent.has_value());
    EXPECT_TRUE(m_app.identity().is_local(m->author));
    // Every row of the thread offers the menu: the root and each reply.
    size_t rows = 1;
    for (const MessageView& v : m_app.view().messages)
        rows += v.parent && *v.parent == *m->parent;
    size_t menus = 0;
    for (const HitRegion& r : regions().all())
        menus += r.target.kind == HitKind::MessageMenu && r.rect.x0 >= panel.x0;
    EXPECT_EQ(menus, rows);

    std::string id = reply->target.id;
    press(centre(*reply), ui::PointerButton::Secondary);
    ASSERT_TRUE(m_app.menu_shown());
    EXPECT_EQ(m_app.interface_state().menu_subject, (MenuSubject{MenuSubject::Kind::Message, id}));

    m_app.start_edit(id);
    frame();
    for (HitKind kind : {HitKind::FocusEdit, HitKind::EditSave, HitKind::EditCancel}) {
        const HitRegion* r = region(kind);
        ASSERT_TRUE(r) << static_cast<int>(kind);
        EXPECT_GE(r->rect.x0, panel.x0);
        EXPECT_LE(r->rect.x1, panel.x1 - 8);
    }
    // While it is edited the row offers no menu of its own.
    for (const HitRegion& r : regions().all())
        EXPECT_FALSE(r.target.kind == HitKind::MessageMenu && r.target.id == id);
}

} // namespace
} // namespace chat::app
