// The file format: round trips, incremental saves, torn and corrupt tails,
// foreign files, and the crash-safe file functions.

#include "doc_dump.h"
#include "storage.h"

#include <crdt/file.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace crdt {
namespace {

using testing::actor;
using testing::dump;

// Appends one message map to the list under the root key "msgs", creating the list on the first
// call. Each message has id "m_<i>", ts 1700000000+i and a text object, and the edits are
// committed together with i and a message that is "odd" for odd i and empty otherwise. The ASSERTs
// only leave this helper on failure, so callers go on running after a failed edit.
void add_message(Document& doc, int i) {
    auto root = ObjId::root();
    auto list = doc.get(root, "msgs");
    // Later calls reuse the list the first call made, so every message lands in one list.
    ObjId l = list ? list->id : *doc.put_object(root, "msgs", ObjType::List);
    // Inserting at the current length appends, so message i ends up at index i.
    auto m = *doc.insert_object(l, doc.length(l), ObjType::Map);
    ASSERT_TRUE(doc.put(m, "id", "m_" + std::to_string(i)).ok());
    ASSERT_TRUE(doc.put(m, "ts", int64_t{1700000000} + i).ok());
    auto t = *doc.put_object(m, "text", ObjType::Text);
    // The check mark puts a multibyte UTF-8 character into every text, so each round trip also
    // covers non-ASCII text.
    ASSERT_TRUE(doc.splice_text(t, 0, 0, "message number " + std::to_string(i) + " ✓").ok());
    doc.commit(i, i % 2 ? "odd" : "");
}

// Builds a log with two actors: twenty commits by actor 1 and one merged change from a fork under
// actor 2.
TEST(Storage, SaveLoadRoundTripKeepsContentHeadsAndObjectIds) {
    Document doc(actor(1));
    for (int i = 0; i < 20; ++i)
        add_message(doc, i);
    Document other = doc.fork(actor(2));
    ASSERT_TRUE(other.put(ObjId::root(), "from", std::string("other")).ok());
    ASSERT_TRUE(doc.merge(other).ok());
    auto bytes = doc.save();
    LoadReport report;
    auto loaded = Document::load(bytes, &report);
    ASSERT_TRUE(loaded.ok()) << loaded.error_text();
    EXPECT_FALSE(report.truncated_tail);
    // valid_bytes equal to the whole save means the loader kept every byte and dropped no tail.
    EXPECT_EQ(report.valid_bytes, bytes.size());
    EXPECT_EQ(dump(*loaded), dump(doc));
    EXPECT_EQ(loaded->heads(), doc.heads());
    EXPECT_EQ(loaded->clock(), doc.clock());
    // The loaded document does not take over the saving document's actor id, although content,
    // heads and clock match.
    EXPECT_NE(loaded->actor_id(), doc.actor_id());
    // An object id from before the save names the same object after it.
    auto list = doc.get(ObjId::root(), "msgs")->id;
    EXPECT_EQ(loaded->object_type(list), ObjType::List);
    EXPECT_EQ(loaded->length(list), 20u);
    // Its change log is byte for byte the same, hashes included.
    std::vector<uint8_t> all_loaded = loaded->changes_since(std::span<const ChangeHash>{});
    EXPECT_EQ(all_loaded, doc.changes_since(std::span<const ChangeHash>{}));
    // The loaded document keeps working: edits, and a second round trip.
    add_message(*loaded, 20);
    auto again = Document::load(loaded->save());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(dump(*again), dump(*loaded));
}

TEST(Storage, LoadedDocumentCommitsRollsBackAndSyncs) {
    Document doc(actor(1));
    for (int i = 0; i < 5; ++i)
        add_message(doc, i);
    auto bytes = doc.save();
    // Commit on top of a loaded log, then sync with the original.
    auto loaded = Document::load(bytes);
    ASSERT_TRUE(loaded.ok());
    // Message 100 exists only in the loaded copy until the merge, so equal heads afterwards show
    // that a change made on a loaded log merges back into the original.
    add_message(*loaded, 100);
    ASSERT_TRUE(doc.merge(*loaded).ok());
    EXPECT_EQ(doc.heads(), loaded->heads());
    EXPECT_EQ(dump(doc), dump(*loaded));
    // Roll back an edit on a freshly loaded document.
    auto again = Document::load(bytes);
    ASSERT_TRUE(again.ok());
    std::string before = dump(*again);
    ASSERT_TRUE(again->put(ObjId::root(), "x", int64_t{1}).ok());
    again->rollback();
    EXPECT_EQ(dump(*again), before);
    // A loaded document accepts changes from elsewhere.
    auto third = Document::load(bytes);
    ASSERT_TRUE(third.ok());
    ASSERT_TRUE(third->merge(doc).ok());
    EXPECT_EQ(third->heads(), doc.heads());
}

TEST(Storage, IncrementalChunksAppendToAWholeSave) {
    Document doc(actor(1));
    add_message(doc, 0);
    std::vector<uint8_t> file = doc.save();
    // Right after a whole save there is nothing new to persist, so the incremental chunk is empty.
    EXPECT_TRUE(doc.save_incremental().empty());
    for (int i = 1; i < 6; ++i) {
        add_message(doc, i);
        auto chunk = doc.save_incremental();
        ASSERT_FALSE(chunk.empty());
        file.insert(file.end(), chunk.begin(), chunk.end());
    }
    // persisted_size counts the whole save plus every chunk, so it equals the size of the
    // concatenated file.
    EXPECT_EQ(doc.persisted_size(), file.size());
    auto loaded = Document::load(file);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(dump(*loaded), dump(doc));
    EXPECT_EQ(loaded->heads(), doc.heads());
    // A document loaded from the file continues it.
    add_message(*loaded, 6);
    // The loaded document's chunk is appended to the same file, and the test expects the result to
    // load to the loaded document's content.
    auto chunk = loaded->save_incremental();
    file.insert(file.end(), chunk.begin(), chunk.end());
    auto reloaded = Document::load(file);
    ASSERT_TRUE(reloaded.ok());
    EXPECT_EQ(dump(*reloaded), dump(*loaded));
}

// Builds a file from a whole save and three chunks, then loads every prefix of it. Each pair in
// checkpoints is the file length at a save point and the dump at that point.
TEST(Storage, TruncationAtEveryByteLoadsAValidPrefix) {
    Document doc(actor(1));
    add_message(doc, 0);
    std::vector<uint8_t> file = doc.save();
    std::vector<std::pair<size_t, std::string>> checkpoints{{file.size(), dump(doc)}};
    for (int i = 1; i < 4; ++i) {
        add_message(doc, i);
        auto chunk = doc.save_incremental();
        file.insert(file.end(), chunk.begin(), chunk.end());
        checkpoints.emplace_back(file.size(), dump(doc));
    }
    // The bound is inclusive, so the empty file and the complete file are both tried.
    for (size_t cut = 0; cut <= file.size(); ++cut) {
        LoadReport report;
        auto loaded = Document::load(std::span(file).first(cut), &report);
        ASSERT_TRUE(loaded.ok()) << cut;
        // The newest checkpoint that fits is what loads.
        std::string expected = "{}";
        // A cut of 8 or more bytes counts the first 8 bytes as valid even when no change fits.
        // Byte 7 holds the format version, as the foreign-file test shows. Example: a cut of 5
        // gives valid 0, and a cut of 8 gives valid 8 and "{}".
        size_t valid = cut < 8 ? 0 : 8;
        // Checkpoint ends rise, so the last one that fits wins.
        for (const auto& [end, content] : checkpoints) {
            if (end <= cut) {
                expected = content;
                valid = end;
            }
        }
        EXPECT_EQ(dump(*loaded), expected) << cut;
        EXPECT_EQ(report.valid_bytes, valid) << cut;
        // truncated_tail is set exactly when bytes past the valid prefix were cut off. A cut of 0
        // gives valid 0 and no truncation, and a cut exactly at a checkpoint end is not truncated
        // either.
        EXPECT_EQ(report.truncated_tail, cut != valid) << cut;
    }
}

// Flips one bit in each byte of the appended chunk in turn and expects the load to fall back to
// the first save.
TEST(Storage, CorruptTailIsDroppedAndReported) {
    Document doc(actor(1));
    add_message(doc, 0);
    std::vector<uint8_t> file = doc.save();
    size_t first = file.size();
    std::string first_dump = dump(doc);
    add_message(doc, 1);
    auto chunk = doc.save_incremental();
    file.insert(file.end(), chunk.begin(), chunk.end());
    // Only the chunk's bytes, from offset first on, are flipped, so the whole save stays intact.
    for (size_t i = first; i < file.size(); ++i) {
        auto copy = file;
        copy[i] ^= 0x01;
        LoadReport report;
        auto loaded = Document::load(copy, &report);
        ASSERT_TRUE(loaded.ok());
        EXPECT_TRUE(report.truncated_tail) << i;
        // Wherever the flip lands, valid_bytes stays at first, so the whole chunk is dropped and
        // not only the bytes after the flip.
        EXPECT_EQ(report.valid_bytes, first) << i;
        EXPECT_FALSE(report.tail_error.empty());
        EXPECT_EQ(dump(*loaded), first_dump) << i;
    }
}

TEST(Storage, ForeignAndNewerFilesAreErrors) {
    Document doc(actor(1));
    add_message(doc, 0);
    auto file = doc.save();
    // Bytes that start like a PNG file stand for a file of another format.
    std::string png = "\x89PNG\r\n\x1a\n and more";
    auto r1 = Document::load(std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
    ASSERT_FALSE(r1.ok());
    EXPECT_NE(r1.error_text().find("not a Kavu document"), std::string::npos);
    auto newer = file;
    // Raising the version byte one past kFormatVersion makes an otherwise valid file look newer
    // than this code.
    newer[7] = kFormatVersion + 1;
    auto r2 = Document::load(newer);
    ASSERT_FALSE(r2.ok());
    EXPECT_NE(r2.error_text().find("newer"), std::string::npos);
}

// Gives each test a fresh directory under /tmp and removes it with everything in it afterwards.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array and not
        // a pointer to a string literal.
        char tmpl[] = "/tmp/kavu-crdt-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::filesystem::path m_dir;
};

TEST_F(FileTest, SaveAppendLoad) {
    auto path = m_dir / (std::string("workspace.") + std::string(kFileExtension));
    Document doc(actor(1));
    add_message(doc, 0);
    ASSERT_TRUE(save_file(path, doc).ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner may read and write the saved file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (int i = 1; i < 4; ++i) {
        add_message(doc, i);
        ASSERT_TRUE(append_changes(path, doc).ok());
    }
    auto loaded = load_file(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error_text();
    EXPECT_FALSE(loaded->report.truncated_tail);
    EXPECT_EQ(dump(loaded->doc), dump(doc));
    // One entry in the directory means that saving and appending left no temporary files behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir), {}), 1);
}

TEST_F(FileTest, AppendAfterATornTailRewritesTheFile) {
    auto path = m_dir / "doc.kdoc";
    Document doc(actor(1));
    add_message(doc, 0);
    ASSERT_TRUE(save_file(path, doc).ok());
    add_message(doc, 1);
    ASSERT_TRUE(append_changes(path, doc).ok());
    // A crash tore the last append.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 3);
    auto loaded = load_file(path);
    ASSERT_TRUE(loaded.ok());
    EXPECT_TRUE(loaded->report.truncated_tail);
    Document& d = loaded->doc;
    // The torn append is dropped, so only message 0 survives.
    EXPECT_EQ(d.length(d.get(ObjId::root(), "msgs")->id), 1u);
    add_message(d, 2);
    // Appending after a torn tail must leave a file that loads with no truncated tail and holds
    // the document's whole content.
    ASSERT_TRUE(append_changes(path, d).ok());
    auto again = load_file(path);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->report.truncated_tail);
    EXPECT_EQ(dump(again->doc), dump(d));
}

TEST_F(FileTest, ForeignFileIsNeverOverwritten) {
    auto path = m_dir / "notes.kdoc";
    {
        // Writes plain text that is not a document, for save_file, append_changes and load_file to
        // meet.
        std::ofstream out(path);
        out << "my precious notes";
    }
    Document doc(actor(1));
    add_message(doc, 0);
    auto r = save_file(path, doc);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error_text().find("not a Kavu document"), std::string::npos);
    EXPECT_FALSE(append_changes(path, doc).ok());
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "my precious notes");
    EXPECT_FALSE(load_file(path).ok());
    // A file that does not exist is also an error for load_file.
    EXPECT_FALSE(load_file(m_dir / "missing.kdoc").ok());
}

