// Saving and opening shared files: safe names, files that never replace
// another, the export job's outcomes, and the portal's request protocol on a
// private session bus.
#include "attachments/export_jobs.h"
#include "attachments/save_file.h"
#include "temp_folder.h"

#include <blobstore/blob_store.h>

#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace chat::attachments {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Bytes;
using testing::pattern_bytes;
using testing::TempFolder;
using Outcome = PortalAnswer::Outcome;

// A file that cannot be opened yields empty bytes, so comparing against expected contents also
// catches a missing file.
Bytes read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Sorted so comparisons do not depend on directory order; directory_iterator throws if dir does
// not exist.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SaveFile, NamesFromMessagesBecomeOneSafeComponent) {
    struct Case {
        std::string name;
        std::string safe;
    };
    // 300 a's plus ".jpeg" is 305 bytes; the 5-byte extension is kept and the stem cut to 195,
    // giving exactly 200 bytes.
    std::string long_stem(300, 'a');
    std::string long_utf8;
    // 150 two-byte characters make a 300-byte stem; cutting it to 196 bytes keeps 98 whole
    // characters, so with ".png" the name is 200 bytes and still valid UTF-8.
    for (int i = 0; i < 150; ++i)
        long_utf8 += "é";
    // The cases show each rule in turn: only the last path component stays, leading dots and
    // spaces go, as do trailing dots and spaces, backslashes become underscores, control
    // characters are dropped, invalid bytes are replaced rather than dropped, and a name with
    // nothing left becomes "attachment".
    const std::vector<Case> cases = {
        {"photo.png", "photo.png"},
        {"../../.bashrc", "bashrc"},
        {"/etc/passwd", "passwd"},
        {"dir/", "attachment"},
        {"..", "attachment"},
        {"", "attachment"},
        {"  .hidden", "hidden"},
        {"report.pdf. ", "report.pdf"},
        {"a\\b.txt", "a_b.txt"},
        {std::string("tab\tnew\nline\x7f.txt"), "tabnewline.txt"},
        {std::string("bad\xff\xfe.txt"), "bad\xef\xbf\xbd\xef\xbf\xbd.txt"},
        {long_stem + ".jpeg", std::string(195, 'a') + ".jpeg"},
        {long_utf8 + ".png", long_utf8.substr(0, 196) + ".png"},
    };
    for (const Case& c : cases) {
        std::string safe = safe_file_name(c.name);
        EXPECT_EQ(safe, c.safe) << c.name;
        EXPECT_LE(safe.size(), 200u);
        // Every result, whatever went in, must pass GLib's UTF-8 check and the 200-byte limit.
        EXPECT_TRUE(g_utf8_validate(safe.data(), static_cast<gssize>(safe.size()), nullptr)) << c.name;
    }
}

TEST(SaveFile, NewFilesNeverReplaceOthersAndLeaveNothingBehind) {
    TempFolder folder;
    // Neither folder exists yet, so the first write must create the nested path.
    fs::path dir = folder.dir() / "Downloads" / "nested";
    // third holds zero bytes, so an empty attachment must still produce a file.
    Bytes first = pattern_bytes(1000, 1), second = pattern_bytes(10, 2), third = pattern_bytes(0, 3);
    auto a = write_new_file(dir, "photo.png", first);
    auto b = write_new_file(dir, "photo.png", second);
    // "../photo.png" is made safe to photo.png first, so it stays inside dir and takes the next
    // number, (3).
    auto c = write_new_file(dir, "../photo.png", third);
    auto d = write_new_file(dir, "README", second);
    // A name with no extension gets its number at the end: README (2).
    auto e = write_new_file(dir, "README", second);
    ASSERT_TRUE(a && b && c && d && e);
    EXPECT_EQ(*a, dir / "photo.png");
    EXPECT_EQ(*b, dir / "photo (2).png");
    EXPECT_EQ(*c, dir / "photo (3).png");
    EXPECT_EQ(*e, dir / "README (2)");
    EXPECT_EQ(read_all(*a), first);
    EXPECT_EQ(read_all(*b), second);
    EXPECT_TRUE(read_all(*c).empty());
    // No temporary file stays, and a saved file is readable like a download.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"README", "README (2)", "photo (2).png",
                                                       "photo (3).png", "photo.png"}));
    // Exactly mode 0644: owner read and write, group and others read only.
    EXPECT_EQ(fs::status(*a).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write |
                                                                 fs::perms::group_read |
                                                                 fs::perms::others_read);

    // Replaces photo.png in place; five names afterwards show that no temporary or extra file
    // stayed.
    auto replaced = write_replacing(*a, second);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(read_all(*a), second);
    EXPECT_EQ(names_in(dir).size(), 5u);

    // A place that cannot be written: a clear error, nothing created.
    fs::path blocked = folder.dir() / "blocked";
    // A regular file stands where a folder is needed, so creating blocked/inside fails, and the
    // error text must name that path.
    std::ofstream(blocked) << "a file where a folder should be";
    auto refused = write_new_file(blocked / "inside", "x.png", first);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error_text().find(blocked.string()), std::string::npos) << refused.error_text();
    // Unlike write_new_file, write_replacing fails when the folder does not exist.
    auto missing = write_replacing(folder.dir() / "no-such-dir" / "x.png", first);
    ASSERT_FALSE(missing);
}

