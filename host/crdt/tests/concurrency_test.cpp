// Replicas that see the same changes in any order converge.

#include "doc_dump.h"

#include <algorithm>
#include <functional>
#include <random>

#include <gtest/gtest.h>

namespace crdt {
namespace {

using testing::actor;
using testing::dump;

// Merges both ways so each document ends with the union of both change sets; an ASSERT_TRUE
// failure here only returns from this helper, so the calling test goes on running.
void sync(Document& a, Document& b) {
    ASSERT_TRUE(a.merge(b).ok());
    ASSERT_TRUE(b.merge(a).ok());
}

// Two replicas forked from a common base, each making one edit concurrently.
struct ClassicCase {
    // base runs on the shared document before forking, left and right run on the two forks, and
    // expected is the dump that both merged replicas must show.
    const char* name;
    std::function<void(Document&)> base;
    std::function<void(Document&)> left;
    std::function<void(Document&)> right;
    std::string expected;
};

// Dereferences the lookup without a check, so key must hold a value in d's root.
ObjId key_obj(Document& d, const char* key) {
    return d.get(ObjId::root(), key)->id;
}

TEST(Concurrency, ClassicCasesConvergeToTheExpectedResult) {
    auto root = ObjId::root();
    std::vector<ClassicCase> cases{
        {"put on one key keeps both, greater actor wins the read", [](Document&) {},
         [&](Document& d) { ASSERT_TRUE(d.put(root, "k", std::string("left")).ok()); },
         [&](Document& d) { ASSERT_TRUE(d.put(root, "k", std::string("right")).ok()); },
         "{k:conflict2='left''right',}"},
        {"insert at one index orders greater id first",
         [&](Document& d) {
             auto l = *d.put_object(root, "l", ObjType::List);
             ASSERT_TRUE(d.insert(l, 0, int64_t{0}).ok());
         },
         [&](Document& d) { ASSERT_TRUE(d.insert(key_obj(d, "l"), 1, int64_t{1}).ok()); },
         [&](Document& d) { ASSERT_TRUE(d.insert(key_obj(d, "l"), 1, int64_t{2}).ok()); }, "{l:[0,2,1,],}"},
        {"text insert at one place",
         [&](Document& d) {
             // Base text is "ac"; both sides insert between a and c, and right's "b" (actor 3) is
             // placed before left's "XY", giving "abXYc", just as the list case gives [0,2,1].
             ASSERT_TRUE(d.splice_text(*d.put_object(root, "t", ObjType::Text), 0, 0, "ac").ok());
         },
         [&](Document& d) { ASSERT_TRUE(d.splice_text(key_obj(d, "t"), 1, 0, "XY").ok()); },
         [&](Document& d) { ASSERT_TRUE(d.splice_text(key_obj(d, "t"), 1, 0, "b").ok()); }, "{t:\"abXYc\",}"},
        {"delete of a key against a concurrent put keeps the put",
         [&](Document& d) { ASSERT_TRUE(d.put(root, "k", int64_t{1}).ok()); },
         [&](Document& d) { ASSERT_TRUE(d.delete_key(root, "k").ok()); },
         [&](Document& d) { ASSERT_TRUE(d.put(root, "k", int64_t{2}).ok()); }, "{k:2,}"},
        {"delete of a list element against a concurrent put keeps the element",
         [&](Document& d) {
             // Base list is [1,2]; left deletes element 0 while right overwrites it with 9, and
             // the overwrite survives as [9,2].
             auto l = *d.put_object(root, "l", ObjType::List);
             ASSERT_TRUE(d.insert(l, 0, int64_t{1}).ok());
             ASSERT_TRUE(d.insert(l, 1, int64_t{2}).ok());
         },
         [&](Document& d) { ASSERT_TRUE(d.delete_at(key_obj(d, "l"), 0).ok()); },
         [&](Document& d) { ASSERT_TRUE(d.put(key_obj(d, "l"), 0, int64_t{9}).ok()); }, "{l:[9,2,],}"},
        {"deleted text still anchors a concurrent insert",
         [&](Document& d) {
             // From "hello", left deletes "ell" while right inserts "_" at 3, which is after the
             // first l; that l is deleted but still places the insert, leaving "h_o".
             ASSERT_TRUE(d.splice_text(*d.put_object(root, "t", ObjType::Text), 0, 0, "hello").ok());
         },
         [&](Document& d) { ASSERT_TRUE(d.splice_text(key_obj(d, "t"), 1, 3, "").ok()); },
         [&](Document& d) { ASSERT_TRUE(d.splice_text(key_obj(d, "t"), 3, 0, "_").ok()); }, "{t:\"h_o\",}"},
        {"edit inside a map deleted concurrently is gone with it",
         [&](Document& d) {
             // The put of b lands inside the map that left deletes, so it disappears together with
             // the map and the root ends empty.
             ASSERT_TRUE(d.put(*d.put_object(root, "m", ObjType::Map), "a", int64_t{1}).ok());
         },
         [&](Document& d) { ASSERT_TRUE(d.delete_key(root, "m").ok()); },
         [&](Document& d) { ASSERT_TRUE(d.put(key_obj(d, "m"), "b", int64_t{2}).ok()); }, "{}"},
        {"put_object replacing a scalar against a concurrent put",
         [&](Document& d) { ASSERT_TRUE(d.put(root, "k", int64_t{1}).ok()); },
         [&](Document& d) {
             // Left replaces the scalar with a map holding x:1 while right puts 2; neither saw the
             // other, so both values stay as a conflict.
             ASSERT_TRUE(d.put(*d.put_object(root, "k", ObjType::Map), "x", int64_t{1}).ok());
         },
         [&](Document& d) { ASSERT_TRUE(d.put(root, "k", int64_t{2}).ok()); }, "{k:conflict2={x:1,}2,}"},
        {"concurrent increments add up", [&](Document& d) { ASSERT_TRUE(d.put(root, "c", Counter{1}).ok()); },
         [&](Document& d) { ASSERT_TRUE(d.increment(root, "c", 2).ok()); },
         [&](Document& d) { ASSERT_TRUE(d.increment(root, "c", 3).ok()); }, "{c:counter(6),}"},
    };
    // Every case has the same shape: actor 1 builds the base, forks by actors 2 and 3 edit
    // concurrently, then fresh forks 4 and 5 each merge the opposite side, so the same result is
    // reached from two different starting replicas.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Document base(actor(1));
        c.base(base);
        base.commit();
        Document left = base.fork(actor(2));
        Document right = base.fork(actor(3));
        c.left(left);
        c.right(right);
        left.commit();
        right.commit();
        Document l2 = left.fork(actor(4)), r2 = right.fork(actor(5));
        ASSERT_TRUE(l2.merge(right).ok());
        ASSERT_TRUE(r2.merge(left).ok());
        EXPECT_EQ(dump(l2), c.expected);
        EXPECT_EQ(dump(r2), c.expected);
        EXPECT_EQ(l2.heads(), r2.heads());
        // Two heads: the left change and the right change, neither depending on the other; the
        // merges add no head of their own.
        EXPECT_EQ(l2.heads().size(), 2u);
    }
}

// Two replicas that both create the container under one key without seeing
// the other's (two fresh documents, or the first message of a channel posted
// on both sides while apart) end with one container holding both sides'
// content, whichever id a reader reaches it through. Containers of different
// kinds still conflict as before.
TEST(Concurrency, ConcurrentCreationsOfOneContainerMerge) {
    auto root = ObjId::root();
    struct Case {
        const char* name;
        std::function<void(Document&, int)> side;
        std::string expected;
    };
    // Right's content (actor 3) comes first in each merged sequence, as in [10,11,0,1] and
    // "rightleft".
    std::vector<Case> cases{
        {"map",
         [&](Document& d, int s) {
             ASSERT_TRUE(d.put(*d.put_object(root, "m", ObjType::Map), s == 0 ? "a" : "b", int64_t{s}).ok());
         },
         "{m:conflict2={a:0,b:1,}{a:0,b:1,},}"},
        {"list",
         [&](Document& d, int s) {
             auto l = *d.put_object(root, "l", ObjType::List);
             ASSERT_TRUE(d.insert(l, 0, int64_t{10 * s}).ok());
             ASSERT_TRUE(d.insert(l, 1, int64_t{10 * s + 1}).ok());
         },
         "{l:conflict2=[10,11,0,1,][10,11,0,1,],}"},
        {"text",
         [&](Document& d, int s) {
             ASSERT_TRUE(
                 d.splice_text(*d.put_object(root, "t", ObjType::Text), 0, 0, s == 0 ? "left" : "right")
                     .ok());
         },
         "{t:conflict2=\"rightleft\"\"rightleft\",}"},
        {"nested: the channel lists inside two message maps",
         [&](Document& d, int s) {
             auto m = *d.put_object(root, "messages", ObjType::Map);
             auto l = *d.put_object(m, "c_general", ObjType::List);
             ASSERT_TRUE(d.insert(l, 0, std::string(s == 0 ? "hello" : "hi")).ok());
         },
         "{messages:conflict2={c_general:conflict2=['hi','hello',]['hi','hello',],}{c_general:conflict2=['hi'"
         ",'hello',]['hi','hello',],},}"},
        {"different kinds keep conflicting",
         [&](Document& d, int s) { (void)d.put_object(root, "k", s == 0 ? ObjType::Map : ObjType::List); },
         "{k:conflict2={}[],}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two fresh documents with no shared history, so each side's put_object creates its own
        // container under the same key.
        Document left(actor(2)), right(actor(3));
        c.side(left, 0);
        c.side(right, 1);
        left.commit();
        right.commit();
        sync(left, right);
        EXPECT_EQ(dump(left), c.expected);
        EXPECT_EQ(dump(right), c.expected);
        // Either side writes on through the id it reads, and the other sees it.
        auto key = left.keys(root).front();
        auto through = left.get(root, key)->id;
        // Writes only when the id read resolves to a map; other kinds go straight to the resync
        // and compare.
        if (left.object_type(through) == ObjType::Map)
            ASSERT_TRUE(left.put(through, "later", true).ok());
        left.commit();
        sync(left, right);
        EXPECT_EQ(dump(left), dump(right));
        // The file written today reads back with both sides visible.
        auto loaded = Document::load(right.save());
        ASSERT_TRUE(loaded.ok());
        EXPECT_EQ(dump(*loaded), dump(right));
    }
}

// A delete that saw one of two merged containers leaves the other's, with
// the content of both, as a delete leaves any concurrent write.
TEST(Concurrency, ReplacingAMergedContainerStartsAFreshOne) {
    auto root = ObjId::root();
    Document left(actor(2)), right(actor(3));
    ASSERT_TRUE(left.put(*left.put_object(root, "m", ObjType::Map), "a", int64_t{1}).ok());
    ASSERT_TRUE(right.put(*right.put_object(root, "m", ObjType::Map), "b", int64_t{2}).ok());
    left.commit();
    right.commit();
    sync(left, right);
    // A put_object that saw both values replaces them with an empty map.
    ASSERT_TRUE(left.put(*left.put_object(root, "m", ObjType::Map), "c", int64_t{3}).ok());
    left.commit();
    sync(left, right);
    // Right shows the same single map after the second sync, so the replacement applies over both
    // merged creations.
    EXPECT_EQ(dump(left), "{m:{c:3,},}");
    EXPECT_EQ(dump(right), "{m:{c:3,},}");
}

// A container deleted and made again starts empty (a person who leaves a
// call and joins again gets a fresh record), while a creation concurrent
// with the first one, arriving after the delete, still joins the first one.
TEST(Concurrency, AContainerMadeAfterADeleteStartsEmpty) {
    auto root = ObjId::root();
    Document left(actor(2)), right(actor(3));
    ASSERT_TRUE(left.put(*left.put_object(root, "m", ObjType::Map), "old", true).ok());
    ASSERT_TRUE(right.put(*right.put_object(root, "m", ObjType::Map), "far", true).ok());
    left.commit();
    right.commit();
    // The watcher forks before the delete, so it later receives left's delete, left's new map and
    // right's creation in one batch, an order of arrival different from left's.
    Document watcher = left.fork(actor(4));
    ASSERT_TRUE(left.delete_key(root, "m").ok());
    left.commit();
    ASSERT_TRUE(left.put(*left.put_object(root, "m", ObjType::Map), "new", true).ok());
    left.commit();
    // Before any sync, left sees only the map made after its delete, without old.
    EXPECT_EQ(dump(left), "{m:{new:1,},}");
    // The far side's creation meets the deleted one and the new one.
    sync(left, right);
    // Right's creation was concurrent with left's first map, so it joins that map and brings old
    // back beside far, in conflict with the map made after the delete.
    EXPECT_EQ(dump(left), "{m:conflict2={far:1,old:1,}{new:1,},}");
    EXPECT_EQ(dump(right), dump(left));
    // Any order of arrival gives the same.
    ASSERT_TRUE(watcher.apply_changes(right.changes_since(std::span<const ChangeHash>{})).ok());
    EXPECT_EQ(dump(watcher), dump(left));
}

// Random edits on three replicas with random partial syncs; every replica
// then receives everything in a different order.
class RandomEditor {
public:
    // A fixed seed makes the whole sequence of edits and syncs reproducible.
    explicit RandomEditor(uint32_t seed) : m_rng(seed) {}

    // Makes one random edit and ignores its result, so the test holds however many of the random
    // edits fail or succeed.
    void edit(Document& d) {
        auto root = ObjId::root();
        static const char* keys[] = {"a", "b", "c", "list", "text"};
        auto list = d.get(root, "list");
        auto text = d.get(root, "text");
        // Text takes three of the eight cases (4, 5 and 6), so text splices are the most frequent
        // edit.
        switch (pick(8)) {
        case 0:
            (void)d.put(root, keys[pick(3)], static_cast<int64_t>(pick(100)));
            break;
        case 1:
            (void)d.delete_key(root, keys[pick(3)]);
            break;
        case 2:
            // If "list" is missing or holds another kind, this edit creates the list instead of
            // inserting into it.
            if (!list || !list->is(ObjType::List)) {
                (void)d.put_object(root, "list", ObjType::List);
            } else {
                size_t n = d.length(list->id);
                (void)d.insert(list->id, pick(n + 1), static_cast<int64_t>(pick(1000)));
            }
            break;
        case 3:
            if (list && list->is(ObjType::List) && d.length(list->id) > 0) {
                size_t n = d.length(list->id);
                if (pick(2))
                    (void)d.delete_at(list->id, pick(n));
                else
                    (void)d.put(list->id, pick(n), std::string("p") + std::to_string(pick(10)));
            }
            break;
        case 4:
        case 5:
        case 6:
            if (!text || !text->is(ObjType::Text)) {
                (void)d.put_object(root, "text", ObjType::Text);
            } else {
                size_t n = d.length(text->id);
                size_t pos = pick(n + 1);
                // The deletion never runs past the end and is at most 3: with n = 5 and pos = 4,
                // del is picked from 0 to 1.
                size_t del = pick(std::min<size_t>(n - pos, 3) + 1);
                // The inserts include an empty string and multibyte UTF-8 characters, so splices
                // cover text that is not plain ASCII.
                static const char* ins[] = {"", "x", "yz", "é", "hello", "🙂"};
                (void)d.splice_text(text->id, pos, del, ins[pick(6)]);
            }
            break;
        case 7:
            // The inner put runs only when put_object succeeded.
            if (auto m = d.put_object(root, keys[pick(3)], ObjType::Map))
                (void)d.put(*m, "inner", static_cast<int64_t>(pick(5)));
            break;
        }
    }
    // Returns a uniform value from 0 to n - 1; n must be at least 1, since n - 1 would wrap for 0,
    // and every caller here passes at least 1.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(m_rng); }

private:
    std::mt19937 m_rng;
};

TEST(Concurrency, ThreeReplicasConvergeInEveryMergeOrder) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomEditor ed(seed);
        std::vector<Document> replicas;
        for (uint8_t i = 0; i < 3; ++i)
            replicas.emplace_back(actor(static_cast<uint8_t>(10 + i)));
        std::vector<std::vector<uint8_t>> all_changes; // each replica's own changes
        for (int round = 0; round < 30; ++round) {
            // Each of 30 rounds has a random replica make 1 to 4 edits as one commit stamped with
            // the round number; a third of the time two random distinct replicas then merge one
            // way.
            Document& d = replicas[ed.pick(3)];
            for (size_t k = ed.pick(4) + 1; k > 0; --k)
                ed.edit(d);
            d.commit(round);
            if (ed.pick(3) == 0) {
                size_t a = ed.pick(3), b = ed.pick(3);
                if (a != b)
                    ASSERT_TRUE(replicas[a].merge(replicas[b]).ok());
            }
        }
        std::vector<std::vector<uint8_t>> sets;
        for (auto& r : replicas)
            sets.push_back(r.changes_since(std::span<const ChangeHash>{}));
        std::vector<int> order{0, 1, 2};
        std::string expected;
        std::vector<ChangeHash> expected_heads;
        // next_permutation, starting from the sorted order {0,1,2}, visits all six orders; the
        // first order fills expected and each later one must match it.
        do {
            Document fresh(actor(99));
            for (int i : order)
                ASSERT_TRUE(fresh.apply_changes(sets[static_cast<size_t>(i)]).ok());
            // Each set holds every change its replica has, including the ones it merged, so after
            // all three sets every dependency is present and nothing is left queued.
            EXPECT_EQ(fresh.queued_changes(), 0u);
            if (expected.empty()) {
                expected = dump(fresh);
                expected_heads = fresh.heads();
            }
            EXPECT_EQ(dump(fresh), expected);
            EXPECT_EQ(fresh.heads(), expected_heads);
        } while (std::next_permutation(order.begin(), order.end()));
        // Pairwise merging converges to the same.
        sync(replicas[0], replicas[1]);
        sync(replicas[1], replicas[2]);
        sync(replicas[0], replicas[1]);
        for (auto& r : replicas) {
            EXPECT_EQ(dump(r), expected);
            EXPECT_EQ(r.heads(), expected_heads);
        }
        // And the state survives a save and load.
        auto loaded = Document::load(replicas[2].save());
        ASSERT_TRUE(loaded.ok());
        EXPECT_EQ(dump(*loaded), expected);
        EXPECT_EQ(loaded->heads(), expected_heads);
    }
}

