// The attachment picker's background work and its results.
#include "attachments/attachment_jobs.h"

#include <condition_variable>
#include <limits>
#include <mutex>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace chat::attachments {

namespace {

constexpr uint64_t kExhausted = std::numeric_limits<uint64_t>::max();

// Background work yields to the interface when the processors are busy: a
// 32 MiB import hashes and compares for a while, and frames must not wait.
void lower_priority() {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
}

struct ListingResult {
    uint64_t request = 0;
    kavu::Result<std::vector<ListingEntry>> entries;
};

} // namespace

// Where the workers leave their results. Shared with the workers, so that
// a worker finishing late writes into something that still exists.
struct AttachmentJobs::Mailbox {
    std::mutex mutex;
    std::condition_variable arrived;
    // Each slot holds one result until the UI thread takes it; a later post replaces one never
    // taken.
    std::optional<ListingResult> listing;
    std::optional<ImportResult> import;
};

AttachmentJobs::AttachmentJobs() : AttachmentJobs(Work{}) {}

AttachmentJobs::AttachmentJobs(Work work) : m_work(std::move(work)), m_mailbox(std::make_shared<Mailbox>()) {}

AttachmentJobs::~AttachmentJobs() = default;

// When a listing is already pending, no new worker starts and only the status is set again, so
// opening the picker twice in a row waits for one shared result.
bool AttachmentJobs::request_listing() {
    if (!m_listing_pending) {
        if (m_listing_counter == kExhausted) {
            m_status = std::string(kPickerExhausted);
            return false;
        }
        // Post-increment hands out the current number: with the counter at 5 this request is 5 and
        // the next is 6. The exhausted check above keeps the counter from wrapping to 0 and
        // reusing numbers.
        uint64_t request = m_listing_counter++;
        m_listing_pending = request;
        // Read once here and copied into the worker, so directory() names the folder this very
        // listing reads.
        m_directory = m_work.directory();
        // Assigning joins the previous worker, which has handed in its
        // result already (a listing is pending until it has).
        m_listing_thread = std::jthread(
            [mailbox = m_mailbox, job = m_work.listing, dir = m_directory, request](std::stop_token) {
                // The job runs without the lock; only posting takes it, so a slow listing never
                // holds the mutex the UI thread tries each frame.
                ListingResult result{.request = request, .entries = job(dir)};
                std::lock_guard lock(mailbox->mutex);
                mailbox->listing.emplace(std::move(result));
                mailbox->arrived.notify_all();
            });
    }
    m_status = std::string(kLoadingStatus);
    return true;
}

bool AttachmentJobs::start_import(std::string channel, std::string user, std::filesystem::path path,
                                  bool permitted) {
    // A refused start leaves the status untouched, so the UI keeps showing the pending import's
    // text.
    if (!permitted || m_import_pending)
        return false;
    if (m_import_counter == kExhausted) {
        m_status = std::string(kImportExhausted);
        return false;
    }
    uint64_t request = m_import_counter++;
    m_import_pending =
        PendingImport{.request = request, .channel = std::move(channel), .user = std::move(user)};
    m_status = std::string(kPreparingStatus);
    // The stop token is the jthread's own: destroying AttachmentJobs requests stop, which reaches
    // import_job so it can end early.
    m_import_thread = std::jthread(
        [mailbox = m_mailbox, job = m_work.import, path = std::move(path), request](std::stop_token stop) {
            // Set inside the worker before the job, so the whole hash and compare runs at the
            // lower priority on this thread only.
            lower_priority();
            ImportResult result = job(request, path, stop);
            std::lock_guard lock(mailbox->mutex);
            mailbox->import.emplace(std::move(result));
            mailbox->arrived.notify_all();
        });
    return true;
}

std::optional<AttachmentJobs::ListingUpdate> AttachmentJobs::take_listing(bool picker_open) {
    std::optional<ListingResult> result;
    {
        // try_to_lock keeps the UI thread from stalling while a worker posts; it simply finds
        // nothing this frame and looks again next time.
        std::unique_lock lock(m_mailbox->mutex, std::try_to_lock);
        if (!lock.owns_lock() || !m_mailbox->listing)
            return std::nullopt;
        result = std::move(m_mailbox->listing);
        // A moved-from optional stays engaged, so the slot must be reset or the next take would
        // see a hollow result.
        m_mailbox->listing.reset();
    }
    // A result for a forgotten listing or an older request is consumed and dropped with no status
    // change.
    if (!m_listing_pending || result->request != *m_listing_pending)
        return std::nullopt;
    m_listing_pending.reset();
    // Checked before the error so a picker closed meanwhile reports cancelled, not failed.
    if (!picker_open) {
        m_status = std::string(kPickerCancelled);
        return ListingUpdate{.outcome = ListingOutcome::Cancelled};
    }
    if (!result->entries) {
        m_status = std::string(kPickerFailed) + result->entries.error_text();
        return ListingUpdate{.outcome = ListingOutcome::Failed};
    }
    m_status.clear();
    return ListingUpdate{.outcome = ListingOutcome::Loaded, .entries = result->entries.release_value()};
}

std::optional<AttachmentJobs::ImportUpdate>
AttachmentJobs::take_import(bool permitted,
                            const std::function<bool(std::string_view)>& conversation_exists) {
    std::optional<ImportResult> result;
    {
        std::unique_lock lock(m_mailbox->mutex, std::try_to_lock);
        if (!lock.owns_lock() || !m_mailbox->import)
            return std::nullopt;
        result = std::move(m_mailbox->import);
        m_mailbox->import.reset();
    }
    // Unlike a stray listing, a stale import is reported: the caller gets an empty update and the
    // stale status.
    if (!m_import_pending || result->request != m_import_pending->request) {
        m_status = std::string(kImportStale);
        return ImportUpdate{};
    }
    // Cleared before the outcome checks so every path below frees the slot for the next import.
    PendingImport pending = std::move(*m_import_pending);
    m_import_pending.reset();
    if (!result->ok()) {
        m_status = std::string(kImportFailed) + result->error();
        return ImportUpdate{};
    }
    // Permission is checked again here because it may have been revoked while the worker ran.
    if (!permitted) {
        m_status = std::string(kImportPermission);
        return ImportUpdate{};
    }
    // The conversation was deleted while the file was read: saying the
    // file was shared would be a lie, since the message cannot land.
    if (conversation_exists && !conversation_exists(pending.channel)) {
        m_status = std::string(kImportFailed) + "conversation no longer exists";
        return ImportUpdate{};
    }
    m_status = std::string(kSharedStatus);
    return ImportUpdate{.post = ImportPost{.channel = std::move(pending.channel),
                                           .user = std::move(pending.user),
                                           .attachment = attachment_for(result->file())}};
}

bool AttachmentJobs::wait_for_results(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mailbox->mutex);
    // True when each job is either not pending or has its result posted; a forgotten listing
    // counts as not pending, so only the import is awaited then.
    return m_mailbox->arrived.wait_for(lock, timeout, [&] {
        return (!m_listing_pending || m_mailbox->listing) && (!m_import_pending || m_mailbox->import);
    });
}

} // namespace chat::attachments
