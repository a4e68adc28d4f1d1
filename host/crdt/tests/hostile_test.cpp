// Changes and files that refer to what the document does not have: each is
// refused (through apply_changes) or cut off as a damaged tail (through a
// file), never a crash, and leaves the document as it was.

#include "crafted.h"
#include "doc_dump.h"

#include <crdt/file.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace crdt {
namespace {

using testing::actor;
using testing::craft;
using testing::dump;
using testing::file_with;

ObjId at(Document& doc, std::string_view key) {
    return doc.get(ObjId::root(), key)->id;
}

// Empty list and text, a list whose elements were all deleted, and a nested
// list of maps holding a text.
Document make_base() {
    Document doc(actor(1));
    auto root = ObjId::root();
    (void)doc.put_object(root, "list", ObjType::List);
    (void)doc.put_object(root, "text", ObjType::Text);
    auto gone = *doc.put_object(root, "gone", ObjType::List);
    (void)doc.insert(gone, 0, int64_t{1});
    (void)doc.insert(gone, 1, int64_t{2});
    auto nested = *doc.put_object(root, "nested", ObjType::Map);
    auto inner = *doc.put_object(nested, "inner", ObjType::List);
    auto m = *doc.insert_object(inner, 0, ObjType::Map);
    auto t = *doc.put_object(m, "t", ObjType::Text);
    (void)doc.splice_text(t, 0, 0, "deep");
    doc.commit(1);
    (void)doc.delete_at(gone, 0);
    (void)doc.delete_at(gone, 0);
    doc.commit(2);
    return doc;
}

struct HostileCase {
    const char* name;
    std::function<void(Document&)> prepare; // what the receiver never saw
    std::function<void(Document&)> attack;  // the delivered change
    std::function<void(ChangeData&)> tweak = {};
};

std::vector<HostileCase> hostile_cases() {
    auto list = [](Document& d) { return at(d, "list"); };
    auto text = [](Document& d) { return at(d, "text"); };
    auto gone = [](Document& d) { return at(d, "gone"); };
    auto inner = [](Document& d) { return d.get(at(d, "nested"), "inner")->id; };
    return {
        {"insert after an element of an empty list",
         [&](Document& d) { (void)d.insert(list(d), 0, int64_t{7}); },
         [&](Document& d) { (void)d.insert(list(d), 1, int64_t{8}); }},
        {"nested object after an element of an empty list",
         [&](Document& d) { (void)d.insert(list(d), 0, int64_t{7}); },
         [&](Document& d) { (void)d.insert_object(list(d), 1, ObjType::Map); }},
        {"set an element of an empty list", [&](Document& d) { (void)d.insert(list(d), 0, int64_t{7}); },
         [&](Document& d) { (void)d.put(list(d), 0, int64_t{9}); }},
        {"delete an element of an empty list", [&](Document& d) { (void)d.insert(list(d), 0, int64_t{7}); },
         [&](Document& d) { (void)d.delete_at(list(d), 0); }},
        {"insert after a character of an empty text",
         [&](Document& d) { (void)d.splice_text(text(d), 0, 0, "ab"); },
         [&](Document& d) { (void)d.splice_text(text(d), 2, 0, "c"); }},
        {"insert after an element of a list of deleted elements",
         [&](Document& d) { (void)d.insert(gone(d), 0, int64_t{3}); },
         [&](Document& d) { (void)d.insert(gone(d), 1, int64_t{4}); }},
        {"insert after an element of a nested list",
         [&](Document& d) { (void)d.insert(inner(d), 1, int64_t{3}); },
         [&](Document& d) { (void)d.insert(inner(d), 2, int64_t{4}); }},
        {"write into an object that does not exist",
         [&](Document& d) { (void)d.put_object(ObjId::root(), "fresh", ObjType::Map); },
         [&](Document& d) { (void)d.put(at(d, "fresh"), "k", int64_t{1}); }},
    };
}

TEST(Hostile, RefusedThroughApplyChangesAndCutOffInFiles) {
    for (const HostileCase& hc : hostile_cases()) {
        SCOPED_TRACE(hc.name);
        Document base = make_base();
        std::string before = dump(base);
        auto heads = base.heads();
        auto crafted = craft(base, hc.prepare, hc.attack, hc.tweak);
        auto file = file_with(base, crafted.change);

        auto r = base.apply_changes(crafted.wire);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error_text().find("does not exist"), std::string::npos) << r.error_text();
        EXPECT_EQ(dump(base), before);
        EXPECT_EQ(base.heads(), heads);
        EXPECT_EQ(base.queued_changes(), 0u);
        // The document goes on working.
        ASSERT_TRUE(base.put(ObjId::root(), "after", int64_t{1}).ok());
        base.commit();

        LoadReport report;
        auto loaded = Document::load(file, &report);
        ASSERT_TRUE(loaded.ok()) << loaded.error_text();
        EXPECT_TRUE(report.truncated_tail);
        EXPECT_NE(report.tail_error.find("does not exist"), std::string::npos) << report.tail_error;
        EXPECT_EQ(dump(*loaded), before);
    }
}

