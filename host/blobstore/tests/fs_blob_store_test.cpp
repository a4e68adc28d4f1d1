/*
 * Exercises FsBlobStore, a store that files each blob under the SHA-256 hex of its bytes. The file
 * sits in a directory named by the key's first two characters, beneath a root. Each test gets a
 * fresh temporary directory from the fixture, and its open() builds a store on the not-yet-created
 * root subdirectory with eviction grace set to zero. The cases cover key validation before any
 * file system access, byte, count and image-side limits, and repair of damaged or foreign entries
 * found on disk. They also cover concurrent puts, counting on reopen, eviction, the free functions
 * that act on an installed store, and how the default root follows the environment.
 */
#include <blobstore/fs_blob_store.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using namespace blobstore;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters of s as raw bytes with no terminator, so bytes("abc") is three bytes long.
Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// SHA-256("abc"), a published test vector.
constexpr std::string_view kAbcKey = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class FsBlobStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must end in exactly those
        // six characters and be a writable buffer, which data() of a std::string gives.
        std::string pattern = (fs::path(::testing::TempDir()) / "blobkit-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        // The root is left uncreated so tests can check whether a call created it, and can plant
        // obstacles under it before a store opens.
        m_root = m_dir / "root";
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps cleanup from throwing when entries are already gone or
        // cannot be removed.
        fs::remove_all(m_dir, ec);
    }

    std::shared_ptr<FsBlobStore> open(BlobLimits limits = {}) {
        auto store = std::make_shared<FsBlobStore>(m_root, limits);
        // With zero grace every stored blob is old enough to evict; the test of the grace period
        // sets its own value.
        store->set_eviction_grace(std::chrono::seconds(0));
        return store;
    }

    size_t files_under_root() {
        size_t n = 0;
        std::error_code ec;
        // Only regular files count, so fan-out directories do not; when the root does not exist
        // the iterator reports an error and the loop gives zero.
        for (fs::recursive_directory_iterator it(m_root, ec), end; !ec && it != end; it.increment(ec))
            n += it->is_regular_file() ? 1 : 0;
        return n;
    }

    fs::path m_dir;
    fs::path m_root;
};

TEST_F(FsBlobStoreTest, StoresUnderTheSha256OfTheBytes) {
    auto store = open();
    auto key = store->put(bytes("abc"), {});
    ASSERT_TRUE(key) << key.error_text();
    EXPECT_EQ(*key, kAbcKey);

    auto path = m_root / "ba" / std::string(kAbcKey);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The blob file is readable and writable only by its owner; the root is checked for 0700 next.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(m_root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_EQ(store->get(kAbcKey), bytes("abc"));
    // Keys in documents may be upper case; they name the same blob.
    std::string upper(kAbcKey);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(store->get(upper), bytes("abc"));
    EXPECT_TRUE(store->has(upper));
    EXPECT_EQ(store->state(kAbcKey), BlobState::Stored);

    // Storing the same bytes again writes nothing new and counts once.
    ASSERT_TRUE(store->put(bytes("abc"), {}));
    EXPECT_EQ(store->stored_blobs(), 1u);
    EXPECT_EQ(store->stored_bytes(), 3u);
    // Counting files catches a temporary file that the second put might have left beside the blob.
    EXPECT_EQ(files_under_root(), 1u);
}

TEST_F(FsBlobStoreTest, TextsThatAreNotKeysNeverReachTheFileSystem) {
    auto store = open();
    // Each text fails to be a 64-digit hex key: empty, a traversal path, 63 and 65 characters, a
    // non-hex letter, a slash or dot inside 64 characters, and 63 digits followed by a NUL that a
    // C path would cut short.
    const std::string not_keys[] = {
        "",
        "../../../../etc/passwd",
        std::string(63, 'a'),
        std::string(65, 'a'),
        std::string(64, 'g'),
        "../" + std::string(61, 'a'),
        std::string(62, 'a') + "/.",
        std::string(kAbcKey.substr(0, 63)) + '\0',
    };
    for (const auto& key : not_keys) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(store->get(key));
        EXPECT_FALSE(store->has(key));
        EXPECT_EQ(store->state(key), BlobState::Missing);
        EXPECT_FALSE(store->put_checked(bytes("abc"), key));
    }
    // No lookup or refused put reached the file system, so the root directory was never created.
    EXPECT_FALSE(fs::exists(m_root)) << "a lookup created or touched the root";
}

