/*
 * Exercises the action handlers and document writers declared in doc/apply.h on a DocFixture,
 * which creates channels, builds sends and applies actions to its document. Most tests apply
 * actions and read the results back through the view readers: read_messages, list_channels,
 * call_participants, list_people and read_marker. To check that a handler writes nothing, a test
 * calls settle() and then expects writes() to count only what the later actions changed. Cases
 * cover send acceptance, repeated edits, reactions and flags, channel and category ordering,
 * deletions, person refreshes and attachment path migration.
 */
#include "doc/apply.h"

#include "doc_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace chat::doc {
namespace {

using A = ChatAction;
using testing::DocFixture;

// Sixty-four hex digits, the blob form the send cases accept; shorter or non-hex variants are
// rejected.
const std::string kBlob(64, 'a');

// Ids in the order read_messages returns them, so counting one id shows whether a send was stored
// exactly once.
std::vector<std::string> message_ids(const crdt::Document& doc, std::string_view channel) {
    std::vector<std::string> ids;
    for (const MessageView& m : read_messages(doc, channel))
        ids.push_back(m.id);
    return ids;
}

// Each case changes one field of a baseline send into channel c and states whether the send is
// stored. The fixture already holds a root message, a reply to it, and m_elsewhere in channel d,
// so the parent and duplicate-id cases have something to hit.
TEST(ApplySend, ChecksEachConditionInTurn) {
    struct Case {
        const char* what;
        std::function<void(A::SendMessage&)> change;
        bool accepted;
    };
    auto with_attachment = [](Attachment a) { return [a](A::SendMessage& s) { s.attachment = a; }; };
    // Builders for each attachment kind default to a valid blob and name, so each case varies only
    // the field it tests.
    auto image = [](uint32_t w, uint32_t h, std::string blob = kBlob, std::string name = "a.png") {
        return Attachment{Attachment::Image{.name = name, .blob = blob, .w = w, .h = h}};
    };
    auto video = [](uint32_t w, uint32_t h, uint64_t size) {
        return Attachment{Attachment::Video{.name = "v.webm", .blob = kBlob, .w = w, .h = h, .size = size}};
    };
    auto file = [](uint64_t size) {
        return Attachment{Attachment::File{.name = "f", .blob = kBlob, .size = size}};
    };
    // These cases pin down the limits. Ids are 1 to 128 bytes of letters, digits, - and _. Text is
    // up to 65536 bytes and image sides are 1 to 16384. Blobs are 64 hex digits in either case.
    // Names are 1 to 255 bytes of valid UTF-8 with no control, DEL or C1 characters. Sizes of 0 or
    // above 33554432 bytes are rejected, while a video of 0x0 passes. A reply may point at a root
    // or at a missing parent, but not at another reply.
    const Case cases[] = {
        {"plain", [](A::SendMessage&) {}, true},
        {"unknown channel", [](A::SendMessage& s) { s.channel = "c_none"; }, false},
        {"128-byte id", [](A::SendMessage& s) { s.id = std::string(128, 'x'); }, true},
        {"129-byte id", [](A::SendMessage& s) { s.id = std::string(129, 'x'); }, false},
        {"empty id", [](A::SendMessage& s) { s.id = ""; }, false},
        {"space in id", [](A::SendMessage& s) { s.id = "m 1"; }, false},
        {"dot in id", [](A::SendMessage& s) { s.id = "m.1"; }, false},
        {"65536-byte text", [](A::SendMessage& s) { s.text = std::string(65536, 't'); }, true},
        {"65537-byte text", [](A::SendMessage& s) { s.text = std::string(65537, 't'); }, false},
        {"image", with_attachment(image(16384, 1)), true},
        {"image width 0", with_attachment(image(0, 10)), false},
        {"image too tall", with_attachment(image(10, 16385)), false},
        {"upper-case blob", with_attachment(image(1, 1, std::string(64, 'F'))), true},
        {"63-digit blob", with_attachment(image(1, 1, std::string(63, 'a'))), false},
        {"non-hex blob", with_attachment(image(1, 1, std::string(63, 'a') + "g")), false},
        {"demo blob", with_attachment(image(1, 1, "kavu-demo://call-grid")), false},
        {"empty name", with_attachment(image(1, 1, kBlob, "")), false},
        {"255-byte name", with_attachment(image(1, 1, kBlob, std::string(255, 'n'))), true},
        {"256-byte name", with_attachment(image(1, 1, kBlob, std::string(256, 'n'))), false},
        {"tab in name", with_attachment(image(1, 1, kBlob, "a\tb")), false},
        {"DEL in name", with_attachment(image(1, 1, kBlob, "a\x7f")), false},
        {"C1 control in name", with_attachment(image(1, 1, kBlob, "a\xc2\x85")), false},
        {"accented name", with_attachment(image(1, 1, kBlob, "caf\xc3\xa9.png")), true},
        {"invalid UTF-8 name", with_attachment(image(1, 1, kBlob, "a\xff")), false},
        {"video 0x0", with_attachment(video(0, 0, 1)), true},
        {"video empty", with_attachment(video(0, 0, 0)), false},
        {"video 32 MiB", with_attachment(video(1, 1, 33554432)), true},
        {"file 32 MiB + 1", with_attachment(file(33554433)), false},
        {"file 1 byte", with_attachment(file(1)), true},
        {"reply to a root", [](A::SendMessage& s) { s.parent = "m_root"; }, true},
        {"reply to a reply", [](A::SendMessage& s) { s.parent = "m_reply"; }, false},
        {"reply to a missing parent", [](A::SendMessage& s) { s.parent = "m_gone"; }, true},
        {"empty parent", [](A::SendMessage& s) { s.parent = ""; }, true},
        {"id used in another channel", [](A::SendMessage& s) { s.id = "m_elsewhere"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fixture per case, so no case's send can take an id or leave state that another
        // case sees.
        DocFixture f;
        f.channel("c");
        f.channel("d");
        f.apply(f.send("d", "m_elsewhere"));
        f.apply(f.send("c", "m_root"));
        auto reply = f.send("c", "m_reply");
        reply.parent = "m_root";
        f.apply(reply);
        // After settle(), writes() counts only the case's own send.
        f.settle();

        auto send = f.send("c", "m_new", "hello");
        c.change(send);
        f.apply(send);
        // A rejected send must write nothing at all, and an accepted one must appear exactly once
        // in its channel.
        EXPECT_EQ(f.writes() > 0, c.accepted);
        auto ids = message_ids(f.doc, send.channel);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), send.id), c.accepted ? 1 : 0);
    }
}

