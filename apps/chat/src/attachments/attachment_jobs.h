#pragma once

#include "attachments/import_job.h"
#include "attachments/listing.h"

#include <base/result.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace chat::attachments {

// The status texts the attachment picker shows.
inline constexpr std::string_view kLoadingStatus = "Loading attachments…";
inline constexpr std::string_view kPreparingStatus = "Preparing attachment…";
inline constexpr std::string_view kSharedStatus = "Attachment shared";
inline constexpr std::string_view kPickerExhausted =
    "Attachment picker unavailable: request counter exhausted";
inline constexpr std::string_view kImportExhausted =
    "Attachment import unavailable: request counter exhausted";
inline constexpr std::string_view kPickerCancelled = "Attachment picker cancelled";
inline constexpr std::string_view kPickerFailed = "Attachment picker failed: ";
inline constexpr std::string_view kImportStale = "Attachment import discarded: stale result";
inline constexpr std::string_view kImportFailed = "Attachment import failed: ";
inline constexpr std::string_view kImportPermission = "Attachment import cancelled: permission changed";

// An import under way: its request and where its message goes.
struct PendingImport {
    uint64_t request = 0;
    std::string channel;
    std::string user;
    bool operator==(const PendingImport&) const = default;
};

// The message a finished import posts.
struct ImportPost {
    std::string channel;
    std::string user;
    Attachment attachment;
    bool operator==(const ImportPost&) const = default;
};

// The listing and import work behind the attachment picker. At most one
// listing and one import are pending; each runs on a worker thread of its
// own and hands back one result tagged with its request number, which the
// UI thread collects without waiting. A result that is not the pending
// request's is discarded. Every method belongs to the UI thread.
class AttachmentJobs {
public:
    using ListingJob = std::function<kavu::Result<std::vector<ListingEntry>>(const std::filesystem::path&)>;
    using ImportJob = std::function<ImportResult(uint64_t, const std::filesystem::path&, std::stop_token)>;

    // The work itself; tests put their own in.
    struct Work {
        ListingJob listing = [](const std::filesystem::path& dir) { return list_attachments(dir); };
        ImportJob import = [](uint64_t request, const std::filesystem::path& path, std::stop_token stop) {
            return import_job(request, path, stop);
        };
        std::function<std::string()> directory = [] { return attach_dir(); };
    };

    AttachmentJobs();
    explicit AttachmentJobs(Work work);
    // Asks the workers to stop and waits for them: their results are dropped.
    ~AttachmentJobs();
    AttachmentJobs(const AttachmentJobs&) = delete;
    AttachmentJobs& operator=(const AttachmentJobs&) = delete;

    // Opening the picker: lists the attachment directory unless a listing is
    // already pending, and sets the status to "Loading attachments…". False
    // (with its status) when the request counter is exhausted.
    bool request_listing();
    // Starts importing `path` into `channel` as `user`. False when not
    // `permitted`, when an import is pending, or when the counter is
    // exhausted (with its status).
    bool start_import(std::string channel, std::string user, std::filesystem::path path, bool permitted);

    // Stops waiting for the pending listing, whose result is then dropped
    // (a picker filled by other means, such as a screenshot scenario).
    void forget_listing() { m_listing_pending.reset(); }

    enum class ListingOutcome : uint8_t { Cancelled, Failed, Loaded };
    struct ListingUpdate {
        ListingOutcome outcome = ListingOutcome::Loaded;
        std::vector<ListingEntry> entries; // when Loaded
    };
    // The pending listing's result once it arrived; nothing otherwise (or
    // when a stray result was dropped). `picker_open` says whether anyone
    // still waits for it.
    std::optional<ListingUpdate> take_listing(bool picker_open);

    struct ImportUpdate {
        std::optional<ImportPost> post; // the message to send, when it succeeded
    };
    // An import result once it arrived, with the status it leaves. The post
    // is withheld when the permission was revoked meanwhile or the
    // conversation is gone.
    std::optional<ImportUpdate> take_import(bool permitted,
                                            const std::function<bool(std::string_view)>& conversation_exists);

    // Blocks until every pending job has its result ready, or the timeout
    // passes; true when ready. For tests and benchmarks, never the UI.
    bool wait_for_results(std::chrono::milliseconds timeout) const;

    bool listing_pending() const { return m_listing_pending.has_value(); }
    bool import_pending() const { return m_import_pending.has_value(); }
    bool busy() const { return listing_pending() || import_pending(); }
    const std::optional<PendingImport>& pending_import() const { return m_import_pending; }
    // The folder of the last listing asked for.
    const std::string& directory() const { return m_directory; }
    const std::string& status() const { return m_status; }

    // Where the request counters stand (the next numbers handed out).
    void set_request_counters(uint64_t listing, uint64_t import) {
        m_listing_counter = listing;
        m_import_counter = import;
    }

    struct Mailbox;

private:
    Work m_work;
    std::shared_ptr<Mailbox> m_mailbox;
    std::optional<uint64_t> m_listing_pending;
    uint64_t m_listing_counter = 0;
    std::optional<PendingImport> m_import_pending;
    uint64_t m_import_counter = 0;
    std::string m_status;
    std::string m_directory;
    // Declared last: they stop and join before the mailbox goes.
    std::jthread m_listing_thread;
    std::jthread m_import_thread;
};

} // namespace chat::attachments
