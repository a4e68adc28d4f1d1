// Sharing files through the running application: the picker fed by a real
// listing, picks and operations that import real files into a blob store,
// and the messages they post.
#include "app/frame/composer.h"
#include "interaction_fixture.h"

#include "actions/action_json.h"
#include "actions/resources.h"

#include <blobstore/fs_blob_store.h>
#include <kavu_actions/action_spec.h>
#include <ui/image_store.h>
#include <ui/search/quick_switcher.h>
#include <ui/widgets/context_menu.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>

namespace chat::app {
namespace {

namespace fs = std::filesystem;
namespace ui = kavu::ui;
using namespace std::chrono_literals;

// Copies the 32-bit value into each 4-byte pixel in host byte order. The stride has no padding, so
// 40×30 gives 4800 bytes.
std::vector<uint8_t> solid_png(int width, int height, uint32_t argb) {
    ui::Image image{.width = width, .height = height, .stride = width * 4};
    image.pixels.resize(static_cast<size_t>(image.stride) * static_cast<size_t>(height));
    for (size_t i = 0; i < image.pixels.size(); i += 4)
        std::memcpy(&image.pixels[i], &argb, 4);
    return ui::encode_png(image);
}

// Each test gets a fresh `mkdtemp` directory holding "files" (the attachment directory) and
// "blobs" (a filesystem blob store installed as the process-wide store).
class AttachFlowTest : public InteractionTest {
protected:
    void SetUp() override {
        std::string pattern = (fs::path(::testing::TempDir()) / "kavu-attach-flow-XXXXXX").string();
        // `mkdtemp` rewrites the XXXXXX in place, so on success `pattern` holds the created path;
        // a null return fails the setup.
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        m_dir = pattern;
        fs::create_directories(files());
        // The store is global, so `TearDown` resets it to null before deleting the directory it
        // points into.
        blobstore::set_store(
            std::make_shared<blobstore::FsBlobStore>(m_dir / "blobs", blobstore::BlobLimits{}));
        // `set_attachment_work` takes the whole `Work`, which is why tests that replace one job
        // also set `directory` again.
        attachments::AttachmentJobs::Work work;
        work.directory = [dir = files()] { return dir.string(); };
        m_app.set_attachment_work(work);
        InteractionTest::SetUp();
    }
    void TearDown() override {
        blobstore::set_store(nullptr);
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    fs::path files() const { return m_dir / "files"; }
    // Creates parent directories first, so nested paths such as "design/old/hidden.txt" can be
    // written; returns the absolute path.
    fs::path write(const fs::path& relative, const std::vector<uint8_t>& bytes) {
        fs::path path = files() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    fs::path write(const fs::path& relative, std::string_view text) {
        return write(relative, std::vector<uint8_t>(text.begin(), text.end()));
    }
    // Lets the workers finish, then runs the pass that collects them.
    void settle() {
        // An ASSERT failure here returns only from `settle`; the calling test carries on.
        ASSERT_TRUE(m_app.attachments().wait_for_results(20s));
        frame();
    }
    const AttachPicker& picker() const { return m_app.interface_state().popups.attach; }
    // Keeps only messages whose attachment names a blob-store key, dropping messages without one.
    std::vector<MessageView> with_attachments(std::string_view channel) {
        std::vector<MessageView> out;
        for (MessageView& m : doc::read_messages(m_doc, channel))
            if (m.attachment && blobstore::is_key(m.attachment->blob()))
                out.push_back(std::move(m));
        return out;
    }

    fs::path m_dir;
};

TEST_F(AttachFlowTest, PickingAListedImagePostsItAndTheCardShowsIt) {
    std::vector<uint8_t> png = solid_png(40, 30, 0xffff00ff);
    fs::path photo = write("Photo.png", png);
    write("notes.txt", "meeting notes");
    write("design/clip.MP4", "not really a video");
    write("design/old/hidden.txt", "too deep");

    // The import waits until the pending state was looked at.
    std::latch looked(1);
    attachments::AttachmentJobs::Work work;
    work.directory = [dir = files()] { return dir.string(); };
    work.import = [&looked](uint64_t request, const fs::path& path, std::stop_token stop) {
        looked.wait();
        return attachments::import_job(request, path, stop);
    };
    m_app.set_attachment_work(work);

    // Clicking Attach opens the picker and starts the listing on a worker, which is why more
    // frames are requested.
    click(*region(HitKind::Attach));
    ASSERT_TRUE(m_app.interface_state().popups.attach_picker_open);
    EXPECT_TRUE(m_app.needs_another_frame()) << "frames keep coming while the listing runs";
    settle();
    EXPECT_FALSE(picker().loading);
    EXPECT_EQ(picker().status, "");
    EXPECT_EQ(picker().directory, files().string());
    // Four files are written but three are listed: "design/old/hidden.txt", two levels down, is
    // left out, while "design/clip.MP4", one level down, is kept. The uppercase extension still
    // makes it a video. The expected order puts "Photo.png" after "clip.MP4", so the order is not
    // plain byte comparison.
    ASSERT_EQ(picker().files.size(), 3u);
    EXPECT_EQ(picker().files[0].name, "clip.MP4");
    EXPECT_EQ(picker().files[0].kind, AttachKind::Video);
    EXPECT_EQ(picker().files[2].name, "Photo.png");
    EXPECT_EQ(picker().files[2].kind, AttachKind::Image);
    EXPECT_EQ(picker().files[2].thumbnail, "kavu-file://" + photo.string());
    // The thumbnail is read from the listed file.
    m_app.images().get(picker().files[2].thumbnail);
    ASSERT_TRUE(m_app.images().block_until_idle(10s));
    EXPECT_EQ(m_app.images().get(picker().files[2].thumbnail).state, ui::ImageState::Ready);

    // A picker row's target id is the file's full path.
    const HitRegion* row = region(HitTarget::with_id(HitKind::AttachPick, photo.string()));
    ASSERT_TRUE(row);
    click(*row);
    EXPECT_TRUE(picker().import_pending);
    EXPECT_EQ(picker().status, "Preparing attachment…");
    // While an import is pending, no row registers a pick region.
    EXPECT_FALSE(region(HitKind::AttachPick)) << "rows take no picks while an import runs";
    // A second pick by any path is refused while the first runs.
    pick_attachment(m_app, (files() / "notes.txt").string());
    EXPECT_EQ(m_app.attachments().pending_import()->request, 0u);

    // Releasing the latch lets the blocked import run to completion.
    looked.count_down();
    settle();
    EXPECT_EQ(picker().status, "Attachment shared");
    EXPECT_FALSE(picker().import_pending);
    // A successful share closes the picker, unlike the failures below.
    EXPECT_FALSE(m_app.interface_state().popups.attach_picker_open);
    std::vector<MessageView> posted = with_attachments("c_crit");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].author, "u_me");
    EXPECT_EQ(posted[0].ts, 1782480000);
    // The image attachment records the file name, the content key of the bytes and the decoded
    // size, 40×30.
    EXPECT_EQ(*posted[0].attachment,
              (Attachment{
                  Attachment::Image{.name = "Photo.png", .blob = blobstore::key_of(png), .w = 40, .h = 30}}));
    EXPECT_TRUE(message(posted[0].id)) << "the current conversation shows it";

