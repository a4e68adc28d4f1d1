// The only file I/O of the engine: reading, crash-safe rewriting and
// appending of document files.

#include "storage.h"

#include <crdt/file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace crdt {

using kavu::make_error;

namespace {

// Owns one descriptor and closes it on destruction unless close() already took it and set fd to
// -1. Copying is deleted so the descriptor is closed exactly once.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Closes now, reporting the error that close() may carry.
    bool close() {
        int f = fd;
        fd = -1;
        return ::close(f) == 0;
    }
};

// Reads errno when it is called, so it must run straight after the failing call and before
// anything else that could change errno.
kavu::Error io_error(std::string_view what, const std::filesystem::path& path) {
    return make_error(std::string(what) + " " + path.string() + ": " + std::strerror(errno));
}

// A single write() may take fewer bytes than asked. The loop drops what was written and retries
// after EINTR. It returns false on any other error and leaves errno for io_error.
bool write_all(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
}

// Reads in 64 KiB chunks until read() returns 0. The fstat size is used only to reserve memory, so
// a file that grows or shrinks meanwhile is still read to its end.
Result<std::vector<uint8_t>> read_all(const std::filesystem::path& path) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0)
        return io_error("cannot open", path);
    std::vector<uint8_t> out;
    uint8_t buf[1 << 16];
    struct stat st {};
    if (::fstat(f.fd, &st) == 0 && st.st_size > 0)
        out.reserve(static_cast<size_t>(st.st_size));
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return io_error("cannot read", path);
        }
        if (n == 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// Whether an existing file at `path` may be replaced: it must be ours (or a
// torn start of ours), never another program's file or a newer format.
Result<void> check_replaceable(const std::filesystem::path& path) {
    // A missing file (ENOENT) may be replaced. Otherwise one read of up to kHeaderSize bytes is
    // made, and a shorter result is passed to check_header as it is.
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) {
        if (errno == ENOENT)
            return {};
        return io_error("cannot open", path);
    }
    uint8_t head[kHeaderSize];
    ssize_t n;
    do {
        n = ::read(f.fd, head, sizeof head);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return io_error("cannot read", path);
    switch (check_header(std::span(head, static_cast<size_t>(n)))) {
    case HeaderCheck::Ours:
    case HeaderCheck::Torn:
        return {};
    case HeaderCheck::Foreign:
        return make_error("refusing to overwrite " + path.string() + ": not a Kavu document");
    case HeaderCheck::Newer:
        return make_error("refusing to overwrite " + path.string() + ": written by a newer version");
    }
    // Reached only if check_header yields a value outside the four cases above.
    return {};
}

// Syncs the directory so that a rename or link made in it survives a crash. An empty parent path
// means the current directory. Open and fsync failures are ignored.
void sync_directory(const std::filesystem::path& dir) {
    Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd >= 0)
        ::fsync(d.fd);
}

} // namespace

// Document::load fills the report, such as a truncated tail with its valid byte count. A load
// error is prefixed with the path.
Result<LoadedFile> load_file(const std::filesystem::path& path) {
    auto bytes = read_all(path);
    if (!bytes)
        return bytes.error();
    LoadReport report;
    auto doc = Document::load(*bytes, &report);
    if (!doc)
        return make_error(path.string() + ": " + doc.error_text());
    return LoadedFile{.doc = doc.release_value(), .report = std::move(report)};
}

// The steps run in order: check, serialize, write a temporary file, set mode 0600, fsync, close,
// rename over the path, then sync the directory. A reader therefore sees either the old file or
// the new one whole. Any failure removes the temporary and leaves the original untouched.
Result<void> save_file(const std::filesystem::path& path, Document& doc) {
    if (auto r = check_replaceable(path); !r)
        return r;
    std::vector<uint8_t> bytes = doc.save();
    // mkstemp replaces the six X characters with a unique suffix. The file sits beside the target,
    // so rename stays on one filesystem, and remove_stale_temporaries matches this prefix plus six
    // characters.
    std::string tmp = path.string() + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0)
        return io_error("cannot create a temporary file for", path);
    Fd f(fd);
    // Builds the error before unlink so the message carries the errno of the failed step, not that
    // of the cleanup.
    auto fail = [&](std::string_view what) {
        auto e = io_error(what, path);
        ::unlink(tmp.c_str());
        return e;
    };
    if (::fchmod(f.fd, 0600) != 0)
        return fail("cannot set the mode of");
    if (!write_all(f.fd, bytes))
        return fail("cannot write");
    if (::fsync(f.fd) != 0)
        return fail("cannot sync");
    if (!f.close())
        return fail("cannot close");
    // Runs only after the data is synced and closed without error, so a failed write never
    // replaces the existing file.
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return fail("cannot replace");
    sync_directory(path.parent_path());
    return {};
}