// Reads a whole file as raw bytes, so the test can compare files byte for byte.
std::vector<uint8_t> file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Counts the messages under "msgs", or gives 0 while the root has no such key.
size_t message_count(Document& doc) {
    auto list = doc.get(ObjId::root(), "msgs");
    return list ? doc.length(list->id) : 0;
}

// Two SharedFile handles on one path, each with its own document, write in turn without having
// seen each other's latest change.
TEST_F(FileTest, SharedFileWritersKeepEachOthersChanges) {
    auto path = m_dir / "shared.kdoc";
    SharedFile a_file(path);
    Document a(actor(1));
    add_message(a, 0);
    ASSERT_TRUE(a_file.sync(a, SharedFile::OnDamage::Refuse, SharedFile::Wait::Yes).ok());

    SharedFile b_file(path);
    // b starts from what a wrote, so right after its load b_file sees no change on disk.
    auto loaded = b_file.load();
    ASSERT_TRUE(loaded.ok());
    Document b = std::move(loaded->doc);
    EXPECT_FALSE(b_file.changed_on_disk());

    // Each writes without having seen the other's latest change.
    add_message(a, 1);
    ASSERT_TRUE(a_file.sync(a, SharedFile::OnDamage::Refuse, SharedFile::Wait::Yes).ok());
    EXPECT_TRUE(b_file.changed_on_disk());
    add_message(b, 2);
    auto b_sync = b_file.sync(b, SharedFile::OnDamage::Refuse, SharedFile::Wait::Yes);
    ASSERT_TRUE(b_sync.ok()) << b_sync.error_text();
    // Before writing, b's sync takes in a's message 1 (one change), so b holds messages 0, 1 and
    // 2.
    EXPECT_EQ(b_sync->merged, 1u);
    EXPECT_EQ(message_count(b), 3u);

    // A reads B's change without writing, then appends again.
    auto merged = a_file.merge_from_disk(a, SharedFile::Wait::Yes);
    ASSERT_TRUE(merged.ok());
    EXPECT_EQ(merged->merged, 1u);
    add_message(a, 3);
    ASSERT_TRUE(a_file.sync(a, SharedFile::OnDamage::Refuse, SharedFile::Wait::Yes).ok());
    add_message(a, 4);
    ASSERT_TRUE(a_file.sync(a, SharedFile::OnDamage::Refuse, SharedFile::Wait::Yes).ok());

    auto final_doc = load_file(path);
    ASSERT_TRUE(final_doc.ok());
    EXPECT_FALSE(final_doc->report.truncated_tail);
    EXPECT_EQ(message_count(final_doc->doc), 5u);
    // Every write kept both writers' changes, so the file's content matches a, which has seen all
    // five messages.
    EXPECT_EQ(dump(final_doc->doc), dump(a));
}

