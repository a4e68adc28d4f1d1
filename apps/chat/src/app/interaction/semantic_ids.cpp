/*
 * Maps each hit target to a string id and back through one table that gives every HitKind its
 * debug name, its id prefix and how the payload follows that prefix. semantic_id and debug_form
 * build strings from a target, and parse_semantic_id walks the same table to recover a target, so
 * a change to a row changes both directions at once. Kinds without a node of their own share the
 * prefix "chat.control" and carry their debug form as payload. The parser reads that form back
 * only for MessageMenu, CallDragHandle and Dismiss.
 */
#include "app/interaction/semantic_ids.h"

#include <array>

namespace chat::app {

namespace {

// How an id carries a kind's payload.
enum class Payload : uint8_t {
    None,   // "chat.send"
    Id,     // "chat.channel:{id}"
    IdPair, // "chat.add-channel:{id}:{second}"
    Debug,  // "chat.control:{debug form}"
};

struct KindName {
    HitKind kind;
    std::string_view debug;
    std::string_view semantic; // without the payload
    Payload payload;
};

// name_of indexes this table by HitKind's value, so the rows must stay in the enum's order and
// their count must match it. parse_semantic_id also scans it from the top, and where one prefix
// starts another (chat.attach before chat.attach-pick and chat.attachment) the shorter row is
// tried first and then rejected by its payload check.
constexpr std::array<KindName, 52> kKinds{{
    {HitKind::Inbox, "Inbox", "chat.inbox", Payload::None},
    {HitKind::CurrentContext, "CurrentContext", "chat.current-context", Payload::None},
    {HitKind::Channel, "Channel", "chat.channel", Payload::Id},
    {HitKind::VoiceChannel, "VoiceChannel", "chat.voice-channel", Payload::Id},
    {HitKind::CategoryToggle, "CategoryToggle", "chat.category-toggle", Payload::Id},
    {HitKind::AddChannel, "AddChannel", "chat.add-channel", Payload::IdPair},
    {HitKind::AddCategory, "AddCategory", "chat.add-category", Payload::Id},
    {HitKind::FocusRename, "FocusRename", "chat.rename", Payload::None},
    {HitKind::Reaction, "Reaction", "chat.reaction", Payload::IdPair},
    {HitKind::AddReaction, "AddReaction", "chat.add-reaction", Payload::Id},
    {HitKind::OpenThread, "OpenThread", "chat.open-thread", Payload::Id},
    {HitKind::EditHistory, "EditHistory", "chat.edit-history", Payload::Id},
    {HitKind::MessageMenu, "MessageMenu", "chat.control", Payload::Debug},
    {HitKind::EditSave, "EditSave", "chat.edit-save", Payload::None},
    {HitKind::EditCancel, "EditCancel", "chat.edit-cancel", Payload::None},
    {HitKind::FocusEdit, "FocusEdit", "chat.message-edit", Payload::None},
    {HitKind::EmojiChoice, "EmojiChoice", "chat.emoji-choice", Payload::Id},
    {HitKind::FocusMain, "FocusMain", "chat.composer", Payload::None},
    {HitKind::FocusThread, "FocusThread", "chat.thread-composer", Payload::None},
    {HitKind::Send, "Send", "chat.send", Payload::None},
    {HitKind::JumpToLatest, "JumpToLatest", "chat.jump-to-latest", Payload::None},
    {HitKind::ComposerEmoji, "ComposerEmoji", "chat.composer-emoji", Payload::None},
    {HitKind::Attach, "Attach", "chat.attach", Payload::None},
    {HitKind::AttachPick, "AttachPick", "chat.attach-pick", Payload::Id},
    {HitKind::StartCall, "StartCall", "chat.start-call", Payload::None},
    {HitKind::CloseThread, "CloseThread", "chat.close-thread", Payload::None},
    {HitKind::CallDragHandle, "CallDragHandle", "chat.control", Payload::Debug},
    {HitKind::CallParticipantsToggle, "CallParticipantsToggle", "chat.call-participants", Payload::None},
    {HitKind::CallMute, "CallMute", "chat.call-mute", Payload::None},
    {HitKind::CallDeafen, "CallDeafen", "chat.call-deafen", Payload::None},
    {HitKind::CallAudioOnly, "CallAudioOnly", "chat.call-audio-only", Payload::None},
    {HitKind::CallShareScreen, "CallShareScreen", "chat.call-share-screen", Payload::None},
    {HitKind::CallExpand, "CallExpand", "chat.call-expand", Payload::None},
    {HitKind::CallLeave, "CallLeave", "chat.call-leave", Payload::None},
    {HitKind::ToggleLeftFlap, "ToggleLeftFlap", "chat.toggle-navigation", Payload::None},
    {HitKind::ToggleRightFlap, "ToggleRightFlap", "chat.toggle-details", Payload::None},
    {HitKind::Dismiss, "Dismiss", "chat.control", Payload::Debug},
    {HitKind::ReplyInThread, "ReplyInThread", "chat.reply-in-thread", Payload::Id},
    {HitKind::StartEdit, "StartEdit", "chat.edit-message", Payload::Id},
    {HitKind::MessageActions, "MessageActions", "chat.message-actions", Payload::Id},
    {HitKind::PinnedList, "PinnedList", "chat.pinned-messages", Payload::None},
    {HitKind::PinnedJump, "PinnedJump", "chat.pinned-message", Payload::Id},
    {HitKind::Attachment, "Attachment", "chat.attachment", Payload::Id},
    {HitKind::Link, "Link", "chat.link", Payload::IdPair},
    {HitKind::CodeBlock, "CodeBlock", "chat.control", Payload::Debug},
    {HitKind::CodeCopy, "CodeCopy", "chat.copy-code", Payload::IdPair},
    {HitKind::JoinWorkspace, "JoinWorkspace", "chat.join-workspace", Payload::None},
    {HitKind::InviteTicket, "InviteTicket", "chat.invite-ticket", Payload::None},
    {HitKind::InviteCopy, "InviteCopy", "chat.invite-copy", Payload::None},
    {HitKind::JoinTicketField, "JoinTicketField", "chat.join-ticket", Payload::None},
    {HitKind::JoinSubmit, "JoinSubmit", "chat.join-submit", Payload::None},
    {HitKind::SharingClose, "SharingClose", "chat.sharing-close", Payload::None},
}};

const KindName& name_of(HitKind kind) {
    return kKinds[static_cast<size_t>(kind)];
}

// The kind's payload fields as its debug form lists them.
std::string debug_fields(const HitTarget& t) {
    auto quoted = [](std::string_view s) { return "\"" + std::string(s) + "\""; };
    auto point = [](kavu::ui::Point p) {
        return "Point { x: " + std::to_string(p.x) + ", y: " + std::to_string(p.y) + " }";
    };
    // Pair kinds list both strings and anchor kinds list the id and the anchor point. These cases
    // are settled before the generic Id check, so AddReaction, an Id kind, also shows its anchor:
    // AddReaction("m_1", Point { x: ..., y: ... }).
    switch (t.kind) {
    case HitKind::AddChannel:
    case HitKind::Reaction:
    case HitKind::Link:
    case HitKind::CodeBlock:
    case HitKind::CodeCopy:
        return "(" + quoted(t.id) + ", " + quoted(t.second) + ")";
    case HitKind::AddReaction:
    case HitKind::EditHistory:
    case HitKind::MessageActions:
        return "(" + quoted(t.id) + ", " + point(t.anchor) + ")";
    default:
        break;
    }
    // The remaining Id kinds, and MessageMenu, whose Debug payload is its own id, show the id
    // alone, as Channel("c_1"). Kinds without payload fields get an empty string, so their debug
    // form is just the name, as in CallDragHandle.
    if (name_of(t.kind).payload == Payload::Id || t.kind == HitKind::MessageMenu)
        return "(" + quoted(t.id) + ")";
    return {};
}

} // namespace

std::string_view hit_kind_name(HitKind kind) {
    return name_of(kind).debug;
}

std::string debug_form(const HitTarget& target) {
    return std::string(hit_kind_name(target.kind)) + debug_fields(target);
}

std::string semantic_id(const HitTarget& target) {
    const KindName& n = name_of(target.kind);
    std::string id(n.semantic);
    // Examples: a Channel "c_1" becomes chat.channel:c_1, an AddChannel ("k_1", "cat_2") becomes
    // chat.add-channel:k_1:cat_2, and a MessageMenu "m_1" becomes chat.control:MessageMenu("m_1").
    // Anchors never enter an id.
    switch (n.payload) {
    case Payload::None:
        break;
    case Payload::Id:
        id += ":" + target.id;
        break;
    case Payload::IdPair:
        id += ":" + target.id + ":" + target.second;
        break;
    case Payload::Debug:
        id += ":" + debug_form(target);
        break;
    }
    return id;
}

std::optional<HitTarget> parse_semantic_id(std::string_view id) {
    // The first row whose prefix matches and whose payload check passes wins. Each break leaves
    // only the switch, so a failed check moves on to the next row. That is how chat.composer-emoji
    // passes FocusMain's prefix, fails its empty-rest test, and is found at ComposerEmoji.
    for (const KindName& n : kKinds) {
        if (id.substr(0, n.semantic.size()) != n.semantic)
            continue;
        std::string_view rest = id.substr(n.semantic.size());
        switch (n.payload) {
        case Payload::None:
            if (rest.empty())
                return HitTarget::of(n.kind);
            break;
        // rest.size() > 1 rejects both a bare prefix and a prefix followed only by a colon, so an
        // Id kind never parses with an empty id.
        case Payload::Id:
            // The payload is everything after the colon: file references and
            // emoji may themselves hold colons.
            if (rest.size() > 1 && rest[0] == ':')
                return HitTarget::with_id(n.kind, std::string(rest.substr(1)));
            break;
        case Payload::IdPair: {
            // Ids never hold a colon; the second part (an emoji or a
            // category id) is the rest.
            if (rest.size() < 2 || rest[0] != ':')
                break;
            // For rest ":k_1:cat_2" the colon is found at 4, giving "k_1" and "cat_2". A colon at
            // 1 would mean an empty first id and is rejected, while a trailing colon yields an
            // accepted empty second part.
            size_t colon = rest.find(':', 1);
            if (colon == std::string_view::npos || colon == 1)
                break;
            return HitTarget::with_ids(n.kind, std::string(rest.substr(1, colon - 1)),
                                       std::string(rest.substr(colon + 1)));
        }
        case Payload::Debug: {
            // Only the message menu's debug form carries something worth
            // reading back: the message id.
            constexpr std::string_view kMenu = ":MessageMenu(\"";
            // For rest :MessageMenu("m_1") the prefix is 14 characters and the id is the 3 between
            // it and the closing two. The length check keeps prefix and closing from overlapping.
            // The kind checks matter because all four control rows share chat.control: a
            // CallDragHandle id first reaches the MessageMenu row and must fall through to its
            // own.
            if (n.kind == HitKind::MessageMenu && rest.substr(0, kMenu.size()) == kMenu &&
                rest.size() >= kMenu.size() + 2 && rest.substr(rest.size() - 2) == "\")")
                return HitTarget::with_id(
                    n.kind, std::string(rest.substr(kMenu.size(), rest.size() - kMenu.size() - 2)));
            if (rest == ":CallDragHandle" && n.kind == HitKind::CallDragHandle)
                return HitTarget::of(n.kind);
            if (rest == ":Dismiss" && n.kind == HitKind::Dismiss)
                return HitTarget::of(n.kind);
            break;
        }
        }
    }
    // Reached when no row accepts the id, as for an unknown prefix or an empty string.
    return std::nullopt;
}

} // namespace chat::app
