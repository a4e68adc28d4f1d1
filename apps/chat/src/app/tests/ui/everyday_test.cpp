// What a person meets in the first minutes of everyday use, driven through
// the application's hooks as the window loop drives them.
#include "interaction_fixture.h"

#include "app/frame/message_list.h"
#include "app/frame/message_rows.h"
#include "app/interaction/focus.h"

#include "actions/action_specs.h"
#include "doc/readers.h"

#include <ui/search/quick_switcher.h>
#include <ui/text_renderer.h>

#include <set>

namespace chat::app {
namespace {

namespace ui = kavu::ui;

// Adds frame-reading helpers to the interaction fixture. They draw into a fresh Scene and collect
// its texts, its context-menu labels and the hit regions of message controls, so that each test
// can assert on what a person would see after driving the app as the window loop does.
class EverydayTest : public InteractionTest {
protected:
    // Draws one frame and returns the texts it drew, in drawing order.
    std::vector<std::string> drawn_texts() {
        // sync() runs before drawing so that the frame reflects the latest document and pointer
        // state. Only Text commands that carry shaped text are collected.
        sync();
        kavu::ui::Scene scene;
        kavu::ui::FrameContext context{m_theme, m_window, m_now, m_services, m_pointer};
        m_app.draw(scene, context);
        std::vector<std::string> texts;
        for (const ui::DrawCommand& c : scene.commands())
            if (const auto* t = std::get_if<ui::draw::Text>(&c); t && t->text)
                texts.push_back(ui::shaped_text_string(*t->text));
        return texts;
    }
    // The texts one frame drew, with where and how large.
    struct DrawnText {
        std::string text;
        ui::Point origin;
        ui::Size size;
    };
    // Draws the same way as drawn_texts, but keeps each text's origin and shaped size so that
    // tests can compare heights and positions.
    std::vector<DrawnText> drawn_text_boxes() {
        sync();
        kavu::ui::Scene scene;
        kavu::ui::FrameContext context{m_theme, m_window, m_now, m_services, m_pointer};
        m_app.draw(scene, context);
        std::vector<DrawnText> texts;
        for (const ui::DrawCommand& c : scene.commands())
            if (const auto* t = std::get_if<ui::draw::Text>(&c); t && t->text)
                texts.push_back(
                    {ui::shaped_text_string(*t->text), t->origin, ui::shaped_text_size(*t->text)});
        return texts;
    }
    // The labels of the open context menu, in order.
    std::vector<std::string> menu_labels() const {
        std::vector<std::string> labels;
        for (const auto& item : m_app.interface_state().menu.items())
            labels.push_back(item.label);
        return labels;
    }
    // The region of a message's control, whatever its anchor.
    const HitRegion* control(HitKind kind, std::string_view message) const {
        for (const HitRegion& r : regions().all())
            if (r.target.kind == kind && r.target.id == message)
                return &r;
        return nullptr;
    }
    static bool has(const std::vector<std::string>& texts, std::string_view text) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    // Adds a message to c_crit directly through the document, bypassing the composer. The author
    // defaults to u_lena, and ts is in seconds, the unit the day tests count in with steps of
    // 86400.
    void post(std::string id, int64_t ts, std::string text, std::string author = "u_lena") {
        doc::apply_action(m_doc, {ChatAction::SendMessage{.channel = "c_crit",
                                                          .id = std::move(id),
                                                          .author = std::move(author),
                                                          .ts = ts,
                                                          .text = std::move(text)}});
    }
};

TEST_F(EverydayTest, BackInTheCompactThreadReturnsToTheConversation) {
    // A 1000x760 window puts the app in its compact layout, which the assertion below checks.
    m_window = {0, 0, 1000, 760};
    m_app.selection().thread.reset();
    m_app.navigation().thread_shown = false;
    frame();
    ASSERT_TRUE(act("chat.open-thread:m_concept"));
    advance(std::chrono::seconds(1));
    frame();
    // The reference stays bound to the live frame state, so it can be read again after later
    // frames.
    const FrameState& state = m_app.interface_state().frame;
    ASSERT_TRUE(state.compact);
    const HitRegion* back = region(HitKind::CloseThread);
    ASSERT_NE(back, nullptr);
    click(*back);
    advance(std::chrono::milliseconds(16));
    frame();
    EXPECT_FALSE(m_app.selection().thread);
    // After Back, the right side is closed as a whole, not just the thread.
    EXPECT_FALSE(state.right.effectively_open());
    // Neither the thread nor the people list covers the conversation.
    EXPECT_TRUE(state.right_panel.is_empty());
    EXPECT_EQ(region(HitKind::CloseThread), nullptr);
    EXPECT_NE(region(HitKind::FocusMain), nullptr);
    EXPECT_TRUE(m_app.composers().main.focused());
}

TEST_F(EverydayTest, EditHistoryListsEachVersionWithTheTimeItWasWritten) {
    ASSERT_NE(message("m_me2"), nullptr);
    int64_t posted = message("m_me2")->ts;
    // The two edits fall 60 s and 180 s after the message was posted.
    int64_t first_edit = posted + 60;
    int64_t second_edit = posted + 180;
    for (auto [at, text] :
         {std::pair{first_edit, "second version"}, std::pair{second_edit, "third version"}}) {
        // The init-capture copies the current time into the clock lambda, so each edit is stamped
        // with its own time.
        m_app.set_clock([at = at] { return at; });
        m_app.start_edit("m_me2");
        m_app.composers().editor.set_text(text);
        m_app.save_edit();
        frame();
    }
    ASSERT_TRUE(act("chat.edit-history:m_me2"));
    frame();
    ASSERT_TRUE(m_app.interface_state().list.history_popup_message);
    std::vector<HistoryLine> lines = history_lines(*message("m_me2"));
    // Three versions: the current text and the two texts it replaced.
    ASSERT_EQ(lines.size(), 3u);
    // Lines read newest first. The current text carries the time of the last edit, and each
    // earlier text carries the time it was written, so the oldest line shows the posting time.
    EXPECT_EQ(lines[0].label, "Now · " + time_of_day(second_edit));
    EXPECT_EQ(*lines[0].text, "third version");
    EXPECT_EQ(lines[1].label, "Edited · " + time_of_day(first_edit));
    EXPECT_EQ(*lines[1].text, "second version");
    EXPECT_EQ(lines[2].label, "Edited · " + time_of_day(posted));

    // The starting content stamps its earlier version with the time that
    // version was written; it still reads newest first.
    std::vector<HistoryLine> nika = history_lines(*message("m_nika"));
    ASSERT_EQ(nika.size(), 2u);
    EXPECT_EQ(nika[0].label, "Now · 11:59");
    EXPECT_EQ(nika[1].label, "Edited · 11:57");
}

TEST_F(EverydayTest, WindowTitleNamesTheConversationAndItsWorkspace) {
    m_app.select_channel("c_crit");
    frame();
    EXPECT_EQ(m_app.window_title(), "#design-crit — Acme Design — Kavu Chat");
    m_app.select_channel("c_kernel");
    frame();
    EXPECT_EQ(m_app.window_title(), "#kernel — Kavu Core — Kavu Chat");
    m_app.selection().channel.clear();
    // With no channel selected, the title is only the app's name; no frame is needed because the
    // title is read directly.
    EXPECT_EQ(m_app.window_title(), "Kavu Chat");
}

TEST(DayLabel, CountsDaysFromTheReferenceDay) {
    const int64_t friday = 1782477600; // 2026-06-26 12:40 UTC
    const struct {
        std::optional<int64_t> ts;
        std::string expected;
    } cases[] = {
        {std::nullopt, "Today"},
        {friday - 12 * 3600, "Today"}, // 00:40 the same day
        {friday + 86400, "Today"},     // a clock running ahead
        {friday - 86400, "Yesterday"}, // Thursday
        {friday - 2 * 86400, "Wednesday"},
        {friday - 6 * 86400, "Saturday"},      // 2026-06-20
        {friday - 7 * 86400, "June 19, 2026"}, // a week back is a date
        {1767225600 - 1, "December 31, 2025"}, // across the year
        {951782400, "February 29, 2000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(day_label(c.ts, friday), c.expected) << (c.ts ? *c.ts : -1);
}

TEST_F(EverydayTest, DaySeparatorsStandBetweenMessagesOfDifferentDays) {
    const int64_t saturday = 1782554400; // 2026-06-27 10:00 UTC
    const int64_t sunday = 1782640800;   // 2026-06-28 10:00 UTC
    // The clock stands one minute after Sunday's first message, so Saturday reads as "Yesterday"
    // and Sunday as "Today".
    m_app.set_clock([=] { return sunday + 60; });
    post("m_sat", saturday, "saturday note");
    post("m_sun1", sunday, "sunday note");
    post("m_sun2", sunday + 30, "same day, same author");
    frame();
    const ListLayout& layout = *m_app.interface_state().list.layout;
    std::vector<std::string> breaks;
    for (const ListRow& row : layout.rows)
        if (row.day_break)
            breaks.push_back(row.measure.id);
    // A separator goes before the first message of each new day, and m_sun2, on the same day as
    // m_sun1, gets none.
    EXPECT_EQ(breaks, (std::vector<std::string>{"m_sat", "m_sun1"}));
    // A new day opens a new group even for the same author within minutes.
    EXPECT_TRUE(layout.find("m_sat")->measure.first_in_group);
    EXPECT_FALSE(layout.find("m_sun2")->measure.first_in_group);

    std::vector<std::string> bottom = drawn_texts();
    EXPECT_TRUE(has(bottom, "Yesterday"));
    EXPECT_TRUE(has(bottom, "Today"));
    // The oldest messages are from Friday, two days before the clock's day.
    m_app.interface_state().list.scroll_offset = 1e6;
    m_app.interface_state().list.at_bottom = false;
    frame();
    std::vector<std::string> top = drawn_texts();
    EXPECT_TRUE(has(top, "Friday"));
    EXPECT_FALSE(has(top, "Today"));
}

TEST_F(EverydayTest, AccessibilityIdsAreUniqueAndNodesOnScreenHaveBounds) {
    // The people panel's close button and the header's people button both
    // toggle the right panel.
    m_app.selection().thread.reset();
    m_app.navigation().thread_shown = false;
    frame();
    // The right panel must be open, because both toggle-details controls come from it and from the
    // header.
    ASSERT_TRUE(m_app.interface_state().frame.right.effectively_open());
    std::optional<ui::AccessNode> tree = m_app.accessibility_tree();
    ASSERT_TRUE(tree);
    std::set<std::string> ids;
    std::function<void(const ui::AccessNode&)> walk = [&](const ui::AccessNode& node) {
        // insert().second is false for an id already seen, which flags a duplicate anywhere in the
        // tree.
        EXPECT_TRUE(ids.insert(node.id).second) << "repeated id " << node.id;
        for (const ui::AccessNode& child : node.children)
            walk(child);
    };
    walk(*tree);
    EXPECT_TRUE(ids.count("chat.toggle-details"));
    // The second control with the same action gets the id suffix "@2" instead of repeating the
    // first control's id.
    EXPECT_TRUE(ids.count("chat.toggle-details@2"));

    const ui::AccessNode* list = nullptr;
    for (const ui::AccessNode& child : tree->children)
        if (child.id == "message-list")
            list = &child;
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(list->bounds.is_empty());
    size_t placed = 0;
    // Items scrolled out of view have empty bounds and are skipped. Each placed item's top-left
    // corner, one pixel in, must lie inside the list's bounds.
    for (const ui::AccessNode& item : list->children) {
        if (item.bounds.is_empty())
            continue;
        ++placed;
        EXPECT_TRUE(list->bounds.contains({item.bounds.x0 + 1, item.bounds.y0 + 1})) << item.id;
    }
    // The newest messages are on screen; the last one always is.
    EXPECT_GE(placed, 2u);
    EXPECT_FALSE(list->children.back().bounds.is_empty());

    // The second control acts under its own id: the panel's close button
    // closes the panel as the header's button would.
    ASSERT_TRUE(act("chat.toggle-details@2"));
    EXPECT_FALSE(m_app.interface_state().frame.right.effectively_open());
}

TEST_F(EverydayTest, EveryMessageOffersItsActionsOnHoverAndInItsMenu) {
    m_app.selection().thread.reset();
    m_app.navigation().thread_shown = false;
    frame();
    // A message of Lena's without reactions or replies, at the bottom.
    post("m_plain", 1782479400, "plain words");
    frame();
    std::optional<ui::Rect> row;
    // Finds the rect of the new row among those recorded by the last frame.
    for (const auto& [id, rect] : m_app.interface_state().frame.message_rows)
        if (id == "m_plain")
            row = rect;
    ASSERT_TRUE(row);
    // Hovering the row shows its bar: react, reply, more (no edit on
    // another person's message).
    move({row->x0 + 200, row->y0 + 20});
    std::vector<std::string> texts = drawn_texts();
    EXPECT_TRUE(has(texts, "💬"));
    EXPECT_TRUE(has(texts, "⋯"));
    // Lena is not the local author, so her message has no edit control.
    EXPECT_FALSE(control(HitKind::StartEdit, "m_plain"));
    const HitRegion* react = nullptr;
    // Scans all regions because the control can be anchored anywhere; if several match, the last
    // one wins.
    for (const HitRegion& r : regions().all())
        if (r.target.kind == HitKind::AddReaction && r.target.id == "m_plain")
            react = &r;
    ASSERT_NE(react, nullptr);
    click(*react);
    EXPECT_TRUE(m_app.interface_state().popups.emoji_picker_open);
    EXPECT_EQ(m_app.interface_state().popups.emoji_picker_message, "m_plain");
    ASSERT_TRUE(act("chat.emoji-choice:👍"));
    EXPECT_TRUE(reacted("m_plain", "👍"));
    frame();

    // Reply in thread on a message without replies: the thread opens with
    // no replies and its composer has the keyboard.
    const HitRegion* reply = control(HitKind::ReplyInThread, "m_plain");
    ASSERT_NE(reply, nullptr);
    click(*reply);
    EXPECT_EQ(m_app.selection().thread, "m_plain");
    // Both the focus flag on the composers and the thread composer itself report keyboard focus.
    EXPECT_TRUE(m_app.composers().thread_focus);
    EXPECT_TRUE(m_app.composers().thread.focused());
    EXPECT_NE(region(HitKind::FocusThread), nullptr);
    EXPECT_TRUE(has(drawn_texts(), "0 replies"));

    // The menu of another person's message.
    const HitRegion* menu = region(HitTarget::with_id(HitKind::MessageMenu, "m_plain"));
    ASSERT_NE(menu, nullptr);
    // A secondary press on the row's menu control opens the context menu.
    press(centre(*menu), ui::PointerButton::Secondary);
    ASSERT_TRUE(m_app.interface_state().menu.is_open());
    std::vector<std::string> labels = menu_labels();
    // Another person's message gets four entries, with no edit or delete.
    EXPECT_EQ(labels,
              (std::vector<std::string>{"Add reaction", "Reply in thread", "Copy text", "Pin / unpin"}));
    ASSERT_TRUE(act("context-menu:item:14")); // Copy text
    EXPECT_EQ(m_services.clipboard().text(), message("m_plain")->text);
    frame();

    // One's own message: edit from the bar, and the full menu.
    m_app.interface_state().list.scroll_offset = 0;
    m_app.interface_state().list.at_bottom = true;
    frame();
    const HitRegion* edit = control(HitKind::StartEdit, "m_me2");
    ASSERT_NE(edit, nullptr);
    m_app.open_context_menu({MenuSubject::Kind::Message, "m_me2"}, {300, 300});
    // One's own message adds "Edit message" at the top and "Delete message" at the end.
    EXPECT_EQ(menu_labels(), (std::vector<std::string>{"Edit message", "Add reaction", "Reply in thread",
                                                       "Copy text", "Pin / unpin", "Delete message"}));
    // The menu is closed and its subject cleared, so the next action does not act through the open
    // menu.
    m_app.interface_state().menu.close();
    m_app.interface_state().menu_subject.reset();
    frame();
    ASSERT_TRUE(act("chat.edit-message:m_me2"));
    EXPECT_EQ(m_app.composers().editing, "m_me2");
}

TEST_F(EverydayTest, KeyboardFocusOnAMessageControlShowsItsActionBar) {
    frame();
    std::vector<FocusEntry> entries = focus_entries(m_app);
    // An index equal to size() means "not found"; the loop keeps the last match.
    size_t index = entries.size();
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].target.kind == HitKind::ReplyInThread && entries[i].target.id == "m_me2")
            index = i;
    ASSERT_LT(index, entries.size());
    ASSERT_TRUE(m_app.move_focus(1, index));
    std::vector<std::string> texts = drawn_texts();
    EXPECT_TRUE(has(texts, "💬"));
    // Only the message whose control has focus shows its bar, so the reply glyph is drawn exactly
    // once.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "💬"), 1);
    // Enter activates the focused reply control, which opens that message's thread.
    key(ui::keys::kEnter);
    EXPECT_EQ(m_app.selection().thread, "m_me2");
}

TEST_F(EverydayTest, PinnedMessagesAreMarkedAndListedInTheHeader) {
    frame();
    // Without any pins the header has no pinned-list button.
    EXPECT_EQ(region(HitKind::PinnedList), nullptr);
    m_app.open_context_menu({MenuSubject::Kind::Message, "m_open"}, {300, 300});
    ASSERT_TRUE(act("context-menu:item:10")); // Pin / unpin
    frame();
    ASSERT_TRUE(message("m_open")->pinned);
    // The header shows the pin count beside its pin icon.
    EXPECT_TRUE(has(drawn_texts(), "📌 1"));
    const HitRegion* pins = region(HitKind::PinnedList);
    ASSERT_NE(pins, nullptr);
    click(*pins);
    ASSERT_TRUE(m_app.interface_state().pins_open);
    const HitRegion* entry = region(HitTarget::with_id(HitKind::PinnedJump, "m_open"));
    ASSERT_NE(entry, nullptr);
    click(*entry);
    // Jumping closes the list and marks the message to reveal.
    EXPECT_FALSE(m_app.interface_state().pins_open);
    EXPECT_EQ(m_app.selection().reveal, "m_open");
    // The list scrolled up to the pinned message, which shows its marker.
    frame();
    bool on_screen = false;
    // The message counts as on screen only if its recorded row rect is not empty.
    for (const auto& [id, rect] : m_app.interface_state().frame.message_rows)
        on_screen = on_screen || (id == "m_open" && !rect.is_empty());
    EXPECT_TRUE(on_screen);
    EXPECT_TRUE(has(drawn_texts(), "📌 Pinned"));
    // Escape closes the list like any popup.
    click(*region(HitKind::PinnedList));
    ASSERT_TRUE(m_app.interface_state().pins_open);
    key(ui::keys::kEscape);
    EXPECT_FALSE(m_app.interface_state().pins_open);
}

TEST_F(EverydayTest, TooltipsGoOnPressAndResizeAndEscapeClosesOverlayPanels) {
    m_app.selection().thread.reset();
    m_app.navigation().thread_shown = false;
    frame();
    ASSERT_NE(region(HitKind::ToggleRightFlap), nullptr);
    ui::Point people = centre(*region(HitKind::ToggleRightFlap));
    move(people);
    // Two seconds of hovering make the tooltip visible.
    advance(std::chrono::seconds(2));
    frame();
    ASSERT_TRUE(m_app.interface_state().tooltips.visible());
    press(people);
    // Pressing the control hides the tooltip at once, before the release.
    EXPECT_FALSE(m_app.interface_state().tooltips.visible());
    release(people);
    frame();
    // The region is looked up again because the frame since the release may have moved it.
    move(centre(*region(HitKind::ToggleRightFlap)));
    advance(std::chrono::seconds(2));
    frame();
    ASSERT_TRUE(m_app.interface_state().tooltips.visible());
    // Resizing the window alone hides a visible tooltip.
    m_window = {0, 0, 700, 800};
    frame();
    EXPECT_FALSE(m_app.interface_state().tooltips.visible());

    // The narrow layout's sidebar and the compact people overlay close with
    // Escape.
    ASSERT_TRUE(act("chat.toggle-navigation"));
    frame();
    ASSERT_TRUE(m_app.interface_state().frame.left.effectively_open());
    key(ui::keys::kEscape);
    EXPECT_FALSE(m_app.interface_state().frame.left.effectively_open());
    m_app.selection().thread.reset();
    m_app.navigation().thread_shown = false;
    frame();
    // The right panel is forced open in the narrow layout so that Escape has it to close.
    m_app.interface_state().frame.right.override_open = true;
    frame();
    key(ui::keys::kEscape);
    EXPECT_FALSE(m_app.interface_state().frame.right.effectively_open());
}

TEST_F(EverydayTest, SidebarScrollsWithTheWheelAndRevealsTheRowItMovesTo) {
    // More channels than the sidebar shows.
    for (int i = 0; i < 24; ++i) {
        std::string id = "c_extra" + std::to_string(i);
        doc::apply_action(m_doc, {ChatAction::CreateChannel{.workspace = "ws_acme",
                                                            .category = "cat_acme_main",
                                                            .id = id,
                                                            .name = "extra-" + std::to_string(i),
                                                            .kind = ChannelKind::Text}});
    }
    frame();
    const FrameState& state = m_app.interface_state().frame;
    ASSERT_GT(state.sidebar_content, state.sidebar_list.height());
    auto row = [&](std::string_view id) {
        return region(HitTarget::with_id(HitKind::Channel, std::string(id)));
    };
    // Below the foot: the pointer does not reach it.
    ASSERT_NE(row("c_extra23"), nullptr);
    // The last row still gets a region, but it is marked hidden because it lies past the foot of
    // the list.
    EXPECT_TRUE(row("c_extra23")->hidden);
    ui::Point over{state.sidebar_list.x0 + 60, state.sidebar_list.y0 + 40};
    // Forty steps of 48 (1920 in all) reach the end of the list; a positive dy scrolls down.
    for (int i = 0; i < 40; ++i)
        send(ui::Wheel{.pos = over, .dy = 48});
    frame();
    EXPECT_GT(state.sidebar_scroll, 0);
    const HitRegion* last = row("c_extra23");
    ASSERT_NE(last, nullptr);
    EXPECT_FALSE(last->hidden);
    EXPECT_LE(last->rect.y1, state.sidebar_list.y1);
    click(*last);
    EXPECT_EQ(m_app.selection().channel, "c_extra23");

    // Back at the top, Alt+Up from the first channel wraps to the last one,
    // whose row scrolls into view.
    for (int i = 0; i < 40; ++i)
        send(ui::Wheel{.pos = over, .dy = -48});
    frame();
    EXPECT_EQ(state.sidebar_scroll, 0);
    m_app.select_channel("c_general");
    frame();
    // Alt+Up moves the selection up a channel; from the first channel it wraps to the last one.
    key(ui::keys::kUp, ui::mods::kAlt);
    frame();
    std::string selected = m_app.selection().channel;
    ASSERT_NE(selected, "c_general");
    const HitRegion* now = row(selected);
    ASSERT_NE(now, nullptr);
    // Both the top and the bottom of the selected row, one pixel in, must lie inside the list.
    EXPECT_TRUE(state.sidebar_list.contains({now->rect.x0 + 1, now->rect.y0 + 1}));
    EXPECT_TRUE(state.sidebar_list.contains({now->rect.x0 + 1, now->rect.y1 - 1}));

    // Keyboard focus on a row below the foot brings it up as well.
    for (int i = 0; i < 40; ++i)
        send(ui::Wheel{.pos = over, .dy = -48});
    frame();
    std::vector<FocusEntry> entries = focus_entries(m_app);
    size_t index = entries.size();
    // The search looks for c_extra20, which lies below the foot once the list is back at the top.
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].target == HitTarget::with_id(HitKind::Channel, "c_extra20"))
            index = i;
    ASSERT_LT(index, entries.size());
    HitTarget focused = entries[index].target;
    ASSERT_TRUE(m_app.move_focus(1, index));
    frame();
    const HitRegion* shown = regions().find(focused);
    ASSERT_NE(shown, nullptr);
    EXPECT_FALSE(shown->hidden);
    // The 0.5 allowance accepts a row that ends within half a pixel below the list's foot.
    EXPECT_LE(shown->rect.y1, state.sidebar_list.y1 + 0.5);
}

