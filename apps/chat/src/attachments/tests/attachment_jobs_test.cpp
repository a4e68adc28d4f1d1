/*
 * Tests drive AttachmentJobs through its two background jobs: listing a folder for the picker and
 * importing a picked file. Each test starts a request, waits with wait_for_results and collects
 * the result with take_listing or take_import. Each test builds its own AttachmentJobs from a Work
 * whose callbacks are either kept or replaced by lambdas that block on a latch, answer with a
 * wrong request number or spin until stopped. The checks cover the status line after each step,
 * the request numbers handed out, refusal of a second import while one is pending, exhausted
 * counters, and destruction while a job runs.
 */
#include "attachments/attachment_jobs.h"

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <limits>

namespace chat::attachments {
namespace {

using namespace std::chrono_literals;
using testing::pattern_bytes;
using testing::TempFolder;
namespace fs = std::filesystem;

// Upper bound on every wait for a worker; a passing run returns long before it, and a hang fails
// the ASSERT instead of blocking the whole suite.
constexpr auto kWait = 20s;
// Conversation check that accepts every channel, for tests where whether the conversation still
// exists is not what is being examined.
const auto kAnyConversation = [](std::string_view) { return true; };

// Only the folder is set here; the tests using this Work list and import the real files written
// into that folder, as the entry names and blob keys they check show.
AttachmentJobs::Work work_in(const fs::path& dir) {
    AttachmentJobs::Work work;
    work.directory = [dir] { return dir.string(); };
    return work;
}

TEST(AttachmentJobs, ListingArrivesOnTheNextPass) {
    TempFolder t;
    t.write("b.txt", "b");
    t.write("a.png", "a");
    AttachmentJobs jobs(work_in(t.files()));
    ASSERT_TRUE(jobs.request_listing());
    EXPECT_EQ(jobs.status(), "Loading attachments…");
    EXPECT_TRUE(jobs.listing_pending());
    EXPECT_EQ(jobs.directory(), t.files().string());
    ASSERT_TRUE(jobs.wait_for_results(kWait));
    // The argument says the picker is still open; passing false turns the same finished listing
    // into a Cancelled outcome, as the next test shows.
    auto update = jobs.take_listing(true);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->outcome, AttachmentJobs::ListingOutcome::Loaded);
    ASSERT_EQ(update->entries.size(), 2u);
    // a.png comes first although b.txt was written first, so the entries arrive ordered by name
    // here.
    EXPECT_EQ(update->entries[0].name, "a.png");
    EXPECT_EQ(jobs.status(), "");
    EXPECT_FALSE(jobs.busy());
    // A listing is handed out once; taking again finds nothing.
    EXPECT_FALSE(jobs.take_listing(true));
}

TEST(AttachmentJobs, ListingOutcomes) {
    TempFolder t;
    {
        SCOPED_TRACE("closing the picker before the listing arrives");
        AttachmentJobs jobs(work_in(t.files()));
        ASSERT_TRUE(jobs.request_listing());
        ASSERT_TRUE(jobs.wait_for_results(kWait));
        // The picker was closed before the result was taken, so the entries are dropped and the
        // outcome is Cancelled.
        auto update = jobs.take_listing(false);
        ASSERT_TRUE(update);
        EXPECT_EQ(update->outcome, AttachmentJobs::ListingOutcome::Cancelled);
        EXPECT_TRUE(update->entries.empty());
        EXPECT_EQ(jobs.status(), "Attachment picker cancelled");
        EXPECT_FALSE(jobs.listing_pending());
    }
    {
        SCOPED_TRACE("a folder that cannot be read");
        // A folder that does not exist makes the listing fail, and the status carries the reason
        // after the fixed prefix.
        AttachmentJobs jobs(work_in(t.files() / "missing"));
        ASSERT_TRUE(jobs.request_listing());
        ASSERT_TRUE(jobs.wait_for_results(kWait));
        auto update = jobs.take_listing(true);
        ASSERT_TRUE(update);
        EXPECT_EQ(update->outcome, AttachmentJobs::ListingOutcome::Failed);
        EXPECT_TRUE(jobs.status().starts_with("Attachment picker failed: ")) << jobs.status();
    }
    {
        SCOPED_TRACE("an exhausted counter");
        AttachmentJobs jobs(work_in(t.files()));
        // The first argument sets the listing counter and the second the import counter; at the
        // largest uint64_t there is no number left, so the request is refused and nothing becomes
        // pending.
        jobs.set_request_counters(std::numeric_limits<uint64_t>::max(), 0);
        EXPECT_FALSE(jobs.request_listing());
        EXPECT_EQ(jobs.status(), "Attachment picker unavailable: request counter exhausted");
        EXPECT_FALSE(jobs.listing_pending());
    }
}

TEST(AttachmentJobs, AnOpeningWhileAListingIsPendingWaitsForIt) {
    std::latch release(1);
    std::atomic<int> listings = 0;
    AttachmentJobs::Work work;
    work.directory = [] { return std::string("/nowhere"); };
    work.listing = [&](const fs::path&) -> kavu::Result<std::vector<ListingEntry>> {
        ++listings;
        // Keeps the worker inside the listing until the test releases it, so the second request
        // below arrives while the first is still running.
        release.wait();
        return std::vector<ListingEntry>{{.path = "/nowhere/a", .name = "a"}};
    };
    AttachmentJobs jobs(work);
    ASSERT_TRUE(jobs.request_listing());
    // Nothing is ready while the worker is blocked, so take_listing answers empty.
    EXPECT_FALSE(jobs.take_listing(true));
    // Accepted, but it joins the pending listing instead of starting another, which is why
    // listings is still 1 at the end.
    ASSERT_TRUE(jobs.request_listing());
    release.count_down();
    ASSERT_TRUE(jobs.wait_for_results(kWait));
    auto update = jobs.take_listing(true);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->entries.size(), 1u);
    EXPECT_EQ(listings.load(), 1);
}

