/*
 * Keeps a CRDT document in step with a file that other processes may also write. persist::open
 * gives a document with no file, which saving never writes anywhere. open_migrating creates
 * private directories and takes the file's lock. It then creates the file, loads it, or keeps a
 * damaged file aside and writes back what loaded, before building a PersistedDocument. The caller
 * then calls tick repeatedly with the current time. tick notices new changes, polls the file for
 * other writers' changes, saves once save_delay has passed since the first unsaved change, and
 * returns when it wants to be called next. The destructor flushes whatever is left.
 */
#include <ui/persist.h>

#include <crdt/file.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace kavu::ui {

namespace fs = std::filesystem;

namespace {

// Creates every missing directory of `dir` with mode 0700: the data
// directory holds the user's conversations and is nobody else's business.
kavu::Result<void> make_private_dirs(const fs::path& dir) {
    // An empty path has nothing to create, e.g. the parent of a bare file name.
    if (dir.empty())
        return {};
    std::error_code ec;
    if (fs::is_directory(dir, ec))
        return {};
    // The parent != dir test ends the recursion at the root, whose parent path is itself.
    if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
        auto made = make_private_dirs(parent);
        if (!made)
            return made;
    }
    // EEXIST is tolerated because another process may create the directory between the check and
    // mkdir; a directory that already exists keeps its own mode.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return kavu::make_error("cannot create " + dir.string() + ": " + std::strerror(errno));
    return {};
}

// Moves the file aside without ever replacing an existing file.
kavu::Result<fs::path> move_aside(const fs::path& path) {
    // The copy is made before the original is removed, so a failed copy leaves the file untouched.
    auto kept = crdt::keep_damaged_copy(path);
    if (!kept)
        return kept.error();
    if (::unlink(path.c_str()) != 0)
        return kavu::make_error("cannot move " + path.string() + " aside: " + std::strerror(errno));
    return *kept;
}

} // namespace

PersistedDocument::PersistedDocument(std::string app_id, persist::Options options, crdt::Document doc,
                                     std::optional<fs::path> path, persist::OpenReport report)
    : m_app_id(std::move(app_id)), m_options(options), m_doc(std::move(doc)), m_path(std::move(path)),
      m_report(std::move(report)) {
    // A document that was just loaded or created counts as saved.
    m_saved_changes = change_count();
    m_seen_changes = m_saved_changes;
    if (m_path) {
        // The file is what was just loaded or written (the opener still holds
        // its lock).
        m_file = std::make_unique<crdt::SharedFile>(*m_path);
        m_file->note_written();
    }
}

PersistedDocument::~PersistedDocument() {
    // A destructor cannot return the error, so it is only logged.
    auto flushed = flush(Flush::BeforeExit);
    if (!flushed)
        spdlog::error("document not saved on exit: {}", flushed.error_text());
}

uint64_t PersistedDocument::change_count() const {
    uint64_t total = 0;
    // Sums the per-actor counts of the clock: {a:3, b:2} gives 5.
    for (const auto& [actor, count] : m_doc.clock())
        total += count;
    return total;
}

bool PersistedDocument::has_unsaved_changes() {
    // Pending ops are not committed yet and so are not in the clock.
    return m_doc.pending_ops() > 0 || change_count() != m_saved_changes;
}

std::optional<std::chrono::steady_clock::time_point>
PersistedDocument::tick(std::chrono::steady_clock::time_point now) {
    // Adding 1 for pending ops lets uncommitted edits start the save delay: 5 committed plus
    // pending gives 6, which differs from a seen count of 5.
    uint64_t count = change_count() + (m_doc.pending_ops() > 0 ? 1 : 0);
    if (count != m_seen_changes) {
        m_seen_changes = count;
        // The delay runs from the first unsaved change; later changes do not push the save back.
        if (!m_dirty_since)
            m_dirty_since = now;
    }
    // A zero or negative poll_interval turns polling off.
    bool polling = m_file && m_options.poll_interval.count() > 0;
    if (polling && now >= m_next_poll)
        poll_file(now);
    std::optional<std::chrono::steady_clock::time_point> next;
    if (polling)
        next = m_next_poll;
    if (!m_dirty_since)
        return next;
    auto due = *m_dirty_since + m_options.save_delay;
    if (now < due)
        return next ? std::min(*next, due) : due;
    // Wait::No: a file locked by another writer makes save return early instead of blocking the
    // frame.
    auto saved = save(crdt::SharedFile::Wait::No);
    if (!saved) {
        // Logged once per run of failures; a successful save clears the flag.
        if (!m_save_failed_logged)
            spdlog::warn("saving the document failed, will retry: {}", saved.error_text());
        m_save_failed_logged = true;
        // Retry after another delay rather than on every frame.
        m_dirty_since = now;
        due = now + m_options.save_delay;
    } else if (m_dirty_since) {
        // Another process was writing the file: try again shortly.
        due = now + std::chrono::milliseconds(50);
    } else {
        return next;
    }
    return next ? std::min(*next, due) : due;
}