TEST(Hostile, HugeDeletionRangeOfUnknownIdsTakesNoTime) {
    Document base = make_base();
    std::string before = dump(base);
    auto crafted = craft(
        base, [](Document& d) { (void)d.splice_text(at(d, "text"), 0, 0, "ab"); },
        [](Document& d) { (void)d.splice_text(at(d, "text"), 0, 2, ""); },
        [](ChangeData& c) {
            // Counters may jump: a change numbered far ahead may delete
            // (almost) four billion ids at once.
            c.start_op = uint64_t(1) << 33;
            c.ops.front().len = UINT32_MAX;
        });
    auto start = std::chrono::steady_clock::now();
    auto r = base.apply_changes(crafted.wire);
    // Deleting what is not there deletes nothing; it must not walk four
    // billion ids to find that out.
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(dump(base), before);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Hostile, RejectedCallKeepsChangesQueuedByEarlierCalls) {
    Document base = make_base();
    Document a = base.fork(actor(2));
    ASSERT_TRUE(a.put(ObjId::root(), "first", int64_t{1}).ok());
    a.commit();
    auto first = a.changes_since(base.heads());
    auto mid = a.heads();
    ASSERT_TRUE(a.put(ObjId::root(), "second", int64_t{2}).ok());
    a.commit();
    auto second = a.changes_since(mid);

    // The second arrives first and waits for the first.
    ASSERT_TRUE(base.apply_changes(second).ok());
    ASSERT_EQ(base.queued_changes(), 1u);

    // The first arrives together with a bad change: the call is refused...
    auto bad = craft(
        base, [](Document& d) { (void)d.insert(at(d, "list"), 0, int64_t{7}); },
        [](Document& d) { (void)d.insert(at(d, "list"), 1, int64_t{8}); });
    std::vector<uint8_t> batch = first;
    batch.insert(batch.end(), bad.wire.begin(), bad.wire.end());
    ASSERT_FALSE(base.apply_changes(batch).ok());
    // ...but the waiting change is still waiting, and applies with the first.
    EXPECT_EQ(base.queued_changes(), 1u);
    auto applied = base.apply_changes(first);
    ASSERT_TRUE(applied.ok());
    EXPECT_EQ(*applied, 2u);
    EXPECT_EQ(dump(base), dump(a));
}

// Writes the crafted files that other modules' tests open (the application's
// open path, kavu-chat-ctl) and the fuzzers start from: KAVU_WRITE_CRAFTED=DIR.
TEST(Hostile, WritesCraftedFixturesOnRequest) {
    const char* dir = std::getenv("KAVU_WRITE_CRAFTED");
    if (!dir)
        GTEST_SKIP() << "set KAVU_WRITE_CRAFTED=DIR to write the fixtures";
    auto cases = hostile_cases();
    // Seeds of the apply fuzzer: its flag byte (rebase onto the heads), then
    // the change.
    for (size_t i = 0; i < cases.size(); ++i) {
        Document base = make_base();
        auto crafted = craft(base, cases[i].prepare, cases[i].attack);
        std::vector<uint8_t> seed{1};
        seed.insert(seed.end(), crafted.wire.begin(), crafted.wire.end());
        std::ofstream(std::filesystem::path(dir) / ("apply-" + std::to_string(i) + ".bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
    for (size_t i : {size_t{0}, size_t{4}}) {
        Document base = make_base();
        auto crafted = craft(base, cases[i].prepare, cases[i].attack);
        // A whole file in one chunk, so that nothing of it loads.
        testing::record_unapplied(base, crafted.change);
        auto bytes = base.save();
        std::ofstream(std::filesystem::path(dir) / (i == 0 ? "crafted-list.kdoc" : "crafted-text.kdoc"),
                      std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
}

} // namespace
} // namespace crdt