// A message id is unique across the whole document, however the other
// message arrived: sent here, written raw, merged from a peer, or sent into
// another document (which must not make the id look taken here).
TEST(ApplySend, IdIsCheckedAgainstTheWholeDocumentWhateverChangedIt) {
    // a and b are separate documents; b needs only c1 to show that an id taken in a does not block
    // b.
    DocFixture a, b;
    a.channel("c1");
    a.channel("c2");
    b.channel("c1");

    a.apply(a.send("c1", "m1"));
    // m1 already exists in c1, so the same id in c2 is rejected and c2 stays empty.
    a.apply(a.send("c2", "m1"));
    EXPECT_EQ(message_ids(a.doc, "c2"), std::vector<std::string>{});

    b.apply(b.send("c1", "m1"));
    EXPECT_EQ(message_ids(b.doc, "c1"), std::vector<std::string>{"m1"});

    // A map appended straight into c2's list, holding only an id, still reserves m2, so the later
    // send of m2 into c1 is refused.
    ObjId raw = a.append_map(a.list("c2"));
    put_str(a.doc, raw, "id", "m2");
    a.apply(a.send("c1", "m2"));
    EXPECT_EQ(message_ids(a.doc, "c1"), std::vector<std::string>{"m1"});

    // The fork gets its own actor id, so p's send of m3 and a's send of m4 are concurrent changes
    // that the merge joins.
    crdt::Document peer = a.doc.fork(crdt::ActorId{{9}});
    DocFixture p;
    p.doc = std::move(peer);
    p.apply(p.send("c2", "m3"));
    a.apply(a.send("c2", "m4"));
    ASSERT_TRUE(a.doc.merge(p.doc).ok());
    // m3 arrived only through the merge, yet it blocks this send into c1; m5 is new and is
    // accepted.
    a.apply(a.send("c1", "m3"));
    a.apply(a.send("c1", "m5"));
    EXPECT_EQ(message_ids(a.doc, "c1"), (std::vector<std::string>{"m1", "m5"}));

    // Writes outside the messages (a draft, a read marker) between sends
    // leave every id taken; a send rolled back frees its id again.
    set_draft(a.doc, "c1", "typing");
    // Although a draft was written just before, m5 is still found taken.
    a.apply(a.send("c2", "m5"));
    a.apply(A::MarkRead{.channel = "c1", .user = "u_me", .count = 2});
    a.apply(a.send("c2", "m1"));
    a.doc.commit();
    a.apply(a.send("c2", "m6"));
    // Rolling back discards the uncommitted send of m6 made after the commit, so m6 is free again
    // for c1 below.
    a.doc.rollback();
    set_draft(a.doc, "c1", "typing more");
    a.apply(a.send("c1", "m6"));
    EXPECT_EQ(message_ids(a.doc, "c1"), (std::vector<std::string>{"m1", "m5", "m6"}));
    std::vector<std::string> c2 = message_ids(a.doc, "c2"); // m3 and m4 in the merge's order
    std::sort(c2.begin(), c2.end());
    EXPECT_EQ(c2, (std::vector<std::string>{"m2", "m3", "m4"}));
}