TEST_F(EverydayTest, ADraftOfOnlyNoBreakSpacesIsNotSent) {
    frame();
    size_t before = m_app.view().messages.size();
    // U+00A0 no-break spaces and a U+3000 ideographic space: a draft made only of these counts as
    // empty, and sending it adds nothing.
    ASSERT_TRUE(act("chat.composer", kavu::ui::widget::SemanticAction::SetValue, "\u00a0\u00a0\u3000"));
    ASSERT_TRUE(act("chat.send"));
    frame();
    EXPECT_EQ(m_app.view().messages.size(), before);
    // The same spaces around real text do not stop the send.
    ASSERT_TRUE(act("chat.composer", kavu::ui::widget::SemanticAction::SetValue, "\u00a0ok\u00a0"));
    ASSERT_TRUE(act("chat.send"));
    frame();
    EXPECT_EQ(m_app.view().messages.size(), before + 1);
}

TEST_F(EverydayTest, KeyboardFocusStaysOnItsControlThroughAResize) {
    frame();
    std::vector<FocusEntry> entries = focus_entries(m_app);
    size_t index = entries.size();
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].id == "chat.composer-emoji")
            index = i;
    ASSERT_LT(index, entries.size());
    ASSERT_TRUE(m_app.move_focus(1, index));
    frame();
    // A narrower window drops the docked panels' controls before the
    // composer's: the entry moves in the list, the focus stays with it.
    m_window = {0, 0, 700, 800};
    frame();
    entries = focus_entries(m_app);
    ASSERT_TRUE(m_app.interface_state().focus_index);
    ASSERT_LT(*m_app.interface_state().focus_index, entries.size());
    EXPECT_EQ(entries[*m_app.interface_state().focus_index].id, "chat.composer-emoji");
    EXPECT_NE(*m_app.interface_state().focus_index, index);
    key(ui::keys::kEnter);
    EXPECT_TRUE(m_app.interface_state().popups.emoji_picker_open);
    // Opened from the composer, the picker has no message to react to.
    EXPECT_FALSE(m_app.interface_state().popups.emoji_picker_message);
}

