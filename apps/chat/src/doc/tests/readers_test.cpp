/*
 * Tests the readers that turn the workspace document into plain entries. They check how missing,
 * mistyped and malformed fields read, and the order each list comes back in. Most tests build a
 * document through DocFixture and the writers, call one reader, and compare its result with
 * literal entries. The later tests cover the incremental paths. One saves and reloads a document
 * so its channel lists are still in stored form, then checks that figures and views taken from
 * those records match a full read. Others check that reread_messages with a MessageReadState, and
 * ChannelFigures, keep earlier results and still match a fresh read after each kind of change.
 */
#include "doc/readers.h"

#include "doc_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace chat::doc {
namespace {

using testing::DocFixture;

// Collects the id of each entry in the order the reader returned them, so a test can check a whole
// ordering with one vector comparison.
std::vector<std::string> ids_of(const auto& entries) {
    std::vector<std::string> ids;
    for (const auto& e : entries)
        ids.push_back(e.id);
    return ids;
}

// Every reader tolerates a document with none of its maps: lists come back empty, the unread count
// is 0, and a missing draft is nullopt (unlike a cleared draft, which reads as an empty string in
// DraftText).
TEST(Readers, EmptyDocumentReadsAsNothing) {
    DocFixture f;
    EXPECT_TRUE(list_workspaces(f.doc).empty());
    EXPECT_TRUE(list_categories(f.doc).empty());
    EXPECT_TRUE(list_channels(f.doc).empty());
    EXPECT_TRUE(list_people(f.doc).empty());
    EXPECT_TRUE(call_participants(f.doc, "c").empty());
    EXPECT_TRUE(read_messages(f.doc, "c").empty());
    EXPECT_EQ(unread_count(f.doc, "c", "u"), 0u);
    EXPECT_EQ(draft_text(f.doc, "c"), std::nullopt);
}

// The order field is taken as the low 32 bits of the stored integer, read unsigned. (1<<32)+1
// reads as 1 and ties with c_a and c_b, and ties are broken by key, giving c_a, c_b, c_wrap. -1
// reads as 0xFFFFFFFF and sorts last. The float order sorts first. c_scalar is not a map, so it is
// no channel at all.
TEST(Readers, ChannelsSortByUnsignedLow32OrderThenKey) {
    DocFixture f;
    ObjId channels = f.map({"channels"});
    // Each channel is a map keyed by its id with a raw order scalar; kind is written only when
    // given, so a channel with no kind is covered too.
    auto add = [&](std::string_view id, crdt::Scalar order, std::optional<std::string> kind) {
        ObjId c = ensure_map(f.doc, channels, id);
        ASSERT_TRUE(f.doc.put(c, "order", order).ok());
        if (kind)
            put_str(f.doc, c, "kind", *kind);
    };
    add("c_b", int64_t{1}, "voice");
    add("c_a", int64_t{1}, "Voice");
    add("c_wrap", int64_t{(1LL << 32) + 1}, std::nullopt);
    add("c_neg", int64_t{-1}, "text"); // 0xFFFFFFFF as unsigned: last
    add("c_float", 0.9, std::nullopt);
    put_str(f.doc, channels, "c_scalar", "not a map");

    auto list = list_channels(f.doc);
    EXPECT_EQ(ids_of(list), (std::vector<std::string>{"c_float", "c_a", "c_b", "c_wrap", "c_neg"}));
    // The kind comparison is case-sensitive, so "Voice" on c_a gives a text channel.
    EXPECT_FALSE(list[1].voice) << "only exactly \"voice\" is a voice channel";
    EXPECT_TRUE(list[2].voice);
    // c_wrap has no kind at all and reads as not voice. Its order of 1 confirms the 32-bit
    // truncation.
    EXPECT_FALSE(list[3].voice);
    EXPECT_EQ(list[3].order, 1u);
}

// Workspaces come back by order, not by write order: ws_1 (order 1) before ws_2. cat_bare is an
// empty map and reads with every field defaulted; it ties with cat_z at order 0 and sorts first by
// key. The person u_a has no name and an unknown status word; "away" is not one of the four known
// words, so it reads as Online.
TEST(Readers, WorkspacesCategoriesAndPeopleDefaults) {
    DocFixture f;
    write_workspace(f.doc, "ws_2", "Two", "TW", 4, 2);
    write_workspace(f.doc, "ws_1", "One", "ON", 1, 1);
    write_category(f.doc, "cat_z", "ws_1", "Z", 0);
    // An empty map is enough for a category entry to exist.
    f.map({"categories", "cat_bare"});
    write_person(f.doc, "u_b", "Bee", "B", 2, PresenceStatus::Dnd);
    ObjId odd = f.map({"users", "u_a"});
    put_str(f.doc, odd, "status", "away");
    put_bool(f.doc, odd, "agent", true);

    EXPECT_EQ(ids_of(list_workspaces(f.doc)), (std::vector<std::string>{"ws_1", "ws_2"}));
    EXPECT_EQ(list_workspaces(f.doc)[1],
              (WorkspaceEntry{.id = "ws_2", .name = "Two", .glyph = "TW", .color_idx = 4, .order = 2}));
    auto categories = list_categories(f.doc);
    EXPECT_EQ(ids_of(categories), (std::vector<std::string>{"cat_bare", "cat_z"}));
    EXPECT_EQ(categories[0], (CategoryEntry{.id = "cat_bare"}));
    auto people = list_people(f.doc);
    ASSERT_EQ(people.size(), 2u);
    EXPECT_EQ(people[0], (PersonEntry{.id = "u_a", .status = PresenceStatus::Online, .agent = true}));
    EXPECT_EQ(people[1].status, PresenceStatus::Dnd);
}

// Call participants are the maps under voice/<channel>, listed with talking ones first and then
// ordered by user id. A non-map entry is skipped, and an empty string in the ticket field reads as
// absent.
TEST(Readers, ParticipantsTalkingFirstThenById) {
    DocFixture f;
    auto seat = [&](std::string_view user, bool talking, std::string_view ticket) {
        ObjId p = f.map({"voice", "c", user});
        put_bool(f.doc, p, "talking", talking);
        put_str(f.doc, p, "ticket", ticket);
    };
    seat("u_c", false, "");
    seat("u_b", true, "tk");
    seat("u_a", false, "ta");
    // An integer under the channel's voice map is no participant, which is why the count below is
    // 3.
    put_int(f.doc, f.map({"voice", "c"}), "u_scalar", 1);
    auto people = call_participants(f.doc, "c");
    ASSERT_EQ(people.size(), 3u);
    EXPECT_EQ(people[0].user, "u_b");
    EXPECT_EQ(people[1].user, "u_a");
    EXPECT_EQ(people[2].user, "u_c");
    EXPECT_EQ(people[1].ticket, "ta");
    EXPECT_EQ(people[2].ticket, std::nullopt) << "an empty ticket is no ticket";
}

// Each message field degrades on its own. Text stored as a plain string is still read. An empty
// parent reads as top-level, and a reference that is not valid JSON is dropped. An image with an
// empty blob takes its path as the blob, a width of (1<<32)+5 keeps its low 32 bits, giving 5, and
// a missing height and name default.
TEST(Readers, MessagesToleratePartialAndOlderRecords) {
    DocFixture f;
    // A channel that is not under "channels" is still readable.
    ObjId list = f.list("c_orphan");
    ObjId plain = f.append_map(list);
    put_str(f.doc, plain, "id", "m_plain");
    put_str(f.doc, plain, "text", "stored as a plain string");
    put_str(f.doc, plain, "parent", "");
    put_str(f.doc, plain, "reference", "{not json");
    ObjId a = ensure_map(f.doc, plain, "attachment");
    put_str(f.doc, a, "kind", "image");
    put_str(f.doc, a, "blob", "");
    put_str(f.doc, a, "path", "kavu-demo://call-grid");
    put_int(f.doc, a, "w", (1LL << 32) + 5);

    // A scalar element between the two message maps: the reader skips it and still reads the map
    // after it.
    ASSERT_TRUE(f.doc.insert(list, f.doc.length(list), crdt::Scalar{std::string("junk")}).ok());

    ObjId rich = f.append_map(list);
    put_str(f.doc, rich, "id", "m_rich");
    put_str(f.doc, rich, "parent", "m_plain");
    put_str(f.doc, rich, "reference", R"({"kind":"chat.channel","id":"c","label":"#c"})");
    ObjId audio = ensure_map(f.doc, rich, "attachment");
    put_str(f.doc, audio, "kind", "audio");
    // An audio kind is not one the reader builds an attachment for, so views[1].attachment is
    // nullopt even with a blob.
    put_str(f.doc, audio, "blob", std::string(64, 'a'));
    ObjId mentions = ensure_list(f.doc, rich, "mentions");
    ObjId m1 = f.append_map(mentions);
    put_str(f.doc, m1, "user", "u_a");
    // A negative mention start reads as 0; the second mention, with an empty user, is dropped
    // altogether.
    put_int(f.doc, m1, "start", -3);
    put_int(f.doc, m1, "len", 4);
    put_bool(f.doc, m1, "agent", true);
    put_str(f.doc, f.append_map(mentions), "user", "");
    ObjId history = ensure_list(f.doc, rich, "history");
    ObjId h = f.append_map(history);
    put_str(f.doc, h, "text", "first");
    put_int(f.doc, h, "ts", 5);
    // A history entry with no fields reads as {"", 0} rather than being dropped.
    f.append_map(history);

    auto views = read_messages(f.doc, "c_orphan");
    ASSERT_EQ(views.size(), 2u) << "a scalar element is skipped, later ones are read";
    EXPECT_EQ(views[0].text, "stored as a plain string");
    EXPECT_EQ(views[0].parent, std::nullopt);
    EXPECT_EQ(views[0].reference, std::nullopt);
    EXPECT_EQ(views[0].attachment,
              (Attachment{Attachment::Image{.name = "", .blob = "kavu-demo://call-grid", .w = 5, .h = 0}}));
    EXPECT_EQ(views[0].channel, "c_orphan");

    EXPECT_EQ(views[1].parent, "m_plain");
    EXPECT_EQ(views[1].reference, (ResourceRef{.kind = "chat.channel", .id = "c", .label = "#c"}));
    EXPECT_EQ(views[1].attachment, std::nullopt);
    EXPECT_EQ(views[1].mentions,
              (std::vector<Mention>{{.user = "u_a", .start = 0, .len = 4, .is_agent = true}}));
    EXPECT_EQ(views[1].history, (std::vector<HistoryEntry>{{"first", 5}, {"", 0}}));
    EXPECT_EQ(views[1].text, "");
}

// Reactions are stored flat, one map per (emoji, user) pair. The reader groups them by emoji,
// drops a repeated user and drops an empty emoji. Groups are ordered by user count, largest first,
// then by the emoji's bytes. Case 1: 👍 has u1 and u3, with u1's repeat removed, so it beats 🎉 by 2
// to 1. Case 2: both groups have one user, so byte order decides. Case 3: the empty emoji is
// dropped, b has 2 users and a has 1.
TEST(Readers, ReactionGroupsByCountThenEmojiBytes) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> stored;
        std::vector<ReactionGroup> expected;
    };
    const Case cases[] = {
        {{{"👍", "u1"}, {"🎉", "u2"}, {"👍", "u3"}, {"👍", "u1"}}, {{"👍", {"u1", "u3"}}, {"🎉", {"u2"}}}},
        {{{"👍", "u1"}, {"🎉", "u2"}}, {{"🎉", {"u2"}}, {"👍", {"u1"}}}},
        {{{"", "u1"}, {"b", "u1"}, {"a", "u2"}, {"b", "u2"}}, {{"b", {"u1", "u2"}}, {"a", {"u2"}}}},
    };
    for (const Case& c : cases) {
        DocFixture f;
        // The message map has no id or text; it is still read as element 0, which is all the
        // reaction check needs.
        ObjId m = f.append_map(f.list("c"));
        ObjId rx = ensure_list(f.doc, m, "reactions");
        for (auto& [emoji, user] : c.stored) {
            ObjId e = f.append_map(rx);
            put_str(f.doc, e, "emoji", emoji);
            put_str(f.doc, e, "user", user);
        }
        EXPECT_EQ(read_messages(f.doc, "c").at(0).reactions, c.expected);
    }
}