// parent names a message that does not exist and is still stored as given. A fresh message starts
// unedited, without work, history or reactions.
TEST(ApplySend, StoresEveryFieldOfTheAction) {
    DocFixture f;
    f.channel("c");
    A::SendMessage send{
        .channel = "c",
        .id = "m_1",
        .author = "u_me",
        .ts = 1782477600,
        .text = "hi @Lena",
        .parent = "m_missing",
        .attachment = Attachment{Attachment::Video{.name = "v", .blob = kBlob, .w = 2, .h = 3, .size = 4}},
        .mentions = {Mention{.user = "u_lena", .start = 3, .len = 5, .is_agent = false}},
        .reference =
            ResourceRef{.kind = "chat.channel", .id = "c", .label = "#c", .span = Span{.start = 1, .end = 2}},
    };
    f.apply(send);
    auto views = read_messages(f.doc, "c");
    ASSERT_EQ(views.size(), 1u);
    const MessageView& v = views[0];
    EXPECT_EQ(v.id, "m_1");
    EXPECT_EQ(v.author, "u_me");
    EXPECT_EQ(v.ts, 1782477600);
    EXPECT_EQ(v.text, "hi @Lena");
    EXPECT_EQ(v.parent, "m_missing");
    EXPECT_EQ(v.attachment, send.attachment);
    EXPECT_EQ(v.mentions, send.mentions);
    EXPECT_EQ(v.reference, send.reference);
    EXPECT_FALSE(v.edited);
    EXPECT_FALSE(v.work);
    EXPECT_TRUE(v.history.empty());
    EXPECT_TRUE(v.reactions.empty());
}

// Every ApplyFixture test starts from channel c holding one message m with text "first"; message()
// reads that message back.
struct ApplyFixture : DocFixture, ::testing::Test {
    ApplyFixture() {
        channel("c");
        apply(send("c", "m", "first"));
    }
    MessageView message() { return read_messages(doc, "c").at(0); }
};