// The export job with the outside world of a test: the portal answers as
// each case says, and xdg-open is recorded instead of run.
class ExportJobsTest : public ::testing::Test {
protected:
    // Portal answers are fixed per fixture instance, every open is recorded, and the fallback
    // opener returns m_xdg_error, where nullopt means it succeeded.
    ExportJobs::Work work(PortalAnswer save, PortalAnswer open) {
        return ExportJobs::Work{
            .read_blob = [](const std::string& key) { return blobstore::get(key); },
            .choose_save_path = [save](std::string_view, std::stop_token) { return save; },
            .open_file =
                [this, open](const fs::path& path, std::stop_token) {
                    m_portal_opened.push_back(path);
                    return open;
                },
            .open_without_portal = [this](const fs::path& path) -> std::optional<std::string> {
                m_xdg_opened.push_back(path);
                return m_xdg_error;
            },
            .downloads = [this] { return downloads(); },
        };
    }
    // On any failure the EXPECTs report it and an empty Finished is returned, so the test goes on
    // instead of reading an empty optional.
    ExportJobs::Finished run(ExportJobs& jobs, ExportRequest request) {
        EXPECT_TRUE(jobs.start(std::move(request)));
        EXPECT_TRUE(jobs.wait_for_result(10s));
        std::optional<ExportJobs::Finished> finished = jobs.take_finished();
        EXPECT_TRUE(finished);
        EXPECT_FALSE(jobs.busy());
        return finished ? *finished : ExportJobs::Finished{};
    }
    // This Work hands out this folder as the download directory, the fallback place for saves and
    // opened copies.
    fs::path downloads() const { return m_folder.dir() / "Downloads"; }
    // Answers an empty key, with a failed EXPECT, when storing fails.
    std::string stored(const Bytes& bytes) {
        auto key = blobstore::put(bytes, blobstore::sniff(bytes));
        EXPECT_TRUE(key);
        return key ? *key : std::string();
    }

    TempFolder m_folder;
    std::vector<fs::path> m_portal_opened;
    std::vector<fs::path> m_xdg_opened;
    std::optional<std::string> m_xdg_error;
};

TEST_F(ExportJobsTest, SaveAsEndsWhereThePersonOrTheDownloadDirectorySays) {
    Bytes bytes = pattern_bytes(5000);
    std::string key = stored(bytes);
    // A file already at the chosen path shows that a Done answer replaces it instead of numbering
    // a new name.
    fs::path chosen = m_folder.dir() / "chosen.bin";
    std::ofstream(chosen) << "old content the person agreed to replace";
    struct Case {
        PortalAnswer portal;
        std::string status;
        std::optional<fs::path> written;
    };
    // Done writes to the chosen path, Unavailable falls back to the download directory under the
    // request's name, and Cancelled and Failed write nothing and say why.
    const std::vector<Case> cases = {
        {{Outcome::Done, chosen.string()}, "Saved to " + chosen.string(), chosen},
        {{Outcome::Unavailable, "no session bus"},
         "Saved to " + (downloads() / "notes.bin").string(),
         downloads() / "notes.bin"},
        {{Outcome::Cancelled, {}}, "Save cancelled", std::nullopt},
        {{Outcome::Failed, "the dialog crashed"},
         "notes.bin was not saved: the dialog crashed",
         std::nullopt},
    };
    for (const Case& c : cases) {
        // A fresh ExportJobs for each case; the open answer plays no part in a save.
        ExportJobs jobs(work(c.portal, {}));
        ExportJobs::Finished finished =
            run(jobs, {.kind = ExportRequest::Kind::Save, .blob = key, .name = "notes.bin", .saved = {}});
        EXPECT_EQ(finished.status, c.status);
        EXPECT_EQ(jobs.status(), c.status);
        EXPECT_EQ(finished.written, c.written);
        if (c.written) {
            EXPECT_EQ(read_all(*c.written), bytes);
        }
    }
    // Cancelled and failed saves wrote nothing more.
    EXPECT_EQ(names_in(downloads()), (std::vector<std::string>{"notes.bin"}));
}