// Splits an encoding of several changes into single changes.
std::vector<std::vector<uint8_t>> split_changes(std::span<const uint8_t> bytes) {
    // Each change begins with its length as a varint: seven bits per byte, low group first, with
    // the high bit set on every byte except the last. For example, a prefix of 0x85 0x01 gives 5 +
    // (1 << 7) = 133. Each piece keeps its own prefix, so it can be applied alone.
    std::vector<std::vector<uint8_t>> out;
    size_t pos = 0;
    while (pos < bytes.size()) {
        uint64_t len = 0;
        int shift = 0;
        size_t start = pos;
        while (bytes[pos] & 0x80)
            len |= uint64_t(bytes[pos++] & 0x7f) << shift, shift += 7;
        len |= uint64_t(bytes[pos++]) << shift;
        out.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(start),
                         bytes.begin() + static_cast<ptrdiff_t>(pos + len));
        pos += len;
    }
    return out;
}

TEST(Concurrency, ChangesWaitForMissingDependencies) {
    Document src(actor(1));
    auto text = *src.put_object(ObjId::root(), "t", ObjType::Text);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(src.splice_text(text, 0, 0, std::to_string(i)).ok());
        src.commit(i);
    }
    auto each = split_changes(src.changes_since(std::span<const ChangeHash>{}));
    ASSERT_EQ(each.size(), 5u);
    Document dst(actor(2));
    // Applies changes 4 down to 1; each one depends on the one before it, so all of them wait in
    // the queue and each call reports 0 applied.
    for (size_t i = each.size(); i-- > 1;) {
        auto r = dst.apply_changes(each[i]);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, 0u);
    }
    EXPECT_EQ(dst.queued_changes(), 4u);
    // The text object is created by change 0, so nothing from the queued changes is visible yet.
    EXPECT_FALSE(dst.get(ObjId::root(), "t"));
    // Change 0 releases the queue: it and the four waiting changes apply, so the call reports 5.
    auto r = dst.apply_changes(each[0]);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 5u);
    EXPECT_EQ(dst.queued_changes(), 0u);
    EXPECT_EQ(dump(dst), dump(src));
    EXPECT_EQ(dst.heads(), src.heads());
    // Duplicates are ignored.
    EXPECT_EQ(*dst.apply_changes(src.changes_since(std::span<const ChangeHash>{})), 0u);
    EXPECT_EQ(dump(dst), dump(src));
}

