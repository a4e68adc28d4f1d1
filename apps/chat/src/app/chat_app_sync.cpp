// The synchronise hook and the view refresh.
#include "app/chat_app.h"
#include "app/frame/message_list.h"

#include "doc/readers.h"
#include "doc/schema.h"
#include "doc/seed.h"
#include "doc/writers.h"

#include <algorithm>
#include <set>

namespace chat::app {

namespace ui = kavu::ui;

void ChatApp::sync(ui::SyncContext& context) {
    m_doc = context.document;
    m_services = &context.services;

    // 1. A leave asked for while in a call.
    if (m_call->has_pending_leave())
        m_call->run_pending_leave();
    // 2. A call handed over from outside the main view.
    m_call->run_pending_resume();
    // 3. The answer to a screen-capture request, when one has come.
    poll_screen_share();

    if (!m_doc)
        return;
    // 4. Starting content (changes nothing once seeded).
    seed();
    // 5. Once per run.
    if (!m_flags.migrated) {
        m_flags.migrated = true;
        doc::migrate_attachment_paths(*m_doc);
    }
    // 6. A call state change made outside a control.
    m_call->run_pending_publication();
    // 7. Attachment listing and import results; a finished import posts its
    // message here. Saved and opened files report how it went.
    collect_attachment_results();
    collect_export_results();

    // 8. Changes to and from the document's sync member, then the refresh
    // with its repairs and who is connected now; then the current channel's
    // unread.
    exchange_with_member();
    refresh();
    bool replaced = false;
    if (!m_view.workspaces.empty() && !m_view.find_workspace(m_selection.workspace)) {
        m_selection.workspace = m_view.workspaces.front().id;
        m_selection.context_workspace = m_selection.workspace;
        m_selection.channel.clear();
        replaced = true;
    }
    if (m_selection.thread && !m_view.find_message(*m_selection.thread)) {
        close_thread();
    }
    if (replaced)
        refresh();
    apply_connected_presence();
    follow_join();
    fetch_missing_blobs();
    mark_current_channel_read();
    // Then notifications of new messages, and the ones the person activated.
    notify_new_messages();
    open_activated_notifications(context.services);
    // Pictures start loading before the first frame that shows them.
    prefetch_message_images(*this);

    // 9. Call media: connections to the other participants, received
    // packets through their filters to routing.
    m_call->media_tick();
}

void ChatApp::seed() {
    crdt::Document& doc = *m_doc;
    if (m_flags.live) {
        doc::seed_home(doc, m_identity.id, m_identity.name, m_identity.initials);
        // A status the person chose ("dnd", "idle") outlives start-ups and
        // synchronisations; an earlier run's "offline" turns online.
        doc::refresh_local_person(doc, m_identity.id, m_identity.name, m_identity.initials,
                                  m_identity.color_idx);
    } else if (m_flags.starter) {
        doc::seed_home(doc, m_identity.id, m_identity.name, m_identity.initials);
    } else {
        doc::seed_demo(doc);
    }
    if (doc.pending_ops() > 0)
        doc.commit();
}

std::string ChatApp::first_channel_in_sidebar_order(std::string_view workspace) const {
    // The sidebar lists categories in order, each with its channels; archived
    // channels are not listed, and a channel outside every category comes
    // after them.
    for (const CategoryEntry& category : m_view.categories) {
        if (category.workspace != workspace)
            continue;
        for (const ChannelEntry& c : m_view.channels)
            if (c.workspace == workspace && c.category == category.id && !c.archived)
                return c.id;
    }
    for (const ChannelEntry& c : m_view.channels)
        if (c.workspace == workspace && !c.archived && !m_view.find_category(c.category))
            return c.id;
    return {};
}

void ChatApp::refresh() {
    if (!m_doc)
        return;
    const crdt::Document& doc = *m_doc;
    auto inputs = [&] {
        return ReadInputs{.revision = doc.revision(),
                          .workspace = m_selection.workspace,
                          .context_workspace = m_selection.context_workspace,
                          .channel = m_selection.channel,
                          .identity = m_identity.id};
    };
    if (m_refreshed && *m_refreshed == inputs()) {
        refresh_composers();
        return;
    }
    m_view.workspaces = doc::list_workspaces(doc);
    m_view.channels = doc::list_channels(doc);
    m_view.categories = doc::list_categories(doc);

    if (!m_view.find_workspace(m_selection.context_workspace)) {
        if (m_view.find_workspace(m_selection.workspace))
            m_selection.context_workspace = m_selection.workspace;
        else if (!m_view.workspaces.empty())
            m_selection.context_workspace = m_view.workspaces.front().id;
    }

    const ChannelEntry* current = m_view.find_channel(m_selection.channel);
    if (!current || current->workspace != m_selection.workspace) {
        std::string first = first_channel_in_sidebar_order(m_selection.workspace);
        if (!first.empty())
            m_selection.channel = std::move(first);
    }

    for (ChannelEntry& c : m_view.channels)
        c.unread = c.id == m_selection.channel ? 0 : m_figures.unread_count(doc, c.id, m_identity.id);

    m_view.users = doc::list_people(doc);
    m_view.calls.clear();
    for (const ChannelEntry& c : m_view.channels)
        if (c.voice && c.workspace == m_selection.workspace)
            m_view.calls[c.id] = doc::call_participants(doc, c.id);
    // The messages are read again only when the channel or something in its
    // messages changed since the last read (a revision never repeats for a
    // changed state), and then only the messages that changed.
    if (m_ui.list.note_messages_read(doc::channel_revision(doc, m_selection.channel), m_selection.channel)) {
        doc::reread_messages(doc, m_selection.channel, m_view.messages, m_message_reads);
        m_figures.note_views(doc, m_selection.channel, m_view.messages);
    }
    // After the messages: the open channel's people come from its views.
    m_view.people =
        workspace_people(doc, m_view.users, m_view.channels, m_selection.workspace, m_identity, &m_figures);

    m_refreshed = inputs();

    refresh_composers();
}

void ChatApp::refresh_composers() {
    const crdt::Document& doc = *m_doc;
    const ChannelEntry* channel = m_view.find_channel(m_selection.channel);
    std::string main_text = doc::draft_text(doc, m_selection.channel).value_or("");
    if (m_composers.main.text() != main_text)
        m_composers.main.set_text(main_text);
    m_composers.main.set_placeholder("Message #" + (channel ? channel->name : std::string()));
    m_composers.main.set_local_author(m_identity.id);

    std::string thread_text;
    if (m_selection.thread)
        thread_text = doc::draft_text(doc, doc::thread_draft_key(m_selection.channel, *m_selection.thread))
                          .value_or("");
    if (m_composers.thread.text() != thread_text)
        m_composers.thread.set_text(thread_text);
    m_composers.thread.set_placeholder("Reply…");
    m_composers.thread.set_local_author(m_identity.id);
}

void ChatApp::mark_current_channel_read() {
    if (!m_nav.read_marking || m_selection.channel.empty() || !m_doc)
        return;
    // Counting walks the whole channel; once per state is enough.
    ReadInputs inputs{
        .revision = m_doc->revision(), .channel = m_selection.channel, .identity = m_identity.id};
    if (m_read_marked == inputs)
        return;
    m_read_marked = inputs;
    auto count = static_cast<int64_t>(m_figures.top_level_count(*m_doc, m_selection.channel));
    if (count <= doc::read_marker(*m_doc, m_selection.channel, m_identity.id))
        return;
    dispatch(ChatAction{
        ChatAction::MarkRead{.channel = m_selection.channel, .user = m_identity.id, .count = count}});
    if (ChannelEntry* entry = m_view.find_channel(m_selection.channel))
        entry->unread = 0;
}

std::string ChatApp::person_name(std::string_view id) const {
    return app::person_name(id, m_view, m_presence, m_identity);
}

std::vector<MentionCandidate> ChatApp::mention_candidates() const {
    return app::mention_candidates(m_view, m_presence, m_identity);
}

} // namespace chat::app

namespace chat::app {

std::string ChatApp::window_title() const {
    std::string title(kAppTitle);
    const ChannelEntry* channel = m_view.find_channel(m_selection.channel);
    if (!channel)
        return title;
    std::string prefix = (channel->voice ? "🔊 " : "#") + channel->name;
    if (const WorkspaceEntry* workspace = m_view.find_workspace(channel->workspace);
        workspace && !workspace->name.empty())
        prefix += " — " + workspace->name;
    return prefix + " — " + title;
}

} // namespace chat::app
