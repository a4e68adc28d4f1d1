/*
 * Tests attach_dir's choice between an environment variable and a fixed default, and tests
 * list_attachments on real folders. The listing covers one level of subfolders, sorts by
 * lower-cased name and keeps at most 60 entries out of the first 200 read. It also reports a
 * folder that cannot be read as an error and replaces bad bytes in display names. The extension
 * tests check is_image_name and is_video_name ignoring ASCII case.
 */
#include "attachments/listing.h"

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace chat::attachments {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

std::vector<std::string> names(const std::vector<ListingEntry>& entries) {
    std::vector<std::string> out;
    for (const ListingEntry& e : entries)
        out.push_back(e.name);
    return out;
}

TEST(AttachDir, EnvironmentOrTheSharedWorkspace) {
    // A lookup that finds nothing falls back to /var/workspace; only KAVU_CHAT_ATTACH_DIR
    // overrides it.
    EXPECT_EQ(attach_dir([](std::string_view) { return std::nullopt; }), "/var/workspace");
    EXPECT_EQ(attach_dir([](std::string_view name) -> std::optional<std::string> {
                  return name == "KAVU_CHAT_ATTACH_DIR" ? std::optional<std::string>("/srv/files")
                                                        : std::nullopt;
              }),
              "/srv/files");
}

TEST(Listing, OneLevelOfFoldersSortedByLowerCasedName) {
    TempFolder t;
    t.write("beta.txt", "bb");
    t.write("Alpha.PNG", "a");
    t.write("design/Clip.MP4", "video");
    // These two files are two and three levels down, deeper than the listing goes.
    t.write("design/deeper/hidden.txt", "never listed");
    t.write("design/deeper/more/also-hidden.txt", "never listed");
    t.write("empty.bin", "");
    fs::create_directories(t.files() / "no-files");
    // A link to design whose contents must not be listed a second time.
    fs::create_symlink(t.files() / "design", t.files() / "linked-folder");

    auto listed = list_attachments(t.files());
    ASSERT_TRUE(listed) << listed.error_text();
    // The folders deeper and no-files are absent, empty.bin is kept despite 0 bytes, and Clip.MP4
    // from design sits at its place in the case-insensitive order.
    EXPECT_EQ(names(*listed),
              (std::vector<std::string>{"Alpha.PNG", "beta.txt", "Clip.MP4", "empty.bin", "linked-folder"}));
    const ListingEntry& clip = (*listed)[2];
    // The entry keeps the real path through its folder, while its name is only the file name.
    EXPECT_EQ(clip.path, t.files() / "design" / "Clip.MP4");
    EXPECT_EQ(clip.size, 5u);
    EXPECT_TRUE(clip.video);
    EXPECT_EQ((*listed)[1].size, 2u);
    EXPECT_FALSE((*listed)[0].video);
    // A link to a folder is offered as it stands; it is not a file, so its
    // size reads as 0 (and importing it is refused).
    EXPECT_EQ((*listed)[4].size, 0u);
}

TEST(Listing, TwoHundredReadSixtyKept) {
    TempFolder t;
    for (int i = 0; i < 250; ++i) {
        char name[32];
        // 37 and 250 share no factor, so (i * 37) % 250 yields each number 0–249 exactly once.
        // Names are therefore unique even after lower-casing; for example i=1 gives File-037.txt
        // and i=2 gives file-074.txt.
        std::snprintf(name, sizeof name, "%s-%03d.txt", i % 2 ? "File" : "file", (i * 37) % 250);
        t.write(name, "x");
    }
    // The first 200 the directory gives, by lower-cased name.
    std::vector<std::string> read;
    // The expected list follows the directory's own order: the first 200 entries, sorted, then the
    // first 60 kept. This only matches if list_attachments reads in that same order.
    for (const auto& e : fs::directory_iterator(t.files())) {
        if (read.size() == 200)
            break;
        read.push_back(e.path().filename());
    }
    auto lower = [](std::string s) {
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::stable_sort(read.begin(), read.end(),
                     [&](const auto& a, const auto& b) { return lower(a) < lower(b); });
    read.resize(60);

    auto listed = list_attachments(t.files());
    ASSERT_TRUE(listed) << listed.error_text();
    EXPECT_EQ(listed->size(), 60u);
    EXPECT_EQ(names(*listed), read);
}

TEST(Listing, CollectionStopsInsideAFolderToo) {
    TempFolder t;
    // All 230 files are in one subfolder, so the 60 cap must still apply there.
    for (int i = 0; i < 230; ++i)
        t.write(fs::path("inner") / ("f" + std::to_string(i)), "x");
    auto listed = list_attachments(t.files());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 60u);
}

TEST(Listing, UnreadableFolderIsAnErrorAndBadNamesAreReplaced) {
    TempFolder t;
    auto missing = list_attachments(t.files() / "missing");
    ASSERT_FALSE(missing);
    // An unreadable folder gives an error with text, not an empty list.
    EXPECT_FALSE(missing.error_text().empty());

    t.write(std::string("bad-\xff-name.txt"), "x");
    auto listed = list_attachments(t.files());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, "bad-\xEF\xBF\xBD-name.txt");
    // Only the shown name is replaced; the path keeps the raw byte so the file can still be
    // opened.
    EXPECT_EQ(listed->front().path.filename(), std::string("bad-\xff-name.txt"));
}

TEST(Listing, ExtensionClassesIgnoreAsciiCase) {
    struct Case {
        std::string_view name;
        bool image;
        bool video;
    };
    const Case cases[] = {
        {"clip.MP4", false, true},   {"clip.webm", false, true}, {"clip.Ogv", false, true},
        {"photo.jpeg", true, false}, {"photo.JPG", true, false}, {"anim.GiF", true, false},
        {"notes.md", false, false},  {"png", false, false},      {"archive.png.zip", false, false},
        {"trailing.", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_image_name(c.name), c.image) << c.name;
        EXPECT_EQ(is_video_name(c.name), c.video) << c.name;
    }
}

} // namespace
} // namespace chat::attachments