TEST_F(EverydayTest, EveryKindOfPublishedActionRunsByItsAddress) {
    using kavu::actions::ActionArgs;
    using kavu::actions::OperationType;
    // As the action-registry hook does at start.
    register_chat_actions(m_app.action_registry());
    // Calls an action by resource address and action name, as the search layer does, passing the
    // caller's operation type and one text value.
    auto run = [&](std::string resource, std::string action, OperationType type, std::string value = {}) {
        return ui::perform_search_action(m_app,
                                         {.resource = std::move(resource), .action = std::move(action)}, type,
                                         ActionArgs::value(std::move(value)));
    };
    // Returns a default entry when the id is absent, so a missing channel compares with an empty
    // name.
    auto channel = [&](std::string_view id) {
        for (const ChannelEntry& c : doc::list_channels(m_doc))
            if (c.id == id)
                return c;
        return ChannelEntry{};
    };

    // A document action with a fixed payload.
    auto collapsed = run("chat.category:cat_acme_main", "collapse", OperationType::View);
    ASSERT_TRUE(collapsed) << collapsed.error_text();
    auto categories = doc::list_categories(m_doc);
    EXPECT_TRUE(std::any_of(categories.begin(), categories.end(),
                            [](const CategoryEntry& c) { return c.id == "cat_acme_main" && c.collapsed; }));
    // Document actions built from their text parameter.
    auto renamed = run("chat.channel:c_crit", "rename", OperationType::View, "  critique ");
    ASSERT_TRUE(renamed) << renamed.error_text();
    EXPECT_EQ(channel("c_crit").name, "critique");
    auto posted = run("chat.channel:c_crit", "post", OperationType::Effect, "posted by a script");
    ASSERT_TRUE(posted) << posted.error_text();
    EXPECT_EQ(doc::read_messages(m_doc, "c_crit").back().text, "posted by a script");
    auto created = run("chat.workspace:ws_acme", "new-channel", OperationType::View, "launch");
    ASSERT_TRUE(created) << created.error_text();
    auto channels = doc::list_channels(m_doc);
    EXPECT_TRUE(std::any_of(channels.begin(), channels.end(), [](const ChannelEntry& c) {
        return c.workspace == "ws_acme" && c.name == "launch";
    }));
    // A navigation operation.
    auto opened = run("chat.channel:c_kernel", "open", OperationType::View);
    ASSERT_TRUE(opened) << opened.error_text();
    EXPECT_EQ(m_app.selection().channel, "c_kernel");

    // What an action finds already done is not reported as done.
    (void)run("chat.channel:c_general", "mark-read", OperationType::View);

    // The caller's type is the one checked.
    struct Refusal {
        // One call that must fail: the address, the action, the operation type and value to call
        // it with, and the exact error text expected.
        std::string resource, action;
        OperationType type;
        std::string value, error;
    };
    // The cases are: the wrong type for navigation, for an import and for a rename; a mark-read
    // that finds nothing to change, because c_general was marked read above; an unknown resource;
    // and an unknown action.
    const Refusal refusals[] = {
        {"chat.channel:c_general", "open", OperationType::Effect, "",
         "Chat navigation requires a View operation"},
        {"chat.channel:c_general", "attach", OperationType::View, "/tmp/report.pdf",
         "attachment import requires an Effect operation"},
        {"chat.channel:c_general", "rename", OperationType::Query, "x",
         "\"Rename channel\" changes the workspace and cannot run as a Query"},
        {"chat.channel:c_general", "mark-read", OperationType::View, "",
         "Mark channel read changed nothing: the read marker is at " +
             std::to_string(doc::top_level_count(m_doc, "c_general")) + " already"},
        {"chat.channel:c_gone", "open", OperationType::View, "", "no resource at chat.channel:c_gone"},
        {"chat.channel:c_general", "fly", OperationType::View, "",
         "chat.channel:c_general has no \"fly\" action"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.resource + " " + r.action);
        auto refused = run(r.resource, r.action, r.type, r.value);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error_text(), r.error);
    }
    // None of the refused calls changed anything: the selection is still the channel opened above,
    // and c_general keeps its name.
    EXPECT_EQ(m_app.selection().channel, "c_kernel");
    EXPECT_EQ(channel("c_general").name, "general");
}