TEST_F(ExportJobsTest, BytesThatAreNotStoredOrNotIntactAreNeverWritten) {
    Bytes bytes = pattern_bytes(4096);
    std::string key = stored(bytes);
    // The stored file rots on disk: its bytes no longer hash to its name.
    fs::path blob = m_folder.dir() / "blobs" / key.substr(0, 2) / key;
    ASSERT_TRUE(fs::exists(blob));
    { std::fstream(blob, std::ios::in | std::ios::out | std::ios::binary).put('\x42'); }
    // A key that nothing was stored under.
    std::string missing(64, 'a');
    // A corrupted, an absent and a malformed key must all give the same status, for both save and
    // open.
    for (const std::string& k : {key, missing, std::string("not-a-key")}) {
        for (auto kind : {ExportRequest::Kind::Save, ExportRequest::Kind::Open}) {
            ExportJobs jobs(work({Outcome::Unavailable, {}}, {Outcome::Unavailable, {}}));
            ExportJobs::Finished finished =
                run(jobs, {.kind = kind, .blob = k, .name = "x.bin", .saved = {}});
            std::string expected = kind == ExportRequest::Kind::Save
                                       ? "x.bin was not saved: the file is not stored on this device"
                                       : "x.bin could not be opened: the file is not stored on this device";
            EXPECT_EQ(finished.status, expected);
            EXPECT_FALSE(finished.written);
        }
    }
    // No download folder was even created and no opener was called, because the check fails before
    // anything is written or opened.
    EXPECT_FALSE(fs::exists(downloads()));
    EXPECT_TRUE(m_portal_opened.empty());
    EXPECT_TRUE(m_xdg_opened.empty());
}

TEST_F(ExportJobsTest, OpenSavesACopyOnceAndHandsItToTheDesktop) {
    Bytes bytes = pattern_bytes(300);
    std::string key = stored(bytes);
    ExportRequest request{.kind = ExportRequest::Kind::Open, .blob = key, .name = "diagram.png", .saved = {}};

    // No portal: xdg-open gets the saved copy.
    ExportJobs jobs(work({}, {Outcome::Unavailable, "no session bus"}));
    // With the open portal Unavailable, the copy is saved to downloads under its own name and then
    // passed to the fallback opener.
    ExportJobs::Finished first = run(jobs, request);
    EXPECT_EQ(first.status, "Opened diagram.png");
    ASSERT_TRUE(first.written);
    EXPECT_EQ(*first.written, downloads() / "diagram.png");
    EXPECT_EQ(read_all(*first.written), bytes);
    EXPECT_EQ(m_xdg_opened, (std::vector<fs::path>{*first.written}));

    // Opened again: the same copy, not a second one.
    request.saved = *first.written;
    // saved points at the earlier copy, which still matches the blob, so nothing is written and
    // the opener gets the same path again.
    ExportJobs::Finished again = run(jobs, request);
    EXPECT_EQ(again.status, "Opened diagram.png");
    EXPECT_FALSE(again.written);
    EXPECT_EQ(m_xdg_opened.size(), 2u);
    EXPECT_EQ(m_xdg_opened.back(), *first.written);

    // A copy somebody changed since is not opened as the attachment.
    std::ofstream(*first.written, std::ios::app) << "changed";
    // The appended bytes make the copy differ from the blob, so a fresh copy is written; the old
    // one still occupies the name, so it becomes diagram (2).png.
    ExportJobs::Finished changed = run(jobs, request);
    ASSERT_TRUE(changed.written);
    EXPECT_EQ(*changed.written, downloads() / "diagram (2).png");
    EXPECT_EQ(read_all(*changed.written), bytes);

    // The portal opens it when there is one; its refusal and xdg-open's are
    // reported.
    struct Case {
        PortalAnswer portal;
        std::optional<std::string> xdg_error;
        std::string status;
    };
    // Done opens the file, Cancelled and Failed come from the portal, and Unavailable falls back
    // to the opener, whose error text ends up in the status.
    const std::vector<Case> cases = {
        {{Outcome::Done, {}}, std::nullopt, "Opened diagram.png"},
        {{Outcome::Cancelled, {}}, std::nullopt, "Opening diagram.png cancelled"},
        {{Outcome::Failed, "not allowed"}, std::nullopt, "diagram.png could not be opened: not allowed"},
        {{Outcome::Unavailable, {}},
         "no application opens this kind of file",
         "diagram.png could not be opened: no application opens this kind of file"},
    };
    for (const Case& c : cases) {
        // Set before the job runs because the fallback lambda reads this field at the moment it is
        // called.
        m_xdg_error = c.xdg_error;
        ExportJobs portal_jobs(work({}, c.portal));
        // Points at the intact second copy, so only the opening step differs between cases.
        request.saved = *changed.written;
        EXPECT_EQ(run(portal_jobs, request).status, c.status);
    }
}