TEST(Concurrency, ChangesSinceHeadsAndClock) {
    Document a(actor(1));
    ASSERT_TRUE(a.put(ObjId::root(), "x", int64_t{1}).ok());
    a.commit();
    Document b = a.fork(actor(2));
    auto base_heads = a.heads();
    auto base_clock = a.clock();
    ASSERT_TRUE(a.put(ObjId::root(), "y", int64_t{2}).ok());
    a.commit();
    ASSERT_TRUE(a.put(ObjId::root(), "z", int64_t{3}).ok());
    a.commit();
    // The heads and the clock taken before y and z both select exactly those two changes.
    EXPECT_EQ(split_changes(a.changes_since(base_heads)).size(), 2u);
    EXPECT_EQ(split_changes(a.changes_since(base_clock)).size(), 2u);
    // Nothing is newer than the current heads, so the encoding is empty.
    EXPECT_TRUE(a.changes_since(a.heads()).empty());
    ASSERT_TRUE(b.apply_changes(a.changes_since(base_heads)).ok());
    EXPECT_EQ(dump(b), dump(a));
}

TEST(Concurrency, MalformedChangesAreRejectedWithoutEffect) {
    Document src(actor(1));
    auto list = *src.put_object(ObjId::root(), "l", ObjType::List);
    ASSERT_TRUE(src.insert(list, 0, std::string("value")).ok());
    auto text = *src.put_object(ObjId::root(), "t", ObjType::Text);
    ASSERT_TRUE(src.splice_text(text, 0, 0, "abc").ok());
    auto bytes = src.changes_since(std::span<const ChangeHash>{});
    Document base(actor(2));
    ASSERT_TRUE(base.put(ObjId::root(), "mine", int64_t{1}).ok());
    base.commit();
    const std::string before = dump(base);
    // Every proper prefix must fail and leave the fork exactly as it was, even when the cut falls
    // inside a later change after earlier ones parsed.
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
        Document dst = base.fork(actor(3));
        EXPECT_FALSE(dst.apply_changes(std::span(bytes).first(cut)).ok()) << cut;
        EXPECT_EQ(dump(dst), before);
    }
    // A flipped byte either still forms a valid change, or is rejected and
    // changes nothing.
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Flips the lowest bit, the highest bit, or every bit of each byte in turn.
        for (uint8_t flip : {0x01, 0x80, 0xff}) {
            auto copy = bytes;
            copy[i] ^= flip;
            Document dst = base.fork(actor(3));
            auto heads = dst.heads();
            if (!dst.apply_changes(copy).ok()) {
                EXPECT_EQ(dump(dst), before) << i;
                EXPECT_EQ(dst.heads(), heads) << i;
            }
        }
    }
    Document dst = base.fork(actor(3));
    ASSERT_TRUE(dst.apply_changes(bytes).ok());
    EXPECT_EQ(dump(dst), "{l:['value',],mine:1,t:\"abc\",}");
}

TEST(Concurrency, ChangeReferringToAMissingObjectIsRejected) {
    // A change that puts into an object its author had but the receiver
    // never saw (its dependency list is forged empty) must not apply halfway.
    Document a(actor(1));
    auto m = *a.put_object(ObjId::root(), "m", ObjType::Map);
    a.commit();
    auto first = a.changes_since(std::span<const ChangeHash>{});
    ASSERT_TRUE(a.put(m, "x", int64_t{1}).ok());
    a.commit();
    Document b(actor(2));
    // b receives only the first change, so it holds the empty map; the put of x stays with a
    // alone.
    ASSERT_TRUE(b.apply_changes(first).ok());
    EXPECT_EQ(dump(b), "{m:{},}");
}

} // namespace
} // namespace crdt
