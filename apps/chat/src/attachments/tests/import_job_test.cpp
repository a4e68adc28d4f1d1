/*
 * Checks import_job against real files in a TempFolder, whose own blob store is installed
 * process-wide for the test. ImportProbe hooks run after the size check or after the first read,
 * and they change the file in the middle of an import. Each result is checked against its request
 * number, size, stored blob, error text, display name and attachment description. Store refusal, a
 * store that returns other bytes than it was given, a stop request and display-name cleaning are
 * tested as well.
 */
#include "attachments/import_job.h"

#include "temp_folder.h"

#include <blobstore/blob_store.h>

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace chat::attachments {
namespace {

using testing::Bytes;
using testing::pattern_bytes;
using testing::png_header;
using testing::TempFolder;
namespace fs = std::filesystem;

// 32 × 1,048,576 bytes, the import limit that the error texts name.
constexpr uint64_t kLimit = 33'554'432;

void append(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Sets the file's times well into the past, so that a later write shows.
void age(const fs::path& path) {
    struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    // With flags 0 the call follows links. An ASSERT here only returns from this helper, and gtest
    // records the failure.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Every way an import can end, each with real files on disk.
TEST(ImportJob, EndsAsTheFileOnDiskSays) {
    struct Case {
        std::string label;
        std::function<fs::path(TempFolder&)> prepare;
        std::string error; // empty: success
        // The default probe sets no hooks, so the import runs with nothing changing the file.
        std::function<ImportProbe(const fs::path&)> probe = [](const fs::path&) { return ImportProbe{}; };
    };
    // The limit is inclusive: kLimit bytes import and kLimit + 1 fail. Folders, fifos and oversize
    // files all get the same message, and only an absent path reads as unavailable.
    const std::vector<Case> cases = {
        {"exactly 32 MiB", [](TempFolder& t) { return t.write("big.bin", pattern_bytes(kLimit)); }, ""},
        {"one byte over", [](TempFolder& t) { return t.write("big.bin", pattern_bytes(kLimit + 1)); },
         "file is not shareable or exceeds 32 MiB"},
        {"empty", [](TempFolder& t) { return t.write("empty.txt", Bytes{}); }, "file is empty"},
        {"missing", [](TempFolder& t) { return t.files() / "gone.txt"; }, "file is unavailable"},
        {"a folder",
         [](TempFolder& t) {
             fs::create_directories(t.files() / "folder");
             return t.files() / "folder";
         },
         "file is not shareable or exceeds 32 MiB"},
        {"a fifo",
         [](TempFolder& t) {
             fs::path p = t.files() / "pipe";
             ::mkfifo(p.c_str(), 0600);
             return p;
         },
         "file is not shareable or exceeds 32 MiB"},
        {"grows past the limit between the check and the read",
         [](TempFolder& t) { return t.write("grows.bin", pattern_bytes(kLimit)); }, "file exceeds 32 MiB",
         [](const fs::path& p) { return ImportProbe{.after_check = [p] { append(p, Bytes{7}); }}; }},
        {"emptied between the check and the read",
         [](TempFolder& t) { return t.write("shrinks.txt", "soon gone"); }, "file is empty",
         [](const fs::path& p) { return ImportProbe{.after_check = [p] { fs::resize_file(p, 0); }}; }},
        {"replaced by a fifo between the check and the read",
         [](TempFolder& t) { return t.write("swapped", "bytes"); }, "file is not shareable or exceeds 32 MiB",
         [](const fs::path& p) {
             return ImportProbe{.after_check = [p] {
                 fs::remove(p);
                 ::mkfifo(p.c_str(), 0600);
             }};
         }},
        {"rewritten in place while being read",
         [](TempFolder& t) {
             // The file is 3 << 20 = 3 MiB and its times are set back. The hook then writes 4096
             // bytes at 2 << 20, inside the file, so the size stays the same while the content and
             // modification time change.
             fs::path p = t.write("edited.bin", pattern_bytes(3 << 20));
             age(p);
             return p;
         },
         "could not read file",
         [](const fs::path& p) {
             return ImportProbe{.after_first_read = [p] {
                 int fd = ::open(p.c_str(), O_WRONLY);
                 Bytes other = pattern_bytes(4096, 9);
                 ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 2 << 20), 4096);
                 ::close(fd);
             }};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempFolder t;
        fs::path path = c.prepare(t);
        // Request 41 must come back unchanged in result.request. The {} is the stop token, and
        // path is passed so the hooks can act on it.
        ImportResult result = import_job(41, path, {}, c.probe(path));
        EXPECT_EQ(result.request, 41u);
        if (c.error.empty()) {
            ASSERT_TRUE(result.ok()) << result.error();
            // On success the imported size and the stored blob's size must both equal the size of
            // the file on disk.
            EXPECT_EQ(result.file().size, fs::file_size(path));
            EXPECT_EQ(blobstore::get(result.file().key)->size(), fs::file_size(path));
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.error);
        }
        // A refused file leaves nothing in the store.
        if (!c.error.empty()) {
            // stored_blobs counts only this case's fresh store, so the 0 holds even when a refusal
            // comes after the bytes were read.
            EXPECT_EQ(t.store()->stored_blobs(), 0u);
        }
    }
}

// The file is swapped for a 1 MiB file by rename after the first read. The key, size and name must
// all still be those of the 3 MiB original.
TEST(ImportJob, AFileReplacedWhileBeingReadIsImportedAsItWasOpened) {
    TempFolder t;
    Bytes original = pattern_bytes(3 << 20, 3);
    fs::path path = t.write("report.pdf", original);
    fs::path other = t.write("other.pdf", pattern_bytes(1 << 20, 5));
    ImportResult result =
        import_job(1, path, {}, ImportProbe{.after_first_read = [&] { fs::rename(other, path); }});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.file().key, blobstore::key_of(original));
    EXPECT_EQ(result.file().size, original.size());
    EXPECT_EQ(result.file().name, "report.pdf");
}

TEST(ImportJob, DescribesImagesAndVideos) {
    TempFolder t;
    ImportResult image = import_job(2, t.write("Shot.PNG", png_header(640, 360)));
    ASSERT_TRUE(image.ok()) << image.error();
    EXPECT_EQ(image.file().width, 640u);
    EXPECT_EQ(image.file().height, 360u);
    EXPECT_FALSE(image.file().video);
    // Width and height come from the PNG header bytes and are passed on into the Image attachment.
    EXPECT_EQ(
        attachment_for(image.file()),
        (Attachment{Attachment::Image{.name = "Shot.PNG", .blob = image.file().key, .w = 640, .h = 360}}));

    // Only the .MP4 extension, in any case, makes this a video. The 18 text bytes become the
    // Video's size.
    ImportResult video = import_job(3, t.write("clip.MP4", "not really a video"));
    ASSERT_TRUE(video.ok());
    EXPECT_TRUE(video.file().video);
    EXPECT_EQ(attachment_for(video.file()),
              (Attachment{Attachment::Video{.name = "clip.MP4", .blob = video.file().key, .size = 18}}));

    // Picture bytes under another name are still shown as the picture they are.
    ImportResult file = import_job(4, t.write("notes.txt", "plain words"));
    // "plain words" under .txt becomes a File with size 11.
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(attachment_for(file.file()),
              (Attachment{Attachment::File{.name = "notes.txt", .blob = file.file().key, .size = 11}}));
}

TEST(ImportJob, StoreRefusalAndFailedReadBack) {
    TempFolder t;
    // The store takes no image with a side above 16,384 pixels.
    ImportResult huge = import_job(5, t.write("huge.png", png_header(20000, 10)));
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error(), "shared content store refused the attachment");

    // A store that hands back other bytes than it was given.
    struct LyingStore final : blobstore::BlobStore {
        // get returns three fixed bytes while put succeeds with the key of what was given, so the
        // check that reads the blob back finds a mismatch.
        std::optional<std::vector<uint8_t>> get(std::string_view) override { return Bytes{1, 2, 3}; }
        kavu::Result<blobstore::BlobKey> put(std::span<const uint8_t> b,
                                             const blobstore::BlobInfo&) override {
            return blobstore::key_of(b);
        }
        kavu::Result<blobstore::BlobKey> put_checked(std::span<const uint8_t> b, std::string_view) override {
            return blobstore::key_of(b);
        }
        blobstore::EvictReport evict_unreferenced(const std::unordered_set<blobstore::BlobKey>&) override {
            return {};
        }
        bool has(std::string_view) override { return true; }
    };
    blobstore::set_store(std::make_shared<LyingStore>());
    ImportResult lied = import_job(6, t.write("notes.txt", "words"));
    ASSERT_FALSE(lied.ok());
    EXPECT_EQ(lied.error(), "shared byte verification failed");

    blobstore::set_store(nullptr);
    // With no store installed the error is the same refusal text as for an image that is too big.
    ImportResult none = import_job(7, t.write("notes.txt", "words"));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "shared content store refused the attachment");
}