TEST_F(ExportJobsTest, OneExportAtATime) {
    std::string key = stored(pattern_bytes(10));
    // The save dialog waits on this promise, keeping the first export running while a second one
    // is tried.
    std::promise<void> release;
    // Shared, because the lambda stored in Work must be copyable and a plain future cannot be
    // copied.
    std::shared_future<void> released = release.get_future().share();
    ExportJobs::Work w = work({Outcome::Unavailable, {}}, {});
    w.choose_save_path = [released](std::string_view, std::stop_token) {
        released.wait();
        return PortalAnswer{Outcome::Cancelled, {}};
    };
    ExportJobs jobs(w);
    ASSERT_TRUE(jobs.start({.kind = ExportRequest::Kind::Save, .blob = key, .name = "a.txt", .saved = {}}));
    EXPECT_EQ(jobs.status(), "Saving a.txt…");
    // Refused while busy, whatever its kind, and the status switches to kExportBusy.
    EXPECT_FALSE(jobs.start({.kind = ExportRequest::Kind::Open, .blob = key, .name = "a.txt", .saved = {}}));
    EXPECT_EQ(jobs.status(), kExportBusy);
    EXPECT_FALSE(jobs.take_finished());
    EXPECT_TRUE(jobs.busy());
    release.set_value();
    ASSERT_TRUE(jobs.wait_for_result(10s));
    auto finished = jobs.take_finished();
    ASSERT_TRUE(finished);
    // The held dialog answered Cancelled, so the finished status is the cancelled-save one.
    EXPECT_EQ(finished->status, kSaveCancelled);
    EXPECT_FALSE(jobs.take_finished());
}