// appended is what was added after the last whole write, and whole is the rest. Example: with
// whole 1000, per_whole 4 and min_appended 100, an append of 200 is not due (200 ≤ 250), but 300
// is. A per_whole of 0 counts as 1.
bool Compaction::due(const Document& doc) const {
    size_t appended = doc.appended_size();
    size_t whole = doc.persisted_size() - appended;
    return appended > min_appended && appended > whole / std::max<size_t>(per_whole, 1);
}

Result<void> append_changes(const std::filesystem::path& path, Document& doc, const Compaction& compaction) {
    struct stat st {};
    bool exists = ::stat(path.c_str(), &st) == 0;
    // Appending continues only the exact file this document last wrote or
    // read; a missing file, one with a torn tail or one changed by someone
    // else is rewritten whole instead.
    if (!exists || doc.persisted_size() == 0 || static_cast<size_t>(st.st_size) != doc.persisted_size())
        return save_file(path, doc);
    // Checked only once the file is known to be appended to; the save_file paths run their own
    // check.
    if (auto r = check_replaceable(path); !r)
        return r;
    std::vector<uint8_t> bytes = doc.save_incremental();
    // Nothing to add: the file is left as it is and success is returned.
    if (bytes.empty())
        return {};
    if (compaction.due(doc))
        return save_file(path, doc);
    // O_APPEND places every write at the current end of the file.
    Fd f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (f.fd < 0)
        return io_error("cannot open", path);
    if (!write_all(f.fd, bytes))
        return io_error("cannot append to", path);
    if (::fsync(f.fd) != 0)
        return io_error("cannot sync", path);
    if (!f.close())
        return io_error("cannot close", path);
    return {};
}

// Makes a hard link, so no bytes are copied. When save_file later renames a new file over path,
// the damaged content stays reachable under the new name. Names are path.damaged-<seconds>, then
// -1, -2 and so on, for at most 999 tries.
Result<std::filesystem::path> keep_damaged_copy(const std::filesystem::path& path) {
    std::string base =
        path.string() + ".damaged-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    std::string candidate = base;
    for (int n = 1; n < 1000; ++n) {
        // link() fails rather than replace a file that has the name already.
        if (::link(path.c_str(), candidate.c_str()) == 0) {
            sync_directory(path.parent_path());
            return std::filesystem::path(candidate);
        }
        if (errno != EEXIST)
            return io_error("cannot keep a copy of", path);
        candidate = base + "-" + std::to_string(n);
    }
    return make_error("cannot keep a copy of " + path.string() + ": too many damaged copies");
}

// ---- SharedFile ----

SharedFile::SharedFile(std::filesystem::path path) : m_path(std::move(path)) {}

SharedFile::~SharedFile() = default;