    // The card loads the stored bytes through the image store.
    std::string address = "kavu-blob://" + blobstore::key_of(png);
    m_app.images().get(address);
    ASSERT_TRUE(m_app.images().block_until_idle(10s));
    ui::ImageLookup lookup = m_app.images().get(address);
    ASSERT_EQ(lookup.state, ui::ImageState::Ready);
    EXPECT_EQ(lookup.image->width, 40);
}

TEST_F(AttachFlowTest, TheOperationAndTheAttachFileResourceImportIntoTheirConversation) {
    fs::path report = write("report.pdf", "%PDF-1.7 a small report");
    fs::path data = write("data.csv", "a,b\n1,2\n");

    // The operation, as the toolkit performs it.
    auto done =
        m_app.perform_operation(kavu::actions::OperationType::Effect, kOperationKind,
                                nlohmann::json(encode_json(ChatOperation{ChatOperation::ImportAttachment{
                                    .channel = "c_general", .path = report.string()}})));
    ASSERT_TRUE(done) << done.error_text();
    // Refused while it runs.
    EXPECT_EQ(m_app.perform(kavu::actions::OperationType::Effect, kOperationKind,
                            encode_json(ChatOperation{ChatOperation::ImportAttachment{
                                .channel = "c_general", .path = data.string()}})),
              PerformResult::failed("attachment import was not accepted"));
    settle();
    std::vector<MessageView> general = with_attachments("c_general");
    ASSERT_EQ(general.size(), 1u);
    EXPECT_EQ(general[0].attachment->name(), "report.pdf");
    // The import lands in the conversation named by the operation, not in the current "c_crit".
    EXPECT_TRUE(with_attachments("c_crit").empty());

    // The "Attach file" action of a channel's resource, by its address.
    auto performed = ui::perform_search_action(
        m_app, {.resource = "chat.channel:c_general", .action = "attach"},
        kavu::actions::OperationType::Effect, kavu::actions::ActionArgs::value(" " + data.string() + " "));
    ASSERT_TRUE(performed) << performed.error_text();
    settle();
    general = with_attachments("c_general");
    ASSERT_EQ(general.size(), 2u);
    // A non-image file records its byte count: the 8 characters written above.
    EXPECT_EQ(*general[1].attachment,
              (Attachment{Attachment::File{
                  .name = "data.csv",
                  .blob = blobstore::key_of(std::vector<uint8_t>{'a', ',', 'b', '\n', '1', ',', '2', '\n'}),
                  .size = 8}}));
}

// Each way a pick can end without a message, with the status the picker shows.
TEST_F(AttachFlowTest, OutcomesThatPostNothing) {
    fs::path empty = write("empty.txt", "");
    // 33'554'433 is 32 × 1'048'576 + 1, one byte over the limit.
    fs::path big = write("big.bin", std::vector<uint8_t>(33'554'433, 1));
    fs::path fine = write("fine.txt", "fine");
    struct Case {
        std::string label;
        fs::path path;
        std::function<void(ChatApp&)> meanwhile;
        std::string status;
    };
    // "gone.txt" is never written. The deletion case is last because every earlier case posts into
    // "c_crit".
    const std::vector<Case> cases = {
        {"an empty file", empty, nullptr, "Attachment import failed: file is empty"},
        {"one byte over 32 MiB", big, nullptr,
         "Attachment import failed: file is not shareable or exceeds 32 MiB"},
        {"a file gone before the read", files() / "gone.txt", nullptr,
         "Attachment import failed: file is unavailable"},
        {"permission revoked before the result", fine,
         [](ChatApp& app) { app.permissions().revoke(ui::Permission::ReadFiles); },
         "Attachment import cancelled: permission changed"},
        {"the conversation deleted meanwhile", fine,
         [](ChatApp& app) { app.dispatch(ChatAction{ChatAction::DeleteChannel{.id = "c_crit"}}); },
         "Attachment import failed: conversation no longer exists"},
    };
    // Each case opens the picker and waits for the listing, then picks. Any `meanwhile` change is
    // applied, with a frame, while the import is still pending.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        click(*region(HitKind::Attach));
        settle();
        ASSERT_TRUE(m_app.interface_state().popups.attach_picker_open);
        pick_attachment(m_app, c.path.string());
        ASSERT_TRUE(picker().import_pending);
        if (c.meanwhile) {
            c.meanwhile(m_app);
            frame();
        }
        settle();
        EXPECT_EQ(picker().status, c.status);
        EXPECT_FALSE(picker().import_pending);
        EXPECT_TRUE(with_attachments("c_crit").empty());
        // A failure stays in view in the picker.
        EXPECT_TRUE(m_app.interface_state().popups.attach_picker_open);
        // Restores the permission the fourth case revokes, then closes the picker so the next case
        // starts from a closed picker.
        m_app.permissions().grant(ui::Permission::ReadFiles);
        close_attach_picker(m_app);
        frame();
    }
}

TEST_F(AttachFlowTest, ClosingThePickerBeforeTheListingArrivesCancelsIt) {
    write("a.txt", "a");
    // The listing waits until the picker was closed.
    std::latch closed(1);
    attachments::AttachmentJobs::Work work;
    work.directory = [dir = files()] { return dir.string(); };
    // The listing blocks until the picker is closed, so its result arrives after the cancel.
    work.listing = [&closed](const fs::path& dir) {
        closed.wait();
        return attachments::list_attachments(dir);
    };
    m_app.set_attachment_work(work);
    click(*region(HitKind::Attach));
    ASSERT_TRUE(picker().loading);
    key(kavu::ui::keys::kEscape);
    ASSERT_FALSE(m_app.interface_state().popups.attach_picker_open);
    closed.count_down();
    settle();
    // The late listing is discarded: no files reach the picker, and the status reports the cancel.
    EXPECT_EQ(m_app.attachments().status(), "Attachment picker cancelled");
    EXPECT_EQ(picker().status, "Attachment picker cancelled");
    EXPECT_TRUE(picker().files.empty());
    EXPECT_FALSE(picker().loading);

    // Opening again lists afresh.
    toggle_attach_picker(m_app);
    EXPECT_EQ(picker().status, "Loading attachments…");
    settle();
    EXPECT_EQ(picker().files.size(), 1u);
}

TEST_F(AttachFlowTest, AFolderThatCannotBeListedSaysSo) {
    // Removing the attachment directory makes the listing fail.
    fs::remove_all(files());
    click(*region(HitKind::Attach));
    settle();
    EXPECT_TRUE(picker().status.starts_with("Attachment picker failed: ")) << picker().status;
    EXPECT_FALSE(picker().loading);
}

} // namespace
} // namespace chat::app