// Only messages without a parent count: 5 top-level sends and 3 replies to m0 give 5. The read
// marker is stored exactly as given, and unread is 5 minus the marker, floored at 0. So 2 gives 3,
// and 9 or 5 give 0. A negative marker, down to INT64_MIN, gives 5 without overflowing.
TEST(Readers, UnreadCountsTopLevelMessagesOnly) {
    DocFixture f;
    f.channel("c");
    for (int i = 0; i < 5; ++i)
        f.apply(f.send("c", "m" + std::to_string(i)));
    for (int i = 0; i < 3; ++i) {
        auto reply = f.send("c", "r" + std::to_string(i));
        reply.parent = "m0";
        f.apply(reply);
    }
    ASSERT_EQ(read_messages(f.doc, "c").size(), 8u);
    EXPECT_EQ(top_level_count(f.doc, "c"), 5u);
    EXPECT_EQ(unread_count(f.doc, "c", "u"), 5u);
    const std::pair<int64_t, uint32_t> cases[] = {{2, 3}, {9, 0}, {5, 0}, {-4, 5}, {INT64_MIN, 5}};
    for (auto [marker, unread] : cases) {
        f.apply(ChatAction::MarkRead{.channel = "c", .user = "u", .count = marker});
        EXPECT_EQ(read_marker(f.doc, "c", "u"), marker);
        EXPECT_EQ(unread_count(f.doc, "c", "u"), unread) << marker;
    }
}

