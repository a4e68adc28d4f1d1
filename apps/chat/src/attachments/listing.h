#pragma once

#include <base/result.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chat::attachments {

// The largest file that can be shared, the same as the blob store's largest
// blob.
inline constexpr uint64_t kMaxAttachmentBytes = 33'554'432;
// A listing stops reading after this many entries and keeps the first
// kListingKept of them by name.
inline constexpr size_t kListingCollected = 200;
inline constexpr size_t kListingKept = 60;

inline constexpr std::string_view kDefaultAttachDir = "/var/workspace";

// Reads an environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The folder files are shared from: $KAVU_CHAT_ATTACH_DIR, else
// /var/workspace.
std::string attach_dir();
std::string attach_dir(const EnvLookup& env);

// One file the attachment directory offers.
struct ListingEntry {
    std::filesystem::path path;
    std::string name;  // the last path component, invalid UTF-8 replaced
    uint64_t size = 0; // 0 when the file's metadata cannot be read
    bool video = false;
    bool operator==(const ListingEntry&) const = default;
};

// Lists `dir` and the folders directly inside it (no deeper): at most
// kListingCollected entries in the order the directory gives them, then the
// first kListingKept by lower-cased name. Fails only when `dir` itself
// cannot be read.
kavu::Result<std::vector<ListingEntry>> list_attachments(const std::filesystem::path& dir);

// Classes of file names by their extension, without regard to ASCII case.
bool is_image_name(std::string_view name);
bool is_video_name(std::string_view name);

// Image-store addresses of listed files, for the picker's thumbnails.
inline constexpr std::string_view kListedFileScheme = "kavu-file://";
// The bytes of a regular file of at most kMaxAttachmentBytes; nothing for
// anything else (a fifo or device is never opened for reading).
std::optional<std::vector<uint8_t>> read_listed_file(const std::filesystem::path& path);

// `text` as valid UTF-8: every invalid sequence becomes U+FFFD.
std::string valid_utf8(std::string_view text);

} // namespace chat::attachments
