/*
 * Tests for the chat composer over the demo document, driven through ComposerTest's type and key
 * helpers, which pass events to handle_composer_event. Typing stores per-channel and per-thread
 * drafts in the document, and Enter sends. Up reopens the local person's latest message for
 * editing. Emoji go in at the caret or toggle a reaction, and '@' opens a mention list chosen with
 * arrows, Tab or Enter. Picking an attachment starts an import through a starter the test
 * replaces. Results are read both from the app's view and from the document, so each test shows
 * the change was published and not only held in the widget.
 */
#include "composer_fixture.h"

#include "actions/action_json.h"
#include "app/frame/mention_completion.h"
#include "doc/readers.h"
#include "doc/schema.h"

namespace chat::app::testing {
namespace {

using ui::keys::kDown;
using ui::keys::kEnter;
using ui::keys::kEscape;
using ui::keys::kTab;
using ui::keys::kUp;

class ComposerInputTest : public ComposerTest {
protected:
    // Reads the stored draft for a channel key straight from the document, not from the composer.
    std::optional<std::string> main_draft(std::string_view channel) {
        return doc::draft_text(m_doc, channel);
    }
    // Opens a thread as the interface would: sets the thread selection and the navigation flag,
    // focuses the composer and refreshes, so the thread composer holds that thread's draft.
    void open_thread(std::string_view root) {
        m_app.selection().thread = std::string(root);
        m_app.navigation().thread_shown = true;
        focus_composer(m_app, true);
        m_app.refresh();
    }
};

// c_crit is the channel selected after SetUp. Two typed pieces join into one draft; Enter appends
// a message by u_me and clears both the composer and the stored draft.
TEST_F(ComposerInputTest, TypingStoresTheDraftAndSubmitSendsIt) {
    ASSERT_TRUE(type("Hello "));
    ASSERT_TRUE(type("team"));
    EXPECT_EQ(main_draft("c_crit"), "Hello team");
    size_t before = m_app.view().messages.size();
    ASSERT_TRUE(key(kEnter));
    ASSERT_EQ(m_app.view().messages.size(), before + 1);
    EXPECT_EQ(m_app.view().messages.back().text, "Hello team");
    EXPECT_EQ(m_app.view().messages.back().author, "u_me");
    EXPECT_EQ(m_app.composers().main.text(), "");
    EXPECT_EQ(main_draft("c_crit").value_or(""), "");
    // A blank composer sends nothing.
    ASSERT_TRUE(type("   "));
    // Enter on whitespace-only text leaves the message count unchanged.
    key(kEnter);
    EXPECT_EQ(m_app.view().messages.size(), before + 1);
}

TEST_F(ComposerInputTest, DraftsFollowChannelsAndThreads) {
    type("for crit");
    m_app.select_channel("c_general");
    EXPECT_EQ(m_app.composers().main.text(), "");
    EXPECT_EQ(m_app.composers().main.placeholder(), "Message #general");
    type("for general");
    m_app.select_channel("c_crit");
    EXPECT_EQ(m_app.composers().main.text(), "for crit");
    // The caret is placed at the end of a loaded draft.
    EXPECT_EQ(m_app.composers().main.cursor_pos(), std::string("for crit").size());
    m_app.select_channel("c_general");
    EXPECT_EQ(m_app.composers().main.text(), "for general");
    // A synchronisation keeps what is typed.
    sync();
    EXPECT_EQ(m_app.composers().main.text(), "for general");

    m_app.select_channel("c_crit");
    open_thread("m_concept");
    type("reply draft");
    // Thread drafts are stored under thread_draft_key(channel, root), separate from the channel's
    // main draft, which keeps "for crit".
    EXPECT_EQ(doc::draft_text(m_doc, doc::thread_draft_key("c_crit", "m_concept")), "reply draft");
    EXPECT_EQ(m_app.composers().main.text(), "for crit");
    open_thread("m_me2");
    EXPECT_EQ(m_app.composers().thread.text(), "");
    open_thread("m_concept");
    EXPECT_EQ(m_app.composers().thread.text(), "reply draft");
    EXPECT_EQ(m_app.composers().thread.placeholder(), "Reply…");
}

TEST_F(ComposerInputTest, EditLastKeyReopensTheLatestOwnMessage) {
    // Main composer: the latest top-level message of the local person.
    ASSERT_TRUE(key(kUp));
    ASSERT_EQ(m_app.composers().editing, "m_me2");
    EXPECT_EQ(m_app.composers().editor.text(),
              "That's the one. Starting a huddle to walk through the grid — jump in.");
    // Escape leaves the edit without saving.
    ASSERT_TRUE(key(kEscape));
    EXPECT_FALSE(m_app.composers().editing);

    // Not in a composer with text, nor with a modifier.
    type("x");
    key(kUp);
    EXPECT_FALSE(m_app.composers().editing);
    m_app.composers().main.set_text("");
    key(kUp, ui::mods::kShift);
    EXPECT_FALSE(m_app.composers().editing);

    // Thread composer: the latest reply of the open thread.
    open_thread("m_concept");
    ASSERT_TRUE(key(kUp));
    ASSERT_TRUE(m_app.composers().editing);
    const MessageView* m = m_app.view().find_message(*m_app.composers().editing);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->parent, "m_concept");
    EXPECT_EQ(m->text, "Perfect, that keeps the audio-only state legible.");
    std::string reply = m->id;