// A channel of a loaded document that nobody opened is counted from the
// stored records; the figures are those of the channel as written, and
// those of the same channel once read.
TEST(Readers, FiguresOfAChannelNotYetReadAreThoseOfTheChannelRead) {
    // Nine messages. Those with i%3==2 (m2, m5, m8) are replies, and authors cycle a0..a3. m1 and
    // m5 each mention a named user and bot. The people a channel's messages name are their
    // authors, the users they mention and the users still reacting. The removed 🎉 reaction leaves
    // "other fan" out, while deleting m4 loses no author, since a0 also wrote m0 and m8.
    DocFixture f;
    f.channel("c");
    for (int i = 0; i < 9; ++i) {
        auto m = f.send("c", "m" + std::to_string(i));
        m.author = "a" + std::to_string(i % 4);
        if (i % 3 == 2)
            m.parent = "m0";
        if (i % 4 == 1)
            m.mentions = {Mention{.user = "named" + std::to_string(i), .start = 0, .len = 2},
                          Mention{.user = "bot", .start = 1, .len = 1, .is_agent = true}};
        f.apply(m);
    }
    f.apply(ChatAction::AddReaction{.channel = "c", .msg = "m3", .emoji = "👍", .user = "fan"});
    f.apply(ChatAction::AddReaction{.channel = "c", .msg = "m3", .emoji = "🎉", .user = "other fan"});
    f.apply(ChatAction::RemoveReaction{.channel = "c", .msg = "m3", .emoji = "🎉", .user = "other fan"});
    f.apply(ChatAction::DeleteMessage{.channel = "c", .id = "m4"});
    f.settle();
    size_t top = top_level_count(f.doc, "c");
    std::set<std::string, std::less<>> people;
    collect_message_people(f.doc, "c", people);

    // Reloading from the saved bytes gives a document whose channel list has not been read yet, so
    // the figures below come from its stored records.
    auto loaded = crdt::Document::load(f.doc.save());
    ASSERT_TRUE(loaded.ok());
    uint64_t revision = channel_revision(*loaded, "c");
    EXPECT_EQ(top_level_count(*loaded, "c"), top);
    std::set<std::string, std::less<>> scanned;
    collect_message_people(*loaded, "c", scanned);
    EXPECT_EQ(scanned, people);
    // Reading the channel changes none of it, nor its revision.
    (void)read_messages(*loaded, "c");
    EXPECT_EQ(channel_revision(*loaded, "c"), revision);
    EXPECT_EQ(top_level_count(*loaded, "c"), top);
    std::set<std::string, std::less<>> read;
    collect_message_people(*loaded, "c", read);
    EXPECT_EQ(read, people);
    EXPECT_EQ(people,
              (std::set<std::string, std::less<>>{"a0", "a1", "a2", "a3", "named1", "named5", "bot", "fan"}));
}

