// Links, code blocks and emphasis in the message list, driven through the
// application's hooks as the window loop drives them.
#include "interaction_fixture.h"

#include "app/frame/message_rows.h"
#include "app/interaction/focus.h"

#include <ui/text_renderer.h>

namespace chat::app {
namespace {

namespace ui = kavu::ui;

class RichTextTest : public InteractionTest {
protected:
    void SetUp() override {
        InteractionTest::SetUp();
        m_app.set_link_opener([this](const std::string& address) { m_opened.push_back(address); });
        m_app.select_channel("c_crit");
        frame();
    }
    // A message of the local person at the end of the conversation.
    void post(std::string id, std::string text) {
        doc::apply_action(m_doc, {ChatAction::SendMessage{.channel = "c_crit",
                                                          .id = std::move(id),
                                                          .author = "u_me",
                                                          .ts = 1782480000 + static_cast<int64_t>(++m_posted),
                                                          .text = std::move(text)}});
        m_app.interface_state().list.scroll_offset = 0;
        m_app.interface_state().list.at_bottom = true;
        frame();
        frame();
    }
    std::vector<const HitRegion*> regions_of(HitKind kind, std::string_view message) const {
        std::vector<const HitRegion*> out;
        for (const HitRegion& r : regions().all())
            if (r.target.kind == kind && r.target.id == message && !r.hidden)
                out.push_back(&r);
        return out;
    }
    // The texts the last frame drew, with where they stood.
    std::vector<std::pair<std::string, ui::Point>> drawn() {
        sync();
        ui::Scene scene;
        ui::FrameContext context{m_theme, m_window, m_now, m_services, m_pointer};
        m_app.draw(scene, context);
        std::vector<std::pair<std::string, ui::Point>> texts;
        for (const ui::DrawCommand& c : scene.commands())
            if (const auto* t = std::get_if<ui::draw::Text>(&c); t && t->text)
                texts.emplace_back(ui::shaped_text_string(*t->text), t->origin);
        return texts;
    }

    std::vector<std::string> m_opened;
    int m_posted = 0;
};

TEST_F(RichTextTest, LinkOpensByClickAndByItsFocusEntry) {
    post("m_link", "Docs at https://kavu.chat/docs_(v2)). Or *www.kavu.chat* for the rest");
    std::vector<const HitRegion*> links = regions_of(HitKind::Link, "m_link");
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0]->target.second, "https://kavu.chat/docs_(v2)");
    EXPECT_EQ(links[1]->target.second, "https://www.kavu.chat");
    // The region covers the link's text only: "Docs at " lies left of it.
    const ListRow* row = m_app.interface_state().list.layout->find("m_link");
    ASSERT_NE(row, nullptr);
    EXPECT_GT(links[0]->rect.width(), 100);
    EXPECT_GT(links[0]->rect.x0, m_app.interface_state().frame.main_x0 + kTextColumn + 30);

    // Hovering shows the hand and, after a moment, the full address.
    move(centre(*links[0]));
    EXPECT_EQ(m_services.cursor(), ui::CursorShape::Hand);
    std::optional<FocusEntry> entry = focus_entry(m_app, *links[0]);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->kind, ui::AccessKind::Link);
    EXPECT_EQ(entry->label, "https://kavu.chat/docs_(v2)");
    frame();

    // A click opens it; nothing is opened while drawing or hovering.
    EXPECT_TRUE(m_opened.empty());
    click(*regions_of(HitKind::Link, "m_link")[0]);
    EXPECT_EQ(m_opened, (std::vector<std::string>{"https://kavu.chat/docs_(v2)"}));

    // Tab reaches the second link; Enter opens it.
    std::vector<FocusEntry> entries = focus_entries(m_app);
    auto it = std::find_if(entries.begin(), entries.end(), [](const FocusEntry& e) {
        return e.target.kind == HitKind::Link && e.target.second == "https://www.kavu.chat";
    });
    ASSERT_NE(it, entries.end());
    ASSERT_TRUE(set_focus_index(m_app, static_cast<size_t>(it - entries.begin())));
    frame();
    EXPECT_TRUE(key(ui::keys::kEnter));
    EXPECT_EQ(m_opened.back(), "https://www.kavu.chat");

    // The accessibility tree names it as a link; an assistive click on an
    // address the message does not show opens nothing.
    std::optional<ui::AccessNode> tree = m_app.accessibility_tree();
    ASSERT_TRUE(tree);
    const ui::AccessNode* node = tree->find("chat.link:m_link:https://kavu.chat/docs_(v2)");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->kind, ui::AccessKind::Link);
    size_t opened = m_opened.size();
    EXPECT_TRUE(act("chat.link:m_link:https://kavu.chat/docs_(v2)"));
    EXPECT_EQ(m_opened.size(), opened + 1);
    act("chat.link:m_link:file:///etc/passwd");
    act("chat.link:m_link:https://elsewhere.example");
    EXPECT_EQ(m_opened.size(), opened + 1);
}