TEST_F(FsBlobStoreTest, PutCheckedRefusesBytesThatDoNotMatchTheirKey) {
    auto store = open();
    // abd hashes to a different key than kAbcKey, so the store refuses it and stores nothing under
    // that key.
    auto wrong = store->put_checked(bytes("abd"), kAbcKey);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error_text(), "blob bytes do not match their key");
    EXPECT_FALSE(store->has(kAbcKey));
    auto right = store->put_checked(bytes("abc"), kAbcKey);
    ASSERT_TRUE(right);
    EXPECT_EQ(*right, kAbcKey);
}

TEST_F(FsBlobStoreTest, LimitsRefuseWithAReason) {
    // Designated initializers must name BlobLimits' fields in their declared order; unnamed fields
    // keep their defaults.
    auto store = open({.max_blob_bytes = 8, .max_total_bytes = 20, .max_blobs = 3, .max_image_side = 100});

    EXPECT_TRUE(store->put(Bytes(8, 'a'), {})) << "a blob of exactly the limit is accepted";
    auto big = store->put(Bytes(9, 'a'), {});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error_text(), "blob of 9 bytes exceeds the limit of 8 bytes");

    ASSERT_TRUE(store->put(Bytes(8, 'b'), {}));
    // Two 8-byte blobs hold 16 of 20 bytes; 5 more would make 21, so this is refused, while the
    // 1-byte put after it makes 17 bytes in 3 blobs.
    auto full = store->put(Bytes(5, 'c'), {});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error_text(), "blob store is full: 5 more bytes would exceed 20");
    ASSERT_TRUE(store->put(Bytes(1, 'c'), {}));
    // A fourth distinct blob would still fit in bytes (18 of 20) but not in the count of 3.
    auto many = store->put(Bytes(1, 'd'), {});
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error_text(), "blob store is full: it holds its limit of 3 blobs");
    // Bytes already stored are still accepted when the store is full.
    EXPECT_TRUE(store->put(Bytes(1, 'c'), {}));

    // Room made by eviction is usable again.
    auto keep = key_of(Bytes(8, 'a'));
    // Eviction removes the 8-byte 'b' blob and the 1-byte 'c' blob, 9 bytes in two blobs, leaving
    // only keep.
    EXPECT_EQ(store->evict_unreferenced({keep}), (EvictReport{.blobs = 2, .bytes = 9}));
    EXPECT_TRUE(store->put(Bytes(1, 'd'), {}));
    EXPECT_TRUE(store->has(keep));
}

TEST_F(FsBlobStoreTest, RefusesImagesBeyondTheSideLimitWhoeverDescribesThem) {
    auto store = open({.max_image_side = 100});
    // A GIF header claiming 101 by 1 pixels, described honestly or not.
    Bytes gif = bytes("GIF89a");
    // After the six signature bytes come the little-endian 16-bit width 101 and height 1, then
    // three header bytes.
    gif.insert(gif.end(), {101, 0, 1, 0, 0, 0, 0});
    auto honest = store->put(gif, sniff(gif));
    ASSERT_FALSE(honest);
    EXPECT_EQ(honest.error_text(), "image of 101 pixels on a side exceeds the limit of 100");
    // With an empty description the store is expected to read the header itself and still refuse.
    EXPECT_FALSE(store->put(gif, {}));
    // A described height of 500 is refused even though the bytes are no image at all.
    EXPECT_FALSE(store->put(bytes("not an image"), {.content_type = "image/png", .width = 1, .height = 500}));
    // Byte 6 is the low byte of the width, making it exactly 100, which the limit allows.
    gif[6] = 100;
    EXPECT_TRUE(store->put(gif, sniff(gif)));
}