// A private session bus with a portal that answers as the real one does.
class PortalProtocolTest : public ::testing::Test {
protected:
    // Starts a dbus-daemon on a socket in the temporary folder and points the session bus variable
    // at it. It then starts a Python portal that creates the ready file once it is serving; the
    // test is skipped where either cannot run.
    void SetUp() override {
        if (!fs::exists("/usr/bin/dbus-daemon") || !fs::exists("/usr/bin/python3"))
            GTEST_SKIP() << "dbus-daemon or python3 is not installed";
        m_bus = m_folder.dir() / "bus";
        m_address = "unix:path=" + m_bus.string();
        // --nofork keeps the daemon as the spawned process itself, so TearDown can signal and reap
        // it by its pid.
        m_daemon = spawn({"/usr/bin/dbus-daemon", "--session", "--address=" + m_address, "--nofork",
                          "--nopidfile", "--nosyslog"});
        // The socket file appearing means the daemon is listening.
        ASSERT_TRUE(wait_for(m_bus)) << "dbus-daemon did not start";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
        fs::create_directories(chosen());
        // The script gets the folder it picks save paths in, the log it appends opened paths and
        // addresses to, and the file it creates when ready.
        m_portal = spawn({"/usr/bin/python3", std::string(KAVU_ATTACH_TEST_DIR) + "/portal_double.py",
                          chosen().string(), opened_log().string(), (m_folder.dir() / "ready").string()});
        if (!wait_for(m_folder.dir() / "ready"))
            GTEST_SKIP() << "python3 with gi could not stand in for the portal";
    }
    // Portal first, then the daemon it is connected to; a pid of -1 marks a process never started
    // or already reaped.
    void TearDown() override {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        for (pid_t pid : {m_portal, m_daemon}) {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
    // If execv fails, the child leaves with _exit(127) and never runs on inside the test runner.
    static pid_t spawn(std::vector<std::string> argv) {
        pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<char*> args;
            for (std::string& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        return pid;
    }
    // Polls 500 times at 20 ms, about 10 seconds, for the path to appear.
    static bool wait_for(const fs::path& path) {
        for (int i = 0; i < 500; ++i) {
            if (fs::exists(path))
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    fs::path chosen() const { return m_folder.dir() / "chosen"; }
    fs::path opened_log() const { return m_folder.dir() / "opened.log"; }

    TempFolder m_folder;
    fs::path m_bus;
    std::string m_address;
    pid_t m_daemon = -1;
    pid_t m_portal = -1;
};

TEST_F(PortalProtocolTest, SaveFileAndOpenFileGoThroughThePortal) {
    // The script answers a save with chosen/chosen-<name>, and answers cancelled.pdf with
    // Cancelled.
    PortalAnswer saved = portal_choose_save_path("report.pdf", {});
    EXPECT_EQ(saved, (PortalAnswer{Outcome::Done, (chosen() / "chosen-report.pdf").string()}));
    EXPECT_EQ(portal_choose_save_path("cancelled.pdf", {}).outcome, Outcome::Cancelled);

    fs::path file = m_folder.dir() / "to-open.txt";
    std::ofstream(file) << "hello";
    // The opened file's path is written by the script as the log's first line.
    EXPECT_EQ(portal_open_file(file, {}).outcome, Outcome::Done);
    std::ifstream log(opened_log());
    std::string line;
    std::getline(log, line);
    EXPECT_EQ(line, file.string());
    // A message's link goes to the portal as its address.
    EXPECT_EQ(portal_open_uri("https://kavu.chat/notes_(2026)", {}).outcome, Outcome::Done);
    std::ifstream log_again(opened_log());
    std::string first, second;
    std::getline(log_again, first);
    std::getline(log_again, second);
    // The address is the second line, after the file opened above.
    EXPECT_EQ(second, "https://kavu.chat/notes_(2026)");

    // The whole save through the job: the bytes land where the portal said.
    Bytes bytes = pattern_bytes(2048);
    auto key = blobstore::put(bytes, blobstore::sniff(bytes));
    ASSERT_TRUE(key);
    // Default-constructed jobs: the save goes through the private bus set up here, so the bytes
    // land where the script chose.
    ExportJobs jobs;
    ASSERT_TRUE(
        jobs.start({.kind = ExportRequest::Kind::Save, .blob = *key, .name = "data.bin", .saved = {}}));
    ASSERT_TRUE(jobs.wait_for_result(20s));
    auto finished = jobs.take_finished();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->status, "Saved to " + (chosen() / "chosen-data.bin").string());
    EXPECT_EQ(read_all(chosen() / "chosen-data.bin"), bytes);
}

TEST_F(PortalProtocolTest, ABusWithoutThePortalMeansDoingWithout) {
    ::kill(m_portal, SIGTERM);
    ::waitpid(m_portal, nullptr, 0);
    // Cleared so TearDown does not signal a process already reaped.
    m_portal = -1;
    // A bus with no portal on it answers Unavailable.
    EXPECT_EQ(portal_choose_save_path("x.txt", {}).outcome, Outcome::Unavailable);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (m_folder.dir() / "nothing").string()).c_str(), 1);
    fs::path file = m_folder.dir() / "x.txt";
    std::ofstream(file) << "x";
    // A bus address with no socket behind it also answers Unavailable.
    EXPECT_EQ(portal_open_file(file, {}).outcome, Outcome::Unavailable);
}

TEST_F(PortalProtocolTest, AStoppedRequestIsClosedAndAnswersCancelled) {
    std::stop_source stop;
    // Stopped before the call, so the request is closed and answers Cancelled, and nothing appears
    // at the path the script would have chosen.
    stop.request_stop();
    EXPECT_EQ(portal_choose_save_path("slow.txt", stop.get_token()).outcome, Outcome::Cancelled);
    EXPECT_FALSE(fs::exists(chosen() / "chosen-slow.txt"));
}

} // namespace
} // namespace chat::attachments
