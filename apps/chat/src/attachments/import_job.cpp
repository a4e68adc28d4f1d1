// The import job: one file from disk into the blob store, checked.
#include "attachments/import_job.h"

#include "attachments/listing.h"

#include <blobstore/blob_store.h>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace chat::attachments {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadPiece = 1 << 20;
// The largest pixel side a message accepts for an image.
constexpr uint32_t kMaxImageSide = 16'384;
constexpr size_t kMaxNameBytes = 255;

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd = -1;
};

ImportResult failed(uint64_t request, std::string text) {
    return ImportResult{.request = request, .outcome = std::move(text)};
}

bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Reads the whole file from `fd`, at most one byte beyond the limit so that
// a file that grew past it is noticed. False on a read error or a stop.
bool read_all(int fd, std::vector<uint8_t>& out, std::stop_token stop, const ImportProbe& probe) {
    bool first = true;
    for (;;) {
        if (stop.stop_requested())
            return false;
        size_t room = kMaxAttachmentBytes + 1 - out.size();
        if (room == 0)
            return true;
        size_t at = out.size();
        size_t want = std::min(room, kReadPiece);
        out.resize(at + want);
        ssize_t got = ::read(fd, out.data() + at, want);
        if (got < 0 && errno == EINTR) {
            out.resize(at);
            continue;
        }
        if (got < 0) {
            out.resize(at);
            return false;
        }
        out.resize(at + static_cast<size_t>(got));
        if (got == 0)
            return true;
        if (first && probe.after_first_read)
            probe.after_first_read();
        first = false;
    }
}

} // namespace

std::string display_name(const fs::path& path) {
    std::string name = valid_utf8(path.filename().native());
    // Control characters would be refused by the message; show them as
    // replacement characters instead.
    std::string clean;
    clean.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f) {
            clean += "\xEF\xBF\xBD";
        } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
            clean += "\xEF\xBF\xBD"; // C1 controls, U+0080 to U+009F
            ++i;
        } else {
            clean.push_back(name[i]);
        }
    }
    if (clean.size() > kMaxNameBytes) {
        size_t cut = kMaxNameBytes;
        while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80)
            --cut;
        clean.resize(cut);
    }
    return clean.empty() ? std::string("file") : clean;
}

ImportResult import_job(uint64_t request, const fs::path& path, std::stop_token stop,
                        const ImportProbe& probe) {
    // 1-2. What the path names now.
    struct stat checked {};
    if (::stat(path.c_str(), &checked) != 0)
        return failed(request, "file is unavailable");
    if (!S_ISREG(checked.st_mode) || static_cast<uint64_t>(checked.st_size) > kMaxAttachmentBytes)
        return failed(request, "file is not shareable or exceeds 32 MiB");
    if (probe.after_check)
        probe.after_check();

    // 3. Read it through one descriptor, so that the bytes all come from
    // one file even when the path is pointed elsewhere meanwhile. O_NONBLOCK
    // keeps a fifo put in the file's place from hanging the open.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0)
        return failed(request, "could not read file");
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0)
        return failed(request, "could not read file");
    if (!S_ISREG(opened.st_mode))
        return failed(request, "file is not shareable or exceeds 32 MiB");
    std::vector<uint8_t> bytes;
    bytes.reserve(std::min<uint64_t>(static_cast<uint64_t>(opened.st_size) + 1, kMaxAttachmentBytes + 1));
    if (!read_all(fd.get(), bytes, stop, probe))
        return failed(request, "could not read file");

    // 4. What was read.
    if (bytes.empty())
        return failed(request, "file is empty");
    if (bytes.size() > kMaxAttachmentBytes)
        return failed(request, "file exceeds 32 MiB");
    // Written to while being read: the bytes may mix two versions.
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0 || !same_file_state(opened, after))
        return failed(request, "could not read file");

    // 5. The name it is shared under.
    std::string name = display_name(path);

    // 6. Into the store.
    if (stop.stop_requested())
        return failed(request, "could not read file");
    blobstore::BlobInfo info = blobstore::sniff(bytes);
    auto key = blobstore::put(bytes, info);
    if (!key)
        return failed(request, "shared content store refused the attachment");

    // 7. Back out of it, byte for byte.
    auto stored = blobstore::get(*key);
    if (!stored || *stored != bytes)
        return failed(request, "shared byte verification failed");

    // 8. Done.
    bool video = is_video_name(name);
    return ImportResult{.request = request,
                        .outcome = ImportedFile{.name = std::move(name),
                                                .key = key.value(),
                                                .size = bytes.size(),
                                                .width = info.width,
                                                .height = info.height,
                                                .video = video}};
}

Attachment attachment_for(const ImportedFile& file) {
    bool sized = file.width > 0 && file.height > 0;
    bool fits = file.width <= kMaxImageSide && file.height <= kMaxImageSide;
    if (file.video)
        return Attachment{Attachment::Video{.name = file.name,
                                            .blob = file.key,
                                            .w = fits ? file.width : 0,
                                            .h = fits ? file.height : 0,
                                            .size = file.size}};
    if (sized && fits)
        return Attachment{
            Attachment::Image{.name = file.name, .blob = file.key, .w = file.width, .h = file.height}};
    return Attachment{Attachment::File{.name = file.name, .blob = file.key, .size = file.size}};
}

} // namespace chat::attachments
