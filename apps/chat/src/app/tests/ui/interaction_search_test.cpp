/*
 * Exercises the quick switcher's search catalog end to end: each test builds the app's navigation
 * tree, indexes it into a SearchCatalog, queries or looks up entries, and may perform an entry's
 * action against the app. Document edits go through doc::apply_action and then frame() before
 * index(), so the navigation tree already holds them when the catalog is rebuilt. The catalog
 * changes only when index() runs again, and the deletion check depends on that. Performed actions
 * change the app's selection, which the tests read after the following frame.
 */
#include "interaction_fixture.h"

#include <ui/search/quick_switcher.h>
#include <ui/search/search_catalog.h>

#include <nlohmann/json.hpp>

namespace chat::app {
namespace {

namespace ui = kavu::ui;

// The quick switcher's catalog, fed from the navigation tree the way the
// window loop feeds it when Ctrl+K opens.
class SearchTest : public InteractionTest {
protected:
    // Rebuilds the catalog from the app's current navigation tree. A missing tree fails the test
    // here, but ASSERT only returns from this helper, so the calling test carries on.
    void index() {
        auto tree = m_app.navigation_tree();
        ASSERT_TRUE(tree);
        ui::index_navigation_tree(m_catalog, *tree);
    }
    // Returns only the first page of at most 20 results, so an entry ranked lower than that is not
    // seen by has().
    std::vector<ui::SearchResult> search(std::string_view query) {
        return m_catalog.query_page(query, 20).results;
    }
    // Matches the full address string, kind prefix included, for example "chat.message:m_k1".
    static bool has(const std::vector<ui::SearchResult>& results, std::string_view address) {
        return std::any_of(results.begin(), results.end(),
                           [&](const ui::SearchResult& r) { return r.address == address; });
    }
    ui::SearchCatalog m_catalog;
};

// The query word comes from the channel's topic, not its title, and that channel still ranks
// first. Its subtitle joins the workspace name and the topic with a middle dot.
TEST_F(SearchTest, TopicWordFindsItsConversationAndOpeningItSelectsIt) {
    index();
    auto results = search("watercooler");
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.front().address, "chat.channel:c_random");
    EXPECT_EQ(results.front().title, "#random");
    EXPECT_EQ(results.front().subtitle, "Acme Design · Off-topic & watercooler");
    EXPECT_EQ(results.front().group, "Conversations");

    // The front result's own action address is performed; the selection is checked only after the
    // next frame.
    ASSERT_TRUE(ui::perform_search_action(m_app, results.front().action_address()));
    frame();
    EXPECT_EQ(m_app.selection().channel, "c_random");
}

// The frame before index() is what puts the freshly sent message into the tree, so the catalog can
// list it beside the older one.
TEST_F(SearchTest, AuthorNameFindsTheirMessagesInEveryConversation) {
    doc::apply_action(m_doc, {ChatAction::SendMessage{.channel = "c_kernel",
                                                      .id = "m_k1",
                                                      .author = "u_oskar",
                                                      .ts = 1782479000,
                                                      .text = "kernel news"}});
    frame();
    index();
    // One name query returns entries of two kinds, messages and the person, so author names are
    // searched across kinds.
    auto results = search("Oskar");
    EXPECT_TRUE(has(results, "chat.message:m_oskar"));
    EXPECT_TRUE(has(results, "chat.message:m_k1"));
    EXPECT_TRUE(has(results, "chat.person:u_oskar"));
    const ui::SearchEntry* notes = m_catalog.find("chat.message:m_oskar");
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->subtitle, "Oskar Hale · #design-crit · Acme Design");
    EXPECT_EQ(m_catalog.find("chat.person:u_oskar")->kind_label, "Person");

    // Opening a message of another conversation reveals it there.
    const ui::SearchEntry* k1 = m_catalog.find("chat.message:m_k1");
    ASSERT_TRUE(k1);
    // The action is built by hand with the "open" verb. It must move the selection to the
    // message's own channel and set reveal to that message.
    ASSERT_TRUE(ui::perform_search_action(m_app, {.resource = k1->address, .action = "open"}));
    frame();
    EXPECT_EQ(m_app.selection().channel, "c_kernel");
    EXPECT_EQ(m_app.selection().reveal, "m_k1");
}

// Covers the non-message groups and the title fallbacks: a whitespace-only text with a file
// attachment takes the file name as its title, and an empty text takes "Attachment".
TEST_F(SearchTest, EntriesOfEveryGroup) {
    doc::apply_action(m_doc, {ChatAction::SendMessage{
                                 .channel = "c_crit",
                                 .id = "m_file",
                                 .author = "u_me",
                                 .ts = 1782479000,
                                 .text = "  ",
                                 .attachment = Attachment{Attachment::File{
                                     .name = "budget.xlsx", .blob = std::string(64, 'a'), .size = 10}}}});
    doc::apply_action(
        m_doc, {ChatAction::SendMessage{
                   .channel = "c_crit", .id = "m_empty", .author = "u_me", .ts = 1782479001, .text = ""}});
    frame();
    index();
    const ui::SearchEntry* ws = m_catalog.find("chat.workspace:ws_kavu");
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->title, "Kavu Core");
    EXPECT_EQ(ws->kind_label, "Workspace");
    EXPECT_EQ(ws->group, "Workspaces");
    const ui::SearchEntry* voice = m_catalog.find("chat.channel:c_huddle");
    ASSERT_TRUE(voice);
    EXPECT_EQ(voice->title, "🔊Design Huddle");
    EXPECT_EQ(voice->subtitle, "Acme Design");
    const ui::SearchEntry* cat = m_catalog.find("chat.category:cat_kavu_eng");
    ASSERT_TRUE(cat);
    EXPECT_EQ(cat->subtitle, "Kavu Core · expanded");
    EXPECT_EQ(m_catalog.find("chat.message:m_file")->title, "budget.xlsx");
    EXPECT_EQ(m_catalog.find("chat.message:m_empty")->title, "Attachment");
    // The file message can also be found by its attachment name.
    EXPECT_TRUE(has(search("budget"), "chat.message:m_file"));

    // A deleted conversation leaves the catalog with the next tree.
    doc::apply_action(m_doc, {ChatAction::DeleteChannel{.id = "c_random"}});
    // Both the frame and a fresh index() are needed before the deleted channel's entry is gone.
    frame();
    index();
    EXPECT_FALSE(m_catalog.find("chat.channel:c_random"));
}

} // namespace
} // namespace chat::app