// A moved-from Lock holds -1, so only one of the two closes the descriptor.
SharedFile::Lock::Lock(Lock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

SharedFile::Lock& SharedFile::Lock::operator=(Lock&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

SharedFile::Lock::~Lock() {
    // Closing the descriptor releases the flock.
    if (m_fd >= 0)
        ::close(m_fd);
}

Result<SharedFile::Lock> SharedFile::lock(bool exclusive, Wait wait) const {
    std::string name = m_path.string() + ".lock";
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EACCES)
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return io_error("cannot open the lock of", m_path);
    Lock lock;
    lock.m_fd = fd;
    int how = (exclusive ? LOCK_EX : LOCK_SH) | (wait == Wait::No ? LOCK_NB : 0);
    while (::flock(fd, how) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return Lock{};
        return io_error("cannot lock", m_path);
    }
    return lock;
}

namespace {

// Every write under the lock counts one up in the lock file, so that a
// change is noticed even where inode numbers are reused and timestamps are
// coarse.
uint64_t read_generation(int fd) {
    // The generation is 8 little-endian bytes at offset 0. A short read, as from a freshly created
    // empty lock file, gives 0. Example: bytes 02 01 00 00 00 00 00 00 give 258.
    uint8_t b[8] = {};
    ssize_t n;
    do {
        n = ::pread(fd, b, sizeof b, 0);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof b))
        return 0;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | b[i];
    return v;
}

// Stores v little-endian at offset 0, the reverse of read_generation. Only a full 8-byte write
// counts as success.
bool write_generation(int fd, uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<uint8_t>(v >> (8 * i));
    ssize_t n;
    do {
        n = ::pwrite(fd, b, sizeof b, 0);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof b);
}

} // namespace

// A Lock that holds nothing reports generation 0.
uint64_t SharedFile::Lock::generation() const {
    return m_fd >= 0 ? read_generation(m_fd) : 0;
}

// Read, add one, write back. sync calls it while holding the exclusive lock, so two writers cannot
// both read the same value.
bool SharedFile::Lock::count_write() {
    return m_fd >= 0 && write_generation(m_fd, generation() + 1);
}

// Reads without taking the lock. A missing lock file gives nullopt.
std::optional<uint64_t> SharedFile::current_generation() const {
    std::string name = m_path.string() + ".lock";
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    uint64_t v = read_generation(fd);
    ::close(fd);
    return v;
}

// Device, inode, size and mtime in nanoseconds together tell whether the file at path was replaced
// or modified. A stat failure gives nullopt.
std::optional<SharedFile::Stamp> SharedFile::stamp_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return Stamp{.dev = st.st_dev,
                 .ino = st.st_ino,
                 .size = st.st_size,
                 .mtime_ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// A missing lock file counts as generation 0 here.
bool SharedFile::changed_on_disk() const {
    return stamp_of(m_path) != m_stamp || current_generation().value_or(0) != m_generation;
}

// Records this process's own write, so that changed_on_disk does not report it as a change. It
// lets the next sync append, and clears the damage that the rewrite removed.
void SharedFile::note_written() {
    m_stamp = stamp_of(m_path);
    m_generation = current_generation().value_or(0);
    m_in_step = true;
    m_damage.reset();
}

bool SharedFile::unchanged_since_seen(const Lock& held) const {
    return stamp_of(m_path) == m_stamp && held.generation() == m_generation;
}

void SharedFile::remove_stale_temporaries() const {
    // Every writer makes its temporary file under the exclusive lock, so one
    // that exists while this process holds the lock was left by a writer that
    // was killed.
    std::filesystem::path dir = m_path.parent_path();
    // The six characters after the prefix are the ones mkstemp substitutes in save_file.
    std::string prefix = m_path.filename().string() + ".tmp-";
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d)
        return;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name.size() == prefix.size() + 6 && name.starts_with(prefix))
            ::unlink((dir / std::string(name)).c_str());
    }
    ::closedir(d);
}

// Uses a shared lock, so readers do not block one another. A truncated tail leaves m_in_step
// false, forcing the next sync to rewrite, and keeps the report so that sync can refuse or keep a
// copy.
Result<LoadedFile> SharedFile::load() {
    auto held = lock(false, Wait::Yes);
    if (!held)
        return held.error();
    auto loaded = load_file(m_path);
    if (!loaded)
        return loaded;
    m_stamp = stamp_of(m_path);
    m_generation = held->generation();
    m_in_step = !loaded->report.truncated_tail;
    m_damage = loaded->report.truncated_tail ? std::optional(loaded->report) : std::nullopt;
    return loaded;
}