// The first read of a channel of a loaded document reads its messages from
// the stored records, leaving them unread, and gives what reading each
// message gives; messages the records cannot answer alone are read as
// usual. A re-read after a send keeps the views of the others.
TEST(Readers, AChannelReadFromItsStoredRecordsReadsAsTheChannelRead) {
    // Channel c has one message of each kind: another author, a reply, mentions, a reference, an
    // image, an edit, a deletion, reactions, a pin and agent work. It also gets 40 fillers.
    // Channel plain has 40 plain messages. For each channel, one loaded copy is left unread and
    // one is forced read, and read_messages must give the same views on both and on the original.
    // Then reread_messages on a fresh load must keep each earlier view's text buffer across a
    // send.
    DocFixture f;
    f.channel("c");
    f.channel("plain");
    // Texts long enough to live outside the string's own buffer: a view
    // kept by a re-read keeps its text where it was.
    const std::string tail = ", and more words to make it long";
    // Builds a send of text plus tail, lets change adjust it, and applies it.
    auto send = [&](std::string id, std::string text, auto&& change) {
        auto m = f.send("c", id, text + tail);
        change(m);
        f.apply(std::move(m));
    };
    auto none = [](auto&) {};
    send("m0", "plain words", none);
    // A text with multi-byte UTF-8, so reading from stored records is checked on non-ASCII bytes.
    send("m1", "wïder ✓ text", [](auto& m) { m.author = "someone else"; });
    send("m2", "a reply", [](auto& m) { m.parent = "m0"; });
    send("m3", "hi @ann and @bot", [](auto& m) {
        m.mentions = {Mention{.user = "ann", .start = 3, .len = 4},
                      Mention{.user = "bot", .start = 12, .len = 4, .is_agent = true}};
    });
    send("m4", "see this",
         [](auto& m) { m.reference = ResourceRef{.kind = "doc", .id = "d1", .label = "Plan"}; });
    send("m5", "a picture", [](auto& m) {
        m.attachment =
            Attachment{Attachment::Image{.name = "a.png", .blob = std::string(64, 'a'), .w = 4, .h = 3}};
    });
    send("m6", "to be edited", none);
    send("m7", "to be deleted", none);
    send("m8", "agent at work", none);
    f.apply(ChatAction::EditMessage{.channel = "c", .id = "m6", .text = "edited once" + tail, .ts = 5});
    f.apply(ChatAction::DeleteMessage{.channel = "c", .id = "m7"});
    f.apply(ChatAction::AddReaction{.channel = "c", .msg = "m0", .emoji = "👍", .user = "v"});
    f.apply(ChatAction::AddReaction{.channel = "c", .msg = "m0", .emoji = "🎉", .user = "w"});
    f.apply(ChatAction::AddReaction{.channel = "c", .msg = "m0", .emoji = "👍", .user = "w"});
    f.apply(ChatAction::AddReaction{.channel = "c", .msg = "m3", .emoji = "👀", .user = "v"});
    f.apply(ChatAction::RemoveReaction{.channel = "c", .msg = "m3", .emoji = "👀", .user = "v"});
    f.apply(ChatAction::PinMessage{.channel = "c", .msg = "m4", .pinned = true});
    f.apply(ChatAction::SetAgentWork{
        .channel = "c",
        .msg = "m8",
        .work = AgentWork{.state = {AgentWorkState::Doing{.did = "read", .about = "grid"}}, .since = 100}});
    // Longer than a list the engine answers for from a view of its record
    // (reading an element then reads the list).
    for (int i = 0; i < 40; ++i)
        send("f" + std::to_string(i), "filler " + std::to_string(i), none);
    for (int i = 0; i < 40; ++i)
        f.apply(ChatAction::SendMessage{.channel = "plain",
                                        .id = "p" + std::to_string(i),
                                        .author = "u",
                                        .ts = i,
                                        .text = "a plain message, long enough to live on the heap"});
    f.settle();
    auto file = f.doc.save();
    // Only the id key is asked of each stored element, and the callback accepts every one. The
    // lambda's result is therefore just whether scan_stored could go over the list in its stored
    // form, which the test takes to mean the list is still unread.
    const std::string_view no_keys[] = {"id"};
    auto unread = [&](const Document& doc, std::string_view channel) {
        return doc.scan_stored(*find_list(doc, find_map(doc, kRoot, "messages"), channel), no_keys,
                               [](const auto&) { return true; });
    };

    for (std::string_view channel : {"c", "plain"}) {
        auto scanned = Document::load(file);
        auto read = Document::load(file);
        ASSERT_TRUE(scanned.ok() && read.ok());
        // Reading the list's elements reads the list: the channel is then
        // read message by message.
        ObjId list = *find_list(*read, find_map(*read, kRoot, "messages"), channel);
        (void)map_at(*read, list, 0);
        // After map_at has read an element, the forced copy no longer scans as stored.
        ASSERT_FALSE(unread(*read, channel));

        auto views = read_messages(*scanned, channel);
        EXPECT_EQ(views, read_messages(*read, channel)) << channel;
        EXPECT_EQ(views, read_messages(f.doc, channel)) << channel;
        // Only messages with an attachment, agent work or an edited text
        // needed reading: a channel of plain ones stays unread.
        EXPECT_EQ(unread(*scanned, channel), channel == "plain") << channel;
    }
    // 48 views: 9 sends plus 40 fillers minus the deleted m7. That puts m8 at index 7, right after
    // m6. m0 keeps two groups, 👍 (v, w) and 🎉 (w), and m3's only reaction was removed.
    auto views = read_messages(f.doc, "c");
    ASSERT_EQ(views.size(), 48u);
    EXPECT_EQ(views[0].reactions.size(), 2u);
    EXPECT_TRUE(views[3].reactions.empty());
    EXPECT_TRUE(views[4].pinned);
    EXPECT_TRUE(views[5].attachment);
    EXPECT_EQ(views[6].text, "edited once" + tail);
    EXPECT_TRUE(views[7].work);

    for (std::string channel : {"c", "plain"}) {
        auto loaded = Document::load(file);
        ASSERT_TRUE(loaded.ok());
        std::vector<MessageView> kept;
        MessageReadState state;
        // With an empty kept vector and a fresh state, the first re-read reads every message.
        reread_messages(*loaded, channel, kept, state);
        EXPECT_EQ(kept, read_messages(f.doc, channel)) << channel;
        // Records where each text lives, so after the send it can be seen whether a view was
        // rebuilt or kept; the long texts make the address differ between copies.
        std::vector<const char*> buffers;
        for (const MessageView& v : kept)
            buffers.push_back(v.text.data());
        apply_action(*loaded, {ChatAction::SendMessage{
                                  .channel = channel, .id = "new", .author = "u", .ts = 40, .text = "new"}});
        loaded->commit();
        reread_messages(*loaded, channel, kept, state);
        ASSERT_EQ(kept.size(), buffers.size() + 1) << channel;
        EXPECT_EQ(kept.back().text, "new");
        for (size_t i = 0; i < buffers.size(); ++i)
            EXPECT_EQ(kept[i].text.data(), buffers[i]) << channel << ": message " << i << " was read again";
    }
}