// Editing to the current text writes nothing. Each history entry pairs the replaced text with the
// ts of the edit that replaced it: the edit at 10 records ("first", 10) and the one at 11 records
// ("second", 11). The edits of an unknown id and of a 65537-byte text leave "third" and the
// history unchanged.
TEST_F(ApplyFixture, EditKeepsHistoryAndSkipsSameText) {
    settle();
    apply(A::EditMessage{.channel = "c", .id = "m", .text = "first", .ts = 9});
    EXPECT_EQ(writes(), 0u);
    EXPECT_FALSE(message().edited);

    apply(A::EditMessage{.channel = "c", .id = "m", .text = "second", .ts = 10});
    apply(A::EditMessage{.channel = "c", .id = "m", .text = "third", .ts = 11});
    apply(A::EditMessage{.channel = "c", .id = "nope", .text = "x", .ts = 12});
    apply(A::EditMessage{.channel = "c", .id = "m", .text = std::string(65537, 'x'), .ts = 13});
    MessageView v = message();
    EXPECT_EQ(v.text, "third");
    EXPECT_TRUE(v.edited);
    EXPECT_EQ(v.history, (std::vector<HistoryEntry>{{"first", 10}, {"second", 11}}));
}

// put_str stores the text as a plain string scalar. The edit replaces it with a text object and
// keeps the plain string as the first history entry.
TEST_F(ApplyFixture, EditOfAPlainStringTextMakesItATextObject) {
    ObjId m = *find_message(doc, "c", "m");
    put_str(doc, m, "text", "old plain");
    apply(A::EditMessage{.channel = "c", .id = "m", .text = "new", .ts = 3});
    EXPECT_TRUE(doc.get(m, "text")->is(crdt::ObjType::Text));
    EXPECT_EQ(message().text, "new");
    EXPECT_EQ(message().history.at(0).text, "old plain");
}

// A reaction is an (emoji, user) pair. Adding it again, removing another user's pair, or removing
// from a missing message all write nothing, and the read side groups users under each emoji.
TEST_F(ApplyFixture, ReactionsArePairsStoredOnce) {
    A::AddReaction add{.channel = "c", .msg = "m", .emoji = "👍", .user = "u1"};
    apply(add);
    settle();
    apply(add);
    EXPECT_EQ(writes(), 0u);
    apply(A::RemoveReaction{.channel = "c", .msg = "m", .emoji = "👍", .user = "u2"});
    apply(A::RemoveReaction{.channel = "c", .msg = "gone", .emoji = "👍", .user = "u1"});
    EXPECT_EQ(writes(), 0u);
    EXPECT_EQ(message().reactions, (std::vector<ReactionGroup>{{"👍", {"u1"}}}));
    apply(A::RemoveReaction{.channel = "c", .msg = "m", .emoji = "👍", .user = "u1"});
    EXPECT_TRUE(message().reactions.empty());
}

// Each of the first nine actions either sets a value that is already set or names a missing
// channel, category or message, so none of them may write. Channel v is never created, yet the
// call actions on it work, and repeating them writes nothing.
TEST_F(ApplyFixture, PinArchiveAndCallFlagsWriteOnlyChanges) {
    settle();
    apply(A::PinMessage{.channel = "c", .msg = "m", .pinned = false});
    apply(A::ArchiveChannel{.id = "c", .archived = false});
    apply(A::RenameChannel{.id = "c_none", .name = "x"});
    apply(A::RenameCategory{.id = "k_none", .name = "x"});
    apply(A::SetCategoryCollapsed{.id = "k_none", .collapsed = true});
    apply(A::DeleteMessage{.channel = "c", .id = "nope"});
    apply(A::PinMessage{.channel = "c", .msg = "nope", .pinned = true});
    apply(A::SetAgentWork{.channel = "c", .msg = "nope", .work = {}});
    apply(A::LeaveCall{.channel = "c_none", .user = "u"});
    EXPECT_EQ(writes(), 0u);

    apply(A::PinMessage{.channel = "c", .msg = "m", .pinned = true});
    EXPECT_TRUE(message().pinned);

    apply(A::JoinCall{.channel = "v", .user = "u"});
    apply(A::SetScreenShare{.channel = "v", .user = "u", .sharing = true});
    apply(A::SetCallTicket{.channel = "v", .user = "u", .ticket = "tk"});
    settle();
    apply(A::JoinCall{.channel = "v", .user = "u"});
    apply(A::SetScreenShare{.channel = "v", .user = "u", .sharing = true});
    apply(A::SetCallTicket{.channel = "v", .user = "u", .ticket = "tk"});
    EXPECT_EQ(writes(), 0u);
    EXPECT_EQ(call_participants(doc, "v"),
              (std::vector<CallParticipant>{{.user = "u", .ticket = "tk", .sharing = true}}));
}