TEST_F(RichTextTest, CodeBlockScrollsSidewaysWithShiftAndCopiesItsText) {
    std::string long_line = "grep -rn 'a very long pattern' " + std::string(300, 'x') + " | sort";
    std::string text = "Run this:\n```sh\n" + long_line + "\n  cd build && ninja\n```\nthen *check*";
    post("m_code", text);
    std::vector<const HitRegion*> blocks = regions_of(HitKind::CodeBlock, "m_code");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0]->target.second, "1");
    const CodeScroll& scroll = m_app.interface_state().list.code_scroll.at("m_code/1");
    EXPECT_GT(scroll.max, 1000);
    EXPECT_EQ(scroll.offset, 0);

    // The plain wheel scrolls the list, Shift turns it sideways.
    ui::Point over = centre(*blocks[0]);
    move(over);
    send(ui::Wheel{.pos = over, .dy = -48});
    EXPECT_EQ(scroll.offset, 0);
    m_app.interface_state().list.scroll_offset = 0;
    frame();
    over = centre(*regions_of(HitKind::CodeBlock, "m_code")[0]);
    auto code_x = [&] {
        for (const auto& [shown, at] : drawn())
            if (shown.starts_with("grep -rn"))
                return at.x;
        return -1.0;
    };
    double before = code_x();
    send(ui::Wheel{.pos = over, .dy = -48, .modifiers = ui::mods::kShift});
    EXPECT_DOUBLE_EQ(scroll.offset, 48);
    EXPECT_DOUBLE_EQ(code_x(), before - 48);
    for (int i = 0; i < 200; ++i)
        send(ui::Wheel{.pos = over, .dy = -48, .modifiers = ui::mods::kShift});
    EXPECT_DOUBLE_EQ(scroll.offset, scroll.max);
    send(ui::Wheel{.pos = over, .dy = 10000, .modifiers = ui::mods::kShift});
    EXPECT_EQ(scroll.offset, 0);

    // "Copy" shows on hover and copies the block as typed.
    frame();
    std::vector<const HitRegion*> copy = regions_of(HitKind::CodeCopy, "m_code");
    ASSERT_EQ(copy.size(), 1u);
    click(*copy[0]);
    EXPECT_EQ(m_services.clipboard().text(), long_line + "\n  cd build && ninja");
    auto shown = drawn();
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const auto& t) { return t.first == "Copy"; }));

    // The message menu's "Copy text" copies the stored text, markers and all.
    press(centre(*regions_of(HitKind::CodeBlock, "m_code")[0]), ui::PointerButton::Secondary);
    ASSERT_TRUE(m_app.interface_state().menu.is_open());
    const auto& items = m_app.interface_state().menu.items();
    auto item =
        std::find_if(items.begin(), items.end(), [](const auto& i) { return i.label == "Copy text"; });
    ASSERT_NE(item, items.end());
    ASSERT_TRUE(act("context-menu:item:" + item->key));
    EXPECT_EQ(m_services.clipboard().text(), text);
}

TEST_F(RichTextTest, FormattedRowsMeasureWhatTheyDraw) {
    post("m_plain_next", "nothing to format here, snake_case and all");
    post("m_rich", "> a quote\nsome `code` and _italic_ text\n```\nblock\n```");
    const ListRow* plain = m_app.interface_state().list.layout->find("m_plain_next");
    const ListRow* rich = m_app.interface_state().list.layout->find("m_rich");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(rich, nullptr);
    EXPECT_EQ(measured_formatting(m_app, "m_plain_next"), nullptr);
    const FormattedText* formatted = measured_formatting(m_app, "m_rich");
    ASSERT_NE(formatted, nullptr);
    ASSERT_EQ(formatted->pieces.size(), 3u);
    EXPECT_DOUBLE_EQ(rich->measure.text, formatted->height);
    // The stored text stays what was typed; the drawn texts lose the markers.
    EXPECT_EQ(message("m_rich")->text, "> a quote\nsome `code` and _italic_ text\n```\nblock\n```");
    auto texts = drawn();
    auto has = [&](std::string_view s) {
        return std::any_of(texts.begin(), texts.end(), [&](const auto& t) { return t.first == s; });
    };
    EXPECT_TRUE(has("a quote"));
    EXPECT_TRUE(has("some code and italic text"));
    EXPECT_TRUE(has("block"));
    EXPECT_TRUE(has("nothing to format here, snake_case and all"));
}

} // namespace
} // namespace chat::app
