/*
 * Tests the TextInput widget by sending events to it directly through a headless EventContext. The
 * areas covered are caret geometry, dirty-text reporting, Enter versus Shift+Enter, and pointer
 * placement, word, line and drag selection. The remaining tests cover up and down movement over
 * wrapped lines, scrolling, drawn commands, the clipboard, assistive actions and IME composition.
 * Most tests start from focused_input, which lays the field out, loads text and focuses it.
 * Results are read from TextInputResponse flags, from take_dirty, and from what the headless
 * services recorded.
 */
#include <ui/text_renderer.h>
#include <ui/widgets/text_input.h>

#include <gtest/gtest.h>

#include <variant>

using namespace kavu::ui;

namespace {

class TextInputTest : public ::testing::Test {
protected:
    // The response carries the consumed, changed and submit flags that the tests assert on.
    TextInputResponse send(TextInput& input, Event event) { return input.handle_event(event, m_context); }
    TextInputResponse key(TextInput& input, Keycode code, uint32_t modifiers = 0) {
        return send(input, KeyPress{.key = code, .modifiers = modifiers, .repeat = false});
    }
    // The field is laid out before its text is loaded; the last scrolling test checks the opposite
    // order separately.
    TextInput focused_input(Rect rect, std::string_view text) {
        TextInput input = TextInput::local();
        input.apply_layout_external(rect);
        input.set_text(text);
        input.set_focused(true);
        return input;
    }