void PersistedDocument::poll_file(std::chrono::steady_clock::time_point now) {
    m_next_poll = now + m_options.poll_interval;
    if (!m_file->changed_on_disk())
        return;
    // Taken before the merge, which raises the change count.
    bool unsaved = has_unsaved_changes();
    auto merged = m_file->merge_from_disk(m_doc, crdt::SharedFile::Wait::No);
    if (!merged) {
        if (!m_poll_failed_logged)
            spdlog::warn("reading changes from {} failed: {}", m_path->string(), merged.error_text());
        m_poll_failed_logged = true;
        // A damaged file stays damaged: look again much later, and let the
        // next save deal with it.
        m_next_poll = now + 10 * m_options.poll_interval;
        return;
    }
    m_poll_failed_logged = false;
    // The file changed on disk but held nothing this document lacked.
    if (merged->merged == 0)
        return;
    m_external_changes = true;
    // What came from the file is on disk already; only this process's own
    // unsaved changes (if any) make a save due.
    if (!unsaved) {
        // Without own edits, the merged changes count as saved. With own edits the saved count
        // stays behind, so tick sees the difference and saves.
        m_saved_changes = change_count();
        m_seen_changes = m_saved_changes;
    }
}

kavu::Result<void> PersistedDocument::save(crdt::SharedFile::Wait wait) {
    // Committing first puts pending ops into the clock so they are counted and written.
    if (m_doc.pending_ops() > 0)
        m_doc.commit();
    uint64_t count = change_count();
    // With no file (persist::open) this only marks everything as saved.
    if (m_file && count != m_saved_changes) {
        auto synced = m_file->sync(m_doc, crdt::SharedFile::OnDamage::KeepCopy, wait);
        if (!synced)
            return synced.error();
        // Another process held the file: success is returned but m_dirty_since stays set, so tick
        // retries after 50 ms.
        if (synced->busy)
            return {};
        if (synced->damaged_copy)
            spdlog::warn("{} was damaged; it was kept as {} and written again with everything that loaded",
                         m_path->string(), synced->damaged_copy->string());
        if (synced->merged > 0)
            m_external_changes = true;
        // Recounted because sync may have merged other processes' changes in.
        count = change_count();
    }
    m_saved_changes = count;
    m_seen_changes = count;
    m_dirty_since.reset();
    m_save_failed_logged = false;
    return {};
}

kavu::Result<void> PersistedDocument::flush(Flush how) {
    if (m_file && how == Flush::BeforeExit)
        m_file->set_compaction(crdt::kCompactBeforeExit);
    // Wait::Yes, unlike tick.
    return save(crdt::SharedFile::Wait::Yes);
}

namespace persist {

kavu::Result<std::unique_ptr<PersistedDocument>> open(std::string_view app_id, const Options& options) {
    return std::make_unique<PersistedDocument>(std::string(app_id), options, crdt::Document(), std::nullopt,
                                               OpenReport{});
}

kavu::Result<std::unique_ptr<PersistedDocument>>
open_migrating(std::string_view app_id, const Options& options, const fs::path& path) {
    auto dirs = make_private_dirs(path.parent_path());
    if (!dirs)
        return dirs.error();

    // Other processes may be writing the file: hold its lock until the
    // document is set up, so that nothing they write goes unnoticed.
    crdt::SharedFile shared(path);
    auto lock = shared.lock(true, crdt::SharedFile::Wait::Yes);
    if (!lock)
        return lock.error();

    OpenReport report;
    std::error_code ec;
    // symlink_status makes a dangling symlink count as existing, so it is not written through.
    bool exists = fs::exists(fs::symlink_status(path, ec));
    if (!exists) {
        crdt::Document doc;
        auto saved = crdt::save_file(path, doc);
        if (!saved)
            return kavu::make_error("cannot create " + path.string() + ": " + saved.error_text());
        (void)lock->count_write();
        report.created = true;
        return std::make_unique<PersistedDocument>(std::string(app_id), options, std::move(doc), path,
                                                   std::move(report));
    }

    auto loaded = crdt::load_file(path);
    crdt::Document doc;
    bool rewrite = false;
    // A file that fails to load leaves an empty document, which is written after the file is kept
    // aside.
    if (!loaded) {
        report.warning = "the document file could not be loaded (" + loaded.error_text() + ")";
        rewrite = true;
    } else {
        doc = std::move(loaded->doc);
        // Only the valid prefix was loaded; the file is rewritten from it.
        if (loaded->report.truncated_tail) {
            report.warning = "the document file has a damaged tail after " +
                             std::to_string(loaded->report.valid_bytes) + " bytes (" +
                             loaded->report.tail_error + "); the changes before it were kept";
            rewrite = true;
        }
    }

    if (rewrite) {
        // If keeping the damaged file fails, opening fails and the file stays as it was.
        auto moved = move_aside(path);
        if (!moved)
            return moved.error();
        report.backup = *moved;
        spdlog::warn("{}: {}; the damaged file was kept as {}", path.string(), report.warning,
                     moved->string());
        auto saved = crdt::save_file(path, doc);
        if (!saved)
            return kavu::make_error("cannot write " + path.string() + ": " + saved.error_text());
        (void)lock->count_write();
    } else {
        // Incremental saves append to what is on disk; nothing loaded is new.
        (void)doc.save_incremental();
        ::chmod(path.c_str(), 0600);
    }
    // The document is built before `lock` is destroyed, so the lock is still held while it is set
    // up.
    return std::make_unique<PersistedDocument>(std::string(app_id), options, std::move(doc), path,
                                               std::move(report));
}

} // namespace persist

} // namespace kavu::ui
