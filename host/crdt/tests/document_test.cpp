// Sequential semantics of the document operations.

#include <crdt/document.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace crdt {
namespace {

// Builds a reproducible actor id with every byte set to n, so tests that pass different numbers
// get different ids, and each run gets the same ones.
ActorId actor(uint8_t n) {
    ActorId a;
    a.bytes.fill(n);
    return a;
}

std::string str_of(const std::optional<Value>& v) {
    if (!v || !v->str())
        return "<none>";
    return *v->str();
}

TEST(Document, MapPutGetDeleteAndKeyOrder) {
    Document doc(actor(1));
    auto root = ObjId::root();
    // Keys are chosen so that byte order differs from case-insensitive order. "Beta" (0x42) sorts
    // before "alpha" (0x61), and the UTF-8 key, whose first byte is 0xC3, sorts after "zeta".
    ASSERT_TRUE(doc.put(root, "zeta", std::string("z")).ok());
    ASSERT_TRUE(doc.put(root, "alpha", int64_t{-5}).ok());
    ASSERT_TRUE(doc.put(root, "Beta", true).ok());
    ASSERT_TRUE(doc.put(root, "\xc3\xa9t\xc3\xa9", uint64_t{7}).ok());
    EXPECT_EQ(doc.keys(root), (std::vector<std::string>{"Beta", "alpha", "zeta", "\xc3\xa9t\xc3\xa9"}));
    EXPECT_EQ(doc.length(root), 4u);
    EXPECT_EQ(doc.get(root, "alpha")->scalar, Scalar{int64_t{-5}});
    // Putting a double over the int64 replaces it. Because the same actor wrote both, get_all
    // afterwards sees one value, not a conflict.
    ASSERT_TRUE(doc.put(root, "alpha", 2.5).ok());
    EXPECT_EQ(doc.get(root, "alpha")->scalar, Scalar{2.5});
    EXPECT_EQ(doc.get_all(root, "alpha").size(), 1u);
    ASSERT_TRUE(doc.delete_key(root, "alpha").ok());
    EXPECT_FALSE(doc.get(root, "alpha"));
    // Deleting a key that was never set succeeds rather than failing.
    EXPECT_TRUE(doc.delete_key(root, "missing").ok());
    EXPECT_EQ(doc.keys(root), (std::vector<std::string>{"Beta", "zeta", "\xc3\xa9t\xc3\xa9"}));
    // entries pairs each key with its value in the same byte order as keys(). After "alpha" is
    // gone, index 1 is "zeta".
    auto entries = doc.entries(root);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].first, "zeta");
    EXPECT_EQ(str_of(entries[1].second), "z");
}

TEST(Document, KeysOfEveryLengthSortAndRead) {
    // Short keys are kept inline and long ones apart: around the boundary
    // both must sort by their bytes and read back.
    Document doc(actor(1));
    auto root = ObjId::root();
    // The lengths are 1, 14, 15, 41, 40 and 34, so some keys fall on each side of the 14 and 15
    // byte lengths. Sorted by bytes, the "c_" key comes first and the 41-byte key comes last,
    // after its 40-byte prefix.
    std::vector<std::string> keys{"k",
                                  std::string(14, 'k'),
                                  std::string(15, 'k'),
                                  std::string(40, 'k') + "x",
                                  std::string(40, 'k'),
                                  "c_0123456789abcdef0123456789abcdef"};
    // Each key's value is its index in this vector, so a wrong lookup shows up as a wrong number.
    for (size_t i = 0; i < keys.size(); ++i)
        ASSERT_TRUE(doc.put(root, keys[i], int64_t(i)).ok());
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(doc.keys(root), sorted);
    // The 15-byte key is deleted before saving, which is why index 2 must read back as absent
    // after loading.
    ASSERT_TRUE(doc.delete_key(root, std::string(15, 'k')).ok());
    auto loaded = Document::load(doc.save());
    ASSERT_TRUE(loaded.ok());
    for (size_t i = 0; i < keys.size(); ++i) {
        auto v = loaded->get(root, keys[i]);
        if (i == 2) {
            EXPECT_FALSE(v);
        } else {
            ASSERT_TRUE(v) << keys[i];
            EXPECT_EQ(v->scalar, Scalar{int64_t(i)});
        }
    }
    // The final entry must be the longest key, 40 'k's plus 'x', because a prefix sorts before any
    // extension of it.
    EXPECT_EQ(loaded->entries(root).back().first, sorted.back());
}

