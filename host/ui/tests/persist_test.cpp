/*
 * Exercises the persistence layer that keeps a crdt document in a file. It covers in-memory
 * documents, private directory and file creation, saving deferred by tick, and moving torn or
 * unreadable files aside. It also covers taking in changes another writer makes to the same file.
 * Each test works in its own temporary directory, named by process id and test name, and removes
 * it before and after. Time is passed to tick as explicit Instants, so delays and polling are
 * exercised without sleeping.
 */
#include <ui/app.h>
#include <ui/persist.h>

#include <crdt/file.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace kavu::ui;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class PersistTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root =
            fs::temp_directory_path() / ("kavu-persist-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears leftovers from an earlier run that stopped before TearDown.
        fs::remove_all(m_root);
    }
    void TearDown() override { fs::remove_all(m_root); }

    // The file sits two directories below the root, so tests can check that both parents are
    // created with private permissions.
    fs::path file() const { return m_root / "data" / "kavu-chat" / "workspace.kdoc"; }

    // Returns nullopt both when the key is absent and when its value is not a string.
    static std::optional<std::string> read_key(crdt::Document& doc, const std::string& key) {
        auto value = doc.get(crdt::ObjId::root(), key);
        if (!value || !value->str())
            return std::nullopt;
        return *value->str();
    }
    // Commits after each put, so the edit counts as a committed change; the ASSERT inside this
    // void helper only ends the helper, not the test.
    static void put(crdt::Document& doc, const std::string& key, const std::string& value) {
        ASSERT_TRUE(doc.put(crdt::ObjId::root(), key, crdt::Scalar(value)));
        doc.commit();
    }
    static std::vector<char> bytes_of(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Backups are siblings of the document file whose names contain ".damaged-".
    std::vector<fs::path> backups() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(file().parent_path())) {
            if (entry.path().filename().string().find(".damaged-") != std::string::npos)
                found.push_back(entry.path());
        }
        return found;
    }

    fs::path m_root;
    // The 400 ms save delay is what SavesChangesShortlyAfterTheyHappen expects as the first save
    // deadline.
    persist::Options m_options{.save_delay = 400ms, .poll_interval = 0ms};
};

// The stat result is unchecked; on failure st stays zeroed and the mode reads as 0, failing the
// permission checks.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

} // namespace

// Without a path, the save still happens on schedule: tick at 10s returns a deadline, and tick at
// 11s, past the delay, returns none and clears the unsaved flag.
TEST_F(PersistTest, InMemoryDocumentHasNoFile) {
    auto doc = persist::open("test", m_options);
    ASSERT_TRUE(doc);
    EXPECT_FALSE((*doc)->path());
    put((*doc)->doc(), "k", "v");
    EXPECT_TRUE((*doc)->has_unsaved_changes());
    EXPECT_TRUE((*doc)->tick(Instant{} + 10s));
    EXPECT_FALSE((*doc)->tick(Instant{} + 11s));
    EXPECT_FALSE((*doc)->has_unsaved_changes());
}

TEST_F(PersistTest, CreatesPrivateDirectoryAndFile) {
    {
        // No file exists yet, so the open report marks it created.
        auto doc = persist::open_migrating("test", m_options, file());
        ASSERT_TRUE(doc) << doc.error_text();
        EXPECT_TRUE((*doc)->open_report().created);
        put((*doc)->doc(), "greeting", "hello");
    } // dropping the document saves it
    // Both directories are created as 0700 and the file as 0600.
    EXPECT_EQ(mode_of(file().parent_path()), 0700u);
    EXPECT_EQ(mode_of(file().parent_path().parent_path()), 0700u);
    EXPECT_EQ(mode_of(file()), 0600u);

    auto again = persist::open_migrating("test", m_options, file());
    ASSERT_TRUE(again) << again.error_text();
    EXPECT_FALSE((*again)->open_report().created);
    EXPECT_TRUE((*again)->open_report().warning.empty());
    EXPECT_EQ(read_key((*again)->doc(), "greeting"), "hello");
}