TEST_F(EverydayTest, TextsZoomAtScaleTwoAndANarrowWindowKeepsItsTitleAndPlaceholder) {
    // At scale 2 the window is doubled as well, so the layout matches a 1280x800 window at scale
    // 1.
    m_theme = ui::Theme::dark().with_scale(2);
    m_window = {0, 0, 2560, 1600};
    m_app.selection().thread.reset();
    m_app.navigation().thread_shown = false;
    frame();
    ASSERT_TRUE(act("chat.open-thread:m_concept"));
    advance(std::chrono::seconds(1));
    frame();
    // Records a failure and gives 0 when the text was not drawn, so the comparisons that follow
    // still run.
    auto height_of = [](const std::vector<DrawnText>& texts, std::string_view text) {
        for (const DrawnText& t : texts)
            if (t.text == text)
                return t.size.height;
        ADD_FAILURE() << "\"" << text << "\" was not drawn";
        return 0.0;
    };
    // The thread composer's placeholder is as large as the main composer's.
    std::vector<DrawnText> texts = drawn_text_boxes();
    EXPECT_NEAR(height_of(texts, "Reply…"), height_of(texts, "Message #design-crit"), 0.5);
    const ui::Rect field = m_app.composers().thread.rect();
    // The field must hold one line of the 15-pixel font at scale 2, which is line_height_px(30).
    EXPECT_GE(field.height(), ui::text_metrics::line_height_px(30));
    EXPECT_TRUE(m_app.interface_state().popups.thread_composer.contains(field.center()));

    // The attachment picker's texts zoom as well.
    ASSERT_TRUE(act("chat.attach"));
    texts = drawn_text_boxes();
    // The picker's title must be at least 1.8 times the height of a 13.5-pixel line.
    EXPECT_GE(height_of(texts, "Share a file"), 1.8 * ui::text_metrics::line_height_px(13.5f));

    // A window 420 wide at scale 2: the header's buttons give up their words
    // before the conversation's name, and the placeholder stays on one line.
    key(ui::keys::kEscape);
    m_app.selection().thread.reset();
    m_app.navigation().thread_shown = false;
    m_window = {0, 0, 420, 800};
    // Ninety frames, 16 ms apart, run before the texts are read.
    for (int i = 0; i < 90; ++i) {
        advance(std::chrono::milliseconds(16));
        frame();
    }
    texts = drawn_text_boxes();
    const ui::Rect header = m_app.interface_state().frame.header;
    bool titled = std::any_of(texts.begin(), texts.end(), [&](const DrawnText& t) {
        // The conversation's name, or a shortened form of it, must be drawn above the header's
        // bottom edge.
        return t.origin.y < header.y1 && t.text.starts_with("des");
    });
    EXPECT_TRUE(titled);
    auto placeholder =
        std::find_if(texts.begin(), texts.end(), [](const DrawnText& t) { return t.text.starts_with("Me"); });
    // On failure, the immediately invoked lambda lists every drawn text in brackets.
    ASSERT_NE(placeholder, texts.end()) << [&] {
        std::string all;
        for (const DrawnText& t : texts)
            all += "[" + t.text + "] ";
        return all;
    }();
    // The placeholder is cut with an ellipsis instead of wrapping, and its height stays below one
    // and a half lines.
    EXPECT_TRUE(placeholder->text.ends_with("…")) << placeholder->text;
    EXPECT_LT(placeholder->size.height, 1.5 * ui::text_metrics::line_height_px(30));
}

