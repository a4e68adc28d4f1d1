// Subtree revisions: an edit anywhere inside an object moves that object's
// stamp and its ancestors' stamps, and nothing else's.

#include <crdt/document.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace crdt {
namespace {

// Every byte of the id is n, so actor(1), actor(2) and actor(3) are distinct actors.
ActorId actor(uint8_t n) {
    ActorId a;
    a.bytes.fill(n);
    return a;
}

// root { a: { k: 1, list: [ { text: "hello" }, { text: "other" } ] }, b: { x: 1 } }
struct Tree {
    // Holds the document shown above and a name for each of its eight objects. The constructor
    // builds them all and commits once.
    Document doc{actor(1)};
    std::map<std::string, ObjId> ids;

    Tree() {
        ObjId root = ObjId::root();
        ids["root"] = root;
        ObjId a = *doc.put_object(root, "a", ObjType::Map);
        ids["a"] = a;
        EXPECT_TRUE(doc.put(a, "k", int64_t{1}).ok());
        ObjId list = *doc.put_object(a, "list", ObjType::List);
        ids["list"] = list;
        for (int i = 0; i < 2; ++i) {
            ObjId e = *doc.insert_object(list, size_t(i), ObjType::Map);
            ObjId t = *doc.put_object(e, "text", ObjType::Text);
            EXPECT_TRUE(doc.splice_text(t, 0, 0, i == 0 ? "hello" : "other").ok());
            ids["e" + std::to_string(i)] = e;
            ids["t" + std::to_string(i)] = t;
        }
        ObjId b = *doc.put_object(root, "b", ObjType::Map);
        ids["b"] = b;
        EXPECT_TRUE(doc.put(b, "x", int64_t{1}).ok());
        doc.commit();
    }