namespace chat::app {
namespace {

TEST_F(AttachFlowTest, AFileDroppedOnTheWindowIsSharedInTheCurrentConversation) {
    fs::path notes = write("dropped/notes.md", "# notes");
    fs::path big = write("dropped/big.bin", std::vector<uint8_t>(33'554'433, 2));
    // A dropped file is accepted and imported into the current conversation.
    EXPECT_TRUE(send(kavu::ui::FileDropped{notes.string()}));
    EXPECT_EQ(picker().status, "Preparing attachment…");
    // Under the same one-at-a-time rule as a pick.
    EXPECT_FALSE(send(kavu::ui::FileDropped{big.string()}));
    settle();
    std::vector<MessageView> posted = with_attachments("c_crit");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].attachment->name(), "notes.md");
    EXPECT_EQ(picker().status, "Attachment shared");

    // And the same limits.
    EXPECT_TRUE(send(kavu::ui::FileDropped{big.string()}));
    settle();
    EXPECT_EQ(picker().status, "Attachment import failed: file is not shareable or exceeds 32 MiB");
    EXPECT_EQ(with_attachments("c_crit").size(), 1u);
    // The picker is closed, so the outcome shows over the conversation.
    EXPECT_EQ(m_app.interface_state().notice.text,
              "Attachment import failed: file is not shareable or exceeds 32 MiB");

