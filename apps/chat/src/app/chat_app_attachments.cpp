// Sharing files: starting imports and collecting the listing and import
// results (stage 7 of the synchronisation).
#include "app/chat_app.h"
#include "app/frame/composer.h"

#include "actions/fresh_id.h"
#include "doc/readers.h"

#include <algorithm>

namespace chat::app {

namespace ui = kavu::ui;

bool ChatApp::attachments_permitted() const {
    return m_permissions.check(ui::Permission::WriteDocument) &&
           m_permissions.check(ui::Permission::ReadFiles);
}

bool ChatApp::import_attachment(const std::string& channel, const std::string& path) {
    bool started = m_attachments->start_import(channel, m_identity.id, path, attachments_permitted());
    AttachPicker& picker = m_ui.popups.attach;
    picker.import_pending = m_attachments->import_pending();
    if (started || m_attachments->status() == attachments::kImportExhausted)
        picker.status = m_attachments->status();
    m_flags.redraw = true;
    return started;
}

bool ChatApp::drop_file(const std::string& path) {
    if (path.empty() || m_selection.channel.empty() || !m_view.find_channel(m_selection.channel))
        return false;
    return import_attachment(m_selection.channel, path);
}

void ChatApp::set_attachment_work(attachments::AttachmentJobs::Work work) {
    m_attachments = std::make_unique<attachments::AttachmentJobs>(std::move(work));
    m_ui.popups.attach.loading = false;
    m_ui.popups.attach.import_pending = false;
}

void ChatApp::collect_attachment_results() {
    AttachPicker& picker = m_ui.popups.attach;
    if (auto listing = m_attachments->take_listing(m_ui.popups.attach_picker_open)) {
        picker.loading = m_attachments->listing_pending();
        if (listing->outcome == attachments::AttachmentJobs::ListingOutcome::Loaded)
            picker.files = attach_files_for(listing->entries);
        picker.status = m_attachments->status();
        m_flags.redraw = true;
    }
    // Asked of the document itself: the view may predate this pass's changes.
    auto conversation_exists = [this](std::string_view channel) {
        if (!m_doc)
            return false;
        auto channels = doc::list_channels(*m_doc);
        return std::any_of(channels.begin(), channels.end(),
                           [&](const ChannelEntry& c) { return c.id == channel; });
    };
    if (auto imported = m_attachments->take_import(attachments_permitted(), conversation_exists)) {
        picker.import_pending = m_attachments->import_pending();
        picker.status = m_attachments->status();
        if (imported->post)
            post_attachment(*imported->post);
        m_flags.redraw = true;
    }
}

void ChatApp::post_attachment(const attachments::ImportPost& post) {
    dispatch(ChatAction{ChatAction::SendMessage{.channel = post.channel,
                                                .id = fresh_id("m_"),
                                                .author = post.user,
                                                .ts = interface_now(),
                                                .text = {},
                                                .attachment = post.attachment}});
    if (post.channel == m_selection.channel) {
        // The shared file comes into view, as a sent message does.
        m_ui.list.scroll_offset = 0;
        m_nav.read_marking = true;
    }
    // The choice is made: the picker has done its work.
    m_ui.popups.attach_picker_open = false;
}

} // namespace chat::app