    // The editor takes keys now; a submit saves the edit.
    type(" Agreed.");
    ASSERT_TRUE(key(kEnter));
    EXPECT_FALSE(m_app.composers().editing);
    m = m_app.view().find_message(reply);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, "Perfect, that keeps the audio-only state legible. Agreed.");
    EXPECT_TRUE(m->edited);
}

TEST_F(ComposerInputTest, EmojiGoToTheFieldInUseOrToggleAReaction) {
    // From a composer: at the caret, stored as the draft.
    type("ship it");
    // Byte offset 4 falls between "ship" and " it", so the emoji lands there and gives "ship🚀 it".
    m_app.composers().main.set_cursor_pos(4);
    open_emoji_picker(m_app, {10, 10}, std::nullopt);
    choose_emoji(m_app, "🚀");
    EXPECT_FALSE(m_app.interface_state().popups.emoji_picker_open);
    EXPECT_EQ(m_app.composers().main.text(), "ship🚀 it");
    EXPECT_EQ(main_draft("c_crit"), "ship🚀 it");

    // While a message is edited the emoji goes into the editor only.
    m_app.start_edit("m_me2");
    ASSERT_TRUE(m_app.composers().editing);
    insert_emoji(m_app, "🎉");
    EXPECT_EQ(m_app.composers().editor.text(),
              "That's the one. Starting a huddle to walk through the grid — jump in.🎉");
    EXPECT_EQ(m_app.composers().main.text(), "ship🚀 it");
    EXPECT_EQ(main_draft("c_crit"), "ship🚀 it");
    cancel_inline_edit(m_app);

    // Opened from a message: the choice toggles the reaction.
    auto mine = [&](std::string_view emoji) {
        const MessageView* m = m_app.view().find_message("m_theo");
        for (const ReactionGroup& g : m->reactions)
            if (g.emoji == emoji)
                return std::find(g.users.begin(), g.users.end(), "u_me") != g.users.end();
        return false;
    };
    // The same choice made twice toggles the reaction: the first adds u_me, the second removes it.
    // Each time the picker closes and forgets the message.
    for (bool expected : {true, false}) {
        open_emoji_picker(m_app, {10, 10}, "m_theo");
        choose_emoji(m_app, "🧩");
        EXPECT_EQ(mine("🧩"), expected);
        EXPECT_FALSE(m_app.interface_state().popups.emoji_picker_open);
        EXPECT_FALSE(m_app.interface_state().popups.emoji_picker_message);
    }
    EXPECT_EQ(m_app.composers().main.text(), "ship🚀 it");
}

TEST(MentionQueryTest, WordBeforeTheCaret) {
    struct Case {
        std::string text;
        size_t caret;
        std::optional<MentionQuery> expected;
    };
    const Case cases[] = {
        {"@le", 3, MentionQuery{0, "le"}},
        {"hi @", 4, MentionQuery{3, ""}},
        {"hi @Lena M", 10, MentionQuery{3, "Lena M"}},
        {"mail me@example", 15, std::nullopt},
        {"@le\nnext", 8, std::nullopt},
        {"@lena and more", 3, MentionQuery{0, "le"}},
        {"no mention", 10, std::nullopt},
    };
    // mention_query gives the index of the '@' and the text from it to the caret. Spaces are
    // allowed ("Lena M"); an '@' inside a word ("me@example") or a newline before the caret gives
    // none; only text up to the caret counts, so "@lena" with caret 3 gives "le".
    for (const Case& c : cases)
        EXPECT_EQ(mention_query(c.text, c.caret), c.expected) << c.text;
}

