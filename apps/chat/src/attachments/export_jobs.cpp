/*
 * Runs one "Save as…" or "Open" of a stored attachment on a worker thread and hands its result
 * back to the UI thread through a shared mailbox. start() fills the status text, launches
 * run_export on a jthread and marks the job pending; the worker writes its Finished into the
 * mailbox under the mutex and notifies. take_finished() polls that mailbox, clears pending and
 * adopts the final status; a new start() is refused until then. The worker holds copies of the
 * Work callbacks and its own reference to the mailbox, so it never touches the ExportJobs object
 * itself.
 */
#include "attachments/export_jobs.h"

#include "attachments/save_file.h"

#include <blobstore/blob_store.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace chat::attachments {

namespace fs = std::filesystem;
using Kind = ExportRequest::Kind;
using Outcome = PortalAnswer::Outcome;

struct ExportJobs::Mailbox {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Finished> finished;
};

namespace {

// Whether `path` still holds the bytes of `key` (a copy saved earlier that
// nobody changed since).
bool holds_blob(const fs::path& path, const std::string& key) {
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec))
        return false;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes(fs::file_size(path, ec));
    if (ec || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
        return false;
    return blobstore::key_of(bytes) == key;
}

ExportJobs::Finished run_export(const ExportJobs::Work& work, const ExportRequest& request,
                                std::stop_token stop) {
    std::string name = safe_file_name(request.name);
    // written stays empty unless bytes are put on disk here; an Open that reuses an earlier copy
    // reports none.
    ExportJobs::Finished finished{.status = {}, .request = request, .written = std::nullopt};
    // Builds the final status from the action and the reason, for example "a.png was not saved:
    // disk full".
    auto failed = [&](const std::string& why) {
        finished.status =
            (request.kind == Kind::Save ? name + " was not saved: " : name + " could not be opened: ") + why;
        return finished;
    };

    fs::path target;
    // An earlier saved copy is reused only for Open, and only while its bytes still hash to the
    // blob key.
    if (request.kind == Kind::Open && holds_blob(request.saved, request.blob)) {
        target = request.saved;
    } else {
        std::optional<std::vector<uint8_t>> bytes = work.read_blob(request.blob);
        if (!bytes)
            return failed("the file is not stored on this device");
        kavu::Result<fs::path> written = kavu::make_error("");
        if (request.kind == Kind::Save) {
            PortalAnswer place = work.choose_save_path(name, stop);
            if (place.outcome == Outcome::Cancelled) {
                finished.status = kSaveCancelled;
                return finished;
            }
            if (place.outcome == Outcome::Failed)
                return failed(place.text);
            // Done means the person picked a path, which is replaced; Unavailable (no portal)
            // falls back to a fresh, non-clashing name in the download directory.
            written = place.outcome == Outcome::Done ? write_replacing(place.text, *bytes)
                                                     : write_new_file(work.downloads(), name, *bytes);
        } else {
            written = write_new_file(work.downloads(), name, *bytes);
        }
        if (!written)
            return failed(written.error_text());
        target = *written;
        finished.written = target;
        if (request.kind == Kind::Save) {
            finished.status = "Saved to " + target.string();
            return finished;
        }
    }

    PortalAnswer opened = work.open_file(target, stop);
    // Without a portal, xdg-open is tried; its empty answer means it took the file, and control
    // falls through to "Opened".
    if (opened.outcome == Outcome::Unavailable) {
        if (std::optional<std::string> why = work.open_without_portal(target))
            return failed(*why);
    } else if (opened.outcome == Outcome::Cancelled) {
        finished.status = "Opening " + name + " cancelled";
        return finished;
    } else if (opened.outcome == Outcome::Failed) {
        return failed(opened.text);
    }
    finished.status = "Opened " + name;
    return finished;
}

} // namespace

std::string saving_status(std::string_view name) {
    return "Saving " + safe_file_name(name) + "…";
}

std::string opening_status(std::string_view name) {
    return "Opening " + safe_file_name(name) + "…";
}

ExportJobs::ExportJobs()
    : ExportJobs(Work{.read_blob = [](const std::string& key) { return blobstore::get(key); },
                      .downloads = download_dir}) {}

ExportJobs::ExportJobs(Work work) : m_work(std::move(work)), m_mailbox(std::make_shared<Mailbox>()) {
    if (!m_work.read_blob)
        m_work.read_blob = [](const std::string& key) { return blobstore::get(key); };
    if (!m_work.downloads)
        m_work.downloads = download_dir;
}

ExportJobs::~ExportJobs() = default;

bool ExportJobs::start(ExportRequest request) {
    // Only one export at a time: the running one keeps its state and the status shows the busy
    // text.
    if (m_pending) {
        m_status = kExportBusy;
        return false;
    }
    m_status = request.kind == Kind::Save ? saving_status(request.name) : opening_status(request.name);
    m_pending = true;
    // A previous worker has already posted its result once pending is clear, so this join only
    // waits for its thread to return.
    if (m_thread.joinable())
        m_thread.join();
    m_thread = std::jthread(
        [work = m_work, mailbox = m_mailbox, request = std::move(request)](std::stop_token stop) {
            Finished finished = run_export(work, request, stop);
            std::lock_guard lock(mailbox->mutex);
            mailbox->finished = std::move(finished);
            mailbox->ready.notify_all();
        });
    return true;
}

std::optional<ExportJobs::Finished> ExportJobs::take_finished() {
    if (!m_pending)
        return std::nullopt;
    std::optional<Finished> finished;
    {
        std::lock_guard lock(m_mailbox->mutex);
        // Empties the mailbox, so each result is taken once.
        finished = std::exchange(m_mailbox->finished, std::nullopt);
    }
    if (finished) {
        m_pending = false;
        m_status = finished->status;
    }
    return finished;
}

bool ExportJobs::wait_for_result(std::chrono::milliseconds timeout) const {
    // Nothing pending means nothing to wait for; the answer is true at once.
    if (!m_pending)
        return true;
    std::unique_lock lock(m_mailbox->mutex);
    return m_mailbox->ready.wait_for(lock, timeout, [&] { return m_mailbox->finished.has_value(); });
}

} // namespace chat::attachments