TEST(Document, EveryScalarKindRoundTripsThroughSave) {
    // Strings on both sides of the inline length, with a NUL byte, and one
    // longer than a block of the string store.
    std::vector<Scalar> scalars{Null{},
                                true,
                                int64_t{-1} << 62,
                                ~uint64_t{0},
                                -0.125,
                                std::string("x"),
                                std::string(),
                                std::string("8 bytes!"),
                                std::string("nine byte"),
                                std::string("a\0b", 3),
                                std::string(100000, 'L'),
                                Counter{41},
                                Timestamp{1700000000123}};
    Document doc(actor(1));
    for (size_t i = 0; i < scalars.size(); ++i)
        ASSERT_TRUE(doc.put(ObjId::root(), "k" + std::to_string(i), scalars[i]).ok());
    auto loaded = Document::load(doc.save());
    ASSERT_TRUE(loaded.ok()) << loaded.error_text();
    for (size_t i = 0; i < scalars.size(); ++i) {
        std::string key = "k" + std::to_string(i);
        // Each scalar is checked three ways: owned read before save, owned read after load, and
        // borrowed read after load.
        EXPECT_EQ(doc.get(ObjId::root(), key)->scalar, scalars[i]) << i;
        EXPECT_EQ(loaded->get(ObjId::root(), key)->scalar, scalars[i]) << i;
        EXPECT_EQ(loaded->peek(ObjId::root(), key)->value().scalar, scalars[i]) << i;
    }
}

TEST(Document, BorrowedReadsSeeWhatOwnedReadsSee) {
    Document doc(actor(1));
    auto root = ObjId::root();
    // The dereferences assume each put_object and insert_object succeeds; a failure would surface
    // as an exception or crash, not a test failure.
    auto list = *doc.put_object(root, "list", ObjType::List);
    ASSERT_TRUE(doc.insert(list, 0, std::string("a longer string value")).ok());
    auto inner = *doc.insert_object(list, 1, ObjType::Map);
    ASSERT_TRUE(doc.put(inner, "n", int64_t{3}).ok());
    ASSERT_TRUE(doc.put(root, "c", Counter{1}).ok());
    // The counter starts at 1 and gains 4, so the borrowed view's int field must read 5.
    ASSERT_TRUE(doc.increment(root, "c", 4).ok());
    auto text = *doc.put_object(root, "text", ObjType::Text);
    // Four code points of one, two, four and one bytes. Index 2 is the four-byte one, which is
    // checked below.
    ASSERT_TRUE(doc.splice_text(text, 0, 0, "h\xc3\xa9\xf0\x9f\x91\x8d!").ok());

    EXPECT_EQ(doc.peek(list, 0)->str(), "a longer string value");
    auto m = doc.peek(list, 1);
    ASSERT_TRUE(m && m->is(ObjType::Map));
    EXPECT_EQ(m->id, inner);
    EXPECT_EQ(doc.peek(inner, "n")->int64(), 3);
    EXPECT_EQ(doc.peek(root, "c")->value(), *doc.get(root, "c"));
    EXPECT_EQ(doc.peek(root, "c")->i, 5);
    EXPECT_EQ(doc.peek(root, "list")->value(), *doc.get(root, "list"));
    // Borrowed reads return empty, without error, in four cases: a missing key, an index past the
    // end, an index into a map, and a key into a list.
    EXPECT_FALSE(doc.peek(root, "missing"));
    EXPECT_FALSE(doc.peek(list, 2));
    EXPECT_FALSE(doc.peek(inner, 0));
    EXPECT_FALSE(doc.peek(list, "n"));

    EXPECT_EQ(doc.text_view(text), doc.text(text));
    // text_view of a list is the empty string, not an error.
    EXPECT_EQ(doc.text_view(list), "");
    for (size_t i = 0; i < doc.length(text); ++i)
        EXPECT_EQ(doc.peek(text, i)->value(), *doc.get(text, i)) << i;
    EXPECT_EQ(doc.peek(text, 2)->str(), "\xf0\x9f\x91\x8d");
}