TEST_F(ComposerInputTest, MentionCompletionChoosesWithKeys) {
    type("Ping @");
    std::vector<MentionCandidate> all = mention_list(m_app);
    ASSERT_GE(all.size(), 3u);
    type("l");
    std::vector<MentionCandidate> list = mention_list(m_app);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "Lena Moss");

    // Up and Down move the highlight and wrap; Tab completes.
    m_app.composers().main.set_text("");
    type("@");
    ASSERT_TRUE(key(kDown));
    EXPECT_EQ(m_app.interface_state().popups.mention.selected, 1u);
    ASSERT_TRUE(key(kUp));
    ASSERT_TRUE(key(kUp));
    // From index 1, two Ups reach 0 and then wrap to the last shown entry. At most 6 entries are
    // shown, so with 8 candidates the highlight lands on index 5.
    EXPECT_EQ(m_app.interface_state().popups.mention.selected, std::min(all.size(), size_t{6}) - 1);
    ASSERT_TRUE(key(kDown));
    type("th");
    // Tab completes the highlighted name, adds a trailing space, stores the draft and closes the
    // list.
    ASSERT_TRUE(key(kTab));
    EXPECT_EQ(m_app.composers().main.text(), "@Theo Lund ");
    EXPECT_EQ(main_draft("c_crit"), "@Theo Lund ");
    EXPECT_TRUE(mention_list(m_app).empty());

    // Enter completes rather than sending; the mention is found on send.
    size_t before = m_app.view().messages.size();
    type("thanks @Li");
    EXPECT_TRUE(mention_list(m_app).empty()) << "no name starts with Li";
    m_app.composers().main.set_text("@Theo Lund thanks @ni");
    // While the list is open, Enter completes "@ni" to "@Nika Ford " instead of sending; the next
    // Enter sends, and both names are found as mentions.
    ASSERT_TRUE(key(kEnter));
    EXPECT_EQ(m_app.composers().main.text(), "@Theo Lund thanks @Nika Ford ");
    EXPECT_EQ(m_app.view().messages.size(), before);
    ASSERT_TRUE(key(kEnter));
    ASSERT_EQ(m_app.view().messages.size(), before + 1);
    EXPECT_EQ(m_app.view().messages.back().mentions.size(), 2u);

    // Escape closes the list for this '@'; a new '@' opens it again.
    type("@");
    ASSERT_FALSE(mention_list(m_app).empty());
    ASSERT_TRUE(key(kEscape));
    EXPECT_TRUE(mention_list(m_app).empty());
    // The composer does not take a second Escape, so it returns false and reaches other handlers.
    EXPECT_FALSE(key(kEscape)) << "a second Escape is for the popups and the thread";
    type("m");
    // After Escape, more letters for the same '@' keep the list closed.
    EXPECT_TRUE(mention_list(m_app).empty());
    type(" @");
    EXPECT_FALSE(mention_list(m_app).empty());
}

TEST_F(ComposerInputTest, PickingAnAttachmentStartsOneImport) {
    std::vector<std::pair<std::string, std::string>> started;
    bool accept = true;
    // The starter records each request, and its return value decides whether the import is
    // accepted.
    m_app.set_import_starter([&](const std::string& channel, const std::string& path) {
        started.emplace_back(channel, path);
        return accept;
    });
    open_emoji_picker(m_app, {10, 10}, std::nullopt);
    toggle_attach_picker(m_app);
    // Opening the attachment picker closes the emoji picker.
    EXPECT_FALSE(m_app.interface_state().popups.emoji_picker_open);
    show_attach_files(m_app,
                      {{.name = "a.png", .reference = "/w/a.png", .size = 10, .kind = AttachKind::Image}});
    const AttachPicker& picker = m_app.interface_state().popups.attach;
    EXPECT_FALSE(picker.loading);
    EXPECT_EQ(picker.status, "");

    pick_attachment(m_app, "/w/a.png");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (std::pair<std::string, std::string>{"c_crit", "/w/a.png"}));
    EXPECT_TRUE(picker.import_pending);
    EXPECT_EQ(picker.status, "Preparing attachment…");
    // A second pick while the first runs is refused.
    pick_attachment(m_app, "/w/a.png");
    EXPECT_EQ(started.size(), 1u);

    // A refused import says so in the picker.
    m_app.interface_state().popups.attach.import_pending = false;
    accept = false;
    pick_attachment(m_app, "/w/a.png");
    EXPECT_EQ(picker.status, "Attachment import failed: attachment import was not accepted");
    EXPECT_FALSE(picker.import_pending);
}

} // namespace
} // namespace chat::app::testing
