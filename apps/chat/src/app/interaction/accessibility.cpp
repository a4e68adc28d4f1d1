/*
 * Builds the assistive tree for the chat window from the state the last frame left behind. A
 * window root holds the focus entries, the open conversation's heading and the message list. When
 * present, it also holds the notice, the open context menu, the sharing dialog's texts and the bar
 * of connected people. Every child's bounds come from rectangles recorded while drawing, so the
 * tree follows the last laid-out frame. At most one focus entry is marked as holding the keyboard.
 */
#include "actions/text.h"
#include "app/chat_app.h"
#include "app/frame/frame.h"
#include "app/interaction/focus.h"

namespace chat::app {

namespace ui = kavu::ui;

namespace {

// Where the sharing dialog's controls stand in the last frame: the texts
// read from its nodes are among them.
ui::Rect sharing_controls(const HitRegions& regions) {
    ui::Rect all;
    for (const HitRegion& r : regions.all()) {
        switch (r.target.kind) {
        case HitKind::InviteTicket:
        case HitKind::InviteCopy:
        case HitKind::JoinTicketField:
        case HitKind::JoinSubmit:
        case HitKind::SharingClose:
            // The first matching region seeds the union and later ones widen it; with no dialog
            // regions in the frame the result stays empty.
            all = all.is_empty() ? r.rect : all.united(r.rect);
            break;
        default:
            break;
        }
    }
    return all;
}

} // namespace

std::optional<ui::AccessNode> ChatApp::accessibility_tree() {
    ui::AccessNode root{.id = "chat",
                        .label = "Chat",
                        .description = m_nav.inbox_view ? "Inbox: conversations across Kavu workspaces"
                                                        : "Channels in the current Kavu workspace",
                        .bounds = m_ui.window,
                        .kind = ui::AccessKind::Window};
    // The keyboard focus: the control the focus ring is on, else the text
    // field that takes typed keys.
    auto has_keyboard = [&](const FocusEntry& e) {
        // While the focus ring is shown, only the entry whose id was last focused counts and
        // composer focus is ignored; otherwise a composer entry counts when its text input holds
        // focus.
        if (m_ui.focus_index && m_ui.focus_visible && !m_ui.focus_id.empty())
            return e.id == m_ui.focus_id;
        switch (e.target.kind) {
        case HitKind::FocusMain:
            return m_composers.main.focused();
        case HitKind::FocusThread:
            return m_composers.thread.focused();
        case HitKind::FocusEdit:
            return m_composers.editor.focused();
        case HitKind::FocusRename:
            return m_composers.rename.focused();
        default:
            return false;
        }
    };
    // Only the first entry that passes is marked, so two entries standing for one composer or one
    // id never both report focus.
    bool focus_given = false;
    for (FocusEntry& e : focus_entries(*this)) {
        bool focused = !focus_given && has_keyboard(e);
        focus_given = focus_given || focused;
        ui::AccessNode node{.id = std::move(e.id),
                            .label = std::move(e.label),
                            .bounds = e.bounds,
                            .kind = e.kind,
                            .state = e.state};
        node.focused = focused;
        root.children.push_back(std::move(node));
    }
    // The heading is added only when the selected channel is still in the view; a topic that is
    // blank after trimming gives no description.
    if (const ChannelEntry* c = m_view.find_channel(m_selection.channel)) {
        root.children.push_back(
            ui::AccessNode{.id = "conversation-heading",
                           .label = (c->voice ? "🔊 " : "# ") + c->name,
                           .description = trim(c->topic).empty() ? std::string() : c->topic,
                           .bounds = m_ui.frame.header,
                           .kind = ui::AccessKind::Heading});
    }
    ui::AccessNode list{.id = "message-list",
                        .label = "Messages",
                        .bounds = m_ui.frame.message_list,
                        .kind = ui::AccessKind::List};
    // New messages of the open conversation are read out as they arrive.
    list.live = ui::AccessLive::Polite;
    // Rows scrolled out of the list have no place on screen.
    auto row_bounds = [&](std::string_view id) {
        for (const auto& [message, rect] : m_ui.frame.message_rows)
            if (message == id)
                return rect;
        return ui::Rect{};
    };
    // Only root messages are listed, since a message with a parent is a reply; an author missing
    // from the view is read as Unknown person.
    for (const MessageView& m : m_view.messages) {
        if (m.parent)
            continue;
        std::string author = m_view.find_person(m.author) ? person_name(m.author) : "Unknown person";
        list.children.push_back(ui::AccessNode{.id = m.id,
                                               .label = author + ": " + m.text,
                                               .bounds = row_bounds(m.id),
                                               .kind = ui::AccessKind::ListItem});
    }
    root.children.push_back(std::move(list));
    if (!m_ui.notice.text.empty())
        root.children.push_back(ui::AccessNode{.id = "chat.notice",
                                               .label = m_ui.notice.text,
                                               .bounds = m_ui.notice.bounds,
                                               .kind = ui::AccessKind::Label});
    // The open menu supplies its own subtree.
    if (m_ui.menu.is_open())
        root.children.push_back(m_ui.menu.accessibility());
    if (m_ui.sharing.open()) {
        // All three dialog texts share the union of the dialog controls' rectangles as their
        // bounds.
        const ui::Rect dialog = sharing_controls(m_ui.frame.regions);
        // The dialog's controls are the focus entries above; its title, what
        // it shares and how the join goes are read from here.
        root.children.push_back(ui::AccessNode{.id = "chat.sharing-title",
                                               .label = std::string(sharing_title(m_ui.sharing)),
                                               .bounds = dialog,
                                               .kind = ui::AccessKind::Heading});
        root.children.push_back(ui::AccessNode{.id = "chat.sharing-note",
                                               .label = std::string(sharing_note(m_ui.sharing)),
                                               .bounds = dialog,
                                               .kind = ui::AccessKind::Label});
        if (!m_ui.sharing.status.empty())
            root.children.push_back(ui::AccessNode{.id = "chat.sharing-status",
                                                   .label = m_ui.sharing.status,
                                                   .bounds = dialog,
                                                   .kind = ui::AccessKind::Label});
    }
    if (m_sync) {
        // Read from the identity bar at the sidebar's foot, under its list.
        const ui::Rect& list = m_ui.frame.sidebar_list;
        // The bar spans the list's width from its bottom edge down to the window's bottom, and
        // std::max keeps its height from going negative when the list reaches past the window;
        // with no sidebar list drawn the bar gets empty bounds.
        ui::Rect identity_bar = list.is_empty()
                                    ? ui::Rect{}
                                    : ui::Rect{list.x0, list.y1, list.x1, std::max(list.y1, m_ui.window.y1)};
        // With two people connected the label reads "Connected now: <first>, <second>"; with none
        // it reads "Connected now: nobody else".
        std::string label = "Connected now: ";
        if (m_connected.empty())
            label += "nobody else";
        for (size_t i = 0; i < m_connected.size(); ++i)
            label += (i ? ", " : "") + person_name(m_connected[i]);
        root.children.push_back(ui::AccessNode{.id = "chat.connected",
                                               .label = std::move(label),
                                               .bounds = identity_bar,
                                               .kind = ui::AccessKind::Label});
    }
    return root;
}

} // namespace chat::app