// Rejoining keeps talking, muted, deafened and sharing. SetCallState writes its four fields
// together, so the second call, which sets only audio_only, clears the other three. sharing, set
// by SetScreenShare, stays.
TEST_F(ApplyFixture, CallJoinKeepsFlagsAndStateOverwritesFour) {
    apply(A::JoinCall{.channel = "v", .user = "u"});
    apply(A::SetCallState{.channel = "v", .user = "u", .talking = true, .muted = true, .deafened = true});
    apply(A::SetScreenShare{.channel = "v", .user = "u", .sharing = true});
    apply(A::JoinCall{.channel = "v", .user = "u"});
    CallParticipant expected{.user = "u", .talking = true, .muted = true, .deafened = true, .sharing = true};
    EXPECT_EQ(call_participants(doc, "v"), std::vector<CallParticipant>{expected});

    apply(A::SetCallState{.channel = "v", .user = "u", .audio_only = true});
    expected = {.user = "u", .audio_only = true, .sharing = true};
    EXPECT_EQ(call_participants(doc, "v"), std::vector<CallParticipant>{expected});

    apply(A::LeaveCall{.channel = "v", .user = "u"});
    EXPECT_TRUE(call_participants(doc, "v").empty());
}

// Read markers are not held at their maximum: the later count 3 replaces 5.
TEST_F(ApplyFixture, MarkReadStoresLowerCountsToo) {
    apply(A::MarkRead{.channel = "c", .user = "u", .count = 5});
    apply(A::MarkRead{.channel = "c", .user = "u", .count = 3});
    EXPECT_EQ(read_marker(doc, "c", "u"), 3);
}

// A new channel's order is the number of channels already in its category, so c1 gets 0, c2 gets 1
// and c3, alone in the uncategorised group, gets 0. Recreating c1 counts c1 itself among k's
// channels, giving 2, and clears the topic set in between.
TEST(ApplyChannels, CreateAppendsToItsSiblingsAndRecreateRewrites) {
    DocFixture f;
    f.apply(A::CreateChannel{.workspace = "w", .category = "k", .id = "c1", .name = "one"});
    f.apply(A::CreateChannel{
        .workspace = "w", .category = "k", .id = "c2", .name = "two", .kind = ChannelKind::Voice});
    f.apply(A::CreateChannel{.workspace = "w", .category = "", .id = "c3", .name = "three"});
    ObjId c1 = *find_map(f.doc, f.map({"channels"}), "c1");
    put_str(f.doc, c1, "topic", "old topic");
    f.apply(A::CreateChannel{.workspace = "w", .category = "k", .id = "c1", .name = "again"});

    auto channels = list_channels(f.doc);
    ASSERT_EQ(channels.size(), 3u);
    EXPECT_EQ(channels[0].id, "c3");
    EXPECT_EQ(channels[0].order, 0u);
    EXPECT_EQ(channels[1].id, "c2");
    EXPECT_TRUE(channels[1].voice);
    EXPECT_TRUE(find_map(f.doc, f.map({"voice"}), "c2")) << "a voice channel gets its participant map";
    EXPECT_EQ(channels[2].id, "c1");
    EXPECT_EQ(channels[2].order, 2u) << "recomputed over siblings that include itself";
    EXPECT_EQ(channels[2].topic, "");
    EXPECT_EQ(channels[2].name, "again");
}

