// Sharing files: starting imports and collecting the listing and import
// results (stage 7 of the synchronisation); saving and opening shared files.
#include "app/chat_app.h"
#include "app/frame/composer.h"

#include "actions/fresh_id.h"
#include "doc/readers.h"

#include <algorithm>

namespace chat::app {

namespace ui = kavu::ui;

// Sharing needs both writing to the document and reading files. `import_attachment` passes this
// result when it starts an import, and `collect_attachment_results` passes it again to
// `take_import`, so the permission is checked both when the import starts and when its result is
// taken.
bool ChatApp::attachments_permitted() const {
    return m_permissions.check(ui::Permission::WriteDocument) &&
           m_permissions.check(ui::Permission::ReadFiles);
}

bool ChatApp::import_attachment(const std::string& channel, const std::string& path) {
    bool started = m_attachments->start_import(channel, m_identity.id, path, attachments_permitted());
    AttachPicker& picker = m_ui.popups.attach;
    // The picker's pending mark follows the jobs object whatever the outcome, so a refused start
    // still leaves the mark correct.
    picker.import_pending = m_attachments->import_pending();
    // The status reaches the picker only when the import started or the jobs report
    // `kImportExhausted`. Any other refusal leaves the picker's earlier status as it was.
    if (started || m_attachments->status() == attachments::kImportExhausted)
        picker.status = m_attachments->status();
    m_flags.redraw = true;
    return started;
}

bool ChatApp::drop_file(const std::string& path) {
    // The checks run in order: empty path, no open conversation (none selected, or the selected
    // one is no longer in the view), no permission, then an import already pending. Each refusal
    // shows a notice and returns false without touching the jobs, so a drop starts at most one
    // import at a time.
    if (path.empty())
        return false;
    if (m_selection.channel.empty() || !m_view.find_channel(m_selection.channel)) {
        show_notice("Open a conversation to share a file in it");
        return false;
    }
    if (!attachments_permitted()) {
        show_notice("Sharing files is not permitted here");
        return false;
    }
    if (m_attachments->import_pending()) {
        show_notice("Another attachment is still being imported");
        return false;
    }
    bool started = import_attachment(m_selection.channel, path);
    // The picker, which shows the import's progress, is not open for a
    // drop: its status shows over the conversation instead.
    if (!m_ui.popups.attach_picker_open)
        show_notice(m_attachments->status());
    return started;
}

void ChatApp::set_attachment_work(attachments::AttachmentJobs::Work work) {
    // Replacing the jobs object drops whatever listing or import the old one held, so the picker's
    // loading and pending marks are cleared to match.
    m_attachments = std::make_unique<attachments::AttachmentJobs>(std::move(work));
    m_ui.popups.attach.loading = false;
    m_ui.popups.attach.import_pending = false;
}

void ChatApp::collect_attachment_results() {
    AttachPicker& picker = m_ui.popups.attach;
    // A listing is taken only once one has arrived, and whether the picker is open is passed along
    // with the request. `loading` is read again afterwards because another listing may still be
    // pending. Only a `Loaded` outcome replaces the file list; any other outcome keeps the old
    // files but still updates the status.
    if (auto listing = m_attachments->take_listing(m_ui.popups.attach_picker_open)) {
        picker.loading = m_attachments->listing_pending();
        if (listing->outcome == attachments::AttachmentJobs::ListingOutcome::Loaded)
            picker.files = attach_files_for(listing->entries);
        picker.status = m_attachments->status();
        m_flags.redraw = true;
    }
    // Asked of the document itself: the view may predate this pass's changes.
    auto conversation_exists = [this](std::string_view channel) {
        // With no document, every channel counts as missing. Otherwise the channel list is read
        // afresh on each call.
        if (!m_doc)
            return false;
        auto channels = doc::list_channels(*m_doc);
        return std::any_of(channels.begin(), channels.end(),
                           [&](const ChannelEntry& c) { return c.id == channel; });
    };
    if (auto imported = m_attachments->take_import(attachments_permitted(), conversation_exists)) {
        picker.import_pending = m_attachments->import_pending();
        picker.status = m_attachments->status();
        // As in `drop_file`, the status shows as a notice only when the picker is closed. A
        // finished import without a post changes the status and nothing else.
        if (!m_ui.popups.attach_picker_open)
            show_notice(picker.status);
        if (imported->post)
            post_attachment(*imported->post);
        m_flags.redraw = true;
    }
}

void ChatApp::post_attachment(const attachments::ImportPost& post) {
    // The message has empty text and carries the attachment. Its author comes from the post rather
    // than from the current identity, and its id and time are made here.
    dispatch(ChatAction{ChatAction::SendMessage{.channel = post.channel,
                                                .id = fresh_id("m_"),
                                                .author = post.user,
                                                .ts = interface_now(),
                                                .text = {},
                                                .attachment = post.attachment}});
    // The list is scrolled and marked read only when the file went to the conversation on screen.
    // The picker closes in either case.
    if (post.channel == m_selection.channel) {
        // The shared file comes into view, as a sent message does.
        m_ui.list.scroll_offset = 0;
        m_nav.read_marking = true;
    }
    // The choice is made: the picker has done its work.
    m_ui.popups.attach_picker_open = false;
}

void ChatApp::set_export_work(attachments::ExportJobs::Work work) {
    // Replacing the jobs object drops any export still held by the previous one.
    m_exports = std::make_unique<attachments::ExportJobs>(std::move(work));
}

bool ChatApp::save_attachment(const std::string& message) {
    return start_export(message, attachments::ExportRequest::Kind::Save);
}

bool ChatApp::open_attachment(const std::string& message) {
    return start_export(message, attachments::ExportRequest::Kind::Open);
}

bool ChatApp::start_export(const std::string& message, attachments::ExportRequest::Kind kind) {
    const MessageView* m = m_view.find_message(message);
    // A message missing from the view, or one without an attachment, fails quietly. Only reading
    // files must be permitted, not writing the document.
    if (!m || !m->attachment)
        return false;
    if (!m_permissions.check(ui::Permission::ReadFiles)) {
        show_notice("Saving files is not permitted here");
        return false;
    }
    const Attachment& a = *m->attachment;
    attachments::ExportRequest request{.kind = kind, .blob = a.blob(), .name = a.name(), .saved = {}};
    // If an earlier Open export already wrote this blob somewhere, that path goes with the request
    // as `saved`.
    if (auto it = m_opened_copies.find(a.blob()); it != m_opened_copies.end())
        request.saved = it->second;
    bool started = m_exports->start(std::move(request));
    // The jobs' status is shown whether or not the export started.
    show_notice(m_exports->status());
    return started;
}

void ChatApp::collect_export_results() {
    std::optional<attachments::ExportJobs::Finished> finished = m_exports->take_finished();
    if (!finished)
        return;
    // Only Open exports that report a written path are remembered, keyed by blob and replacing any
    // earlier path; Save results are never stored. The status is shown for every finished export.
    if (finished->request.kind == attachments::ExportRequest::Kind::Open && finished->written)
        m_opened_copies[finished->request.blob] = *finished->written;
    show_notice(finished->status);
}

void ChatApp::show_notice(std::string text) {
    // This replaces any notice already showing and leaves `shown` empty.
    m_ui.notice = Notice{.text = std::move(text), .shown = std::nullopt};
    m_flags.redraw = true;
}

} // namespace chat::app
