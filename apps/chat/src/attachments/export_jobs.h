#pragma once

#include "attachments/desktop_portal.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace chat::attachments {

// Taking a shared file out of the app: "Save as…" writes the stored bytes
// where the person chooses, "Open" saves them into the download directory
// and hands that file to the desktop's default application.
struct ExportRequest {
    enum class Kind : uint8_t { Save, Open };
    Kind kind = Kind::Save;
    std::string blob;            // the blob store key
    std::string name;            // the name the message gives the file
    std::filesystem::path saved; // Open: the copy saved earlier, if any
    bool operator==(const ExportRequest&) const = default;
};

// One export on a worker thread at a time; the UI thread starts it and later
// collects the status text it ended with. Every method belongs to the UI
// thread.
class ExportJobs {
public:
    // The outside world; tests put their own in.
    struct Work {
        // The verified bytes of a blob, nothing when they are not stored.
        std::function<std::optional<std::vector<uint8_t>>(const std::string&)> read_blob;
        std::function<PortalAnswer(std::string_view, std::stop_token)> choose_save_path =
            portal_choose_save_path;
        std::function<PortalAnswer(const std::filesystem::path&, std::stop_token)> open_file =
            portal_open_file;
        std::function<std::optional<std::string>(const std::filesystem::path&)> open_without_portal =
            open_with_xdg_open;
        std::function<std::filesystem::path()> downloads;
    };

    struct Finished {
        std::string status;
        ExportRequest request;
        std::optional<std::filesystem::path> written; // where the bytes went
    };

    ExportJobs();
    explicit ExportJobs(Work work);
    // Asks the worker to stop (closing an open dialog) and waits for it.
    ~ExportJobs();
    ExportJobs(const ExportJobs&) = delete;
    ExportJobs& operator=(const ExportJobs&) = delete;

    // Starts the export; false (with its status) while another runs.
    bool start(ExportRequest request);
    // The finished export, once; nothing while it runs.
    std::optional<Finished> take_finished();

    bool busy() const { return m_pending; }
    const std::string& status() const { return m_status; }
    // For tests and benchmarks, never the UI.
    bool wait_for_result(std::chrono::milliseconds timeout) const;

    struct Mailbox;

private:
    Work m_work;
    std::shared_ptr<Mailbox> m_mailbox;
    bool m_pending = false;
    std::string m_status;
    std::jthread m_thread; // last: joins before the mailbox goes
};

// The status texts, for the app and its tests.
std::string saving_status(std::string_view name);
std::string opening_status(std::string_view name);
inline constexpr std::string_view kExportBusy = "Another attachment is still being saved";
inline constexpr std::string_view kSaveCancelled = "Save cancelled";

} // namespace chat::attachments