TEST(Document, ReadingAListOfRecordsInOrderSeesEveryElement) {
    // Records shaped like messages, read front to back (the pattern list
    // reads fetch ahead for), with deleted, replaced and scalar elements
    // among them, before and after a save and load.
    Document doc(actor(1));
    auto list = *doc.put_object(ObjId::root(), "list", ObjType::List);
    // Indices 3, 10, 17, 24, 31 and 38 get plain 20-byte strings. The rest are maps, whose
    // reaction lists have i % 3 entries, so they hold zero to two.
    for (size_t i = 0; i < 40; ++i) {
        if (i % 7 == 3) {
            ASSERT_TRUE(doc.insert(list, i, std::string(20, char('a' + i % 26))).ok());
            continue;
        }
        auto m = *doc.insert_object(list, i, ObjType::Map);
        ASSERT_TRUE(doc.put(m, "id", "message number " + std::to_string(i)).ok());
        auto t = *doc.put_object(m, "text", ObjType::Text);
        ASSERT_TRUE(doc.splice_text(t, 0, 0, i % 2 ? "plain words" : "caf\xc3\xa9 \xf0\x9f\x91\x8d").ok());
        auto rx = *doc.put_object(m, "reactions", ObjType::List);
        for (size_t r = 0; r < i % 3; ++r) {
            auto e = *doc.insert_object(rx, r, ObjType::Map);
            ASSERT_TRUE(doc.put(e, "user", std::string(30, 'u')).ok());
        }
    }
    // After 40 inserts, removing index 5 leaves 39 elements. That number is checked on both
    // documents below.
    ASSERT_TRUE(doc.delete_at(list, 5).ok());
    // Index 10 now holds what was inserted at 11. It is overwritten with an int, so one former map
    // becomes a scalar.
    ASSERT_TRUE(doc.put(list, 10, int64_t{7}).ok());
    // Index 20 is replaced by a fresh empty text. Its is(Map) test fails, so the inner checks skip
    // it.
    ASSERT_TRUE(doc.put_object(list, 20, ObjType::Text).ok());
    doc.commit();
    auto loaded = Document::load(doc.save());
    ASSERT_TRUE(loaded.ok());
    // The same reads run on the live document and on the reloaded one, so both in-memory and
    // loaded storage are exercised.
    for (const Document* d : {&doc, &*loaded}) {
        ASSERT_EQ(d->length(list), 39u);
        for (size_t i = 0; i < d->length(list); ++i) {
            auto v = d->peek(list, i);
            ASSERT_TRUE(v);
            ASSERT_EQ(v->value(), *d->get(list, i)) << i;
            if (!v->is(ObjType::Map))
                continue;
            EXPECT_EQ(d->peek(v->id, "id")->value(), *d->get(v->id, "id"));
            auto t = d->peek(v->id, "text");
            EXPECT_EQ(d->text_view(t->id), d->text(t->id));
            auto rx = d->peek(v->id, "reactions")->id;
            for (size_t r = 0; r < d->length(rx); ++r)
                EXPECT_EQ(d->peek(d->peek(rx, r)->id, "user")->str(), std::string(30, 'u'));
        }
    }
}

TEST(Document, ConcurrentStringValuesAllSurvive) {
    Document a(actor(1));
    // b is forked before either put, so the two puts are concurrent.
    Document b = a.fork(actor(2));
    std::string long_a(40, 'a'), long_b(40, 'b');
    ASSERT_TRUE(a.put(ObjId::root(), "k", long_a).ok());
    ASSERT_TRUE(b.put(ObjId::root(), "k", long_b).ok());
    ASSERT_TRUE(a.merge(b).ok());
    auto all = a.get_all(ObjId::root(), "k");
    // Both concurrent values survive: get_all lists a's then b's, and the single-value reads
    // return b's.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(str_of(all[0]), long_a);
    EXPECT_EQ(str_of(all[1]), long_b);
    EXPECT_EQ(a.peek(ObjId::root(), "k")->str(), long_b);
    // Overwriting both leaves one value.
    ASSERT_TRUE(a.put(ObjId::root(), "k", std::string("short")).ok());
    EXPECT_EQ(a.get_all(ObjId::root(), "k").size(), 1u);
    EXPECT_EQ(a.peek(ObjId::root(), "k")->str(), "short");
}