TEST(AttachmentJobs, ImportPostsOnceAndRefusesASecondPick) {
    TempFolder t;
    fs::path report = t.write("report.pdf", pattern_bytes(5000));
    fs::path other = t.write("other.txt", "other");
    AttachmentJobs jobs(work_in(t.files()));
    // The last argument says whether posting is permitted at the moment of the pick.
    ASSERT_TRUE(jobs.start_import("c_general", "u_me", report, true));
    EXPECT_EQ(jobs.status(), "Preparing attachment…");
    // The first import gets request number 0, and the pending import records the channel and user
    // the result will be posted as.
    EXPECT_EQ(jobs.pending_import(), (PendingImport{.request = 0, .channel = "c_general", .user = "u_me"}));
    // A second pick while the first is under way is refused and changes nothing.
    EXPECT_FALSE(jobs.start_import("c_other", "u_me", other, true));
    EXPECT_EQ(jobs.pending_import()->channel, "c_general");

    ASSERT_TRUE(jobs.wait_for_results(kWait));
    auto update = jobs.take_import(true, kAnyConversation);
    ASSERT_TRUE(update);
    ASSERT_TRUE(update->post);
    EXPECT_EQ(update->post->channel, "c_general");
    EXPECT_EQ(update->post->user, "u_me");
    EXPECT_EQ(update->post->attachment,
              (Attachment{Attachment::File{
                  .name = "report.pdf", .blob = blobstore::key_of(pattern_bytes(5000)), .size = 5000}}));
    EXPECT_EQ(jobs.status(), "Attachment shared");
    EXPECT_FALSE(jobs.import_pending());
    EXPECT_FALSE(jobs.take_import(true, kAnyConversation));

    // The next pick gets the next number.
    ASSERT_TRUE(jobs.start_import("c_general", "u_me", other, true));
    // Request numbers keep counting across imports: 0 for the first pick above, 1 here.
    EXPECT_EQ(jobs.pending_import()->request, 1u);
}

