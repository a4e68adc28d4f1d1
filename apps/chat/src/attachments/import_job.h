#pragma once

#include "actions/records.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <variant>

namespace chat::attachments {

// What a finished import hands back to the UI thread.
struct ImportedFile {
    std::string name; // the name shown with the attachment
    std::string key;  // the blob store key of the bytes
    uint64_t size = 0;
    uint32_t width = 0; // pixel size from the store's description, 0 when none
    uint32_t height = 0;
    bool video = false;
    bool operator==(const ImportedFile&) const = default;
};

struct ImportResult {
    uint64_t request = 0;
    std::variant<std::string, ImportedFile> outcome; // an error text, or the file

    bool ok() const { return std::holds_alternative<ImportedFile>(outcome); }
    const std::string& error() const { return std::get<std::string>(outcome); }
    const ImportedFile& file() const { return std::get<ImportedFile>(outcome); }
};

// Points inside the job where tests change the file under it: after the
// size check, before the file is opened; and after the first piece of it
// was read.
struct ImportProbe {
    std::function<void()> after_check;
    std::function<void()> after_first_read;
};

// Reads one file, stores its bytes in the process-wide blob store and reads
// them back to check them. Runs on a worker thread; a stop request ends it
// early with an error nobody will see. Error texts:
//   "file is unavailable"                       no metadata
//   "file is not shareable or exceeds 32 MiB"   not a regular file, or too big
//   "could not read file"                       open or read failed, or the
//                                               file changed while being read
//   "file is empty" / "file exceeds 32 MiB"     what was read
//   "shared content store refused the attachment"
//   "shared byte verification failed"
ImportResult import_job(uint64_t request, const std::filesystem::path& path, std::stop_token stop = {},
                        const ImportProbe& probe = {});

// The name a file is shared under: its last path component as valid UTF-8
// without control characters, at most 255 bytes, else "file".
std::string display_name(const std::filesystem::path& path);

// The attachment a message carries for an imported file: a video by its
// name, else an image when the store gave it a pixel size that messages
// accept, else a plain file.
Attachment attachment_for(const ImportedFile& file);

} // namespace chat::attachments