// f.channel's last argument sets the stored order. Moving the first channel of k up, the last one
// down, or an unknown id writes nothing. Moving c_a down swaps the stored values 2 and 5 with its
// neighbour in k. c_other's 3 is in category k2, so it is neither a neighbour nor changed.
TEST(ApplyChannels, ReorderSwapsWithTheNeighbour) {
    DocFixture f;
    f.channel("c_a", "w", "k", 2);
    f.channel("c_b", "w", "k", 5);
    f.channel("c_other", "w", "k2", 3);
    f.settle();
    f.apply(A::ReorderChannel{.id = "c_a", .up = true});
    f.apply(A::ReorderChannel{.id = "c_b", .up = false});
    f.apply(A::ReorderChannel{.id = "c_none", .up = false});
    EXPECT_EQ(f.writes(), 0u);

    f.apply(A::ReorderChannel{.id = "c_a", .up = false});
    auto order_of = [&](std::string_view id) {
        for (auto& c : list_channels(f.doc))
            if (c.id == id)
                return c.order;
        return 99u;
    };
    EXPECT_EQ(order_of("c_a"), 5u);
    EXPECT_EQ(order_of("c_b"), 2u);
    EXPECT_EQ(order_of("c_other"), 3u);
}

// k is created first and gets order 0, then k2 gets 1. The highest uncategorised order in
// workspace w is 3 (c_free), so k's channels move after it and keep their order: c_a goes from 0
// to 4 and c_b from 1 to 5. c_elsewhere's 7 is in workspace w2 and does not count.
TEST(ApplyChannels, DeleteCategoryMovesChannelsAfterTheUncategorised) {
    DocFixture f;
    f.apply(A::CreateCategory{.workspace = "w", .id = "k", .name = "K"});
    f.apply(A::CreateCategory{.workspace = "w", .id = "k2", .name = "K2"});
    EXPECT_EQ(list_categories(f.doc).at(1).order, 1u);
    f.channel("c_a", "w", "k", 0);
    f.channel("c_b", "w", "k", 1);
    f.channel("c_free", "w", "", 3);
    f.channel("c_free2", "w", "", 0);
    f.channel("c_elsewhere", "w2", "", 7);
    f.apply(A::DeleteCategory{.id = "k"});

    for (const ChannelEntry& c : list_channels(f.doc)) {
        if (c.id == "c_a")
            EXPECT_EQ(c.order, 4u);
        if (c.id == "c_b")
            EXPECT_EQ(c.order, 5u);
        EXPECT_NE(c.category, "k");
    }
    EXPECT_EQ(list_categories(f.doc).size(), 1u);
}

// Deleting the channel removes its listing, its messages, its call participants and its own draft.
// The read marker and the thread draft keyed "c::t::m" remain.
TEST(ApplyChannels, DeleteChannelLeavesMarkersAndThreadDrafts) {
    DocFixture f;
    f.channel("c", "w", "k", 0, true);
    f.apply(f.send("c", "m"));
    f.apply(A::MarkRead{.channel = "c", .user = "u", .count = 1});
    f.apply(A::JoinCall{.channel = "c", .user = "u"});
    set_draft(f.doc, "c", "main");
    set_draft(f.doc, thread_draft_key("c", "m"), "thread");
    f.apply(A::DeleteChannel{.id = "c"});

    EXPECT_TRUE(list_channels(f.doc).empty());
    EXPECT_TRUE(read_messages(f.doc, "c").empty());
    EXPECT_TRUE(call_participants(f.doc, "c").empty());
    EXPECT_EQ(draft_text(f.doc, "c"), std::nullopt);
    EXPECT_EQ(draft_text(f.doc, "c::t::m"), "thread");
    EXPECT_EQ(read_marker(f.doc, "c", "u"), 1);
}