// Writers in separate processes, each with its own long-lived document, as
// two windows or an app and an agent would be.
TEST_F(FileTest, SharedFileWritersInSeparateProcessesLoseNothing) {
    auto path = m_dir / "race.kdoc";
    // Three writers times 25 rounds means 75 distinct ids are expected at the end.
    constexpr int kWriters = 3;
    constexpr int kRounds = 25;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        // Each child process runs its writer loop and leaves through _exit, so it never returns
        // into the test framework. Only the parent goes on to the checks.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            SharedFile file(path);
            // Actors 10, 11 and 12 give each writer its own actor id.
            Document doc(actor(static_cast<uint8_t>(10 + w)));
            for (int i = 0; i < kRounds; ++i) {
                auto list = doc.get(ObjId::root(), "msgs");
                ObjId l = list ? list->id : *doc.put_object(ObjId::root(), "msgs", ObjType::List);
                auto m = *doc.insert_object(l, doc.length(l), ObjType::Map);
                (void)doc.put(m, "id", "w" + std::to_string(w) + "-" + std::to_string(i));
                doc.commit();
                if (!file.sync(doc, SharedFile::OnDamage::Refuse, SharedFile::Wait::Yes).ok())
                    ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        // The parent waits for each child in turn and expects a clean exit with status 0.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto loaded = load_file(path);
    ASSERT_TRUE(loaded.ok());
    EXPECT_FALSE(loaded->report.truncated_tail);
    Document& d = loaded->doc;
    std::set<std::string> ids;
    // Concurrent creations of "msgs" conflict; every list holds its writer's part.
    for (const Value& v : d.get_all(ObjId::root(), "msgs")) {
        for (size_t i = 0; i < d.length(v.id); ++i) {
            auto m = d.get(v.id, i);
            if (auto id = d.get(m->id, "id"); id && id->str())
                ids.insert(*id->str());
        }
    }
    // A set drops duplicates, so exactly 75 ids means no writer's message was lost.
    EXPECT_EQ(ids.size(), size_t(kWriters * kRounds));
}

TEST_F(FileTest, SharedFileRefusesOrKeepsACopyOfADamagedFile) {
    auto path = m_dir / "damaged.kdoc";
    Document doc(actor(1));
    add_message(doc, 0);
    add_message(doc, 1);
    ASSERT_TRUE(save_file(path, doc).ok());
    add_message(doc, 2);
    ASSERT_TRUE(append_changes(path, doc).ok());
    // damaged keeps the torn bytes, to compare against later.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 3);
    auto damaged = file_bytes(path);
    // Temporary files of a writer killed while saving.
    std::ofstream(m_dir / "damaged.kdoc.tmp-Ab3xYz") << "half";
    std::ofstream(m_dir / "damaged.kdoc.tmp-not-ours") << "keep";

    SharedFile file(path);
    Document other(actor(2));
    add_message(other, 10);
    // With Refuse the sync fails and the file keeps its damaged bytes.
    auto refused = file.sync(other, SharedFile::OnDamage::Refuse, SharedFile::Wait::Yes);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error_text().find("damaged"), std::string::npos) << refused.error_text();
    EXPECT_EQ(file_bytes(path), damaged);

    // With KeepCopy the damaged bytes are kept in a copy whose path is returned in damaged_copy,
    // and a sound file is then written in their place.
    auto kept = file.sync(other, SharedFile::OnDamage::KeepCopy, SharedFile::Wait::Yes);
    ASSERT_TRUE(kept.ok()) << kept.error_text();
    ASSERT_TRUE(kept->damaged_copy);
    EXPECT_EQ(file_bytes(*kept->damaged_copy), damaged);
    auto loaded = load_file(path);
    ASSERT_TRUE(loaded.ok());
    EXPECT_FALSE(loaded->report.truncated_tail);
    // What loaded of the damaged file (two messages) and the writer's own.
    EXPECT_EQ(dump(loaded->doc), dump(other));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "damaged.kdoc.tmp-Ab3xYz"));
    EXPECT_TRUE(std::filesystem::exists(m_dir / "damaged.kdoc.tmp-not-ours"));
}

// One handle holds the lock while another handle tries to sync without waiting.
TEST_F(FileTest, SharedFileLockCanBeTriedWithoutWaiting) {
    auto path = m_dir / "locked.kdoc";
    SharedFile holder(path);
    auto held = holder.lock(true, SharedFile::Wait::Yes);
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(held->held());
    SharedFile other(path);
    Document doc(actor(1));
    add_message(doc, 0);
    // A sync that does not wait reports busy as a success. It writes nothing, so the file has
    // still not been created.
    auto busy = other.sync(doc, SharedFile::OnDamage::Refuse, SharedFile::Wait::No);
    ASSERT_TRUE(busy.ok());
    EXPECT_TRUE(busy->busy);
    EXPECT_FALSE(std::filesystem::exists(path));
    *held = SharedFile::Lock{};
    // Assigning an empty Lock just above releases the holder's lock, so the same sync that does
    // not wait now writes.
    auto done = other.sync(doc, SharedFile::OnDamage::Refuse, SharedFile::Wait::No);
    ASSERT_TRUE(done.ok());
    EXPECT_TRUE(done->written);
}

} // namespace
} // namespace crdt
