// The attachment directory and its listing.
#include "attachments/listing.h"

#include <glib.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace chat::attachments {

namespace fs = std::filesystem;

namespace {

std::string lower_extension(std::string_view name) {
    // The text after the last dot, ASCII-lowercased: "Photo.JPG" gives "jpg"; "README" and
    // "archive." give an empty extension, which matches no set.
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    std::string ext(name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

template <size_t N> bool has_extension(std::string_view name, const std::array<std::string_view, N>& set) {
    std::string ext = lower_extension(name);
    return !ext.empty() && std::find(set.begin(), set.end(), ext) != set.end();
}

std::string lower_case(std::string_view text) {
    // Full UTF-8 lowering for the sort key; when glib returns null the text is kept as it was.
    gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string result = lowered ? lowered : std::string(text);
    g_free(lowered);
    return result;
}

ListingEntry entry_for(const fs::directory_entry& entry) {
    std::error_code ec;
    uint64_t size = 0;
    // The size a reader would see: through a symbolic link to its target.
    fs::file_status status = fs::status(entry.path(), ec);
    if (!ec && fs::is_regular_file(status)) {
        uintmax_t bytes = fs::file_size(entry.path(), ec);
        size = ec ? 0 : static_cast<uint64_t>(bytes);
    }
    std::string name = valid_utf8(entry.path().filename().native());
    bool video = is_video_name(name);
    return ListingEntry{.path = entry.path(), .name = std::move(name), .size = size, .video = video};
}

// Collects the entries of `dir` in the order the directory gives them,
// descending into the folders of the top level only. False when `dir`
// cannot be opened.
bool collect(const fs::path& dir, bool top, std::vector<ListingEntry>& out, std::error_code& error) {
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
        error = ec;
        return false;
    }
    // The cap counts entries from the top level and its folders together, since the recursion
    // appends to the same vector; an error while advancing ends the walk but keeps what was
    // gathered.
    for (fs::directory_iterator end; it != end && out.size() < kListingCollected; it.increment(ec)) {
        if (ec)
            break;
        // A link to a folder is not a folder of the attachment directory:
        // it is offered as an entry like any other non-folder.
        std::error_code type_ec;
        // Both checks share type_ec; a folder reached through a link is listed as an entry rather
        // than entered.
        bool folder = it->is_directory(type_ec) && !it->is_symlink(type_ec);
        if (folder) {
            if (top) {
                std::error_code ignored;
                // Errors inside a subfolder are ignored, and only the top call recurses, so
                // folders two levels down are skipped.
                collect(it->path(), false, out, ignored);
            }
            continue;
        }
        out.push_back(entry_for(*it));
    }
    return true;
}

} // namespace

std::string attach_dir() {
    return attach_dir([](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    });
}

std::string attach_dir(const EnvLookup& env) {
    // A set but empty variable still wins and yields an empty path; only an unset one gives the
    // default.
    return env("KAVU_CHAT_ATTACH_DIR").value_or(std::string(kDefaultAttachDir));
}

kavu::Result<std::vector<ListingEntry>> list_attachments(const fs::path& dir) {
    std::vector<ListingEntry> entries;
    std::error_code error;
    if (!collect(dir, true, entries, error))
        return kavu::make_error(error.message());
    std::vector<std::pair<std::string, ListingEntry>> keyed;
    keyed.reserve(entries.size());
    for (ListingEntry& e : entries) {
        std::string key = lower_case(e.name);
        keyed.emplace_back(std::move(key), std::move(e));
    }
    // Stable, so names that lower-case alike keep the directory's order; with 200 collected, only
    // the first 60 by key survive.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    entries.clear();
    for (size_t i = 0; i < keyed.size() && i < kListingKept; ++i)
        entries.push_back(std::move(keyed[i].second));
    return entries;
}

bool is_image_name(std::string_view name) {
    static constexpr std::array<std::string_view, 6> kImages = {"png", "jpg", "jpeg", "webp", "gif", "bmp"};
    return has_extension(name, kImages);
}

bool is_video_name(std::string_view name) {
    static constexpr std::array<std::string_view, 7> kVideos = {"mp4", "webm", "mov", "mkv",
                                                                "m4v", "avi",  "ogv"};
    return has_extension(name, kVideos);
}

std::optional<std::vector<uint8_t>> read_listed_file(const fs::path& path) {
    // O_NONBLOCK keeps a fifo from blocking the open; fstat below then refuses anything but a
    // regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::optional<std::vector<uint8_t>> bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) <= kMaxAttachmentBytes) {
        std::vector<uint8_t> out(static_cast<size_t>(st.st_size));
        size_t at = 0;
        while (at < out.size()) {
            ssize_t got = ::read(fd, out.data() + at, out.size() - at);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            at += static_cast<size_t>(got);
        }
        // A read error or early end of file leaves the bytes read so far, so the result can be
        // shorter than the size fstat reported.
        out.resize(at);
        bytes = std::move(out);
    }
    ::close(fd);
    return bytes;
}

std::string valid_utf8(std::string_view text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    // A null result from glib becomes an empty string.
    std::string result = valid ? valid : std::string();
    g_free(valid);
    return result;
}

} // namespace chat::attachments
