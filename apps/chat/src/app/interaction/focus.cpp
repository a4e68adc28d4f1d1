/*
 * Turns the hit regions recorded by the last frame into an ordered list of focus entries, each
 * with an id, a spoken label, an assistive kind and a state, and keeps keyboard focus on that
 * list. Focus is held as an index plus the entry's id. Because the entries are rebuilt from the
 * regions on every call, resolve_focus re-finds the index by id after the layout changes and drops
 * focus once the id is gone. traverse_focus and set_focus_index move the ring and hand the
 * keyboard to a composer or the ticket field to match the chosen entry. ChatApp's focus_rect and
 * move_focus expose the same list under group 1.
 */
#include "app/interaction/focus.h"

#include "app/chat_app.h"
#include "app/interaction/semantic_ids.h"

#include <algorithm>
#include <unordered_map>

namespace chat::app {

namespace ui = kavu::ui;
using ui::AccessKind;

namespace {

// Checks only the byte structure: the lead byte sets a sequence length of 1 to 4, and each
// following byte must be a continuation byte. A sequence cut off at the end fails, so a lone
// trailing 0xC3 returns false.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // Lead patterns 0xxxxxxx, 110xxxxx, 1110xxxx and 11110xxx give 1, 2, 3 and 4; anything
        // else, including a stray continuation byte, gives 0.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

// The last component of a file reference; the whole reference when it has
// none or the component is not readable text.
std::string file_name(std::string_view reference) {
    std::string_view r = reference;
    // Trailing slashes are dropped first, so "docs/plans/" names "plans"; a reference made only of
    // slashes leaves an empty name and is returned whole.
    while (!r.empty() && r.back() == '/')
        r.remove_suffix(1);
    size_t slash = r.rfind('/');
    std::string_view name = slash == std::string_view::npos ? r : r.substr(slash + 1);
    if (name.empty() || !valid_utf8(name))
        return std::string(reference);
    return std::string(name);
}

// missing is returned when the workspace is not in the view.
std::string workspace_name(const ChatApp& app, std::string_view id, std::string_view missing) {
    const WorkspaceEntry* w = app.view().find_workspace(id);
    return w ? w->name : std::string(missing);
}

bool reacted(const ChatApp& app, std::string_view message, std::string_view emoji) {
    const MessageView* m = app.view().find_message(message);
    if (!m)
        return false;
    // Only the first group with this emoji is checked, and the answer is whether the local
    // identity's id is among its users.
    for (const ReactionGroup& g : m->reactions)
        if (g.emoji == emoji)
            return std::find(g.users.begin(), g.users.end(), app.identity().id) != g.users.end();
    return false;
}

ui::Rect composer_bounds(const ui::TextInput& input, ui::Rect region) {
    ui::Rect r = input.rect();
    // A text input that has not been laid out yet has zero area, and the region's rect is used
    // instead.
    return r.width() > 0 && r.height() > 0 ? r : region;
}

} // namespace

// These kinds take typed text; the others are clicked or toggled.
bool is_text_target(HitKind kind) {
    return kind == HitKind::FocusMain || kind == HitKind::FocusThread || kind == HitKind::FocusRename ||
           kind == HitKind::FocusEdit || kind == HitKind::JoinTicketField;
}

bool is_sharing_dialog_target(HitKind kind) {
    return kind == HitKind::InviteTicket || kind == HitKind::InviteCopy || kind == HitKind::JoinTicketField ||
           kind == HitKind::JoinSubmit || kind == HitKind::SharingClose;
}

// Archived channels are left out of the inbox count.
uint64_t unread_total(const ChatApp& app) {
    uint64_t total = 0;
    for (const ChannelEntry& c : app.view().channels)
        if (!c.archived)
            total += c.unread;
    return total;
}

std::optional<FocusEntry> focus_entry(const ChatApp& app, const HitRegion& region) {
    const HitTarget& t = region.target;
    // label, kind and state are filled by set in the switch; returning nullopt leaves the region
    // out of the focus order.
    FocusEntry e{.target = t, .id = semantic_id(t), .label = {}, .bounds = region.rect};
    auto set = [&](std::string label, AccessKind kind, bool state = false) {
        e.label = std::move(label);
        e.kind = kind;
        e.state = state;
    };
    const LocalCall& call = app.call().call();
    bool inbox = app.navigation().inbox_view;
    switch (t.kind) {
    case HitKind::MessageMenu:
    case HitKind::CallDragHandle:
    case HitKind::Dismiss:
    case HitKind::CodeBlock:
        // These regions are never focus stops.
        return std::nullopt;
    case HitKind::Link:
        // Read out and shown as a tooltip in full.
        set(t.second, AccessKind::Link);
        break;
    case HitKind::CodeCopy:
        set("Copy code", AccessKind::Button);
        break;
    case HitKind::Inbox: {
        std::string label = "Inbox";
        // The unread part appears only when the sum is non-zero, as in "Inbox, 3 unread".
        if (uint64_t unread = unread_total(app))
            label += ", " + std::to_string(unread) + " unread";
        set(std::move(label), AccessKind::SelectableItem, inbox);
        break;
    }
    case HitKind::CurrentContext:
        set(workspace_name(app, app.selection().workspace, "Current workspace") +
                " channels, current workspace",
            AccessKind::SelectableItem, !inbox);
        break;
    case HitKind::Channel:
    case HitKind::VoiceChannel: {
        const ChannelEntry* c = app.view().find_channel(t.id);
        // A channel no longer in the view gives no entry.
        if (!c)
            return std::nullopt;
        std::string label = (c->voice ? "🔊 " : "# ") + c->name;
        // In the inbox view channels come from several workspaces, so each label names its own, as
        // in "# general, from Team, 2 unread".
        if (inbox)
            label += ", from " + workspace_name(app, c->workspace, "Kavu workspace");
        if (c->unread != 0)
            label += ", " + std::to_string(c->unread) + " unread";
        set(std::move(label), AccessKind::ListItem, c->id == app.selection().channel);
        break;
    }
    case HitKind::CategoryToggle: {
        // An unknown category still gets an entry, read as expanded.
        const CategoryEntry* c = app.view().find_category(t.id);
        if (!c)
            set("Collapse category", AccessKind::Toggle, true);
        else
            set((c->collapsed ? "Expand " : "Collapse ") + c->name, AccessKind::Toggle, !c->collapsed);
        break;
    }
    case HitKind::AddChannel:
        set("Add channel", AccessKind::Button);
        break;
    case HitKind::AddCategory:
        set("Add category", AccessKind::Button);
        break;
    case HitKind::FocusRename:
        set("Rename field", AccessKind::TextField);
        break;
    case HitKind::Reaction: {
        // The toggle is on when the local person already reacted with this emoji, and its label
        // then offers removal.
        bool mine = reacted(app, t.id, t.second);
        set((mine ? "Remove " : "Add ") + t.second + " reaction", AccessKind::Toggle, mine);
        break;
    }
    case HitKind::AddReaction:
        set("Add reaction", AccessKind::Button);
        break;
    case HitKind::OpenThread:
        set("Open message thread", AccessKind::Button);
        break;
    case HitKind::Attachment: {
        const MessageView* m = app.view().find_message(t.id);
        // Only messages that still carry an attachment get an entry.
        if (!m || !m->attachment)
            return std::nullopt;
        set("Open " + m->attachment->name(), AccessKind::Button);
        break;
    }
    case HitKind::EditHistory:
        set("Show edit history", AccessKind::Button);
        break;
    case HitKind::EditSave:
        set("Save message edit", AccessKind::Button);
        break;
    case HitKind::EditCancel:
        set("Cancel message edit", AccessKind::Button);
        break;
    case HitKind::FocusEdit:
        set("Edit message", AccessKind::MultilineTextField);
        break;
    case HitKind::EmojiChoice:
        set("Choose " + t.id, AccessKind::Button);
        break;
    case HitKind::FocusMain:
        set("Message composer", AccessKind::MultilineTextField);
        // Once laid out, the composer's own input rect replaces the region's rect.
        e.bounds = composer_bounds(app.composers().main, region.rect);
        break;
    case HitKind::FocusThread:
        set("Thread reply composer", AccessKind::MultilineTextField);
        e.bounds = composer_bounds(app.composers().thread, region.rect);
        break;
    case HitKind::Send:
        set("Send message", AccessKind::Button);
        break;
    case HitKind::JumpToLatest:
        set("Jump to latest message", AccessKind::Button);
        break;
    case HitKind::ComposerEmoji:
        set("Insert emoji", AccessKind::Button);
        break;
    case HitKind::Attach:
        set("Attach a workspace file", AccessKind::Button);
        break;
    case HitKind::AttachPick:
        set("Attach " + file_name(t.id), AccessKind::Button);
        break;
    case HitKind::StartCall:
        set("Start or open call", AccessKind::Button);
        break;
    case HitKind::CloseThread:
        set("Close thread", AccessKind::Button);
        break;
    case HitKind::CallParticipantsToggle:
        set("Show call participants", AccessKind::Toggle, call.participants_open);
        break;
    case HitKind::CallMute:
        set("Mute microphone", AccessKind::Toggle, call.muted);
        break;
    case HitKind::CallDeafen:
        set("Deafen call audio", AccessKind::Toggle, call.deafened);
        break;
    case HitKind::CallAudioOnly:
        set("Turn camera off", AccessKind::Toggle, call.audio_only);
        break;
    case HitKind::CallShareScreen:
        set("Share screen", AccessKind::Toggle, call.sharing);
        break;
    case HitKind::CallExpand:
        set("Expand or restore call", AccessKind::Button, call.expanded);
        break;
    case HitKind::CallLeave:
        set("Leave call", AccessKind::Button);
        break;
    case HitKind::ToggleLeftFlap:
        set("Show conversation navigation", AccessKind::Button);
        break;
    case HitKind::ToggleRightFlap:
        set("Show people or thread", AccessKind::Button);
        break;
    case HitKind::ReplyInThread:
        set("Reply in thread", AccessKind::Button);
        break;
    case HitKind::StartEdit:
        set("Edit message", AccessKind::Button);
        break;
    case HitKind::MessageActions:
        set("More message actions", AccessKind::Button);
        break;
    case HitKind::PinnedList:
        set("Pinned messages", AccessKind::Toggle, app.interface_state().pins_open);
        break;
    case HitKind::PinnedJump: {
        const MessageView* m = app.view().find_message(t.id);
        set("Go to pinned message" + (m ? ": " + m->text : std::string()), AccessKind::Button);
        break;
    }
    case HitKind::JoinWorkspace:
        set("Join a workspace…", AccessKind::Button);
        break;
    case HitKind::InviteTicket:
        set(app.interface_state().sharing.ticket, AccessKind::Label);
        break;
    case HitKind::InviteCopy:
        set("Copy invite ticket", AccessKind::Button);
        break;
    case HitKind::JoinTicketField:
        set("Invite ticket", AccessKind::TextField);
        e.bounds = composer_bounds(app.interface_state().sharing.field, region.rect);
        break;
    case HitKind::JoinSubmit:
        set("Join", AccessKind::Button);
        break;
    case HitKind::SharingClose:
        set("Close", AccessKind::Button);
        break;
    }
    return e;
}

std::vector<FocusEntry> focus_entries(const ChatApp& app) {
    std::vector<FocusEntry> entries;
    // Two controls can stand for one target (the header's people button and
    // the panel's close button, an emoji in the frequent row and in its
    // section); every later one gets its number after "@" so that ids stay
    // unique.
    std::unordered_map<std::string, size_t> seen;
    // An open sharing dialog keeps the keyboard and assistive tools to
    // itself.
    bool modal = app.interface_state().sharing.open();
    // Regions are walked in the order the frame recorded them, and that order is the traversal
    // order.
    for (const HitRegion& region : app.interface_state().frame.regions.all())
        if (modal && !is_sharing_dialog_target(region.target.kind))
            continue;
        else if (auto e = focus_entry(app, region)) {
            // The first entry keeps its id; the second and third with id x become x@2 and x@3.
            if (size_t n = ++seen[e->id]; n > 1)
                e->id += "@" + std::to_string(n);
            entries.push_back(std::move(*e));
        }
    return entries;
}

void give_keyboard_to(ChatApp& app, ComposerFocus focus) {
    Composers& c = app.composers();
    // None keeps the thread preference as it was while both composers still lose focus.
    if (focus != ComposerFocus::None)
        c.thread_focus = focus == ComposerFocus::Thread;
    c.main.set_focused(focus == ComposerFocus::Main);
    c.thread.set_focused(focus == ComposerFocus::Thread);
}

bool set_focus_index(ChatApp& app, size_t index) {
    // The entries are rebuilt so the index refers to the current frame; an index past the end
    // changes nothing and returns false.
    std::vector<FocusEntry> entries = focus_entries(app);
    if (index >= entries.size())
        return false;
    InterfaceState& state = app.interface_state();
    state.focus_index = index;
    state.focus_id = entries[index].id;
    state.focus_visible = true;
    // A sidebar row that receives the focus scrolls into view.
    state.frame.sidebar_reveal = entries[index].target;
    HitKind kind = entries[index].target.kind;
    // Landing on a composer gives it the keyboard; any other entry takes the keyboard away from
    // both composers.
    give_keyboard_to(app, kind == HitKind::FocusMain     ? ComposerFocus::Main
                          : kind == HitKind::FocusThread ? ComposerFocus::Thread
                                                         : ComposerFocus::None);
    // The ticket field is focused only when it is the chosen entry.
    state.sharing.field.set_focused(kind == HitKind::JoinTicketField);
    app.flags().redraw = true;
    return true;
}

void resolve_focus(ChatApp& app) {
    InterfaceState& state = app.interface_state();
    // Without both an index and an id there is nothing to resolve.
    if (!state.focus_index || state.focus_id.empty())
        return;
    std::vector<FocusEntry> entries = focus_entries(app);
    // The index follows its id when entries shift between frames; when the id is gone, all three
    // focus fields are cleared.
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].id == state.focus_id) {
            state.focus_index = i;
            return;
        }
    state.focus_index.reset();
    state.focus_id.clear();
    state.focus_visible = false;
}