// The reply's parent is gone after the delete, yet the reply itself stays listed.
TEST(ApplyMessages, DeleteLeavesTheThreadReplies) {
    DocFixture f;
    f.channel("c");
    f.apply(f.send("c", "m_root"));
    auto reply = f.send("c", "m_reply");
    reply.parent = "m_root";
    f.apply(reply);
    f.apply(A::DeleteMessage{.channel = "c", .id = "m_root"});
    EXPECT_EQ(message_ids(f.doc, "c"), std::vector<std::string>{"m_reply"});
}

// refresh_person returns whether it wrote; when only the status changes it makes exactly one
// write.
TEST(Writers, RefreshPersonWritesOnlyDifferences) {
    DocFixture f;
    EXPECT_TRUE(refresh_person(f.doc, "u", "Ann", "AN", 3, PresenceStatus::Online));
    f.settle();
    EXPECT_FALSE(refresh_person(f.doc, "u", "Ann", "AN", 3, PresenceStatus::Online));
    EXPECT_EQ(f.writes(), 0u);
    EXPECT_TRUE(refresh_person(f.doc, "u", "Ann", "AN", 3, PresenceStatus::Idle));
    EXPECT_EQ(f.writes(), 1u);
    EXPECT_EQ(
        list_people(f.doc).at(0),
        (PersonEntry{
            .id = "u", .name = "Ann", .initials = "AN", .color_idx = 3, .status = PresenceStatus::Idle}));
}

// refresh_local_person replaces a stored Offline with Online and keeps Online, Dnd and Idle. When
// no status is stored it writes none, since a missing status already reads as Online.
TEST(Writers, LocalPersonKeepsTheStatusTheyChose) {
    struct Case {
        std::optional<PresenceStatus> stored; // nothing: no status written yet
        PresenceStatus expected;
        bool status_written;
    };
    const Case cases[] = {
        {std::nullopt, PresenceStatus::Online, false}, // no status reads as online
        {PresenceStatus::Offline, PresenceStatus::Online, true},
        {PresenceStatus::Online, PresenceStatus::Online, false},
        {PresenceStatus::Dnd, PresenceStatus::Dnd, false},
        {PresenceStatus::Idle, PresenceStatus::Idle, false},
    };
    for (const Case& c : cases) {
        DocFixture f;
        write_person(f.doc, "u", "Ann", "AN", 3, c.stored.value_or(PresenceStatus::Online));
        if (!c.stored)
            ASSERT_TRUE(f.doc.delete_key(f.map({"users", "u"}), "status"));
        f.settle();
        EXPECT_EQ(refresh_local_person(f.doc, "u", "Ann", "AN", 3), c.status_written);
        EXPECT_EQ(list_people(f.doc).at(0).status, c.expected);
        // A second run changes nothing, and a new name is still taken.
        f.settle();
        EXPECT_FALSE(refresh_local_person(f.doc, "u", "Ann", "AN", 3));
        // A changed name is written, and the status stays what the case expects.
        EXPECT_TRUE(refresh_local_person(f.doc, "u", "Ann Lee", "AL", 3));
        EXPECT_EQ(list_people(f.doc).at(0).name, "Ann Lee");
        EXPECT_EQ(list_people(f.doc).at(0).status, c.expected);
    }
}