TEST(Document, NestedObjectsAndReplacement) {
    Document doc(actor(1));
    auto map = doc.put_object(ObjId::root(), "m", ObjType::Map);
    ASSERT_TRUE(map.ok());
    EXPECT_EQ(doc.object_type(*map), ObjType::Map);
    ASSERT_TRUE(doc.put(*map, "a", int64_t{1}).ok());
    auto v = doc.get(ObjId::root(), "m");
    ASSERT_TRUE(v && v->is(ObjType::Map));
    EXPECT_EQ(v->id, *map);
    // Replacing the object with a list leaves the old map unreachable.
    auto list = doc.put_object(ObjId::root(), "m", ObjType::List);
    ASSERT_TRUE(list.ok());
    EXPECT_TRUE(doc.get(ObjId::root(), "m")->is(ObjType::List));
    EXPECT_EQ(doc.length(*list), 0u);
    // Wrong kinds are errors, not crashes.
    EXPECT_FALSE(doc.put(*list, "k", int64_t{1}).ok());
    EXPECT_FALSE(doc.insert(ObjId::root(), 0, int64_t{1}).ok());
    EXPECT_FALSE(doc.splice_text(*list, 0, 0, "x").ok());
    // An object id that was never created is refused.
    EXPECT_FALSE(doc.put(ObjId{999, 0}, "k", int64_t{1}).ok());
    // A key lookup on a list returns empty rather than failing.
    EXPECT_FALSE(doc.get(*list, "k"));
}

TEST(Document, ListInsertPutDeleteAndBounds) {
    Document doc(actor(1));
    auto list = *doc.put_object(ObjId::root(), "l", ObjType::List);
    // Value i sits at index i until the two inserts below shift it.
    for (int64_t i = 0; i < 200; ++i)
        ASSERT_TRUE(doc.insert(list, static_cast<size_t>(i), i).ok());
    ASSERT_TRUE(doc.insert(list, 0, std::string("front")).ok());
    // After "front" at 0, index k for k from 1 to 99 holds k-1. "middle" at 100 then pushes value
    // 99 to index 101, for 202 elements in all.
    ASSERT_TRUE(doc.insert(list, 100, std::string("middle")).ok());
    EXPECT_EQ(doc.length(list), 202u);
    EXPECT_EQ(str_of(doc.get(list, 0)), "front");
    EXPECT_EQ(str_of(doc.get(list, 100)), "middle");
    EXPECT_EQ(doc.get(list, 101)->scalar, Scalar{int64_t{99}});
    EXPECT_EQ(doc.get(list, 201)->scalar, Scalar{int64_t{199}});
    EXPECT_FALSE(doc.get(list, 202));
    // Overwrites value 0 at index 1 without changing the length.
    ASSERT_TRUE(doc.put(list, 1, std::string("one")).ok());
    EXPECT_EQ(str_of(doc.get(list, 1)), "one");
    // Index 10 holds value 9. Fifty deletes there remove values 9 to 58, so index 10 then holds 59
    // and the length is 152.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(doc.delete_at(list, 10).ok());
    EXPECT_EQ(doc.length(list), 152u);
    EXPECT_EQ(doc.get(list, 10)->scalar, Scalar{int64_t{59}});
    // Inserting accepts an index up to the length, 152, but not 153. put and delete accept only
    // indices below the length.
    EXPECT_FALSE(doc.insert(list, 153, int64_t{0}).ok());
    EXPECT_FALSE(doc.put(list, 152, int64_t{0}).ok());
    EXPECT_FALSE(doc.delete_at(list, 152).ok());
    auto inner = doc.insert_object(list, 152, ObjType::Map);
    ASSERT_TRUE(inner.ok());
    ASSERT_TRUE(doc.put(*inner, "x", int64_t{1}).ok());
    EXPECT_TRUE(doc.get(list, 152)->is(ObjType::Map));
}