TEST_F(PersistTest, SavesChangesShortlyAfterTheyHappen) {
    auto opened = persist::open_migrating("test", m_options, file());
    ASSERT_TRUE(opened);
    auto& doc = **opened;
    Instant t0 = Instant{} + 100s;
    // With nothing changed and a poll interval of 0, tick asks for no wake-up.
    EXPECT_FALSE(doc.tick(t0));
    // Opening has already written the file, so its size can serve as the baseline.
    auto size_before = fs::file_size(file());

    put(doc.doc(), "a", "1");
    // The first change sets the deadline to t0 + 400 ms.
    auto deadline = doc.tick(t0);
    ASSERT_TRUE(deadline);
    EXPECT_EQ(*deadline, t0 + m_options.save_delay);
    // A burst of edits inside the delay is saved once, when the delay is over.
    put(doc.doc(), "b", "2");
    // At 200 ms the save is still pending and the file is unchanged.
    EXPECT_TRUE(doc.tick(t0 + 200ms));
    EXPECT_EQ(fs::file_size(file()), size_before);
    // At 400 ms the delay is over; the save runs and tick has nothing more to schedule.
    EXPECT_FALSE(doc.tick(t0 + 400ms));
    EXPECT_GT(fs::file_size(file()), size_before);
    EXPECT_FALSE(doc.has_unsaved_changes());

    // An uncommitted edit counts as a change too and is committed by the save.
    ASSERT_TRUE(doc.doc().put(crdt::ObjId::root(), "draft", crdt::Scalar(std::string("typing"))));
    // The uncommitted put is seen at 1s and scheduled; by 2s, past 1.4s, it has been committed and
    // saved.
    EXPECT_TRUE(doc.tick(t0 + 1s));
    EXPECT_FALSE(doc.tick(t0 + 2s));

    auto reloaded = crdt::load_file(file());
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(read_key(reloaded->doc, "b"), "2");
    EXPECT_EQ(read_key(reloaded->doc, "draft"), "typing");
}

// A crash can cut the file anywhere inside the last append. Whatever the cut,
// opening keeps every change that was completely written and never loses the
// damaged original.
TEST_F(PersistTest, RecoversFromATornAppendAtEveryLength) {
    uintmax_t base_size = 0;
    {
        auto opened = persist::open_migrating("test", m_options, file());
        ASSERT_TRUE(opened);
        put((*opened)->doc(), "first", "kept");
        // flush writes at once, so base_size marks the end of the fully written part of the file.
        ASSERT_TRUE((*opened)->flush());
        base_size = fs::file_size(file());
        // This change is appended only when the document is dropped at the end of the scope,
        // landing after base_size.
        put((*opened)->doc(), "second", "maybe");
    }
    std::vector<char> full = bytes_of(file());
    ASSERT_GT(full.size(), base_size);
    fs::path scratch = m_root / "scratch";
    // Cuts run from base_size to one byte short of the full file; cut == base_size is a clean
    // file, so no backup is expected there.
    for (size_t cut = base_size; cut < full.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        // A fresh directory for each cut keeps earlier backups from being counted.
        fs::remove_all(file().parent_path());
        fs::create_directories(file().parent_path());
        {
            std::ofstream out(file(), std::ios::binary);
            out.write(full.data(), static_cast<std::streamsize>(cut));
        }
        auto opened = persist::open_migrating("test", m_options, file());
        ASSERT_TRUE(opened) << opened.error_text();
        EXPECT_EQ(read_key((*opened)->doc(), "first"), "kept");
        if (cut > base_size) {
            // The torn tail was moved aside byte for byte and the file rewritten.
            ASSERT_EQ(backups().size(), 1u);
            EXPECT_EQ(bytes_of(backups()[0]), std::vector<char>(full.begin(), full.begin() + cut));
            EXPECT_FALSE((*opened)->open_report().warning.empty());
        }
        // Dropping the document rewrites the file, so the reopen that follows must find no damage.
        opened->reset();
        auto clean = persist::open_migrating("test", m_options, file());
        ASSERT_TRUE(clean) << clean.error_text();
        EXPECT_TRUE((*clean)->open_report().warning.empty());
        EXPECT_EQ(read_key((*clean)->doc(), "first"), "kept");
    }
}

TEST_F(PersistTest, MovesAnUnreadableFileAsideInsteadOfOverwritingIt) {
    fs::create_directories(file().parent_path());
    const std::string garbage = "this is not a document, but it is somebody's data";
    {
        std::ofstream out(file(), std::ios::binary);
        out << garbage;
    }
    auto opened = persist::open_migrating("test", m_options, file());
    ASSERT_TRUE(opened) << opened.error_text();
    // The garbage bytes are kept at the backup path reported by open.
    ASSERT_TRUE((*opened)->open_report().backup);
    EXPECT_FALSE((*opened)->open_report().warning.empty());
    auto kept = bytes_of(*(*opened)->open_report().backup);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), garbage);
    // A loadable document now stands at the original path.
    EXPECT_TRUE(crdt::load_file(file()));

    // A second damaged file gets its own backup name.
    opened->reset();
    {
        // Truncating replaces the fresh document with new garbage for the second round.
        std::ofstream out(file(), std::ios::binary | std::ios::trunc);
        out << "more damage";
    }
    ASSERT_TRUE(persist::open_migrating("test", m_options, file()));
    EXPECT_EQ(backups().size(), 2u);
}