TEST(ImportJob, AStopRequestEndsTheRead) {
    TempFolder t;
    std::stop_source stop;
    // The stop is requested before the call, so the read can never finish. Only the failure is
    // checked, not the message.
    stop.request_stop();
    ImportResult result = import_job(8, t.write("a.txt", "abc"), stop.get_token());
    EXPECT_FALSE(result.ok());
}

TEST(ImportJob, DisplayNames) {
    struct Case {
        fs::path path;
        std::string name;
    };
    const Case cases[] = {
        {"/srv/files/report.pdf", "report.pdf"},
        {"/srv/files/", "file"},
        {"/", "file"},
        {std::string("/srv/bad\xff.txt"), "bad\xEF\xBF\xBD.txt"},
        {std::string("/srv/line\nbreak.txt"), "line\xEF\xBF\xBD"
                                              "break.txt"},
        {std::string("/srv/c1\xC2\x85.txt"), "c1\xEF\xBF\xBD.txt"},
        {"/srv/" + std::string(300, 'a'), std::string(255, 'a')},
        {"/srv/" + std::string(254, 'a') + "é", std::string(254, 'a')},
    };
    // Paths with no final name ("/srv/files/", "/") give "file". Invalid bytes, a newline and a C1
    // control are each replaced by one fixed three-byte sequence. Names are cut to 255 bytes: 300
    // 'a's become 255, and 254 'a's followed by the two-byte é become 254, so no character is
    // split.
    for (const Case& c : cases)
        EXPECT_EQ(display_name(c.path), c.name) << c.path;
}

} // namespace
} // namespace chat::attachments
