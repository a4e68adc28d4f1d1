#include "attachments/save_file.h"

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace chat::attachments {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxNameBytes = 200;
constexpr size_t kMaxExtensionBytes = 16;
constexpr int kMaxCandidates = 1000;

kavu::Error errno_error(std::string_view what) {
    return kavu::make_error(std::string(what) + ": " + std::strerror(errno));
}

// The longest prefix of `text` of at most `bytes` bytes that ends on a
// character boundary (the text is valid UTF-8).
std::string_view cut_utf8(std::string_view text, size_t bytes) {
    if (text.size() <= bytes)
        return text;
    size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
        --end;
    return text.substr(0, end);
}

// "photo.png" -> "photo (2).png"; a name without an extension gets the
// number at its end.
std::string numbered(std::string_view name, int n) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        dot = name.size();
    return std::string(name.substr(0, dot)) + " (" + std::to_string(n) + ")" + std::string(name.substr(dot));
}

void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

// A file created next to where the bytes belong, holding them on disk. The
// destructor removes it unless it was moved into place.
class TempFile {
public:
    static kavu::Result<TempFile> create(const fs::path& dir, std::span<const uint8_t> bytes) {
        TempFile t;
        t.m_path = (dir / ".kavu-save-XXXXXX").string();
        int fd = ::mkostemp(t.m_path.data(), O_CLOEXEC);
        if (fd < 0) {
            t.m_path.clear();
            return errno_error("cannot create a file in " + dir.string());
        }
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                auto error = errno_error("cannot write to " + dir.string());
                ::close(fd);
                return error;
            }
            done += static_cast<size_t>(n);
        }
        // A saved file reads like any other download, not like a secret.
        if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) {
            auto error = errno_error("cannot write to " + dir.string());
            ::close(fd);
            return error;
        }
        ::close(fd);
        return t;
    }
    TempFile(TempFile&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile() {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    const std::string& path() const { return m_path; }
    void placed() { m_path.clear(); }

private:
    TempFile() = default;
    std::string m_path;
};

// Moves the temporary file to `target` unless something is there already.
// Answers false with errno EEXIST when the name is taken.
bool place_without_replacing(const std::string& temp, const fs::path& target) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return false;
    // A file system without the flag: a hard link fails on a taken name too.
    if (::link(temp.c_str(), target.c_str()) == 0) {
        ::unlink(temp.c_str());
        return true;
    }
    if (errno != EPERM && errno != ENOTSUP)
        return false;
    // No hard links either (some removable media): claim the name first.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    ::close(fd);
    return ::rename(temp.c_str(), target.c_str()) == 0;
}

} // namespace

fs::path download_dir() {
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir)
        return dir;
    return fs::path(g_get_home_dir()) / "Downloads";
}

std::string safe_file_name(std::string_view name) {
    // Only the last component: a name is never a path.
    if (size_t slash = name.find_last_of('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    gchar* valid = g_utf8_make_valid(name.data(), static_cast<gssize>(name.size()));
    std::string text(valid);
    g_free(valid);
    std::string clean;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            continue;
        // A backslash is a separator elsewhere; it confuses people here.
        clean += c == '\\' ? '_' : c;
    }
    // No hidden files and nothing that reads as "." or "..".
    size_t start = clean.find_first_not_of(". ");
    clean = start == std::string::npos ? std::string() : clean.substr(start);
    while (!clean.empty() && (clean.back() == ' ' || clean.back() == '.'))
        clean.pop_back();
    if (clean.empty())
        return "attachment";
    if (clean.size() > kMaxNameBytes) {
        size_t dot = clean.rfind('.');
        std::string extension;
        if (dot != std::string::npos && clean.size() - dot <= kMaxExtensionBytes)
            extension = clean.substr(dot);
        std::string_view stem(clean.data(), clean.size() - extension.size());
        clean = std::string(cut_utf8(stem, kMaxNameBytes - extension.size())) + extension;
    }
    return clean;
}

kavu::Result<fs::path> write_new_file(const fs::path& dir, std::string_view name,
                                      std::span<const uint8_t> bytes) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return kavu::make_error("cannot create " + dir.string() + ": " + ec.message());
    auto temp = TempFile::create(dir, bytes);
    if (!temp)
        return temp.error();
    std::string safe = safe_file_name(name);
    for (int n = 1; n <= kMaxCandidates; ++n) {
        fs::path target = dir / (n == 1 ? safe : numbered(safe, n));
        if (place_without_replacing(temp->path(), target)) {
            temp->placed();
            sync_dir(dir);
            return target;
        }
        if (errno != EEXIST)
            return errno_error("cannot save " + target.string());
    }
    return kavu::make_error("cannot save " + safe + ": too many files of that name in " + dir.string());
}

kavu::Result<fs::path> write_replacing(const fs::path& path, std::span<const uint8_t> bytes) {
    fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    auto temp = TempFile::create(dir, bytes);
    if (!temp)
        return temp.error();
    if (::rename(temp->path().c_str(), path.c_str()) != 0)
        return errno_error("cannot save " + path.string());
    temp->placed();
    sync_dir(dir);
    return path;
}

} // namespace chat::attachments