// Demo-scheme paths on attachments without a blob move into blob, a limited number per run.
// Channel c mixes attachments that must move with ones that must stay: one that already has a
// blob, one with a non-demo path, and one whose path is 257 bytes (the 12-byte scheme plus 245),
// which stays unmoved.
TEST(Writers, MigrationMovesBoundedDemoPaths) {
    DocFixture f;
    ObjId list = f.list("c");
    auto add = [&](std::string_view blob, std::string_view path) {
        ObjId a = ensure_map(f.doc, f.append_map(list), "attachment");
        put_str(f.doc, a, "kind", "image");
        if (!blob.empty())
            put_str(f.doc, a, "blob", blob);
        put_str(f.doc, a, "path", path);
        return a;
    };
    ObjId moved = add("", "kavu-demo://call-grid");
    ObjId kept_blob = add("kavu-demo://x", "kavu-demo://y");
    ObjId foreign = add("", "/home/me/file.png");
    ObjId too_long = add("", "kavu-demo://" + std::string(245, 'x'));
    for (int i = 0; i < 40; ++i)
        add("", "kavu-demo://n" + std::to_string(i));
    // Channels of plain messages, one with a demo path past the messages
    // looked at, one with a demo path among them.
    for (std::string_view channel : {"d", "e"}) {
        // Channels d and e each hold 300 plain messages plus one demo path, at index 299 in d and
        // at index 5 in e, to show which part of a channel a run examines.
        ObjId plain = f.list(channel);
        for (int i = 0; i < 300; ++i)
            put_str(f.doc, f.append_map(plain), "id", "p" + std::to_string(i));
        size_t at = channel == "d" ? 299 : 5;
        put_str(f.doc, ensure_map(f.doc, *map_at(f.doc, plain, at), "attachment"), "path",
                "kavu-demo://" + std::string(channel));
    }
    f.settle();
    // Saved before migrating, so the loaded copy starts from the same unmigrated state.
    auto stored = f.doc.save();
    migrate_attachment_paths(f.doc);

    EXPECT_EQ(read_str(f.doc, moved, "blob"), "kavu-demo://call-grid");
    EXPECT_EQ(read_str(f.doc, moved, "path"), std::nullopt);
    EXPECT_EQ(read_str(f.doc, kept_blob, "path"), "kavu-demo://y");
    EXPECT_EQ(read_str(f.doc, foreign, "path"), "/home/me/file.png");
    EXPECT_EQ(read_str(f.doc, too_long, "blob"), std::nullopt);
    size_t migrated = 0;
    size_t n = f.doc.length(list);
    for (size_t i = 0; i < n; ++i) {
        auto a = find_map(f.doc, map_at(f.doc, list, i), "attachment");
        if (a && read_str(f.doc, *a, "path") == std::nullopt)
            ++migrated;
    }
    // migrated counts the attachments in c with no path left, moved included. Of the 41 movable
    // ones, only 32 go in one run.
    EXPECT_EQ(migrated, 32u) << "at most 32 moves per run";

    // A loaded document, whose channels are looked at in their stored
    // records first, is migrated the same way.
    auto loaded = crdt::Document::load(stored);
    ASSERT_TRUE(loaded.ok());
    migrate_attachment_paths(*loaded);
    // Chains find_list and find_map through optional parents and describes each attachment as
    // channel, blob and path, with "-" for an absent value.
    auto attachments = [](const crdt::Document& doc) {
        std::vector<std::string> out;
        for (std::string_view channel : {"c", "d", "e"}) {
            auto messages = find_list(doc, find_map(doc, kRoot, "messages"), channel);
            for (size_t i = 0; messages && i < doc.length(*messages); ++i)
                if (auto a = find_map(doc, map_at(doc, *messages, i), "attachment"))
                    out.push_back(std::string(channel) + " " + read_str(doc, *a, "blob").value_or("-") + " " +
                                  read_str(doc, *a, "path").value_or("-"));
        }
        return out;
    };
    // The loaded document, migrated from its stored records, must end up identical to the live
    // one.
    EXPECT_EQ(attachments(*loaded), attachments(f.doc));
    // The next run takes the rest, not the path past the messages looked at.
    migrate_attachment_paths(f.doc);
    migrate_attachment_paths(*loaded);
    EXPECT_EQ(attachments(*loaded), attachments(f.doc));
    // The second run takes e's path at index 5, while d's path at index 299 is still unmoved after
    // two runs.
    EXPECT_EQ(read_str(f.doc, *find_map(f.doc, map_at(f.doc, f.list("e"), 5), "attachment"), "blob"),
              "kavu-demo://e");
    EXPECT_EQ(read_str(f.doc, *find_map(f.doc, map_at(f.doc, f.list("d"), 299), "attachment"), "blob"),
              std::nullopt);
}

} // namespace
} // namespace chat::doc