    // Takes a snapshot of subtree_revision for every named object, so stamps before and after an
    // edit can be compared.
    std::map<std::string, uint64_t> stamps() const {
        std::map<std::string, uint64_t> out;
        for (const auto& [name, id] : ids)
            out[name] = doc.subtree_revision(id);
        return out;
    }
};

TEST(SubtreeRevision, AnEditMovesItsObjectAndAncestorsOnly) {
    struct Case {
        const char* what;
        std::function<void(Tree&)> edit;
        std::vector<std::string> moved; // the edited object and its ancestors
        std::vector<std::string> kept;  // everything else that still exists
    };
    // All eight named objects; only the rollback case expects every one of them to move.
    const std::vector<std::string> all{"root", "a", "list", "e0", "t0", "e1", "t1", "b"};
    std::vector<Case> cases{
        {"map key",
         [](Tree& t) { ASSERT_TRUE(t.doc.put(t.ids["a"], "k", int64_t{2}).ok()); },
         {"a", "root"},
         {"list", "e0", "t0", "e1", "t1", "b"}},
        {"nested list insert",
         [](Tree& t) { ASSERT_TRUE(t.doc.insert(t.ids["list"], 2, std::string("new")).ok()); },
         {"list", "a", "root"},
         {"e0", "t0", "e1", "t1", "b"}},
        {"text splice inside a list element's map",
         [](Tree& t) { ASSERT_TRUE(t.doc.splice_text(t.ids["t0"], 5, 0, "!").ok()); },
         {"t0", "e0", "list", "a", "root"},
         {"e1", "t1", "b"}},
        {"key delete",
         [](Tree& t) { ASSERT_TRUE(t.doc.delete_key(t.ids["b"], "x").ok()); },
         {"b", "root"},
         {"a", "list", "e0", "t0", "e1", "t1"}},
        {"list element delete",
         [](Tree& t) { ASSERT_TRUE(t.doc.delete_at(t.ids["list"], 0).ok()); },
         {"list", "a", "root"},
         {"e1", "t1", "b"}},
        {"merge from another replica",
         [](Tree& t) {
             Document other = t.doc.fork(actor(2));
             // Replaces the first character of "other", turning it into "Other".
             ASSERT_TRUE(other.splice_text(t.ids["t1"], 0, 1, "O").ok());
             other.commit();
             ASSERT_TRUE(t.doc.merge(other).ok());
             EXPECT_EQ(t.doc.text(t.ids["t1"]), "Other");
         },
         {"t1", "e1", "list", "a", "root"},
         {"e0", "t0", "b"}},
        {"apply_changes",
         [](Tree& t) {
             auto heads = t.doc.heads();
             Document other = t.doc.fork(actor(3));
             ASSERT_TRUE(other.put(t.ids["b"], "y", true).ok());
             other.commit();
             // changes_since(heads) gives only the fork's single change, which is why applied is
             // 1.
             auto applied = t.doc.apply_changes(other.changes_since(heads));
             ASSERT_TRUE(applied.ok());
             EXPECT_EQ(*applied, 1u);
         },
         {"b", "root"},
         {"a", "list", "e0", "t0", "e1", "t1"}},
        // A rollback rebuilds the state from the log: every object is made
        // again and gets a fresh stamp, whatever the dropped change touched.
        {"rollback of a pending change",
         [](Tree& t) {
             ASSERT_TRUE(t.doc.splice_text(t.ids["t1"], 0, 0, "x").ok());
             // The pending splice is dropped and t1 reads "other" again.
             t.doc.rollback();
             EXPECT_EQ(t.doc.text(t.ids["t1"]), "other");
         },
         all,
         {}},
    };
    // Each case builds a fresh Tree, so no case sees another case's edit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree;
        auto before = tree.stamps();
        for (const auto& [name, stamp] : before)
            EXPECT_GT(stamp, 0u) << name;
        c.edit(tree);
        auto after = tree.stamps();
        for (const std::string& name : c.moved) {
            EXPECT_GT(after[name], before[name]) << name;
            // A moved stamp never runs past the document's own revision.
            EXPECT_LE(after[name], tree.doc.revision()) << name;
        }
        for (const std::string& name : c.kept)
            EXPECT_EQ(after[name], before[name]) << name;
        // Ancestors are at least as new as anything below them.
        EXPECT_GE(after["root"], after["a"]);
        EXPECT_GE(after["a"], after["list"]);
        EXPECT_GE(after["list"], after["e1"]);
        EXPECT_GE(after["e1"], after["t1"]);
    }
}

TEST(SubtreeRevision, MissingObjectsAndLoads) {
    Tree tree;
    // An id that names no object gives stamp 0.
    EXPECT_EQ(tree.doc.subtree_revision(ObjId{9999, 0}), 0u);
    // newest is the document's revision before the save. Every stamp after the load must exceed
    // it.
    uint64_t newest = tree.doc.revision();

    // A load makes every object again, with stamps newer than any before.
    auto loaded = Document::load(tree.doc.save());
    ASSERT_TRUE(loaded.ok());
    for (const auto& [name, id] : tree.ids)
        EXPECT_GT(loaded->subtree_revision(id), newest) << name;
}

// Two documents with the same actor still get different nonzero instance ids. A move keeps the id,
// while a fork or a load gets a new one.
TEST(SubtreeRevision, InstanceIdsTellDocumentsApart) {
    Document a(actor(1));
    Document b(actor(1));
    EXPECT_NE(a.instance_id(), 0u);
    EXPECT_NE(a.instance_id(), b.instance_id());
    uint64_t id = a.instance_id();
    Document moved = std::move(a);
    EXPECT_EQ(moved.instance_id(), id);
    Document forked = moved.fork();
    EXPECT_NE(forked.instance_id(), id);
    auto loaded = Document::load(moved.save());
    ASSERT_TRUE(loaded.ok());
    EXPECT_NE(loaded->instance_id(), id);
    EXPECT_NE(loaded->instance_id(), forked.instance_id());
}

} // namespace
} // namespace crdt