TEST(Document, TextSpliceCountsCodePoints) {
    Document doc(actor(1));
    auto text = *doc.put_object(ObjId::root(), "t", ObjType::Text);
    // "héllo wörld" is 11 code points, though more bytes.
    ASSERT_TRUE(doc.splice_text(text, 0, 0, "héllo wörld").ok());
    EXPECT_EQ(doc.length(text), 11u);
    // Deletes the four code points "éllo" after 'h' and inserts "i 👋". That gives 1 + 3 + 6 = 10
    // code points.
    ASSERT_TRUE(doc.splice_text(text, 1, 4, "i 👋").ok());
    EXPECT_EQ(doc.text(text), "hi 👋 wörld");
    EXPECT_EQ(doc.length(text), 10u);
    // Appending at index 10, equal to the length, is allowed.
    ASSERT_TRUE(doc.splice_text(text, 10, 0, "!").ok());
    ASSERT_TRUE(doc.delete_at(text, 0).ok());
    EXPECT_EQ(doc.text(text), "i 👋 wörld!");
    EXPECT_EQ(str_of(doc.get(text, 2)), "👋");
    // The text now has 10 code points, so position 11 is out of range. Deleting 7 from position 5
    // would reach past the end.
    EXPECT_FALSE(doc.splice_text(text, 11, 0, "x").ok());
    EXPECT_FALSE(doc.splice_text(text, 5, 7, "").ok());
    // Invalid UTF-8 is refused, and the text is left unchanged.
    EXPECT_FALSE(doc.splice_text(text, 0, 0, "\xff").ok());
    EXPECT_EQ(doc.text(text), "i 👋 wörld!");
    // text() of a map returns the empty string.
    EXPECT_EQ(doc.text(ObjId::root()), "");
}

TEST(Document, AsciiTextTakesOtherCodePointsLater) {
    // Text is kept a byte per code point until one outside ASCII arrives.
    Document doc(actor(1));
    auto text = *doc.put_object(ObjId::root(), "t", ObjType::Text);
    ASSERT_TRUE(doc.splice_text(text, 0, 0, "plain words").ok());
    EXPECT_EQ(doc.text(text), "plain words");
    EXPECT_EQ(str_of(doc.get(text, 6)), "w");
    // Replaces the space at 5 with three code points. In the result, index 7 is the emoji and
    // index 12 is the final 's', since "words" starts at 8.
    ASSERT_TRUE(doc.splice_text(text, 5, 1, "✓é👋").ok());
    EXPECT_EQ(doc.text(text), "plain✓é👋words");
    EXPECT_EQ(doc.text_view(text), "plain✓é👋words");
    EXPECT_EQ(str_of(doc.get(text, 0)), "p");
    EXPECT_EQ(str_of(doc.get(text, 7)), "👋");
    EXPECT_EQ(str_of(doc.get(text, 12)), "s");
    ASSERT_TRUE(doc.splice_text(text, 0, 0, "more ").ok());
    auto loaded = Document::load(doc.save());
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->text(text), "more plain✓é👋words");
    // "more " adds 5 code points to 13, giving 18.
    EXPECT_EQ(loaded->length(text), 18u);
}

