// Sharing the document with other people: the invite and join dialogs and
// their actions, the exchange of changes with the in-process sync member,
// and who is connected now.
#include "app/chat_app.h"

#include "actions/resources.h"
#include "app/frame/attachment_card.h"
#include "app/interaction/focus.h"

#include <blobstore/blob_store.h>
#include <ui/log.h>
#include <ui/wake.h>

#include <algorithm>

namespace chat::app {

namespace ui = kavu::ui;
using kavu::actions::ActionAddress;
using kavu::actions::ActionSpec;
using kavu::actions::OperationType;
using kavu::actions::Resource;

namespace {

// The address of the one sharing resource; sharing_resource pairs it with kSharingKind.
constexpr std::string_view kSharingAddress = "document";

// The payload {"open": "invite"} is what perform_sharing reads to open the invite dialog.
ActionSpec invite_spec() {
    return ActionSpec::operation("invite", "Invite people…", std::string(kSharingKind), OperationType::Effect,
                                 nlohmann::json{{"open", "invite"}});
}

// The entered text becomes the operation's payload, which perform_sharing then acts on.
ActionSpec join_spec() {
    return ActionSpec::with_text(
        "join", "Join a workspace…", {"Invite ticket", "kavu-chat:…"}, std::string(kSharingKind),
        OperationType::Effect, [](std::string_view text) {
            std::string ticket(text);
            // Only spaces and line feeds are dropped here; perform_sharing's join path cleans the
            // text again through clean_ticket.
            std::erase_if(ticket, [](char c) { return c == ' ' || c == '\n'; });
            // Text that is empty after stripping, such as " \n", opens the join dialog instead;
            // any other text, such as "ab cd", becomes {"join": "abcd"}, which perform_sharing
            // submits at once.
            return ticket.empty() ? nlohmann::json{{"open", "join"}} : nlohmann::json{{"join", ticket}};
        });
}

// A pasted ticket without the white space around it or breaks inside it.
std::string clean_ticket(std::string_view text) {
    // Spaces, tabs, carriage returns and line feeds are removed anywhere in the text, so "ab
    // c\r\nd" becomes "abcd"; other characters stay as they are.
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t')
            out += c;
    return out;
}

} // namespace

void ChatApp::attach_sync(std::unique_ptr<sync::SyncNode> member) {
    // Clearing or replacing the member resets the pushed clock, so the next exchange pushes again,
    // and sets the member flag, so the next exchange pulls everything the new member holds.
    m_sync = std::move(member);
    m_pushed_clock.reset();
    m_member_news->store(true);
    // The wanted set is per member; clearing it lets fetch_missing_blobs ask the new member for
    // every missing blob again.
    m_wanted_blobs.clear();
    if (!m_sync)
        return;
    // The callbacks only raise the captured flags and wake the window loop; exchange_with_member
    // and fetch_missing_blobs consume the flags during the next synchronisation.
    m_sync->set_on_applied([news = m_member_news] {
        news->store(true);
        ui::wake_window_loop();
    });
    m_sync->set_on_blob([news = m_blob_news](const std::string&) {
        news->store(true);
        ui::wake_window_loop();
    });
}

void ChatApp::attach_sync_when_started(std::future<std::unique_ptr<sync::SyncNode>> starting) {
    // The future is only stored; exchange_with_member polls it without blocking and attaches the
    // member once it is ready.
    m_sync_starting = std::move(starting);
}

void ChatApp::fetch_missing_blobs() {
    if (!m_sync)
        return;
    // The flag is read and cleared together, so one arrival triggers one retry pass over the
    // loaded messages.
    bool arrived = m_blob_news->exchange(false);
    for (const MessageView& m : m_view.messages) {
        if (!m.attachment)
            continue;
        const std::string& key = m.attachment->blob();
        if (!blobstore::is_key(key))
            continue;
        if (arrived && blobstore::has(key)) {
            // An image whose load had failed is forgotten so that it is tried again now that its
            // blob is stored.
            m_images->forget_failed(image_address(key));
            m_flags.redraw = true;
        }
        if (m_wanted_blobs.contains(key))
            continue;
        // Keys are recorded even when the blob is present, so each key is looked at once per
        // attached member.
        m_wanted_blobs.insert(key);
        // Only blobs in the Missing state are requested; blobs in any other state are not asked
        // for again.
        if (blobstore::state(key) == blobstore::BlobState::Missing)
            m_sync->want_blob(key);
    }
}

// ---- Dialogs ----

bool ChatApp::open_invite_dialog() {
    if (!m_sync) {
        // perform_sharing turns this false result into an error.
        show_notice("This run does not share the document");
        return false;
    }
    // Closing first clears whatever an earlier dialog left; with nothing open it does not move the
    // keyboard.
    close_sharing_dialog();
    SharingDialog& dialog = m_ui.sharing;
    dialog.kind = SharingDialog::Kind::Invite;
    dialog.ticket = m_sync->ticket().to_text();
    // The ticket is copied as soon as the dialog opens.
    copy_invite();
    m_flags.redraw = true;
    return true;
}

bool ChatApp::open_join_dialog() {
    if (!m_sync) {
        show_notice("This run does not share the document");
        return false;
    }
    close_sharing_dialog();
    SharingDialog& dialog = m_ui.sharing;
    dialog.kind = SharingDialog::Kind::Join;
    // Keyboard focus leaves the composers so that typing goes into the ticket field.
    give_keyboard_to(*this, ComposerFocus::None);
    dialog.field.set_focused(true);
    m_flags.redraw = true;
    return true;
}

void ChatApp::copy_invite() {
    SharingDialog& dialog = m_ui.sharing;
    if (dialog.kind != SharingDialog::Kind::Invite || dialog.ticket.empty())
        return;
    // m_services is set in sync; before it is set, the status asks for a manual copy.
    if (m_services) {
        m_services->clipboard().set_text(dialog.ticket);
        dialog.status = "Copied to the clipboard";
        dialog.failed = false;
    } else {
        dialog.status = "Copy the ticket above";
    }
    m_flags.redraw = true;
}

void ChatApp::close_sharing_dialog() {
    SharingDialog& dialog = m_ui.sharing;
    bool was_open = dialog.open();
    dialog.kind = SharingDialog::Kind::None;
    dialog.ticket.clear();
    dialog.field.set_text("");
    dialog.field.set_focused(false);
    dialog.status.clear();
    dialog.failed = false;
    dialog.joining_from.reset();
    // Focus is reset and the keyboard returned only when a dialog was open, so the close at the
    // start of each open call leaves the composers alone.
    if (was_open) {
        m_ui.focus_index.reset();
        m_ui.focus_id.clear();
        m_ui.focus_visible = false;
        give_keyboard_to(*this, m_composers.thread_focus ? ComposerFocus::Thread : ComposerFocus::Main);
    }
    m_flags.redraw = true;
}

void ChatApp::submit_join() {
    SharingDialog& dialog = m_ui.sharing;
    if (dialog.kind != SharingDialog::Kind::Join)
        return;
    // A successful join leaves the dialog open; follow_join closes it later.
    std::string ticket = clean_ticket(dialog.field.text());
    if (ticket.empty()) {
        dialog.status = "Paste an invite ticket first";
        dialog.failed = true;
        return;
    }
    auto joined = join_workspace(ticket);
    if (!joined) {
        dialog.status = "This ticket cannot be used: " + joined.error_text();
        dialog.failed = true;
        return;
    }
    // These are the workspace ids known before joining; follow_join treats any id not among them
    // as the inviter's.
    std::vector<std::string> known;
    for (const WorkspaceEntry& w : m_view.workspaces)
        known.push_back(w.id);
    dialog.joining_from = std::move(known);
    dialog.status = "Connecting to the inviter…";
    dialog.failed = false;
    m_flags.redraw = true;
}

kavu::Result<void> ChatApp::join_workspace(std::string_view ticket) {
    if (!m_sync)
        return kavu::make_error("this run does not share the document");
    // The ticket is cleaned and parsed to check it before the member sees it, and the member
    // receives the cleaned text.
    std::string text = clean_ticket(ticket);
    if (auto parsed = sync::Ticket::parse(text); !parsed)
        return parsed.error();
    // A ticket whose address id is this member's own id is refused.
    if (auto self = sync::Ticket::parse(text); self && self->addr.id == m_sync->id())
        return kavu::make_error("this is your own invite");
    return m_sync->join(text);
}

// Once the inviter's workspaces are here the first new one opens and the
// dialog closes; a join whose inviter shares only workspaces this document
// already has closes when the first peer is connected.
void ChatApp::follow_join() {
    SharingDialog& dialog = m_ui.sharing;
    // This runs only after submit_join has recorded the workspaces known before the join.
    if (dialog.kind != SharingDialog::Kind::Join || !dialog.joining_from)
        return;
    const std::vector<std::string>& before = *dialog.joining_from;
    // The first workspace in view order that is not in the snapshot is opened.
    for (const WorkspaceEntry& w : m_view.workspaces)
        if (std::find(before.begin(), before.end(), w.id) == before.end()) {
            // The id and name are copied first because refresh replaces m_view.workspaces, which w
            // points into.
            std::string id = w.id;
            std::string name = w.name.empty() ? std::string("workspace") : w.name;
            close_sharing_dialog();
            m_nav.inbox_view = false;
            m_selection.workspace = id;
            m_selection.context_workspace = id;
            // With the channel and thread cleared, refresh selects the first channel in sidebar
            // order.
            m_selection.channel.clear();
            m_selection.thread.reset();
            m_nav.thread_shown = false;
            refresh();
            show_notice("Joined " + name);
            return;
        }
    // While no new workspace has arrived, a connected peer only changes the status text, and the
    // comparison keeps it from redrawing on every pass.
    if (!m_connected.empty() && dialog.status != "Connected, receiving the document…") {
        dialog.status = "Connected, receiving the document…";
        m_flags.redraw = true;
    }
}

// ---- Changes to and from the member ----

void ChatApp::exchange_with_member() {
    // The deferred start waits until nothing is pending, then runs the starter once, on another
    // thread, with a fork of the document; clearing the starter keeps it from running again.
    if (m_sync_starter && m_doc && m_doc->pending_ops() == 0) {
        m_sync_starting = std::async(std::launch::async,
                                     [start = std::move(m_sync_starter), replica = m_doc->fork()]() mutable {
                                         return start(std::move(replica));
                                     });
        m_sync_starter = nullptr;
    }
    if (m_sync_starting.valid() &&
        m_sync_starting.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        attach_sync(m_sync_starting.get());
        m_flags.redraw = true;
    }
    if (!m_sync || !m_doc)
        return;
    crdt::Document& doc = *m_doc;
    // Local changes go to the member at once (it sends them to every peer):
    // whatever the member lacks of this document.
    if (doc.pending_ops() == 0) {
        std::map<crdt::ActorId, uint64_t> clock = doc.clock();
        // An unchanged clock means nothing new since the last push.
        if (clock != m_pushed_clock) {
            std::map<crdt::ActorId, uint64_t> theirs;
            m_sync->read([&](crdt::Document& replica) { theirs = replica.clock(); });
            // The member's clock limits the bytes to changes the member lacks.
            std::vector<uint8_t> bytes = doc.changes_since(theirs);
            if (!bytes.empty())
                m_sync->edit([&](crdt::Document& replica) {
                    if (auto applied = replica.apply_changes(bytes); !applied)
                        ui::log::warn("sync: local changes not taken by the member: " + applied.error_text());
                });
            // The clock is recorded after the push so that the same state is not pushed twice.
            m_pushed_clock = std::move(clock);
        }
    }
    // What peers sent is applied here straight away, not after the member's
    // next write of the file.
    if (m_member_news->exchange(false)) {
        // Only changes missing from the local clock are pulled, and a redraw follows only when at
        // least one was applied.
        std::map<crdt::ActorId, uint64_t> have = doc.clock();
        std::vector<uint8_t> bytes;
        m_sync->read([&](crdt::Document& replica) { bytes = replica.changes_since(have); });
        if (!bytes.empty()) {
            if (auto applied = doc.apply_changes(bytes); !applied)
                ui::log::warn("sync: received changes not applied: " + applied.error_text());
            else if (*applied > 0)
                m_flags.redraw = true;
        }
    }
    // Who is connected now.
    std::vector<std::string> connected;
    // Peers without a user, and peers that are the local identity, are left out of the connected
    // list.
    for (const sync::PeerView& peer : m_sync->connected())
        if (!peer.user.empty() && !m_identity.is_local(peer.user))
            connected.push_back(peer.user);
    // Sorting and removing duplicates makes the comparison independent of peer order and lets
    // apply_connected_presence use a binary search.
    std::sort(connected.begin(), connected.end());
    connected.erase(std::unique(connected.begin(), connected.end()), connected.end());
    if (connected != m_connected) {
        m_connected = std::move(connected);
        // The people are read again, from their stored presence.
        m_refreshed.reset();
        m_flags.redraw = true;
    }
}

// sync runs this after refresh, so a rebuilt people list gets the connection state laid over it.
void ChatApp::apply_connected_presence() {
    if (!m_sync)
        return;
    // The search relies on m_connected staying sorted.
    auto connected = [&](std::string_view id) {
        return std::binary_search(m_connected.begin(), m_connected.end(), id);
    };
    for (PersonEntry& p : m_view.people) {
        // The local person always counts as here; an absent person becomes Offline, while a
        // present one moves from Offline to Online and keeps any other status, such as dnd or
        // idle.
        bool here = m_identity.is_local(p.id) || connected(p.id);
        if (!here)
            p.status = PresenceStatus::Offline;
        else if (p.status == PresenceStatus::Offline)
            p.status = PresenceStatus::Online;
    }
    // Someone connected who has not taken part in this workspace yet is
    // listed too, as the document (or their hello) names them.
    for (const std::string& id : m_connected) {
        if (m_view.find_person(id))
            continue;
        PersonEntry entry;
        // The document's user list comes first, then a connected peer's name, and finally the bare
        // id as the name.
        if (const PersonEntry* user = m_view.find_user(id))
            entry = *user;
        else
            for (const sync::PeerView& peer : m_sync->connected())
                if (peer.user == id)
                    entry = PersonEntry{.id = id, .name = peer.name.empty() ? id : peer.name};
        entry.id = id;
        if (entry.name.empty())
            entry.name = id;
        if (entry.status == PresenceStatus::Offline)
            entry.status = PresenceStatus::Online;
        m_view.people.push_back(std::move(entry));
    }
}

// ---- Actions ----

void ChatApp::add_sharing_actions(Resource& resource) const {
    // The invite action is added only to workspace resources, and only while a member is attached.
    if (m_sync && resource.kind() == kWorkspaceKind)
        resource.with_action(invite_spec());
}

std::optional<Resource> ChatApp::sharing_resource() const {
    if (!m_sync)
        return std::nullopt;
    // Without a member there is no sharing resource at all; with one, it offers both invite and
    // join.
    Resource r(ActionAddress{std::string(kSharingKind), std::string(kSharingAddress)}, "Sharing");
    r.with_type_label("Sharing");
    r.with_action(invite_spec());
    r.with_action(join_spec());
    return r;
}

kavu::Result<nlohmann::json> ChatApp::perform_sharing(const nlohmann::json& given) {
    nlohmann::json payload = given;
    if (given.is_string()) {
        // A string payload is parsed as JSON without exceptions; a parse failure comes back as a
        // discarded value.
        payload = nlohmann::json::parse(given.get<std::string>(), nullptr, false);
        if (payload.is_discarded())
            return kavu::make_error("sharing operation is not JSON");
    }
    // Exactly one key is accepted: {"open": "invite"}, {"open": "join"} or {"join": "<ticket>"}.
    if (!payload.is_object() || payload.size() != 1)
        return kavu::make_error("sharing operation must be {\"open\": …} or {\"join\": …}");
    if (auto open = payload.find("open"); open != payload.end() && open->is_string()) {
        bool opened = false;
        if (*open == "invite")
            opened = open_invite_dialog();
        else if (*open == "join")
            opened = open_join_dialog();
        else
            return kavu::make_error("unknown sharing dialog \"" + open->get<std::string>() + "\"");
        if (!opened)
            return kavu::make_error("this run does not share the document");
        return nlohmann::json{{"status", "done"}};
    }
    if (auto join = payload.find("join"); join != payload.end() && join->is_string()) {
        if (!open_join_dialog())
            return kavu::make_error("this run does not share the document");
        // The ticket goes through the same field and submit path as a pasted one, so a failure is
        // read back from the dialog's status.
        m_ui.sharing.field.set_text(join->get<std::string>());
        submit_join();
        if (m_ui.sharing.failed)
            return kavu::make_error(m_ui.sharing.status);
        return nlohmann::json{{"status", "done"}};
    }
    // A single key whose value is not a string, or any other single key, ends here.
    return kavu::make_error("sharing operation must be {\"open\": …} or {\"join\": …}");
}

} // namespace chat::app
