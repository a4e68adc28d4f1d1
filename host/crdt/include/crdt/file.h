#pragma once

#include <base/result.h>
#include <crdt/document.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>

namespace crdt {

// The customary extension of a document file ("workspace.kdoc").
inline constexpr std::string_view kFileExtension = "kdoc";

struct LoadedFile {
    Document doc;
    LoadReport report;
};

// Reads and loads a document file. Errors: the file cannot be read, is not a
// document, or is of a newer format. A torn tail is reported, not an error.
Result<LoadedFile> load_file(const std::filesystem::path& path);

// Writes the whole document crash-safely: a temporary file beside `path`,
// fsync, rename over `path`, fsync of the directory. Mode 0600.
Result<void> save_file(const std::filesystem::path& path, Document& doc);

// When a file is better written whole than appended to. A load reads the
// state stored by a whole write at once (and the rest of it only when
// asked for), but replays appended changes one by one and holds all they
// touched: once the appended part is over `min_appended` bytes and over
// 1/`per_whole` of the whole part, the next write rewrites the file.
struct Compaction {
    size_t min_appended = size_t(4) << 20;
    size_t per_whole = 2;

    bool due(const Document& doc) const;
};
// For a writer about to exit, whose next load is somebody else's start.
inline constexpr Compaction kCompactBeforeExit{.min_appended = size_t(64) << 10, .per_whole = 16};

// Appends the changes since the last save to a file written by save_file,
// then fsyncs; writes the file whole instead when `compaction` says so.
// Does nothing when there is nothing new.
Result<void> append_changes(const std::filesystem::path& path, Document& doc,
                            const Compaction& compaction = {});

// Keeps the file as it is now under a new name beside it,
// "NAME.damaged-TIME" (a hard link: nothing is copied, and a file that
// appears under the chosen name is never replaced). Returns the new name.
Result<std::filesystem::path> keep_damaged_copy(const std::filesystem::path& path);

// A document file that several processes write: apps, kavu-chat-ctl runs,
// agents. Every write takes the file's lock (an flock on "NAME.lock" beside
// it), first merges into the document the changes that others wrote since
// this object last read or wrote the file, and then writes: so the file
// always holds the union of what every writer acknowledged. Readers take the
// lock shared, so they never see half an append. The lock file also counts
// the writes, so that a change is noticed whatever the file's timestamps.
class SharedFile {
public:
    explicit SharedFile(std::filesystem::path path);
    ~SharedFile();
    SharedFile(const SharedFile&) = delete;
    SharedFile& operator=(const SharedFile&) = delete;

    const std::filesystem::path& path() const { return m_path; }

    enum class Wait { Yes, No };
    // What to do with a file that loads only in part (a torn or corrupt
    // tail): refuse to write it, or keep it as "NAME.damaged-TIME" and write
    // what loaded together with the document.
    enum class OnDamage { Refuse, KeepCopy };

    struct Report {
        bool busy = false; // Wait::No and another process held the lock
        size_t merged = 0; // changes taken from the file
        bool written = false;
        std::optional<std::filesystem::path> damaged_copy;
    };

    // Loads the file (a missing file is an error) and remembers its state.
    // A damaged tail is reported, not an error.
    Result<LoadedFile> load();
    // Whether the file is no longer what this object last read or wrote
    // (cheap: one stat).
    bool changed_on_disk() const;
    // Merges the file's changes that `doc` lacks, without writing. Damage
    // is reported in the error and nothing is merged.
    Result<Report> merge_from_disk(Document& doc, Wait wait);
    // Merges the file's new changes into `doc`, then writes `doc`'s changes
    // that the file lacks (appending when the file is still the one this
    // object wrote, else rewriting it crash-safely). Also removes temporary
    // files that killed writers left behind.
    Result<Report> sync(Document& doc, OnDamage on_damage, Wait wait);
    // Records that the file was just written whole from `doc` by the caller
    // (under lock()).
    void note_written();
    // How sync() decides between appending and rewriting.
    void set_compaction(const Compaction& compaction) { m_compaction = compaction; }

    // The file's lock for a caller that reads or writes it by other means.
    class Lock {
    public:
        Lock() = default;
        Lock(Lock&& other) noexcept;
        Lock& operator=(Lock&& other) noexcept;
        ~Lock();
        bool held() const { return m_fd >= 0; }
        // How many writes the file has had under the lock.
        uint64_t generation() const;
        // Counts a write made under this (exclusive) lock by other means.
        bool count_write();

    private:
        friend class SharedFile;
        int m_fd = -1;
    };
    // Takes the lock (exclusive, or shared for reading); with Wait::No an
    // unheld Lock when another process holds it.
    Result<Lock> lock(bool exclusive, Wait wait) const;

private:
    struct Stamp {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = -1;
        int64_t mtime_ns = 0;
        bool operator==(const Stamp&) const = default;
    };
    static std::optional<Stamp> stamp_of(const std::filesystem::path& path);
    std::optional<uint64_t> current_generation() const;
    bool unchanged_since_seen(const Lock& held) const;
    void remove_stale_temporaries() const;

    std::filesystem::path m_path;
    std::optional<Stamp> m_stamp;
    uint64_t m_generation = 0;
    // The document's saved layout is the file's, so new changes can be
    // appended; false after merging changes that others wrote.
    bool m_in_step = false;
    Compaction m_compaction;
    // How the file was damaged when load() read it, until it is rewritten.
    std::optional<LoadReport> m_damage;
};

} // namespace crdt