TEST(Document, OneInsertTextsTakeEveryLaterEdit) {
    // A text or list made by one insert is kept in a compact form until an
    // edit needs more: every kind of edit, on a fresh and on a loaded
    // document, with a concurrent editor merged in.
    struct Case {
        const char* name;
        size_t pos;
        size_t del;
        const char* insert;
        const char* expect;
    };
    // Each case edits "hello world" (11 code points) at positions 0 to 11. That covers the front,
    // the middle, the end and the whole text.
    const Case cases[] = {
        {"insert at the front", 0, 0, "> ", "> hello world"},
        {"insert in the middle", 5, 0, ",", "hello, world"},
        {"append", 11, 0, "!", "hello world!"},
        {"delete the first", 0, 1, "", "ello world"},
        {"delete inside", 2, 3, "", "he world"},
        {"delete the last", 10, 1, "", "hello worl"},
        {"delete everything", 0, 11, "", ""},
        {"replace everything", 0, 11, "bye", "bye"},
        {"replace inside", 6, 5, "wörld 👋", "hello wörld 👋"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Document doc(actor(1));
        auto text = *doc.put_object(ObjId::root(), "t", ObjType::Text);
        auto list = *doc.put_object(ObjId::root(), "l", ObjType::List);
        ASSERT_TRUE(doc.splice_text(text, 0, 0, "hello world").ok());
        ASSERT_TRUE(doc.insert(list, 0, std::string("only")).ok());
        doc.commit();
        auto loaded = Document::load(doc.save());
        ASSERT_TRUE(loaded.ok());
        // Forked after the commit and before any edit, so other's edits are concurrent with the
        // ones below.
        Document other = doc.fork(actor(2));
        for (Document* d : {&doc, &*loaded}) {
            EXPECT_EQ(d->text_view(text), "hello world");
            EXPECT_EQ(str_of(d->get(text, 4)), "o");
            ASSERT_TRUE(d->splice_text(text, c.pos, c.del, c.insert).ok());
            EXPECT_EQ(d->text(text), c.expect);
            // c.pos % 2 places "new" before or after "only". Both positions are valid in a
            // one-element list.
            ASSERT_TRUE(d->insert(list, c.pos % 2, std::string("new")).ok());
            EXPECT_EQ(d->length(list), 2u);
            EXPECT_EQ(str_of(d->get(list, c.pos % 2)), "new");
            d->commit();
        }
        // A concurrent insert at the front and delete of the last character.
        ASSERT_TRUE(other.splice_text(text, 0, 0, "[").ok());
        // Deletes "only", the one element the fork has. After merging, the list holds just "new".
        ASSERT_TRUE(other.delete_at(list, 0).ok());
        other.commit();
        // Merging both ways must give both replicas the same text, whatever position the
        // concurrent '[' takes.
        ASSERT_TRUE(loaded->merge(other).ok());
        ASSERT_TRUE(other.merge(*loaded).ok());
        EXPECT_EQ(loaded->text(text), other.text(text));
        std::string merged = loaded->text(text);
        // The bracket's place depends on how the concurrent inserts order. So it is found and
        // removed, and the rest must match the case's expected text.
        size_t bracket = merged.find('[');
        ASSERT_NE(bracket, std::string::npos);
        EXPECT_EQ(merged.erase(bracket, 1), c.expect);
        EXPECT_EQ(loaded->length(list), 1u);
        EXPECT_EQ(str_of(loaded->get(list, 0)), "new");
        // The merged state must also survive another save and load.
        auto again = Document::load(loaded->save());
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again->text(text), loaded->text(text));
    }
}

TEST(Document, LargeSpliceIsOneOperation) {
    Document doc(actor(1));
    auto text = *doc.put_object(ObjId::root(), "t", ObjType::Text);
    // The commit leaves no pending operations before the paste, so the counts below cover only the
    // splices.
    doc.commit();
    std::string paste(5000, 'a');
    ASSERT_TRUE(doc.splice_text(text, 0, 0, paste).ok());
    // A 5000-character paste counts as one pending operation, not 5000.
    EXPECT_EQ(doc.pending_ops(), 1u);
    // Deleting 4800 characters from position 100 is also one operation, leaving 200 characters.
    ASSERT_TRUE(doc.splice_text(text, 100, 4800, "").ok());
    EXPECT_EQ(doc.pending_ops(), 2u);
    EXPECT_EQ(doc.length(text), 200u);
}

TEST(Document, CounterIncrements) {
    Document doc(actor(1));
    ASSERT_TRUE(doc.put(ObjId::root(), "c", Counter{10}).ok());
    // 10 + 5 - 2 = 13, and the value keeps its counter kind.
    ASSERT_TRUE(doc.increment(ObjId::root(), "c", 5).ok());
    ASSERT_TRUE(doc.increment(ObjId::root(), "c", -2).ok());
    EXPECT_EQ(doc.get(ObjId::root(), "c")->scalar, Scalar{Counter{13}});
    ASSERT_TRUE(doc.put(ObjId::root(), "n", int64_t{1}).ok());
    // Incrementing a plain int or a missing key fails.
    EXPECT_FALSE(doc.increment(ObjId::root(), "n", 1).ok());
    EXPECT_FALSE(doc.increment(ObjId::root(), "missing", 1).ok());
}