// A re-read after each kind of change reads exactly what a fresh read does,
// keeps the views of untouched messages, and the kept figures follow.
TEST(Readers, RereadKeepsUnchangedViewsAndMatchesAFreshRead) {
    // Six messages with long texts. Each case makes one change, settles, re-reads into the same
    // views and state, and compares with a fresh read. Views whose ids are not in touched must
    // keep their text buffers. ChannelFigures kept across all cases must match fresh counts before
    // and after each change.
    DocFixture f;
    f.channel("c");
    f.channel("d");
    const std::string long_text = "a text long enough to live outside the string's own buffer";
    for (int i = 0; i < 6; ++i)
        f.apply(f.send("c", "m" + std::to_string(i), long_text + std::to_string(i)));
    f.settle();

    struct Case {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> touched; // ids whose views are read again
    };
    Case cases[] = {
        {"a new message", [&] { f.apply(f.send("c", "m6", long_text)); }, {"m6"}},
        {"an edit",
         [&] {
             f.apply(
                 ChatAction::EditMessage{.channel = "c", .id = "m2", .text = long_text + " edited", .ts = 5});
         },
         {"m2"}},
        {"a reaction",
         [&] { f.apply(ChatAction::AddReaction{.channel = "c", .msg = "m4", .emoji = "👍", .user = "v"}); },
         {"m4"}},
        {"a pin",
         [&] { f.apply(ChatAction::PinMessage{.channel = "c", .msg = "m0", .pinned = true}); },
         {"m0"}},
        {"a delete", [&] { f.apply(ChatAction::DeleteMessage{.channel = "c", .id = "m1"}); }, {}},
        {"another channel", [&] { f.apply(f.send("d", "x0")); }, {}},
    };

    std::vector<MessageView> views;
    MessageReadState state;
    // One figures object serves every case, so it must follow each change rather than keep its
    // first counts.
    ChannelFigures figures;
    reread_messages(f.doc, "c", views, state);
    ASSERT_EQ(views, read_messages(f.doc, "c"));
    for (const Case& c : cases) {
        std::map<std::string, const char*> buffers;
        for (const MessageView& v : views)
            buffers[v.id] = v.text.data();
        uint64_t before = channel_revision(f.doc, "c");
        EXPECT_EQ(figures.top_level_count(f.doc, "c"), top_level_count(f.doc, "c")) << c.what;
        c.change();
        f.settle();
        // Every change in c moves the channel's revision; a send to d leaves c's revision as it
        // was.
        EXPECT_EQ(channel_revision(f.doc, "c") != before, std::string(c.what) != "another channel") << c.what;
        reread_messages(f.doc, "c", views, state);
        EXPECT_EQ(views, read_messages(f.doc, "c")) << c.what;
        for (const MessageView& v : views) {
            bool touched = std::find(c.touched.begin(), c.touched.end(), v.id) != c.touched.end();
            // A message that did not exist before the change has no recorded buffer, so only
            // pre-existing untouched ids are checked.
            if (!touched && buffers.contains(v.id)) {
                EXPECT_EQ(v.text.data(), buffers[v.id]) << c.what << ": " << v.id << " was read again";
            }
        }
        EXPECT_EQ(figures.top_level_count(f.doc, "c"), top_level_count(f.doc, "c")) << c.what;
        EXPECT_EQ(figures.unread_count(f.doc, "c", "u"), unread_count(f.doc, "c", "u")) << c.what;
        std::set<std::string, std::less<>> kept, fresh;
        figures.collect_people(f.doc, "c", kept);
        collect_message_people(f.doc, "c", fresh);
        EXPECT_EQ(kept, fresh) << c.what;
        // A fresh ChannelFigures fed only the views must name the same people and count the same
        // top-level messages as scanning the document.
        ChannelFigures from_views;
        from_views.note_views(f.doc, "c", views);
        std::set<std::string, std::less<>> noted;
        from_views.collect_people(f.doc, "c", noted);
        EXPECT_EQ(noted, fresh) << c.what;
        EXPECT_EQ(from_views.top_level_count(f.doc, "c"), top_level_count(f.doc, "c")) << c.what;
    }

    // Views that do not come from this state, or another document, are read afresh.
    views.pop_back();
    reread_messages(f.doc, "c", views, state);
    EXPECT_EQ(views, read_messages(f.doc, "c"));
    DocFixture other;
    other.channel("c");
    other.apply(other.send("c", "m0", "elsewhere"));
    // The views and state built for f.doc, given another document, must come back as that
    // document's messages and reuse nothing.
    reread_messages(other.doc, "c", views, state);
    EXPECT_EQ(views, read_messages(other.doc, "c"));
    // The figures object kept for f.doc must count other's channel afresh: its single message.
    EXPECT_EQ(figures.top_level_count(other.doc, "c"), 1u);
}

// A thread draft lives under the key built by thread_draft_key, here "c::t::m". A cleared draft
// reads as "" while a key never written reads as nullopt.
TEST(Readers, DraftText) {
    DocFixture f;
    set_draft(f.doc, "c", "typing");
    set_draft(f.doc, thread_draft_key("c", "m"), "reply");
    EXPECT_EQ(draft_text(f.doc, "c"), "typing");
    EXPECT_EQ(draft_text(f.doc, "c::t::m"), "reply");
    clear_draft(f.doc, "c");
    EXPECT_EQ(draft_text(f.doc, "c"), "");
    EXPECT_EQ(draft_text(f.doc, "other"), std::nullopt);
}

} // namespace
} // namespace chat::doc