    Theme m_theme = Theme::dark();
    HeadlessServices m_services;
    // The headless services record the clipboard, the cursor shape and the text input area, so
    // tests can read them back.
    EventContext m_context{m_theme, Rect{0, 0, 1280, 800}, Instant{}, m_services};
};

// An empty field shows a caret as tall as a line of its text, at the text's
// start under the placeholder, and where the first typed character goes.
TEST_F(TextInputTest, AnEmptyFieldHasAFullHeightCaretAtItsStart) {
    TextInput input = focused_input(Rect{10, 20, 410, 60}, "");
    input.set_placeholder("Message #general");
    input.set_text_size(15);
    // Takes the last filled rect narrower than 3 px as the caret, which sets it apart from wider
    // fills.
    auto caret_of = [&](const TextInput& field) {
        Scene scene;
        field.draw(scene, m_theme);
        std::optional<Rect> caret;
        for (const DrawCommand& c : scene.commands())
            if (const auto* f = std::get_if<draw::FillRect>(&c); f && f->rect.width() < 3)
                caret = f->rect;
        return caret;
    };
    std::optional<Rect> empty = caret_of(input);
    ASSERT_TRUE(empty);
    // The caret must be at least 90% of one 15 px text line tall.
    double line = text_metrics::line_height_px(15);
    EXPECT_GE(empty->height(), line * 0.9);
    // caret_rect reports the same top and height as the caret that was drawn.
    EXPECT_EQ(input.caret_rect().y0, empty->y0);
    EXPECT_EQ(input.caret_rect().height(), empty->height());
    input.set_text("H");
    // With the cursor before "H", the caret should sit where it was in the empty field, within 0.5
    // px across, 1.5 px down and 2 px in height.
    input.set_cursor_pos(0);
    std::optional<Rect> typed = caret_of(input);
    ASSERT_TRUE(typed);
    EXPECT_NEAR(typed->x0, empty->x0, 0.5);
    EXPECT_NEAR(typed->y0, empty->y0, 1.5);
    EXPECT_NEAR(typed->height(), empty->height(), 2);
}

TEST_F(TextInputTest, TypedTextIsReportedOnceAndLoadedTextNever) {
    TextInput input = TextInput::local();
    input.apply_layout_external({100, 100, 500, 140});
    input.set_text("draft");
    // set_text counts as a load, not an edit, so nothing is dirty.
    EXPECT_FALSE(input.take_dirty());
    // An unfocused field does not consume typed text.
    EXPECT_FALSE(send(input, TextEntered{"!"}).consumed); // not focused
    input.set_focused(true);
    TextInputResponse typed = send(input, TextEntered{"!"});
    EXPECT_TRUE(typed.consumed);
    EXPECT_TRUE(typed.changed);
    // take_dirty hands the edited text over once, and a second call returns nothing.
    EXPECT_EQ(input.take_dirty(), "draft!");
    EXPECT_FALSE(input.take_dirty());
    // An edit that ends where it started reports nothing.
    send(input, TextEntered{"x"});
    // Typing "x" and then deleting it brings back the text last taken, so nothing is dirty.
    key(input, keys::kBackspace);
    EXPECT_FALSE(input.take_dirty());
    // insert_at_cursor counts as an edit, unlike set_text.
    input.insert_at_cursor("🎉");
    EXPECT_EQ(input.take_dirty(), "draft!🎉");
    // Editing while focused has published a text input area to the services.
    EXPECT_TRUE(m_services.text_input_area().has_value());
}

TEST_F(TextInputTest, EnterSubmitsShiftEnterBreaksTheLine) {
    TextInput input = focused_input({0, 0, 400, 60}, "hello");
    // Enter submits without touching the text, while Shift+Enter inserts a newline and does not
    // submit.
    TextInputResponse enter = key(input, keys::kEnter);
    EXPECT_TRUE(enter.submit);
    EXPECT_FALSE(enter.changed);
    TextInputResponse shift_enter = key(input, keys::kEnter, mods::kShift);
    EXPECT_FALSE(shift_enter.submit);
    EXPECT_TRUE(shift_enter.changed);
    EXPECT_EQ(input.text(), "hello\n");
}

TEST_F(TextInputTest, ClicksPlaceTheCaretAndSelectWordsAndLines) {
    TextInput input = TextInput::local();
    input.apply_layout_external({100, 100, 600, 140});
    // A press focuses an unfocused field. At x=112, 12 px into the box, the caret lands at 0. At
    // x=590 it lands at 11, the length of "hello world", before the newline.
    input.set_text("hello world\nsecond");
    send(input,
         PointerPress{.pos = {112, 112}, .button = PointerButton::Primary, .clicks = 1, .modifiers = 0});
    EXPECT_TRUE(input.focused());
    EXPECT_EQ(input.cursor_pos(), 0u);
    send(input, PointerRelease{.pos = {112, 112}, .button = PointerButton::Primary, .modifiers = 0});
    send(input,
         PointerPress{.pos = {590, 112}, .button = PointerButton::Primary, .clicks = 1, .modifiers = 0});
    EXPECT_EQ(input.cursor_pos(), 11u); // past the end of the first line
    send(input, PointerRelease{.pos = {590, 112}, .button = PointerButton::Primary, .modifiers = 0});

    // Double click inside "world" (the caret is at its end) selects it.
    Rect end_of_world = input.caret_rect();
    // 8 px left of the caret at the end of "world" lands inside that word. A double click selects
    // [6,11), and a triple click selects the whole first line [0,12), newline included.
    send(input, PointerPress{.pos = {end_of_world.x0 - 8, end_of_world.center().y},
                             .button = PointerButton::Primary,
                             .clicks = 2,
                             .modifiers = 0});
    EXPECT_EQ(input.selection_range_public(), (TextRange{6, 11}));
    send(input, PointerPress{.pos = {end_of_world.x0 - 8, end_of_world.center().y},
                             .button = PointerButton::Primary,
                             .clicks = 3,
                             .modifiers = 0});
    EXPECT_EQ(input.selection_range_public(), (TextRange{0, 12}));
    // Presses outside the box are not the field's.
    EXPECT_FALSE(
        send(input,
             PointerPress{.pos = {50, 50}, .button = PointerButton::Primary, .clicks = 1, .modifiers = 0})
            .consumed);
}

TEST_F(TextInputTest, DragSelects) {
    TextInput input = focused_input({0, 0, 600, 40}, "drag across this");
    // The drag from near the start to past the end selects all 16 characters of "drag across
    // this".
    send(input, PointerPress{.pos = {12, 15}, .button = PointerButton::Primary, .clicks = 1, .modifiers = 0});
    EXPECT_TRUE(send(input, PointerMove{.pos = {590, 15}, .modifiers = 0}).consumed);
    send(input, PointerRelease{.pos = {590, 15}, .button = PointerButton::Primary, .modifiers = 0});
    EXPECT_EQ(input.selection_range_public(), (TextRange{0, 16}));
    // Once the button is released, moves are no longer consumed. The pointer still over the field
    // leaves the cursor shape at Text.
    EXPECT_FALSE(send(input, PointerMove{.pos = {20, 15}, .modifiers = 0}).consumed);
    EXPECT_EQ(m_services.cursor(), CursorShape::Text);
}

TEST_F(TextInputTest, UpAndDownFollowWrappedLines) {
    // At 140 px wide the text wraps, so Down lands at an offset strictly inside the text, on a
    // lower visual line, and Up goes back to 0.
    TextInput input = focused_input({0, 0, 140, 400}, "alpha beta gamma delta epsilon zeta eta theta");
    input.set_cursor_pos(0);
    double top = input.caret_rect().y0;
    key(input, keys::kDown);
    std::size_t second_line = input.cursor_pos();
    EXPECT_GT(second_line, 0u);
    EXPECT_LT(second_line, input.text().size());
    EXPECT_GT(input.caret_rect().y0, top);
    key(input, keys::kUp);
    EXPECT_EQ(input.cursor_pos(), 0u);
    // End stays on the visual line: before the space the line wrapped at.
    key(input, keys::kEnd);
    EXPECT_EQ(input.caret_rect().y0, top);
    EXPECT_GT(input.cursor_pos(), 0u);
    key(input, keys::kHome);
    EXPECT_EQ(input.cursor_pos(), 0u);
    // Up on the first line goes to the start; Down on the last to the end.
    key(input, keys::kUp);
    EXPECT_EQ(input.cursor_pos(), 0u);
    input.set_cursor_pos(input.text().size());
    key(input, keys::kDown);
    EXPECT_EQ(input.cursor_pos(), input.text().size());
    // Shift+Down extends a selection.
    input.set_cursor_pos(0);
    // Shift+Down from 0 selects up to the same offset that plain Down reached.
    key(input, keys::kDown, mods::kShift);
    EXPECT_EQ(input.selection_range_public(), (TextRange{0, second_line}));
}

TEST_F(TextInputTest, TallTextScrollsToKeepTheCaretVisible) {
    std::string text;
    for (int i = 0; i < 20; ++i)
        text += "line " + std::to_string(i) + "\n";
    // Twenty lines can't fit in 60 px. Loading them leaves the caret at a position where the field
    // has scrolled to keep it inside the box.
    TextInput input = focused_input({0, 0, 300, 60}, text);
    EXPECT_GT(input.content_height(), 60);
    EXPECT_GT(input.scroll_offset(), 0);
    Rect caret = input.caret_rect();
    EXPECT_GE(caret.y0, input.rect().y0);
    EXPECT_LE(caret.y1, input.rect().y1);
    double scrolled = input.scroll_offset();
    EXPECT_TRUE(
        send(input, Wheel{.pos = {10, 10}, .dx = 0, .dy = -30, .precise = true, .modifiers = 0}).consumed);
    // A precise wheel step of -30 moves the offset back by exactly 30, and -1000 stops at 0.
    EXPECT_EQ(input.scroll_offset(), scrolled - 30);
    send(input, Wheel{.pos = {10, 10}, .dx = 0, .dy = -1000, .precise = true, .modifiers = 0});
    EXPECT_EQ(input.scroll_offset(), 0);
    key(input, keys::kHome, mods::kCtrl);
    key(input, keys::kEnd, mods::kCtrl);
    // Ctrl+Home then Ctrl+End scroll back to exactly the offset the caret needed at first.
    EXPECT_EQ(input.scroll_offset(), scrolled);

    // A draft loaded before the field is laid out still shows its caret.
    TextInput late = TextInput::local();
    late.set_text(text);
    late.apply_layout_external({0, 0, 300, 60});
    // Text loaded before layout scrolls to the caret once the field is laid out.
    EXPECT_EQ(late.scroll_offset(), scrolled);
}

TEST_F(TextInputTest, DrawsPlaceholderCaretAndSelection) {
    // Counts the commands that hold the variant alternative given by the type of `tag`.
    auto count = [](const Scene& scene, auto tag) {
        using T = decltype(tag);
        return std::count_if(scene.commands().begin(), scene.commands().end(),
                             [](const DrawCommand& c) { return std::holds_alternative<T>(c); });
    };
    TextInput input = TextInput::local();
    input.apply_layout_external({0, 0, 300, 40});
    input.set_placeholder("Message #general");
    Scene empty;
    input.draw(empty, m_theme);
    // The empty unfocused field draws only its placeholder as one Text command.
    EXPECT_EQ(count(empty, draw::Text{}), 1);
    EXPECT_EQ(count(empty, draw::FillRect{}), 0); // no caret without focus
    EXPECT_EQ(empty.depth(), 0);

    input.set_text("some text");
    input.set_focused(true);
    // Ctrl+A selects everything, so the draw adds a selection fill as well as the caret.
    key(input, 'a', mods::kCtrl);
    Scene selected;
    input.draw(selected, m_theme);
    EXPECT_EQ(count(selected, draw::Text{}), 1);
    EXPECT_EQ(count(selected, draw::FillRect{}), 2); // selection and caret
}

TEST_F(TextInputTest, ClipboardAssistiveActionsAndComposition) {
    TextInput input = focused_input({0, 0, 300, 40}, "copy me");
    key(input, 'a', mods::kCtrl);
    key(input, 'c', mods::kCtrl);
    // Ctrl+A then Ctrl+C puts the whole text on the services clipboard.
    EXPECT_EQ(m_services.clipboard().text(), "copy me");

    // SetValue replaces the text and counts as an edit. Inserting an empty string is refused.
    // Setting an empty value is reported as dirty "", which is not the same as nothing being
    // dirty.
    EXPECT_TRUE(input.perform_action({.kind = TextActionKind::SetValue, .text = "new value"}));
    EXPECT_EQ(input.take_dirty(), "new value");
    EXPECT_TRUE(input.perform_action({.kind = TextActionKind::Insert, .text = "!"}));
    EXPECT_EQ(input.text(), "new value!");
    EXPECT_FALSE(input.perform_action({.kind = TextActionKind::Insert, .text = ""}));
    EXPECT_TRUE(input.perform_action({.kind = TextActionKind::SetValue, .text = ""}));
    EXPECT_EQ(input.take_dirty(), "");
    AccessNode node = input.accessibility("chat.composer", "Message composer");
    // The field reports itself as a multiline text field, with a state set.
    EXPECT_EQ(node.kind, AccessKind::MultilineTextField);
    EXPECT_TRUE(node.state);

    // 9 is the UTF-8 byte length of the three-character preedit. The preedit shows in display_text
    // but is neither in text() nor dirty; committing "日本" replaces it and counts as an edit.
    send(input, ImeComposition{.preedit = "にほん", .cursor = 9, .selection_length = 0});
    EXPECT_EQ(input.buffer().display_text(), "にほん");
    EXPECT_EQ(input.text(), "");
    EXPECT_FALSE(input.take_dirty());
    send(input, TextEntered{"日本"});
    EXPECT_EQ(input.buffer().display_text(), "日本");
    EXPECT_EQ(input.take_dirty(), "日本");
}

} // namespace
