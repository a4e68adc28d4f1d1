// Documents loaded from a stored state: objects are read when first asked
// for and the log stays packed until needed. Whatever is done to such a
// document must give what it gives on a document rebuilt by replaying the
// whole log.

#include "codec.h"
#include "crafted.h"
#include "doc_dump.h"
#include "storage.h"

#include <functional>

#include <gtest/gtest.h>
#include <zstd.h>

namespace crdt {
namespace {

using testing::actor;
using testing::dump;

// A document with every kind of stored content: messages with ASCII and
// wider text, edited and partly deleted; reactions added and removed;
// scalars of every kind; a counter; conflicting values; a key deleted and
// made again; a container made concurrently by two replicas (one object);
// a container overwritten by a concurrent one; an object made inside a
// deleted one.
struct Rich {
    Document doc{actor(1)};
    ObjId msgs, meta, deep;
    std::vector<ObjId> texts;

    Rich() {
        auto root = ObjId::root();
        msgs = *doc.put_object(root, "msgs", ObjType::List);
        for (int i = 0; i < 40; ++i) {
            auto m = *doc.insert_object(msgs, doc.length(msgs), ObjType::Map);
            (void)doc.put(m, "id", "m_" + std::to_string(i) + "_a_longer_identifier");
            (void)doc.put(m, "author", std::string(i % 3 ? "u_someone_with_a_long_id" : "u_other"));
            (void)doc.put(m, "ts", int64_t{1700000000} + i);
            auto t = *doc.put_object(m, "text", ObjType::Text);
            (void)doc.splice_text(t, 0, 0, i % 4 ? "plain text " + std::to_string(i) : "wïder ✓ text");
            if (i % 5 == 0)
                (void)doc.splice_text(t, 2, 3, "EDIT");
            texts.push_back(t);
            auto rx = *doc.put_object(m, "reactions", ObjType::List);
            for (int r = 0; r < i % 3; ++r) {
                auto e = *doc.insert_object(rx, 0, ObjType::Map);
                (void)doc.put(e, "emoji", std::string("👍"));
            }
            if (i % 3 == 2)
                (void)doc.delete_at(rx, 0);
            doc.commit(i);
        }
        (void)doc.delete_at(msgs, 3);
        meta = *doc.put_object(root, "meta", ObjType::Map);
        (void)doc.put(meta, "null", Null{});
        (void)doc.put(meta, "bool", true);
        (void)doc.put(meta, "uint", uint64_t{1} << 63);
        (void)doc.put(meta, "f64", 2.5);
        (void)doc.put(meta, "when", Timestamp{12345});
        (void)doc.put(meta, "count", Counter{10});
        (void)doc.increment(meta, "count", 5);
        (void)doc.put(meta, "gone", std::string("soon deleted"));
        (void)doc.delete_key(meta, "gone");
        auto made_again = *doc.put_object(meta, "again", ObjType::Map);
        (void)doc.delete_key(meta, "again");
        (void)made_again;
        deep = *doc.put_object(meta, "deep", ObjType::Map);
        auto inner = *doc.put_object(deep, "inner", ObjType::List);
        (void)doc.insert(inner, 0, std::string("a scalar element of a list"));
        (void)doc.insert(inner, 1, int64_t{-7});
        doc.commit(100);

        // Replicas: conflicting puts, a container both make at once, one
        // overwritten by the other's, and an edit inside a deleted map.
        Document peer = doc.fork(actor(2));
        (void)doc.put(meta, "title", std::string("ours"));
        (void)peer.put(meta, "title", std::string("theirs, which is longer"));
        auto ours = *doc.put_object(root, "shared", ObjType::Map);
        (void)doc.put(ours, "a", int64_t{1});
        auto theirs = *peer.put_object(root, "shared", ObjType::Map);
        (void)peer.put(theirs, "b", int64_t{2});
        (void)doc.put_object(meta, "slot", ObjType::List);
        auto text_slot = *peer.put_object(meta, "slot", ObjType::Text);
        (void)peer.splice_text(text_slot, 0, 0, "text won");
        (void)peer.put(deep, "late", std::string("written into a map deleted meanwhile"));
        (void)doc.delete_key(meta, "deep");
        doc.commit(200);
        peer.commit(201);
        (void)doc.merge(peer);
    }
};

// The document as a replica that replays its whole log builds it (a fork
// applies every change again, and numbers actors as the original does, so
// that object ids stay valid).
Document replayed(Document& doc) {
    return doc.fork(actor(9));
}

size_t unread(Document& doc) {
    return DocumentInternals::impl(doc).state.unread_objects();
}

TEST(LazyLoad, ReadsWhatAReplayOfTheLogReads) {
    Rich rich;
    auto bytes = rich.doc.save();
    auto loaded = Document::load(bytes);
    ASSERT_TRUE(loaded.ok()) << loaded.error_text();
    // Nothing but the root is read yet.
    EXPECT_GT(unread(*loaded), 0u);
    // One message read from the root down reads that message and what
    // holds it, not the others.
    size_t before = unread(*loaded);
    auto msgs = loaded->get(ObjId::root(), "msgs");
    ASSERT_TRUE(msgs && msgs->is(ObjType::List));
    auto m = loaded->get(msgs->id, 10);
    ASSERT_TRUE(m && m->is(ObjType::Map));
    auto t = loaded->get(m->id, "text");
    ASSERT_TRUE(t && t->is(ObjType::Text));
    EXPECT_EQ(loaded->text(t->id), rich.doc.text(rich.texts[11])); // message 3 is deleted
    EXPECT_GT(unread(*loaded), before);
    // An id from elsewhere that is not among the objects read so far reads
    // them all to find it.
    EXPECT_EQ(loaded->text(rich.texts[30]), rich.doc.text(rich.texts[30]));
    EXPECT_EQ(unread(*loaded), 0u);

    Document eager = replayed(rich.doc);
    EXPECT_EQ(dump(*loaded), dump(rich.doc));
    EXPECT_EQ(dump(*loaded), dump(eager));
    EXPECT_EQ(unread(*loaded), 0u);
    EXPECT_EQ(loaded->heads(), rich.doc.heads());
    EXPECT_EQ(loaded->clock(), rich.doc.clock());
    EXPECT_EQ(loaded->changes_since(std::span<const ChangeHash>{}),
              rich.doc.changes_since(std::span<const ChangeHash>{}));
    // Saved again (with a state written from a lazily read one) it reads the same.
    auto again = Document::load(loaded->save());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(dump(*again), dump(rich.doc));
    EXPECT_EQ(again->changes_since(std::span<const ChangeHash>{}),
              rich.doc.changes_since(std::span<const ChangeHash>{}));
}

std::string describe(const std::optional<ValueRef>& v) {
    if (!v)
        return "-";
    if (v->is_object())
        return "object " + std::to_string(static_cast<int>(*v->object));
    if (auto s = v->str())
        return "\"" + std::string(*s) + "\"";
    return std::to_string(static_cast<int>(v->kind)) + ":" + std::to_string(v->i) + ":" +
           std::to_string(v->u);
}

// A scan of a list nobody read hands over each visible map element's
// values, lengths and nested lists as reading the list gives them, and
// leaves the list unread; once read, the list is not scanned. An unread
// object's stamp is the one it keeps when read, until an edit inside it.
TEST(LazyLoad, AScanOfAnUnreadListGivesWhatReadingItGives) {
    Rich rich;
    auto loaded = Document::load(rich.doc.save());
    ASSERT_TRUE(loaded.ok());
    auto msgs = loaded->get(ObjId::root(), "msgs");
    auto meta = loaded->get(ObjId::root(), "meta");
    ASSERT_TRUE(msgs && meta);
    size_t before = unread(*loaded);
    uint64_t stamp = loaded->subtree_revision(msgs->id);
    uint64_t meta_stamp = loaded->subtree_revision(meta->id);
    EXPECT_NE(stamp, 0u);

    const std::string_view keys[] = {"author", "ts", "reactions", "text", "absent"};
    const std::string_view reaction_keys[] = {"emoji"};
    std::vector<std::string> scanned;
    std::vector<std::pair<ObjId, size_t>> places;
    std::vector<std::optional<std::string>> texts;
    bool whole = loaded->scan_stored(msgs->id, keys, [&](const Document::StoredElement& e) {
        places.emplace_back(e.id(), e.index());
        EXPECT_EQ(e.list_length(), 39u);
        texts.emplace_back(e.text(3));
        EXPECT_EQ(e.text(0), std::nullopt) << "not a text";
        std::string line;
        for (size_t k = 0; k < std::size(keys); ++k)
            line += describe(e.value(k)) + "/" + std::to_string(e.length(k).value_or(999)) + " ";
        bool nested = e.scan(2, reaction_keys, [&](const Document::StoredElement& r) {
            line += describe(r.value(0));
            return true;
        });
        scanned.push_back(line + (nested ? "" : " (not scanned)"));
        return true;
    });
    EXPECT_TRUE(whole);
    EXPECT_EQ(unread(*loaded), before);
    EXPECT_EQ(loaded->subtree_revision(msgs->id), stamp);

    std::vector<std::string> read;
    size_t edited = 0;
    for (size_t i = 0; i < loaded->length(msgs->id); ++i) {
        auto m = loaded->get(msgs->id, i);
        ASSERT_TRUE(m && m->is(ObjType::Map));
        // The element's id and place, and its text unless edited since it
        // was written (the stored content then is not the text as it reads).
        ASSERT_LT(i, places.size());
        EXPECT_EQ(places[i], std::make_pair(m->id, i));
        if (texts[i])
            EXPECT_EQ(*texts[i], loaded->text(loaded->get(m->id, "text")->id)) << i;
        else
            ++edited;
        std::string line;
        for (std::string_view key : keys)
            line += describe(loaded->peek(m->id, key)) + "/" + std::to_string(loaded->length_at(m->id, key)) +
                    " ";
        auto reactions = loaded->get(m->id, "reactions");
        ASSERT_TRUE(reactions);
        for (size_t r = 0; r < loaded->length(reactions->id); ++r)
            line += describe(loaded->peek(loaded->get(reactions->id, r)->id, "emoji"));
        read.push_back(line);
    }
    EXPECT_EQ(read.size(), 39u);
    EXPECT_EQ(scanned, read);
    EXPECT_EQ(edited, 8u);
    EXPECT_FALSE(loaded->scan_stored(msgs->id, keys, [](const Document::StoredElement&) { return true; }));
    EXPECT_EQ(loaded->subtree_revision(msgs->id), stamp);
    EXPECT_EQ(loaded->subtree_revision(meta->id), meta_stamp);
    ASSERT_TRUE(loaded->put(loaded->get(msgs->id, 0)->id, "ts", int64_t{1}).ok());
    EXPECT_GT(loaded->subtree_revision(msgs->id), stamp);
    EXPECT_EQ(loaded->subtree_revision(meta->id), meta_stamp);

    // A visit that stops ends the scan, which then says it did not go through.
    auto again = Document::load(rich.doc.save());
    ASSERT_TRUE(again.ok());
    size_t visits = 0;
    EXPECT_FALSE(again->scan_stored(again->get(ObjId::root(), "msgs")->id, keys,
                                    [&](const Document::StoredElement&) { return ++visits < 3; }));
    EXPECT_EQ(visits, 3u);
}

// What a channel view reads of each message, through the borrowed reads.
std::vector<std::string> read_borrowed(const Document& doc, const ObjId& msgs) {
    std::vector<std::string> out;
    for (size_t i = 0; i < doc.length(msgs); ++i) {
        auto m = doc.peek(msgs, i);
        if (!m || !m->is(ObjType::Map))
            return {"not a map"};
        std::string line = std::to_string(static_cast<int>(doc.object_type(m->id).value_or(ObjType::List))) +
                           " " + std::to_string(doc.length(m->id)) + " ";
        for (std::string_view key : {"id", "author", "ts", "absent"})
            line += describe(doc.peek(m->id, key)) + " ";
        if (auto t = doc.peek(m->id, "text"); t && t->is(ObjType::Text))
            line += std::string(doc.text_view(t->id)) + "/" + std::to_string(doc.length(t->id)) + " ";
        if (auto rx = doc.peek(m->id, "reactions"); rx && rx->is(ObjType::List)) {
            line += std::to_string(doc.length(rx->id)) + ":";
            for (size_t r = 0; r <= doc.length(rx->id); ++r) {
                auto e = doc.peek(rx->id, r);
                auto owned = doc.get(rx->id, r);
                if (e.has_value() != owned.has_value())
                    return {"borrowed and owned elements differ"};
                line += e ? describe(doc.peek(e->id, "emoji")) : std::string("end");
            }
        }
        out.push_back(line);
    }
    return out;
}

// A reader that takes a few values of many objects (a channel's messages,
// their texts and reactions) is answered from the stored records and leaves
// those objects unread. An edit inside one of them reaches the objects
// holding it (their stamps move), and reading everything afterwards gives
// what the same edit gives on the document that was saved.
TEST(LazyLoad, BorrowedReadsLeaveObjectsUnreadAndEditsInsideThemStampTheirHolders) {
    Rich rich;
    auto loaded = Document::load(rich.doc.save());
    ASSERT_TRUE(loaded.ok());
    auto is_unread = [&](const ObjId& id) {
        ObjType type;
        return DocumentInternals::impl(*loaded).state.stored_type(id, type);
    };
    auto msgs = loaded->get(ObjId::root(), "msgs");
    ASSERT_TRUE(msgs);
    // Scalars alone (a search for a message id) add nothing: the messages
    // stay unread, and what they hold unknown. (The list itself, longer
    // than a view takes, is read by its first element.)
    ASSERT_TRUE(loaded->get(msgs->id, 0));
    size_t before = unread(*loaded);
    for (size_t i = 0; i < loaded->length(msgs->id); ++i) {
        auto m = loaded->get(msgs->id, i);
        EXPECT_EQ(loaded->get(m->id, "id"), rich.doc.get(rich.doc.get(rich.msgs, i)->id, "id"));
    }
    EXPECT_EQ(unread(*loaded), before);
    EXPECT_EQ(read_borrowed(*loaded, msgs->id), read_borrowed(rich.doc, rich.msgs));
    // Every message, its reactions and each unedited text are still unread.
    for (size_t i = 0; i < loaded->length(msgs->id); ++i) {
        auto m = loaded->peek(msgs->id, i);
        EXPECT_TRUE(is_unread(m->id)) << i;
        EXPECT_TRUE(is_unread(loaded->peek(m->id, "reactions")->id)) << i;
        size_t made = i < 3 ? i : i + 1; // message 3 is deleted
        EXPECT_EQ(is_unread(loaded->peek(m->id, "text")->id), made % 5 != 0) << i;
    }
    // Read again, from the same views and from fresh ones, the same.
    EXPECT_EQ(read_borrowed(*loaded, msgs->id), read_borrowed(rich.doc, rich.msgs));

    // Edits inside unread objects: a reaction added to an unread list
    // held by an unread message, a text spliced, a key of an unread map.
    auto edit = [](Document& doc, const ObjId& list) {
        auto m1 = doc.get(list, 1)->id;
        auto rx = doc.get(m1, "reactions")->id;
        auto e = doc.insert_object(rx, doc.length(rx), ObjType::Map);
        ASSERT_TRUE(e.ok());
        ASSERT_TRUE(doc.put(*e, "emoji", std::string("🎉")).ok());
        auto t = doc.get(doc.get(list, 6)->id, "text")->id;
        ASSERT_TRUE(doc.splice_text(t, 1, 2, "✓✓").ok());
        ASSERT_TRUE(doc.put(doc.get(list, 7)->id, "author", std::string("u_new")).ok());
        doc.commit(300);
    };
    auto m1 = loaded->peek(msgs->id, 1)->id;
    uint64_t message_stamp = loaded->subtree_revision(m1);
    uint64_t list_stamp = loaded->subtree_revision(msgs->id);
    uint64_t root_stamp = loaded->subtree_revision(ObjId::root());
    uint64_t other_stamp = loaded->subtree_revision(loaded->peek(msgs->id, 2)->id);
    edit(*loaded, msgs->id);
    edit(rich.doc, rich.msgs);
    EXPECT_GT(loaded->subtree_revision(m1), message_stamp);
    EXPECT_GT(loaded->subtree_revision(msgs->id), list_stamp);
    EXPECT_GT(loaded->subtree_revision(ObjId::root()), root_stamp);
    EXPECT_EQ(loaded->subtree_revision(loaded->peek(msgs->id, 2)->id), other_stamp);
    EXPECT_EQ(read_borrowed(*loaded, msgs->id), read_borrowed(rich.doc, rich.msgs));
    EXPECT_EQ(dump(*loaded), dump(rich.doc));
    auto again = Document::load(loaded->save());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(dump(*again), dump(rich.doc));
}

TEST(LazyLoad, EditsAndMergesGiveWhatTheyGiveOnAReplayedDocument) {
    Rich rich;
    auto bytes = rich.doc.save();
    // Each edit runs on a freshly loaded document (nothing read yet) and on
    // a replayed one, by the same actor; both then take in a peer's
    // concurrent change. Object ids from the original are used directly,
    // without reading what holds them first.
    struct Case {
        const char* name;
        std::function<void(Document&)> edit;
    };
    auto root = ObjId::root();
    const ObjId text = rich.texts[21];
    const ObjId msgs = rich.msgs;
    const ObjId meta = rich.meta;
    std::vector<Case> cases{
        {"splice a text deep inside",
         [&](Document& d) { ASSERT_TRUE(d.splice_text(text, 3, 2, "ü✓").ok()); }},
        {"append a message",
         [&](Document& d) {
             auto m = *d.insert_object(msgs, d.length(msgs), ObjType::Map);
             ASSERT_TRUE(d.put(m, "id", std::string("m_new")).ok());
         }},
        {"delete a message", [&](Document& d) { ASSERT_TRUE(d.delete_at(msgs, 7).ok()); }},
        {"make a container where one was deleted",
         [&](Document& d) { ASSERT_TRUE(d.put_object(meta, "again", ObjType::Text).ok()); }},
        {"count", [&](Document& d) { ASSERT_TRUE(d.increment(meta, "count", -3).ok()); }},
        {"settle a conflict",
         [&](Document& d) { ASSERT_TRUE(d.put(meta, "title", std::string("settled")).ok()); }},
        {"write at the root", [&](Document& d) { ASSERT_TRUE(d.put(root, "fresh", int64_t{1}).ok()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto lazy = Document::load(bytes);
        ASSERT_TRUE(lazy.ok());
        Document eager = replayed(rich.doc);
        lazy->set_actor_id(actor(3));
        eager.set_actor_id(actor(3));
        c.edit(*lazy);
        c.edit(eager);
        lazy->commit(300);
        eager.commit(300);
        EXPECT_EQ(dump(*lazy), dump(eager));
        EXPECT_EQ(lazy->heads(), eager.heads());

        // A peer's concurrent change: a container made under the key the
        // edit may have used, and an edit of the same text.
        Document peer = rich.doc.fork(actor(4));
        (void)peer.put_object(meta, "again", ObjType::Text);
        (void)peer.splice_text(text, 0, 1, "P");
        (void)peer.insert(msgs, 0, std::string("from the peer"));
        peer.commit(301);
        ASSERT_TRUE(lazy->merge(peer).ok());
        ASSERT_TRUE(eager.merge(peer).ok());
        EXPECT_EQ(dump(*lazy), dump(eager));
        EXPECT_EQ(lazy->heads(), eager.heads());

        // What it appends continues the file.
        auto file = bytes;
        auto tail = lazy->save_incremental();
        file.insert(file.end(), tail.begin(), tail.end());
        auto reloaded = Document::load(file);
        ASSERT_TRUE(reloaded.ok());
        EXPECT_EQ(dump(*reloaded), dump(eager));
        EXPECT_EQ(reloaded->heads(), eager.heads());
    }
}

bool history_packed(Document& doc) {
    return DocumentInternals::impl(doc).lazy_count > 0;
}

// Undoing edits, refusing a bad change, taking a peer's change and telling
// a peer what it lacks work from the stored state and the kept chunks: a
// large document never unpacks its whole history for them. A fork then
// unpacks it and sees the same document.
TEST(LazyLoad, RebuildsAndExchangesOfALoadedDocumentLeaveItsHistoryPacked) {
    Rich rich;
    auto pair = rich.doc.save();
    // The same with changes appended after the stored state.
    Rich appended;
    auto with_tail = appended.doc.save();
    (void)appended.doc.put(appended.meta, "after the pair", int64_t{1});
    (void)appended.doc.splice_text(appended.texts[9], 0, 3, "tail");
    appended.doc.commit(400);
    auto tail = appended.doc.save_incremental();
    with_tail.insert(with_tail.end(), tail.begin(), tail.end());
    struct Case {
        const char* name;
        Rich* source;
        std::vector<uint8_t> file;
    };
    for (const Case& c :
         {Case{"a stored state", &rich, pair}, Case{"with appended changes", &appended, with_tail}}) {
        SCOPED_TRACE(c.name);
        Document& eager = c.source->doc;
        auto lazy = Document::load(c.file);
        ASSERT_TRUE(lazy.ok());
        std::string before = dump(eager);
        ASSERT_EQ(dump(*lazy), before);

        ASSERT_TRUE(lazy->splice_text(c.source->texts[5], 0, 4, "gone").ok());
        ASSERT_TRUE(lazy->put(c.source->meta, "title", std::string("undone")).ok());
        lazy->rollback();
        EXPECT_EQ(dump(*lazy), before);

        auto bad = testing::craft(
            eager, [&](Document& d) { (void)d.put_object(ObjId::root(), "only there", ObjType::Map); },
            [&](Document& d) {
                (void)d.put(c.source->meta, "first a good write", int64_t{1});
                (void)d.put(d.get(ObjId::root(), "only there")->id, "k", int64_t{2});
            });
        EXPECT_FALSE(lazy->apply_changes(bad.wire).ok());
        EXPECT_EQ(dump(*lazy), before);

        Document peer = eager.fork(actor(4));
        (void)peer.insert(c.source->msgs, 0, std::string("from the peer"));
        peer.commit(500);
        ASSERT_TRUE(lazy->apply_changes(peer.changes_since(lazy->heads())).ok());
        EXPECT_TRUE(lazy->changes_since(peer.heads()).empty());
        EXPECT_TRUE(lazy->changes_since(peer.clock()).empty());
        EXPECT_TRUE(history_packed(*lazy));

        // A fork shares what was loaded and leaves it packed too; asking
        // either for the whole history unpacks that one's.
        ASSERT_TRUE(eager.merge(peer).ok());
        Document copy = lazy->fork(actor(5));
        EXPECT_TRUE(history_packed(*lazy));
        EXPECT_TRUE(history_packed(copy));
        EXPECT_EQ(dump(copy), dump(eager));
        EXPECT_EQ(copy.heads(), eager.heads());
        auto everything = eager.changes_since(std::span<const ChangeHash>{});
        EXPECT_EQ(copy.changes_since(std::span<const ChangeHash>{}), everything);
        EXPECT_FALSE(history_packed(copy));
        EXPECT_TRUE(history_packed(*lazy));
        EXPECT_EQ(lazy->changes_since(std::span<const ChangeHash>{}), everything);
        EXPECT_EQ(dump(copy), dump(*lazy));
    }
}

// A file as this program wrote it before states were stored: format 1, one
// changes chunk with the whole log (what save_incremental() still writes
// for a log never saved), then appended chunks.
TEST(LazyLoad, FilesOfTheFirstFormatLoad) {
    Rich rich;
    std::vector<uint8_t> file(kFileMagic.begin(), kFileMagic.end());
    file.push_back(1);
    auto all = rich.doc.save_incremental();
    file.insert(file.end(), all.begin(), all.end());
    ASSERT_TRUE(rich.doc.put(rich.meta, "later", std::string("appended")).ok());
    auto more = rich.doc.save_incremental();
    file.insert(file.end(), more.begin(), more.end());
    LoadReport report;
    auto loaded = Document::load(file, &report);
    ASSERT_TRUE(loaded.ok()) << loaded.error_text();
    EXPECT_FALSE(report.truncated_tail) << report.tail_error;
    EXPECT_EQ(report.valid_bytes, file.size());
    EXPECT_EQ(dump(*loaded), dump(rich.doc));
    EXPECT_EQ(loaded->heads(), rich.doc.heads());
    // Saved whole it takes the current format and stays the same.
    auto resaved = loaded->save();
    EXPECT_EQ(resaved[kFileMagic.size()], kFormatVersion);
    auto again = Document::load(resaved);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(dump(*again), dump(rich.doc));
}

// The chunks of a file: (offset, type, payload).
struct Chunk {
    size_t at;
    uint8_t type;
    std::span<const uint8_t> payload;
};
std::vector<Chunk> chunks_of(std::span<const uint8_t> file) {
    std::vector<Chunk> out;
    for (size_t at = kHeaderSize; at + 9 <= file.size();) {
        uint32_t size = file[at + 1] | file[at + 2] << 8 | file[at + 3] << 16 | uint32_t(file[at + 4]) << 24;
        out.push_back({at, file[at], file.subspan(at + 9, size)});
        at += 9 + size;
    }
    return out;
}

TEST(LazyLoad, AStateWithoutItsLogLoadsNothingAndSaysSo) {
    Rich rich;
    auto file = rich.doc.save();
    auto chunks = chunks_of(file);
    ASSERT_EQ(chunks.size(), 2u);
    // Cut inside the log after the state, or corrupt the log.
    auto cut = std::vector<uint8_t>(file.begin(), file.begin() + static_cast<ptrdiff_t>(chunks[1].at + 20));
    auto corrupt = file;
    corrupt[chunks[1].at + 30] ^= 0x40;
    for (const auto& bytes : {cut, corrupt}) {
        LoadReport report;
        auto loaded = Document::load(bytes, &report);
        ASSERT_TRUE(loaded.ok());
        EXPECT_TRUE(report.truncated_tail);
        EXPECT_EQ(report.valid_bytes, kHeaderSize);
        EXPECT_EQ(dump(*loaded), "{}");
    }
}

// Rewrites the state chunk of `file` with its body changed by `change`,
// checksum and compression made right, so that the change reaches the
// record reader.
std::vector<uint8_t> with_state_body(std::span<const uint8_t> file,
                                     const std::function<void(std::vector<uint8_t>&)>& change) {
    auto chunks = chunks_of(file);
    ByteReader p(chunks[0].payload);
    EXPECT_EQ(p.u8(), 1); // zstd
    uint64_t size = p.uvarint();
    std::vector<uint8_t> body(size);
    auto packed = p.rest();
    EXPECT_EQ(ZSTD_decompress(body.data(), body.size(), packed.data(), packed.size()), size);
    change(body);
    ByteWriter payload;
    payload.u8(0); // stored as it is
    payload.raw(body.data(), body.size());
    ByteWriter chunk;
    chunk.u8(chunks[0].type);
    chunk.u32le(static_cast<uint32_t>(payload.size()));
    uint8_t type = chunks[0].type;
    uint32_t crc = crc32(std::span(&type, 1));
    crc = crc32(std::span(chunk.bytes()).subspan(1, 4), crc);
    crc = crc32(payload.bytes(), crc);
    chunk.u32le(crc);
    chunk.raw(payload.bytes().data(), payload.size());
    std::vector<uint8_t> out(file.begin(), file.begin() + static_cast<ptrdiff_t>(kHeaderSize));
    out.insert(out.end(), chunk.bytes().begin(), chunk.bytes().end());
    out.insert(out.end(), file.begin() + static_cast<ptrdiff_t>(chunks[1].at), file.end());
    return out;
}

// Reads every object and value reachable from the root, whatever shape
// the document has (objects may be missing from a damaged one).
void read_everything(const Document& doc, const ObjId& obj, int depth = 0) {
    auto type = doc.object_type(obj);
    if (!type || depth > 64)
        return;
    auto visit = [&](const std::optional<Value>& v) {
        if (v && v->is_object())
            read_everything(doc, v->id, depth + 1);
    };
    switch (*type) {
    case ObjType::Map:
        for (const auto& key : doc.keys(obj)) {
            for (const auto& v : doc.get_all(obj, key))
                visit(v);
            (void)doc.peek(obj, key);
        }
        break;
    case ObjType::List: {
        // Scanned first while still unread, nested lists too.
        const std::string_view keys[] = {"id", "text", "reactions", "emoji"};
        std::function<bool(const Document::StoredElement&)> scan = [&](const Document::StoredElement& e) {
            (void)e.id();
            (void)e.index();
            for (size_t k = 0; k < std::size(keys); ++k) {
                (void)e.value(k);
                (void)e.length(k);
                (void)e.text(k);
                (void)e.scan(k, keys, scan);
            }
            return true;
        };
        (void)doc.scan_stored(obj, keys, scan);
        for (size_t i = 0; i < doc.length(obj); ++i) {
            visit(doc.get(obj, i));
            (void)doc.peek(obj, i);
        }
        break;
    }
    case ObjType::Text:
        (void)doc.text(obj);
        (void)doc.text_view(obj);
        break;
    }
}

TEST(LazyLoad, DamagedRecordsWhoseChecksumsHoldNeverCrashTheReader) {
    Rich rich;
    auto file = rich.doc.save();
    // Unchanged, the rewritten file loads as it was.
    auto same = Document::load(with_state_body(file, [](std::vector<uint8_t>&) {}));
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(dump(*same), dump(rich.doc));
    size_t body_size = 0;
    (void)with_state_body(file, [&](std::vector<uint8_t>& b) { body_size = b.size(); });
    // Every byte of the state in turn, changed three ways: whatever loads
    // must be read whole (every object, every value) without a fault.
    for (size_t at = 0; at < body_size; at += 1 + at / 24) {
        for (uint8_t x : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xff}}) {
            auto bytes = with_state_body(file, [&](std::vector<uint8_t>& b) { b[at] ^= x; });
            LoadReport report;
            auto loaded = Document::load(bytes, &report);
            ASSERT_TRUE(loaded.ok());
            read_everything(*loaded, ObjId::root());
            (void)loaded->put(ObjId::root(), "after", int64_t{1});
            loaded->commit();
        }
    }
}

// A file whose state comes from one document and whose log from another,
// each chunk intact (a forged file). A log that does not even have the
// state's number of changes is refused at load, as a state without its log
// is. Otherwise the file loads as stored (the log is compared with the
// state only when first unpacked), and once the log is found not to match,
// nothing stops the program: the document is written and copied as it was
// read, what peers would need of that log is left out and said so, and
// changes that build on it are refused.
TEST(LazyLoad, AStateAndALogThatDisagreeLoadAsStoredAndNeverStopTheProgram) {
    auto three = [](const std::function<void(Document&, int)>& edit, int count = 3) {
        Document doc{actor(1)};
        for (int i = 0; i < count; ++i) {
            edit(doc, i);
            doc.commit(i);
        }
        return doc;
    };
    auto put_strings = [](Document& d, int i) {
        (void)d.put(ObjId::root(), "k" + std::to_string(i), "a string value " + std::to_string(i));
    };
    auto strings = three(put_strings).save();
    struct Case {
        const char* what;
        std::vector<uint8_t> log_from;
        bool refused_at_load = false;
    };
    const Case cases[] = {
        {"values the state does not hold", three([](Document& d, int i) {
                                               auto t = *d.put_object(ObjId::root(), "t" + std::to_string(i),
                                                                      ObjType::Text);
                                               (void)d.splice_text(t, 0, 0, "text the state never saw");
                                           }).save()},
        {"changes made at other times", three([](Document& d, int i) {
                                            (void)d.put(ObjId::root(), "k" + std::to_string(i),
                                                        "a string value " + std::to_string(i));
                                            d.commit(1000 + i);
                                        }).save()},
        {"more operations per change", three([](Document& d, int i) {
                                           (void)d.put(ObjId::root(), "k" + std::to_string(i),
                                                       "a string value " + std::to_string(i));
                                           (void)d.put(ObjId::root(), "extra", int64_t{i});
                                       }).save()},
        {"other keys", three([](Document& d, int i) {
                           (void)d.put(ObjId::root(), "j" + std::to_string(i),
                                       "a string value " + std::to_string(i));
                       }).save()},
        {"another number of changes", three([](Document& d, int i) {
                                          (void)d.put(ObjId::root(), "k" + std::to_string(i), int64_t{i});
                                          if (i == 1) {
                                              d.commit(50);
                                              (void)d.put(ObjId::root(), "one more", int64_t{i});
                                          }
                                      }).save(),
         true},
    };
    auto state = chunks_of(strings);
    ASSERT_EQ(state.size(), 2u);
    const std::string stored = dump(*Document::load(strings));
    // The first of the state's changes, made again the same way: a change
    // that builds on it needs the log to be applied.
    Document first = three(put_strings, 1);
    Document builder = first.fork(actor(8));
    (void)builder.put(ObjId::root(), "on the first", int64_t{1});
    builder.commit(60);
    auto on_the_first = builder.changes_since(first.heads());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto log = chunks_of(c.log_from);
        ASSERT_EQ(log.size(), 2u);
        std::vector<uint8_t> forged(strings.begin(), strings.begin() + static_cast<ptrdiff_t>(log[0].at));
        forged.insert(forged.end(), strings.begin() + static_cast<ptrdiff_t>(state[0].at),
                      strings.begin() + static_cast<ptrdiff_t>(state[1].at));
        forged.insert(forged.end(), c.log_from.begin() + static_cast<ptrdiff_t>(log[1].at), c.log_from.end());
        LoadReport report;
        auto loaded = Document::load(forged, &report);
        ASSERT_TRUE(loaded.ok());
        if (c.refused_at_load) {
            EXPECT_EQ(report.valid_bytes, kHeaderSize);
            EXPECT_NE(report.tail_error.find("changes do not match the stored state"), std::string::npos)
                << report.tail_error;
            EXPECT_EQ(dump(*loaded), "{}");
            continue;
        }
        EXPECT_FALSE(report.truncated_tail) << report.tail_error;
        EXPECT_EQ(dump(*loaded), stored);
        // Edits, undo and appends work on what loaded.
        (void)loaded->put(ObjId::root(), "undone", int64_t{1});
        loaded->rollback();
        (void)loaded->put(ObjId::root(), "after", int64_t{1});
        loaded->commit(70);
        auto appended = loaded->save_incremental();
        EXPECT_FALSE(appended.empty());
        EXPECT_TRUE(loaded->history_error().empty());

        // A peer that has nothing gets only what can be sent, and hears why.
        auto sent = loaded->changes_since(std::span<const ChangeHash>{});
        EXPECT_NE(loaded->history_error().find("changes do not match the stored state"), std::string::npos)
            << loaded->history_error();
        Document receiver{actor(9)};
        auto received = receiver.apply_changes(sent);
        ASSERT_TRUE(received.ok()) << received.error_text();
        EXPECT_EQ(*received, 0u);
        EXPECT_EQ(receiver.queued_changes(), 1u);

        auto refused = loaded->apply_changes(on_the_first);
        ASSERT_FALSE(refused.ok());
        EXPECT_NE(refused.error_text().find("history"), std::string::npos) << refused.error_text();

        std::string now = dump(*loaded);
        auto again = Document::load(loaded->save());
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(dump(*again), now);
        Document copy = loaded->fork(actor(3));
        EXPECT_EQ(dump(copy), now);
        EXPECT_EQ(copy.heads(), loaded->heads());
        (void)copy.put(ObjId::root(), "in the copy", int64_t{2});
        copy.commit(80);
        EXPECT_FALSE(copy.save_incremental().empty());
    }
    // The state with its own log loads whole, and unpacks it.
    auto whole = Document::load(strings);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->keys(ObjId::root()).size(), 3u);
    EXPECT_FALSE(whole->changes_since(std::span<const ChangeHash>{}).empty());
    EXPECT_TRUE(whole->history_error().empty());
}

// A change without operations (a peer may send one) is saved in the state's
// records with a span of -1; the file must load whole, not be refused.
TEST(LazyLoad, AChangeWithoutOperationsSavesAndLoads) {
    Document doc{actor(1)};
    (void)doc.put(ObjId::root(), "k", int64_t{1});
    doc.commit(1);
    ActorTable actors;
    ChangeData empty{
        .actor = actors.intern(actor(2)), .seq = 1, .start_op = 12, .time = 5, .deps = doc.heads()};
    auto applied = doc.apply_changes(testing::wire_form(empty, actors));
    ASSERT_TRUE(applied.ok()) << applied.error_text();
    ASSERT_EQ(*applied, 1u);
    (void)doc.put(ObjId::root(), "after", int64_t{2});
    doc.commit(6);
    auto heads = doc.heads();
    LoadReport report;
    auto loaded = Document::load(doc.save(), &report);
    ASSERT_TRUE(loaded.ok());
    EXPECT_FALSE(report.truncated_tail) << report.tail_error;
    EXPECT_EQ(loaded->heads(), heads);
    EXPECT_EQ(dump(*loaded), dump(doc));
    // Its log reads back the same.
    EXPECT_EQ(loaded->changes_since(std::span<const ChangeHash>{}),
              doc.changes_since(std::span<const ChangeHash>{}));
}

} // namespace
} // namespace crdt