TEST(AttachmentJobs, ResultsThatPostNothing) {
    TempFolder t;
    fs::path report = t.write("report.pdf", "pdf");
    // Each case fails at a different point: when starting, inside the worker, or when the result
    // is taken and permission or the conversation is checked again.
    struct Case {
        std::string label;
        fs::path path;
        bool permitted_at_start = true;
        bool permitted_at_result = true;
        bool conversation_exists = true;
        std::string status;
        bool started = true;
    };
    const std::vector<Case> cases = {
        {"a failed import", t.files() / "missing.pdf", true, true, true,
         "Attachment import failed: file is unavailable"},
        {"permission revoked between start and result", report, true, false, true,
         "Attachment import cancelled: permission changed"},
        {"conversation deleted meanwhile", report, true, true, false,
         "Attachment import failed: conversation no longer exists"},
        {"no permission at the start", report, false, true, true, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        AttachmentJobs jobs(work_in(t.files()));
        ASSERT_EQ(jobs.start_import("c_general", "u_me", c.path, c.permitted_at_start), c.started);
        // A pick refused at the start sets no pending import and leaves the status empty.
        if (!c.started) {
            EXPECT_FALSE(jobs.import_pending());
            EXPECT_EQ(jobs.status(), c.status);
            continue;
        }
        ASSERT_TRUE(jobs.wait_for_results(kWait));
        // Permission and the conversation are checked again when the result is taken, so a change
        // after the start still stops the post.
        auto update =
            jobs.take_import(c.permitted_at_result, [&](std::string_view) { return c.conversation_exists; });
        ASSERT_TRUE(update);
        EXPECT_FALSE(update->post);
        EXPECT_EQ(jobs.status(), c.status);
        EXPECT_FALSE(jobs.import_pending());
    }
}

TEST(AttachmentJobs, StaleResultIsDiscardedAndThePendingImportKept) {
    AttachmentJobs::Work work;
    // Answers for a request number 7 above the one given, so the result matches no pending import.
    work.import = [](uint64_t request, const fs::path&, std::stop_token) {
        // A result for some other, older request.
        return ImportResult{.request = request + 7,
                            .outcome = ImportedFile{.name = "x", .key = "k", .size = 1}};
    };
    AttachmentJobs jobs(work);
    ASSERT_TRUE(jobs.start_import("c_general", "u_me", "/x", true));
    ASSERT_TRUE(jobs.wait_for_results(kWait));
    auto update = jobs.take_import(true, kAnyConversation);
    ASSERT_TRUE(update);
    EXPECT_FALSE(update->post);
    EXPECT_EQ(jobs.status(), "Attachment import discarded: stale result");
    // The stale result leaves the real import pending, so another pick is still refused until its
    // own result arrives.
    EXPECT_TRUE(jobs.import_pending());
    EXPECT_FALSE(jobs.start_import("c_general", "u_me", "/y", true));
}

TEST(AttachmentJobs, ExhaustedImportCounter) {
    AttachmentJobs jobs;
    jobs.set_request_counters(0, std::numeric_limits<uint64_t>::max());
    EXPECT_FALSE(jobs.start_import("c_general", "u_me", "/x", true));
    EXPECT_EQ(jobs.status(), "Attachment import unavailable: request counter exhausted");
    EXPECT_FALSE(jobs.import_pending());
    // One below the largest value is still handed out.
    jobs.set_request_counters(0, std::numeric_limits<uint64_t>::max() - 1);
    EXPECT_TRUE(jobs.start_import("c_general", "u_me", "/x", true));
}

TEST(AttachmentJobs, DroppingStopsTheWorkers) {
    std::latch started(1);
    AttachmentJobs::Work work;
    // The worker loops until its stop token is set; in this test only destroying AttachmentJobs
    // sets it.
    work.import = [&](uint64_t request, const fs::path&, std::stop_token stop) {
        started.count_down();
        while (!stop.stop_requested())
            std::this_thread::sleep_for(1ms);
        return ImportResult{.request = request, .outcome = std::string("stopped")};
    };
    {
        AttachmentJobs jobs(work);
        ASSERT_TRUE(jobs.start_import("c_general", "u_me", "/x", true));
        // Waiting on started makes sure the worker is already inside its loop when jobs goes out
        // of scope.
        started.wait();
    }
    // Getting here is the check: destroying jobs while the worker loops must return rather than
    // block.
    SUCCEED();
}

} // namespace
} // namespace chat::attachments