    // Nothing is shared without the permission to read files, and the
    // person is told why.
    m_app.permissions().revoke(kavu::ui::Permission::ReadFiles);
    EXPECT_FALSE(send(kavu::ui::FileDropped{notes.string()}));
    EXPECT_FALSE(m_app.attachments().import_pending());
    EXPECT_EQ(m_app.interface_state().notice.text, "Sharing files is not permitted here");
}

TEST_F(AttachFlowTest, AnAttachmentCardOpensAndSavesTheSharedFile) {
    std::vector<uint8_t> png = solid_png(40, 30, 0xff00ff00);
    ASSERT_TRUE(m_app.import_attachment("c_crit", write("leaf.png", png).string()));
    settle();
    std::vector<MessageView> posted = with_attachments("c_crit");
    ASSERT_EQ(posted.size(), 1u);
    frame();

    fs::path downloads = m_dir / "Downloads";
    std::vector<fs::path> handed;
    // Both portal calls return an empty answer. Saving therefore falls back to `downloads`, and
    // opening goes through `open_without_portal`, which only records the path.
    m_app.set_export_work(attachments::ExportJobs::Work{
        .read_blob = {},
        .choose_save_path = [](std::string_view,
                               std::stop_token) { return attachments::PortalAnswer{}; }, // no portal
        .open_file = [](const fs::path&, std::stop_token) { return attachments::PortalAnswer{}; },
        .open_without_portal = [&handed](const fs::path& path) -> std::optional<std::string> {
            handed.push_back(path);
            return std::nullopt;
        },
        .downloads = [downloads] { return downloads; },
    });
    auto settle_export = [&] {
        ASSERT_TRUE(m_app.exports().wait_for_result(20s));
        frame();
    };

    // The card's menu offers both.
    const HitRegion* card = region(HitTarget::with_id(HitKind::Attachment, posted[0].id));
    ASSERT_TRUE(card) << "the card is a target";
    // A secondary press on the card opens its context menu.
    press(centre(*card), ui::PointerButton::Secondary);
    std::vector<std::string> labels;
    for (const auto& item : m_app.interface_state().menu.items())
        labels.push_back(item.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Open", "Save as…"}));
    ASSERT_TRUE(act(std::string(ui::ContextMenu::kItemIdPrefix) + "16"));
    EXPECT_EQ(m_app.interface_state().notice.text, "Saving leaf.png…");
    settle_export();
    EXPECT_EQ(m_app.interface_state().notice.text, "Saved to " + (downloads / "leaf.png").string());
    EXPECT_EQ(fs::file_size(downloads / "leaf.png"), png.size());

    // A click opens it: one copy, reused while it is unchanged.
    frame();
    card = region(HitTarget::with_id(HitKind::Attachment, posted[0].id));
    ASSERT_TRUE(card);
    // Opening writes a copy. "leaf.png" already exists from the save, so the copy is "leaf
    // (2).png". The second open, by resource address, hands over that same copy.
    click(*card);
    settle_export();
    EXPECT_EQ(m_app.interface_state().notice.text, "Opened leaf.png");
    ASSERT_TRUE(act("chat.attachment:" + posted[0].id));
    settle_export();
    EXPECT_EQ(handed, (std::vector<fs::path>{downloads / "leaf (2).png", downloads / "leaf (2).png"}));

    // The notice goes by itself.
    advance(7s);
    frame();
    EXPECT_EQ(m_app.interface_state().notice.text, "");
}

} // namespace
} // namespace chat::app