TEST_F(FsBlobStoreTest, DamagedFilesAreNotServedAndAPutRepairsThem) {
    auto store = open();
    ASSERT_TRUE(store->put(bytes("abc"), {}));
    auto path = m_root / "ba" / std::string(kAbcKey);
    for (std::string_view damage : {"abd", "ab"}) { // same size, then a torn write
        SCOPED_TRACE(damage);
        EXPECT_EQ(store->state(kAbcKey), BlobState::Stored);
        // Overwrites the blob file behind the store's back; "abd" keeps the size, so the store
        // must detect damage by content, not size alone.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << damage;
        EXPECT_FALSE(store->get(kAbcKey));
        // What get() refuses is not reported as stored either (a card would
        // wait for it forever).
        EXPECT_FALSE(store->has(kAbcKey));
        EXPECT_EQ(store->state(kAbcKey), BlobState::Missing);
        // A put of the right bytes must rewrite the damaged file rather than trust its existence,
        // and stored_bytes stays 3, not counting the blob twice.
        ASSERT_TRUE(store->put(bytes("abc"), {}));
        EXPECT_TRUE(store->has(kAbcKey));
        EXPECT_EQ(store->get(kAbcKey), bytes("abc"));
        EXPECT_EQ(store->stored_bytes(), 3u);
    }
}

