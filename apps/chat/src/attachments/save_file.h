#pragma once

#include <base/result.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace chat::attachments {

// Where saved attachments go when nobody picks a place: the download
// directory of the XDG user directories, else ~/Downloads.
std::filesystem::path download_dir();

// A file name that is safe to create from the name a message carries (a
// peer wrote it): one path component, no control characters, no leading dot,
// valid UTF-8, at most 200 bytes with its extension kept. "attachment" when
// nothing is left.
std::string safe_file_name(std::string_view name);

// Writes `bytes` to a new file in `dir` under `name` (made safe), never
// replacing anything: "photo.png", then "photo (2).png", ... The bytes reach
// the disk before the file appears under its name, so a crash leaves either
// nothing or the whole file. Answers the path written.
kavu::Result<std::filesystem::path> write_new_file(const std::filesystem::path& dir, std::string_view name,
                                                   std::span<const uint8_t> bytes);

// Writes `bytes` to `path`, replacing what is there in one step (the person
// chose that path and agreed to replace it).
kavu::Result<std::filesystem::path> write_replacing(const std::filesystem::path& path,
                                                    std::span<const uint8_t> bytes);

} // namespace chat::attachments
