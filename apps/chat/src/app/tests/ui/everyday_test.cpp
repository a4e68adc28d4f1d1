// What a person meets in the first minutes of everyday use, driven through
// the application's hooks as the window loop drives them.
#include "interaction_fixture.h"

#include "app/frame/message_list.h"
#include "app/frame/message_rows.h"
#include "app/interaction/focus.h"

#include <ui/text_renderer.h>

#include <set>

namespace chat::app {
namespace {

namespace ui = kavu::ui;

class EverydayTest : public InteractionTest {
protected:
    // Draws one frame and returns the texts it drew, in drawing order.
    std::vector<std::string> drawn_texts() {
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
    static bool has(const std::vector<std::string>& texts, std::string_view text) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    void post(std::string id, int64_t ts, std::string text, std::string author = "u_lena") {
        doc::apply_action(m_doc, {ChatAction::SendMessage{.channel = "c_crit",
                                                          .id = std::move(id),
                                                          .author = std::move(author),
                                                          .ts = ts,
                                                          .text = std::move(text)}});
    }
};

TEST_F(EverydayTest, BackInTheCompactThreadReturnsToTheConversation) {
    m_window = {0, 0, 1000, 760};
    m_app.selection().thread.reset();
    m_app.navigation().thread_shown = false;
    frame();
    ASSERT_TRUE(act("chat.open-thread:m_concept"));
    advance(std::chrono::seconds(1));
    frame();
    const FrameState& state = m_app.interface_state().frame;
    ASSERT_TRUE(state.compact);
    const HitRegion* back = region(HitKind::CloseThread);
    ASSERT_NE(back, nullptr);
    click(*back);
    advance(std::chrono::milliseconds(16));
    frame();
    EXPECT_FALSE(m_app.selection().thread);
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
    int64_t first_edit = posted + 60;
    int64_t second_edit = posted + 180;
    for (auto [at, text] :
         {std::pair{first_edit, "second version"}, std::pair{second_edit, "third version"}}) {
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
    ASSERT_EQ(lines.size(), 3u);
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
    ASSERT_TRUE(m_app.interface_state().frame.right.effectively_open());
    std::optional<ui::AccessNode> tree = m_app.accessibility_tree();
    ASSERT_TRUE(tree);
    std::set<std::string> ids;
    std::function<void(const ui::AccessNode&)> walk = [&](const ui::AccessNode& node) {
        EXPECT_TRUE(ids.insert(node.id).second) << "repeated id " << node.id;
        for (const ui::AccessNode& child : node.children)
            walk(child);
    };
    walk(*tree);
    EXPECT_TRUE(ids.count("chat.toggle-details"));
    EXPECT_TRUE(ids.count("chat.toggle-details@2"));

    const ui::AccessNode* list = nullptr;
    for (const ui::AccessNode& child : tree->children)
        if (child.id == "message-list")
            list = &child;
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(list->bounds.is_empty());
    size_t placed = 0;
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

} // namespace
} // namespace chat::app