TEST(Document, PendingChangeCommitAndRollback) {
    Document doc(actor(1));
    // Committing with nothing pending returns an empty result.
    EXPECT_FALSE(doc.commit());
    ASSERT_TRUE(doc.put(ObjId::root(), "a", int64_t{1}).ok());
    EXPECT_EQ(doc.pending_ops(), 1u);
    EXPECT_EQ(doc.get(ObjId::root(), "a")->scalar, Scalar{int64_t{1}});
    auto h1 = doc.commit(1000, "first");
    ASSERT_TRUE(h1);
    EXPECT_EQ(doc.pending_ops(), 0u);
    EXPECT_EQ(doc.heads(), std::vector<ChangeHash>{*h1});

    auto text = *doc.put_object(ObjId::root(), "t", ObjType::Text);
    ASSERT_TRUE(doc.splice_text(text, 0, 0, "abc").ok());
    ASSERT_TRUE(doc.put(ObjId::root(), "a", int64_t{2}).ok());
    // Rollback drops the whole pending change: the text object, its splice and the second put.
    // Heads stay at h1.
    doc.rollback();
    EXPECT_EQ(doc.pending_ops(), 0u);
    EXPECT_FALSE(doc.get(ObjId::root(), "t"));
    EXPECT_EQ(doc.get(ObjId::root(), "a")->scalar, Scalar{int64_t{1}});
    EXPECT_EQ(doc.heads(), std::vector<ChangeHash>{*h1});

    ASSERT_TRUE(doc.put(ObjId::root(), "b", int64_t{3}).ok());
    // Asking for heads commits the pending change first, so this yields a new single head.
    auto heads = doc.heads(); // commits the pending change
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_NE(heads[0], *h1);
    // Actor 1 has now made two changes: h1 and the one heads() committed.
    EXPECT_EQ(doc.clock().at(actor(1)), 2u);
}

TEST(Document, ActorIds) {
    // Default-constructed documents get different actor ids.
    Document a;
    Document b;
    EXPECT_NE(a.actor_id(), b.actor_id());
    auto hex = a.actor_id().hex();
    // The id is 32 hex digits, 16 bytes, and parses back to the same id. Non-hex input such as
    // "zz" is refused.
    EXPECT_EQ(hex.size(), 32u);
    EXPECT_EQ(ActorId::from_hex(hex), a.actor_id());
    EXPECT_FALSE(ActorId::from_hex("zz"));
    a.set_actor_id(actor(9));
    EXPECT_EQ(a.actor_id(), actor(9));
    ASSERT_TRUE(a.put(ObjId::root(), "k", int64_t{1}).ok());
    a.commit();
    // Changes made after set_actor_id are counted under the new id.
    EXPECT_EQ(a.clock().at(actor(9)), 1u);
}

// Caches above the document key on revision(): it must move with every
// content change, whatever its source, stay put on reads, and never repeat
// across documents.
TEST(Document, RevisionTracksEveryContentChange) {
    Document a(actor(1));
    Document b(actor(2));
    // Two fresh documents already differ in revision.
    EXPECT_NE(a.revision(), b.revision());
    auto root = ObjId::root();

    uint64_t r0 = a.revision();
    ASSERT_TRUE(a.put(root, "k", int64_t{1}).ok());
    uint64_t r1 = a.revision();
    EXPECT_NE(r1, r0);
    (void)a.get(root, "k");
    (void)a.keys(root);
    EXPECT_EQ(a.revision(), r1);
    // Committing moves nothing, since the content is unchanged.
    a.commit(1);
    EXPECT_EQ(a.revision(), r1);

    auto t = a.put_object(root, "t", ObjType::Text);
    ASSERT_TRUE(t.ok());
    uint64_t r2 = a.revision();
    ASSERT_TRUE(a.splice_text(*t, 0, 0, "hi").ok());
    EXPECT_NE(a.revision(), r2);
    uint64_t r3 = a.revision();
    // Rollback removes the "hi" splice. The content changes, so the revision must move, not return
    // to an earlier value.
    a.rollback();
    EXPECT_NE(a.revision(), r3);

    uint64_t rb = b.revision();
    // Changes arriving from another document move the revision too. b's revision still differs
    // from a's even though their content may now match.
    ASSERT_TRUE(b.apply_changes(a.changes_since(std::span<const ChangeHash>{})).ok());
    EXPECT_NE(b.revision(), rb);
    EXPECT_NE(b.revision(), a.revision());
}

} // namespace
} // namespace crdt