namespace {

// Merges `from` into `doc`; how many changes `doc` gained.
Result<size_t> merge_counting(Document& doc, Document& from, const std::filesystem::path& path) {
    // The gain is measured per actor from the clock before and after. Example: a clock of {A:5}
    // that becomes {A:7, B:3} gives 2 + 3 = 5.
    auto before = doc.clock();
    if (auto merged = doc.merge(from); !merged)
        return make_error("cannot merge " + path.string() + ": " + merged.error_text());
    size_t gained = 0;
    for (const auto& [actor, count] : doc.clock()) {
        auto it = before.find(actor);
        gained += count - (it == before.end() ? 0 : it->second);
    }
    return gained;
}

// Example: "doc is damaged after byte 4096 (bad checksum)".
std::string damage_text(const std::filesystem::path& path, const LoadReport& report) {
    return path.string() + " is damaged after byte " + std::to_string(report.valid_bytes) + " (" +
           report.tail_error + ")";
}

} // namespace

// The lock-free check first avoids locking when nothing changed. The stamp is taken under the
// shared lock, so no writer, each needing the exclusive lock, can change the file between the
// stamp and the load.
Result<SharedFile::Report> SharedFile::merge_from_disk(Document& doc, Wait wait) {
    Report report;
    if (!changed_on_disk())
        return report;
    auto held = lock(false, wait);
    if (!held)
        return held.error();
    if (!held->held()) {
        report.busy = true;
        return report;
    }
    auto now = stamp_of(m_path);
    if (!now)
        return io_error("cannot read", m_path);
    auto loaded = load_file(m_path);
    if (!loaded)
        return loaded.error();
    // Returns before the stamp and generation are updated, so the next call tries again.
    if (loaded->report.truncated_tail)
        return make_error(damage_text(m_path, loaded->report));
    auto merged = merge_counting(doc, loaded->doc, m_path);
    if (!merged)
        return merged.error();
    report.merged = *merged;
    m_stamp = now;
    m_generation = held->generation();
    // What was merged sits in the document after this process's own
    // changes, in another order than in the file: the next write rewrites.
    m_in_step = false;
    return report;
}

// Takes the exclusive lock, merges whatever others wrote since this object last saw the file, then
// writes: it appends when in step, otherwise it rewrites whole.
Result<SharedFile::Report> SharedFile::sync(Document& doc, OnDamage on_damage, Wait wait) {
    Report report;
    auto held = lock(true, wait);
    if (!held)
        return held.error();
    if (!held->held()) {
        report.busy = true;
        return report;
    }
    remove_stale_temporaries();
    auto now = stamp_of(m_path);
    // A file that is gone must be written whole.
    bool rewrite = !m_in_step || !now;
    bool unchanged = unchanged_since_seen(*held);
    // When the file is still as damaged as when it was loaded, the rewrite below would drop its
    // tail. It is therefore refused or first kept as a linked copy.
    if (now && unchanged && m_damage) {
        // The file is as damaged as when this object loaded it.
        if (on_damage == OnDamage::Refuse)
            return make_error(damage_text(m_path, *m_damage));
        auto kept = keep_damaged_copy(m_path);
        if (!kept)
            return kept.error();
        report.damaged_copy = *kept;
    }
    // Another process wrote: its state is merged in. Since the document no longer matches the file
    // byte for byte, it is rewritten whole.
    if (now && !unchanged) {
        auto loaded = load_file(m_path);
        if (!loaded)
            return loaded.error();
        if (loaded->report.truncated_tail) {
            if (on_damage == OnDamage::Refuse)
                return make_error(damage_text(m_path, loaded->report));
            auto kept = keep_damaged_copy(m_path);
            if (!kept)
                return kept.error();
            report.damaged_copy = *kept;
        }
        auto merged = merge_counting(doc, loaded->doc, m_path);
        if (!merged)
            return merged.error();
        report.merged = *merged;
        rewrite = true;
    }
    auto written = rewrite ? save_file(m_path, doc) : append_changes(m_path, doc, m_compaction);
    if (!written)
        return written.error();
    // Counted only after the write succeeded, so readers see the generation move only when the
    // file changed.
    if (!held->count_write())
        return io_error("cannot count the write in the lock of", m_path);
    report.written = true;
    note_written();
    return report;
}

} // namespace crdt