// Another process (kavu-chat-ctl, an agent, a second window) writes the same
// file: its changes show up in the open document, and the next save keeps
// them together with this process's own.
TEST_F(PersistTest, TakesInWhatOtherProcessesWriteAndKeepsIt) {
    // A 500 ms poll interval makes tick report a wake-up even when nothing has changed.
    persist::Options options{.save_delay = 400ms, .poll_interval = 500ms};
    auto opened = persist::open_migrating("test", options, file());
    ASSERT_TRUE(opened);
    auto& doc = **opened;
    Instant t0 = Instant{} + 100s;
    auto next = doc.tick(t0);
    ASSERT_TRUE(next) << "an open file is watched";
    EXPECT_LE(*next, t0 + 500ms);

    // A second SharedFile on the same path plays the other writer.
    crdt::SharedFile other(file());
    auto theirs = other.load();
    ASSERT_TRUE(theirs);
    put(theirs->doc, "from_agent", "hello");
    ASSERT_TRUE(other.sync(theirs->doc, crdt::SharedFile::OnDamage::Refuse, crdt::SharedFile::Wait::Yes));

    // Before the poll time nothing has been read in, so there is nothing to take.
    EXPECT_FALSE(doc.take_external_changes());
    (void)doc.tick(t0 + 500ms);
    // The poll at 500 ms picks up the other writer's change.
    EXPECT_TRUE(doc.take_external_changes());
    EXPECT_EQ(read_key(doc.doc(), "from_agent"), "hello");
    // Taking them in is not a change of this process's to save.
    EXPECT_FALSE(doc.has_unsaved_changes());

    // Both write again without seeing each other; nothing is lost.
    put(theirs->doc, "agent_again", "2");
    ASSERT_TRUE(other.sync(theirs->doc, crdt::SharedFile::OnDamage::Refuse, crdt::SharedFile::Wait::Yes));
    put(doc.doc(), "mine", "1");
    (void)doc.tick(t0 + 600ms);
    (void)doc.tick(t0 + 1100ms);
    // The ticks at 600 ms and 1100 ms, the second past 600 + 400 ms, save this process's change
    // and take in the other writer's.
    EXPECT_FALSE(doc.has_unsaved_changes());
    EXPECT_EQ(read_key(doc.doc(), "agent_again"), "2");
    // The file holds the other writer's two keys and this process's key together.
    auto on_disk = crdt::load_file(file());
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(read_key(on_disk->doc, "from_agent"), "hello");
    EXPECT_EQ(read_key(on_disk->doc, "agent_again"), "2");
    EXPECT_EQ(read_key(on_disk->doc, "mine"), "1");
}

// Files whose damage hides behind valid checksums (changes that refer to
// list or text elements that do not exist) are moved aside like any other.
TEST_F(PersistTest, MovesACraftedFileAside) {
    for (std::string name : {"crafted-list.kdoc", "crafted-text.kdoc"}) {
        SCOPED_TRACE(name);
        fs::remove_all(file().parent_path());
        fs::create_directories(file().parent_path());
        // Each file is copied from the source tree into a freshly emptied directory.
        fs::copy_file(fs::path(KAVU_SOURCE_DIR) / "fuzz" / "crdt_load_fuzzer" / name, file());
        auto original = bytes_of(file());
        auto opened = persist::open_migrating("test", m_options, file());
        ASSERT_TRUE(opened) << opened.error_text();
        ASSERT_TRUE((*opened)->open_report().backup);
        // The warning must say which element "does not exist".
        EXPECT_NE((*opened)->open_report().warning.find("does not exist"), std::string::npos)
            << (*opened)->open_report().warning;
        EXPECT_EQ(bytes_of(*(*opened)->open_report().backup), original);
        put((*opened)->doc(), "fresh", "start");
        ASSERT_TRUE((*opened)->flush());
        auto reloaded = crdt::load_file(file());
        ASSERT_TRUE(reloaded);
        // After the fresh save, the rewritten file loads with no truncated tail.
        EXPECT_FALSE(reloaded->report.truncated_tail);
        EXPECT_EQ(read_key(reloaded->doc, "fresh"), "start");
    }
}