TEST_F(EverydayTest, RepliesInTheThreadPanelOfferTheirActions) {
    m_app.selection().thread.reset();
    m_app.navigation().thread_shown = false;
    frame();
    ASSERT_TRUE(act("chat.open-thread:m_concept"));
    advance(std::chrono::seconds(1));
    frame();
    const MessageView* reply = nullptr;
    // Takes the last reply to m_concept written by someone other than the local user.
    for (const MessageView& m : m_app.view().messages)
        if (m.parent == "m_concept" && !m_app.identity().is_local(m.author))
            reply = &m;
    ASSERT_NE(reply, nullptr);
    const std::string id = reply->id;
    const ui::Rect rows = m_app.interface_state().frame.thread_rows;
    // Regions count only when their centre lies in the thread's rows, so controls for the same
    // message drawn elsewhere are ignored.
    auto in_thread = [&](HitKind kind) -> const HitRegion* {
        for (const HitRegion& r : regions().all())
            if (r.target.kind == kind && r.target.id == id && rows.contains(r.rect.center()))
                return &r;
        return nullptr;
    };
    const HitRegion* menu = in_thread(HitKind::MessageMenu);
    ASSERT_NE(menu, nullptr);
    // Hovering another person's reply shows react and more; the thread is
    // already open, so there is no reply button, and no edit.
    move(centre(*menu));
    std::vector<std::string> texts = drawn_texts();
    EXPECT_TRUE(has(texts, "⋯"));
    EXPECT_EQ(in_thread(HitKind::ReplyInThread), nullptr);
    EXPECT_EQ(in_thread(HitKind::StartEdit), nullptr);
    const HitRegion* react = in_thread(HitKind::AddReaction);
    ASSERT_NE(react, nullptr);
    click(*react);
    EXPECT_TRUE(m_app.interface_state().popups.emoji_picker_open);
    EXPECT_EQ(m_app.interface_state().popups.emoji_picker_message, id);
    ASSERT_TRUE(act("chat.emoji-choice:🎉"));
    EXPECT_TRUE(reacted(id, "🎉"));
    frame();
    // Its menu is the one every message has.
    menu = in_thread(HitKind::MessageMenu);
    ASSERT_NE(menu, nullptr);
    press(centre(*menu), ui::PointerButton::Secondary);
    ASSERT_TRUE(m_app.interface_state().menu.is_open());
    std::vector<std::string> labels = menu_labels();
    EXPECT_EQ(labels,
              (std::vector<std::string>{"Add reaction", "Reply in thread", "Copy text", "Pin / unpin"}));
}

} // namespace
} // namespace chat::app