// Things found on disk where the store's own directories and files belong.
TEST_F(FsBlobStoreTest, ObstaclesOnDiskAreRepairedAndNeverFollowed) {
    auto blob = m_root / "ba" / std::string(kAbcKey);
    auto outside = m_dir / "outside";
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    std::vector<Case> cases = {
        {"a directory at the blob's name",
         [&] {
             fs::create_directories(blob / "junk");
             std::ofstream(blob / "junk" / "f") << "x";
         }},
        {"a symlinked fan-out directory",
         [&] {
             fs::create_directories(m_root);
             fs::create_directories(outside);
             // The fan-out directory becomes a symlink to a directory outside the root.
             fs::create_directory_symlink(outside, m_root / "ba");
         }},
        {"a symlinked fan-out directory holding the blob",
         [&] {
             fs::create_directories(m_root);
             fs::create_directories(outside);
             std::ofstream(outside / std::string(kAbcKey), std::ios::binary) << "abc";
             fs::create_directory_symlink(outside, m_root / "ba");
         }},
        {"a root readable by everybody",
         [&] {
             fs::create_directories(m_root);
             // The root starts readable by group and others; the checks below expect the store to
             // have tightened it back to 0700.
             fs::permissions(m_root, fs::perms(0755));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Each case starts with no root and no outside directory, so no case sees another's
        // leftovers.
        fs::remove_all(m_root, ec);
        fs::remove_all(outside, ec);
        c.make();
        auto store = open();
        // A blob behind a symlink is not the store's, even with the right bytes.
        EXPECT_FALSE(store->has(kAbcKey));
        EXPECT_FALSE(store->get(kAbcKey));
        auto put = store->put(bytes("abc"), {});
        ASSERT_TRUE(put) << put.error_text();
        EXPECT_EQ(store->get(kAbcKey), bytes("abc"));
        EXPECT_TRUE(store->has(kAbcKey));
        EXPECT_FALSE(fs::is_symlink(m_root / "ba"));
        // symlink_status does not follow links, so this checks that the blob itself is a regular
        // file and not a link to one.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(blob)));
        struct stat st {};
        ASSERT_EQ(::stat(m_root.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat((m_root / "ba").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // Nothing was written outside the root.
        if (fs::exists(outside)) {
            // The third case planted a file with the blob's name outside, so only other names
            // there would show a write through the link.
            size_t written = 0;
            for (const auto& e : fs::directory_iterator(outside))
                written += e.path().filename() != std::string(kAbcKey) ? 1 : 0;
            EXPECT_EQ(written, 0u);
        }
    }
}

TEST_F(FsBlobStoreTest, ConcurrentPutsOfTheSameBytesStoreOneWholeBlob) {
    auto store = open({.max_blobs = 2});
    // One MiB makes each write take long enough for the eight threads to overlap.
    Bytes payload(1 << 20);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    const auto expected = key_of(payload);

    constexpr int kThreads = 8;
    std::vector<std::string> keys(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // Each thread records its key or error text, so the per-thread EXPECT_EQ below names what
        // went wrong.
        threads.emplace_back([&, t] {
            auto key = store->put(payload, {});
            keys[t] = key ? *key : key.error_text();
            // Whoever returns first, the blob is whole when put() returns.
            auto back = store->get(expected);
            if (!back || *back != payload)
                keys[t] = "read back failed";
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (const auto& key : keys)
        EXPECT_EQ(key, expected);
    EXPECT_EQ(store->stored_blobs(), 1u);
    EXPECT_EQ(store->stored_bytes(), payload.size());
    EXPECT_EQ(files_under_root(), 1u) << "temporary files were left behind";
}

TEST_F(FsBlobStoreTest, ConcurrentPutsOfDifferentBytesRespectTheCountLimit) {
    auto store = open({.max_blobs = 5});
    constexpr int kThreads = 12;
    std::vector<int> ok(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] { ok[t] = store->put(Bytes(100, static_cast<uint8_t>(t)), {}).ok(); });
    for (auto& thread : threads)
        thread.join();
    // Exactly five succeed, so concurrent puts cannot slip past the count limit together.
    EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), 5);
    EXPECT_EQ(store->stored_blobs(), 5u);
}

TEST_F(FsBlobStoreTest, AReopenedStoreCountsWhatIsOnDisk) {
    // The first store writes a 10-byte blob and is dropped, so the second store learns of it only
    // from disk.
    ASSERT_TRUE(open()->put(Bytes(10, 'x'), {}));
    // A stale temporary file of a crashed writer, and a foreign file.
    auto stale = m_root / "ab" / ".leftover.tmp";
    fs::create_directories(stale.parent_path());
    std::ofstream(stale) << "partial";
    // Aged two hours so it counts as stale; the reopened store is expected to delete it.
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));
    std::ofstream(m_root / "ab" / "notes.txt") << "keep me";

    auto store = open({.max_total_bytes = 15});
    EXPECT_EQ(store->stored_blobs(), 1u);
    // 10 bytes counted from disk plus 6 is 16, over the limit of 15, and the count of 1 shows the
    // temporary and foreign files are not blobs.
    EXPECT_FALSE(store->put(Bytes(6, 'y'), {}));
    EXPECT_FALSE(fs::exists(stale));
    // Files whose names are not keys are left in place.
    EXPECT_TRUE(fs::exists(m_root / "ab" / "notes.txt"));
}

TEST_F(FsBlobStoreTest, AnUnwritableRootRefusesWithTheSystemsReason) {
    std::ofstream(m_dir / "file") << "in the way";
    // A regular file sits where a directory on the root's path must be, so creating the root fails
    // with ENOTDIR, whose system text ends the error.
    FsBlobStore store(m_dir / "file" / "root", {});
    auto refused = store.put(bytes("abc"), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error_text(), "could not create the blob directory: Not a directory");
    EXPECT_EQ(store.state(kAbcKey), BlobState::Missing);
    EXPECT_EQ(store.stored_blobs(), 0u);
    // The failed put reserved nothing.
    EXPECT_EQ(store.stored_bytes(), 0u);
}

TEST_F(FsBlobStoreTest, TwoStoresOnOneRootShareBlobs) {
    auto first = open();
    // A second store on the same root with its own counters, opened before the blob exists.
    auto second = open();
    ASSERT_TRUE(first->put(bytes("abc"), {}));
    EXPECT_EQ(second->get(kAbcKey), bytes("abc"));
    ASSERT_TRUE(second->put(bytes("abc"), {}));
    // The second store's put finds the first store's file and counts its 3 bytes once, writing no
    // second copy.
    EXPECT_EQ(second->stored_bytes(), 3u);
    EXPECT_EQ(files_under_root(), 1u);
}

TEST_F(FsBlobStoreTest, EvictionKeepsReferencedAndRecentBlobs) {
    auto store = open();
    auto a = *store->put(bytes("a"), {});
    auto b = *store->put(bytes("b"), {});
    auto c = *store->put(bytes("c"), {});

    store->set_eviction_grace(std::chrono::hours(1));
    // With an hour of grace, blobs written moments ago are kept although none is referenced.
    EXPECT_EQ(store->evict_unreferenced({}), EvictReport{}) << "fresh blobs are in their grace period";

    store->set_eviction_grace(std::chrono::seconds(0));
    std::string upper_b = b;
    for (char& ch : upper_b)
        ch = static_cast<char>(std::toupper(ch));
    // References match regardless of case and non-keys are ignored, so only c, one byte, is
    // evicted.
    EXPECT_EQ(store->evict_unreferenced({a, upper_b, "not a key"}), (EvictReport{.blobs = 1, .bytes = 1}));
    EXPECT_TRUE(store->has(a));
    EXPECT_TRUE(store->has(b));
    EXPECT_FALSE(store->has(c));
    EXPECT_EQ(store->state(c), BlobState::Missing);
}

TEST_F(FsBlobStoreTest, FreeFunctionsUseTheInstalledStore) {
    // The installed store is process-wide; clearing it at the start and end keeps other tests from
    // seeing this one's store.
    set_store(nullptr);
    auto refused = put(bytes("abc"), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error_text(), "no blob store is installed");
    EXPECT_FALSE(get(kAbcKey));
    EXPECT_EQ(state(kAbcKey), BlobState::Missing);

    set_store(open());
    auto key = put(bytes("abc"), sniff(bytes("abc")));
    ASSERT_TRUE(key);
    EXPECT_EQ(get(*key), bytes("abc"));
    EXPECT_TRUE(has(*key));
    EXPECT_EQ(state(*key), BlobState::Stored);
    EXPECT_TRUE(put_checked(bytes("abc"), kAbcKey));
    // The one stored blob is evicted, since nothing is referenced and open() set zero grace.
    EXPECT_EQ(evict_unreferenced({}).blobs, 1u);
    set_store(nullptr);
}

TEST(FsBlobStoreRoot, FollowsTheXdgDataDirectory) {
    struct Case {
        std::map<std::string, std::string> env;
        fs::path expected;
    };
    // An empty or relative XDG_DATA_HOME falls back to .local/share under HOME, as the XDG base
    // directory rules require; with neither variable the root is a bare relative name.
    const Case cases[] = {
        {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/ann"}}, "/data/kavu-blobs"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/ann"}}, "/home/ann/.local/share/kavu-blobs"},
        {{{"XDG_DATA_HOME", "relative/dir"}, {"HOME", "/home/ann"}}, "/home/ann/.local/share/kavu-blobs"},
        {{{"HOME", "/home/ann"}}, "/home/ann/.local/share/kavu-blobs"},
        {{}, "kavu-blobs"},
    };
    for (const auto& c : cases) {
        // The environment is passed in as a lookup, so the test sets no real variables; a missing
        // name gives nullopt, which differs from an empty value.
        auto env = [&](std::string_view name) -> std::optional<std::string> {
            auto it = c.env.find(std::string(name));
            if (it == c.env.end())
                return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(FsBlobStore::default_root(env), c.expected);
    }
}

} // namespace