void traverse_focus(ChatApp& app, bool backwards) {
    InterfaceState& state = app.interface_state();
    resolve_focus(app);
    size_t count = focus_entries(app).size();
    // With no entries, focus is dropped.
    if (count == 0) {
        state.focus_index.reset();
        state.focus_visible = false;
        return;
    }
    size_t next = 0;
    // With five entries, no focus goes to 0 forwards or 4 backwards, 4 forwards wraps to 0 and 0
    // backwards wraps to 4; an index past the end restarts as if there were no focus.
    if (!state.focus_index || *state.focus_index >= count)
        next = backwards ? count - 1 : 0;
    else if (backwards)
        next = *state.focus_index == 0 ? count - 1 : *state.focus_index - 1;
    else
        next = *state.focus_index + 1 == count ? 0 : *state.focus_index + 1;
    set_focus_index(app, next);
}

std::optional<ui::Rect> focus_ring_rect(ChatApp& app) {
    InterfaceState& state = app.interface_state();
    resolve_focus(app);
    // A rect comes back only for a visible ring on an entry that is still present.
    if (state.focus_index && state.focus_visible) {
        std::vector<FocusEntry> entries = focus_entries(app);
        if (*state.focus_index < entries.size())
            return entries[*state.focus_index].bounds;
    }
    // Otherwise the index is dropped, and the accessibility tree then takes keyboard focus from
    // the composers instead.
    state.focus_index.reset();
    return std::nullopt;
}

std::optional<ui::Rect> ChatApp::focus_rect(int group, size_t index) const {
    // Only group 1 has entries, and its indices are positions in focus_entries.
    if (group != 1)
        return std::nullopt;
    std::vector<FocusEntry> entries = focus_entries(*this);
    if (index >= entries.size())
        return std::nullopt;
    return entries[index].bounds;
}

bool ChatApp::move_focus(int group, size_t index) {
    // Other groups are refused without touching focus.
    return group == 1 && set_focus_index(*this, index);
}

} // namespace chat::app
