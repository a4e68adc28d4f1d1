/*
 * Applies one chat action to the CRDT document, or refuses it with a human-readable reason when it
 * is malformed or would change nothing. apply_action_checked calls apply_checked, which first runs
 * over_limits over the action's string fields and then dispatches on the variant to one handler
 * per action type. Handlers look things up through the readers and write through the writers.
 * Success is judged twice: the handler must return an empty Refusal, and the document's pending
 * operation count must have grown.
 */
#include "doc/apply.h"

#include "actions/action_json.h"
#include "actions/text.h"
#include "doc/agent_work_store.h"
#include "doc/readers.h"
#include "doc/writers.h"

#include <base/fatal.h>

#include <algorithm>

namespace chat::doc {

namespace {

using A = ChatAction;

// Image sides must lie in 1..kMaxDimension, while video sides may also be 0.
constexpr uint32_t kMaxDimension = 16384;
// Attachment sizes must be within 1..this, so an empty file is refused.
constexpr uint64_t kMaxAttachmentBytes = 32 * 1024 * 1024;

// A file name shown to people: 1 to 255 bytes of valid UTF-8 without C0 or C1
// control characters or DEL.
bool is_acceptable_name(std::string_view name) {
    // The bounds are on bytes, not characters: 255 bytes of a script that needs 3 bytes per
    // character is 85 characters.
    if (name.empty() || name.size() > 255)
        return false;
    size_t i = 0;
    while (i < name.size()) {
        auto b = static_cast<unsigned char>(name[i]);
        uint32_t cp = 0;
        size_t len = 0;
        // The lead byte gives the sequence length and its payload bits. A stray continuation byte
        // (10xxxxxx) or a byte of 0xF8..0xFF in lead position is refused.
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            len = 4;
        } else {
            return false;
        }
        // A sequence cut off by the end of the name is refused.
        if (i + len > name.size())
            return false;
        for (size_t k = 1; k < len; ++k) {
            auto c = static_cast<unsigned char>(name[i + k]);
            if ((c & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits. For example, C3 A9 gives (0x03 << 6) | 0x29 =
            // 0xE9.
            cp = (cp << 6) | (c & 0x3F);
        }
        // An overlong form uses more bytes than its code point needs; for example, C0 80 decodes
        // to 0. Overlong forms, surrogates and values past U+10FFFF are all refused.
        bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        // The control check runs on the decoded code point, so C2 85 (U+0085, a C1 control) is
        // refused even though neither of its bytes is ASCII.
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F))
            return false;
        i += len;
    }
    return true;
}

bool is_blob_key(std::string_view blob) {
    // Exactly 64 hexadecimal digits in either case; any other length is refused.
    return blob.size() == 64 && std::all_of(blob.begin(), blob.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

bool within(uint64_t v, uint64_t lo, uint64_t hi) {
    return v >= lo && v <= hi;
}

// Empty when either the channels root or the entry for id is missing; the outer lookup's optional
// is passed straight into the inner one.
std::optional<ObjId> channel_map(const Document& doc, std::string_view id) {
    return find_map(doc, find_map(doc, kRoot, "channels"), id);
}

std::optional<ObjId> category_map(const Document& doc, std::string_view id) {
    return find_map(doc, find_map(doc, kRoot, "categories"), id);
}

// Creates the voice root, the channel's call map and the user's map as needed, so calling it can
// add operations by itself.
ObjId ensure_participant(Document& doc, std::string_view channel, std::string_view user) {
    return ensure_map(doc, ensure_map(doc, ensure_map(doc, kRoot, "voice"), channel), user);
}

// Why an action changed nothing; empty when it went ahead.
using Refusal = std::string;

// When the stored flag already equals value, the message in already is returned and nothing is
// written, so a set that changes nothing is reported.
Refusal put_bool_if_changed(Document& doc, const ObjId& map, std::string_view key, bool value,
                            std::string_view already) {
    if (read_bool(doc, map, key) == value)
        return std::string(already);
    put_bool(doc, map, key, value);
    return {};
}

// Only the first 40 characters go into a message, which keeps refusals short for long ids.
std::string in_quotes(std::string_view s) {
    return "\"" + std::string(first_chars(s, 40)) + "\"";
}

Refusal no_channel(std::string_view id) {
    return "no channel " + in_quotes(id);
}

Refusal no_message(std::string_view channel, std::string_view id) {
    return "no message " + in_quotes(id) + " in channel " + in_quotes(channel);
}

// The checks run in this order and the first failure is reported: the channel exists, the id
// syntax, the text size, the id is free, the attachment, and the thread depth.
Refusal send_message(Document& doc, const A::SendMessage& a) {
    if (!channel_map(doc, a.channel))
        return no_channel(a.channel);
    if (!is_valid_message_id(a.id))
        return "invalid message id " + in_quotes(a.id) + ": 1 to 128 ASCII letters, digits, \"-\" and \"_\"";
    if (a.text.size() > kMaxMessageTextBytes)
        return "text is " + std::to_string(a.text.size()) + " bytes, over the limit of " +
               std::to_string(kMaxMessageTextBytes);
    if (message_id_taken(doc, a.id))
        return "message id " + in_quotes(a.id) + " is taken";
    if (a.attachment && !is_acceptable_attachment(*a.attachment))
        return "attachment not acceptable: a name of 1 to 255 bytes without control characters, a 64-digit "
               "hexadecimal blob key, and sizes within the limits";
    // An empty parent string counts as no parent.
    if (a.parent && !a.parent->empty()) {
        // Threads are one level deep: a reply to a reply is refused. A parent
        // that is not (yet) here is accepted, as it may arrive by merge.
        if (auto parent = find_message(doc, a.channel, *a.parent);
            parent && !read_str(doc, *parent, "parent").value_or("").empty())
            return "message " + in_quotes(*a.parent) + " is a thread reply itself";
    }
    // The id was checked above and nothing has been written since.
    append_message(doc, a.channel, a.id,
                   MessageRecord{
                       .author = a.author,
                       .text = a.text,
                       .mentions = a.mentions,
                       .parent = a.parent,
                       .reference = a.reference,
                       .attachment = a.attachment,
                       .ts = a.ts,
                   });
    return {};
}

Refusal edit_message(Document& doc, const A::EditMessage& a) {
    // The size limit of a send holds for edits too; otherwise an edit could
    // grow a message without bound.
    if (a.text.size() > kMaxMessageTextBytes)
        return "text is " + std::to_string(a.text.size()) + " bytes, over the limit of " +
               std::to_string(kMaxMessageTextBytes);
    auto m = find_message(doc, a.channel, a.id);
    if (!m)
        return no_message(a.channel, a.id);
    // A missing text reads as empty, so an edit to empty text on such a message is refused as
    // unchanged.
    std::string previous = read_text(doc, *m, "text").value_or("");
    if (previous == a.text)
        return "the message already has this text";
    // The old text and the edit's timestamp are appended to the history list before the text is
    // replaced.
    ObjId history = ensure_list(doc, *m, "history");
    auto entry = doc.insert_object(history, doc.length(history), crdt::ObjType::Map);
    if (!entry)
        kavu::fatal("hrec");
    put_int(doc, *entry, "ts", a.ts);
    put_str(doc, *entry, "text", previous);
    // Splices only the parts that differ into the existing text object rather than replacing it
    // whole.
    splice_text_diffed(doc, ensure_text(doc, *m, "text"), a.text);
    put_bool(doc, *m, "edited", true);
    return {};
}

Refusal delete_message(Document& doc, const A::DeleteMessage& a) {
    // Walks the channel's message list and deletes only the first entry whose id matches. A
    // missing list or no match gives the same no-message refusal.
    auto list = find_list(doc, find_map(doc, kRoot, "messages"), a.channel);
    if (!list)
        return no_message(a.channel, a.id);
    size_t n = doc.length(*list);
    for (size_t i = 0; i < n; ++i) {
        if (auto m = map_at(doc, *list, i); m && read_str(doc, *m, "id") == a.id) {
            (void)doc.delete_at(*list, i);
            return {};
        }
    }
    return no_message(a.channel, a.id);
}

// Index of the first reaction entry holding this (emoji, user) pair.
std::optional<size_t> find_reaction(const Document& doc, const ObjId& list, std::string_view emoji,
                                    std::string_view user) {
    size_t n = doc.length(list);
    for (size_t i = 0; i < n; ++i) {
        auto entry = map_at(doc, list, i);
        if (entry && read_str(doc, *entry, "emoji") == emoji && read_str(doc, *entry, "user") == user)
            return i;
    }
    return std::nullopt;
}

// Each (emoji, user) pair is stored as its own map in the message's reactions list, and a second
// add of the same pair is refused.
Refusal add_reaction(Document& doc, const A::AddReaction& a) {
    auto m = find_message(doc, a.channel, a.msg);
    if (!m)
        return no_message(a.channel, a.msg);
    ObjId list = ensure_list(doc, *m, "reactions");
    if (find_reaction(doc, list, a.emoji, a.user))
        return in_quotes(a.user) + " already reacted with " + a.emoji;
    auto entry = doc.insert_object(list, doc.length(list), crdt::ObjType::Map);
    if (!entry)
        kavu::fatal("rxentry");
    put_str(doc, *entry, "emoji", a.emoji);
    put_str(doc, *entry, "user", a.user);
    return {};
}

Refusal remove_reaction(Document& doc, const A::RemoveReaction& a) {
    auto m = find_message(doc, a.channel, a.msg);
    if (!m)
        return no_message(a.channel, a.msg);
    auto list = find_list(doc, m, "reactions");
    // A message with no reactions list gets the same refusal as one that lacks this particular
    // reaction.
    auto index = list ? find_reaction(doc, *list, a.emoji, a.user) : std::nullopt;
    if (!index)
        return in_quotes(a.user) + " has no " + a.emoji + " reaction on this message";
    (void)doc.delete_at(*list, *index);
    return {};
}

Refusal delete_category(Document& doc, const A::DeleteCategory& a) {
    // An empty id names no category; taking it literally would renumber every
    // uncategorised channel.
    if (a.id.empty())
        return "the category id is empty";
    if (!category_map(doc, a.id))
        return "no category " + in_quotes(a.id);
    // Every channel of the category moves to uncategorised, after the workspace's existing
    // uncategorised channels, before the category entry itself is deleted.
    for (const ChannelEntry& c : list_channels(doc)) {
        if (c.category != a.id)
            continue;
        // Recomputed per channel, so the moved channels keep their relative order.
        uint32_t order = next_channel_order(doc, c.workspace, "");
        if (auto map = channel_map(doc, c.id)) {
            put_str(doc, *map, "category", "");
            put_int(doc, *map, "order", order);
        }
    }
    if (auto categories = find_map(doc, kRoot, "categories"))
        delete_key(doc, *categories, a.id);
    return {};
}

// Moves a channel one place among its siblings (same workspace and category, in list_channels
// order) by swapping order values with its neighbour. For example, with sibling orders 1, 2, 3,
// moving the third up leaves 1, 3, 2.
Refusal reorder_channel(Document& doc, const A::ReorderChannel& a) {
    auto channels = list_channels(doc);
    auto self = std::find_if(channels.begin(), channels.end(), [&](const auto& c) { return c.id == a.id; });
    if (self == channels.end())
        return no_channel(a.id);
    std::vector<const ChannelEntry*> siblings;
    for (const ChannelEntry& c : channels) {
        if (c.workspace == self->workspace && c.category == self->category)
            siblings.push_back(&c);
    }
    // self points into channels and matches its own workspace and category, so this pointer search
    // always finds it among the siblings.
    size_t i = std::find(siblings.begin(), siblings.end(), &*self) - siblings.begin();
    size_t j = 0;
    if (a.up) {
        if (i == 0)
            return "the channel is first already";
        j = i - 1;
    } else {
        j = i + 1;
        if (j >= siblings.size())
            return "the channel is last already";
    }
    auto mine = channel_map(doc, siblings[i]->id);
    auto theirs = channel_map(doc, siblings[j]->id);
    if (!mine || !theirs)
        return no_channel(a.id);
    // A plain swap, no renumbering: equal orders swap to no visible effect.
    put_int(doc, *mine, "order", siblings[j]->order);
    put_int(doc, *theirs, "order", siblings[i]->order);
    return {};
}

Refusal delete_channel(Document& doc, const A::DeleteChannel& a) {
    bool existed = channel_map(doc, a.id).has_value();
    // Keys under all four roots are removed even when the channel entry is missing; in that case
    // the result is still the no-channel refusal.
    for (std::string_view root : {"channels", "messages", "voice", "drafts"}) {
        if (auto map = find_map(doc, kRoot, root))
            delete_key(doc, *map, a.id);
    }
    return existed ? Refusal{} : no_channel(a.id);
}

Refusal mark_read(Document& doc, const A::MarkRead& a) {
    // Markers live under read, then user, then channel. An absent marker reads as 0, so setting 0
    // on a channel with no marker is refused.
    ObjId markers = ensure_map(doc, ensure_map(doc, kRoot, "read"), a.user);
    if (read_int(doc, markers, a.channel).value_or(0) == a.count)
        return "the read marker is at " + std::to_string(a.count) + " already";
    put_int(doc, markers, a.channel, a.count);
    return {};
}

Refusal set_agent_work(Document& doc, const A::SetAgentWork& a) {
    auto m = find_message(doc, a.channel, a.msg);
    if (!m)
        return no_message(a.channel, a.msg);
    // The work record is rewritten only when it differs from the stored one.
    if (read_agent_work(doc, *m) != a.work)
        write_agent_work(doc, *m, a.work);
    if (!a.say || a.say->empty())
        return {};
    // The agent's reply fills the message once, only while it is empty.
    auto text = doc.get(*m, "text");
    // The reply is spliced in only when text is a Text object of length 0. A reply that arrives
    // after the text is filled is dropped without a refusal.
    if (text && text->is(crdt::ObjType::Text) && doc.length(text->id) == 0)
        (void)doc.splice_text(text->id, 0, 0, *a.say);
    return {};
}

// Joining sets all five flags to false on the participant map, which ensure_participant creates if
// needed.
Refusal join_call(Document& doc, const A::JoinCall& a) {
    ObjId p = ensure_participant(doc, a.channel, a.user);
    if (find_bool(doc, p, "talking"))
        return in_quotes(a.user) + " is in the call already"; // a rejoin keeps the previous flags
    for (std::string_view key : {"talking", "muted", "deafened", "audio_only", "sharing"})
        put_bool(doc, p, key, false);
    return {};
}

Refusal leave_call(Document& doc, const A::LeaveCall& a) {
    // Leaving removes the user's whole participant map, flags and ticket alike.
    auto call = find_map(doc, find_map(doc, kRoot, "voice"), a.channel);
    if (!call || !find_map(doc, *call, a.user))
        return in_quotes(a.user) + " is not in the call of " + in_quotes(a.channel);
    delete_key(doc, *call, a.user);
    return {};
}

// ---- Limits on what an action stores ----

constexpr size_t kMaxIdBytes = 256;
constexpr size_t kMaxNameBytes = 256;
constexpr size_t kMaxEmojiBytes = 64;
constexpr size_t kMaxTicketBytes = 4096;
constexpr size_t kMaxMentions = 256;
// Bounds the JSON encoding of an agent work record in bytes.
constexpr size_t kMaxWorkBytes = 65536;

// Keeps only the first limit failure: once refusal is set, later text calls return at once.
struct LimitCheck {
    Refusal refusal;

    // With required set, an empty value fails. A value over limit gives a refusal such as "the
    // name is 300 bytes, over the limit of 256".
    void text(std::string_view what, std::string_view value, size_t limit, bool required = false) {
        if (!refusal.empty())
            return;
        if (required && value.empty())
            refusal = std::string(what) + " is empty";
        else if (value.size() > limit)
            refusal = std::string(what) + " is " + std::to_string(value.size()) +
                      " bytes, over the limit of " + std::to_string(limit);
    }
    // Ids must be non-empty and at most kMaxIdBytes; names may be empty.
    void id(std::string_view what, std::string_view value) { text(what, value, kMaxIdBytes, true); }
    void name(std::string_view what, std::string_view value) { text(what, value, kMaxNameBytes); }
};

// Detects fields by name with requires expressions, so any action type with a field called
// channel, msg, user, emoji and so on gets that check without being listed.
Refusal over_limits(const ChatAction& action) {
    LimitCheck c;
    std::visit(
        [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (requires { a.channel; })
                c.id("the channel id", a.channel);
            if constexpr (requires { a.msg; })
                c.id("the message id", a.msg);
            if constexpr (requires { a.user; })
                c.id("the user id", a.user);
            if constexpr (requires { a.emoji; })
                c.text("the emoji", a.emoji, kMaxEmojiBytes, true);
            if constexpr (requires { a.name; })
                c.name("the name", a.name);
            if constexpr (requires { a.workspace; })
                c.id("the workspace id", a.workspace);
            // Not required, because an empty category id is how an uncategorised channel is named.
            if constexpr (requires { a.category; })
                c.text("the category id", a.category, kMaxIdBytes);
            if constexpr (requires { a.ticket; })
                c.text("the call ticket", a.ticket, kMaxTicketBytes);
            if constexpr (std::is_same_v<T, A::SendMessage>) {
                // The message id has its own, stricter rule.
                c.id("the author id", a.author);
                if (a.parent)
                    c.text("the parent id", *a.parent, kMaxIdBytes);
                // The mention count is checked before each mentioned user id.
                if (a.mentions.size() > kMaxMentions)
                    c.refusal = std::to_string(a.mentions.size()) + " mentions, over the limit of " +
                                std::to_string(kMaxMentions);
                for (const Mention& m : a.mentions)
                    c.id("a mentioned user id", m.user);
                if (a.reference) {
                    c.text("the reference kind", a.reference->kind, kMaxIdBytes);
                    c.text("the reference id", a.reference->id, kMaxIdBytes);
                    c.name("the reference label", a.reference->label);
                }
            } else if constexpr (requires { a.id; }) {
                // Every other action type with an id field has it checked as a required id.
                c.id("the id", a.id);
            }
            if constexpr (std::is_same_v<T, A::SetAgentWork>) {
                if (a.say)
                    c.text("the agent's reply", *a.say, kMaxMessageTextBytes);
                // The record is encoded only to measure its size.
                c.text("the agent work record", encode_json(a.work), kMaxWorkBytes);
            }
        },
        action.value);
    return c.refusal;
}

// Limits are checked before any handler runs, so an action over the limits reaches no handler.
Refusal apply_checked(Document& doc, const ChatAction& action) {
    if (Refusal r = over_limits(action); !r.empty())
        return r;
    return std::visit(
        [&](const auto& a) -> Refusal {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, A::SendMessage>) {
                return send_message(doc, a);
            } else if constexpr (std::is_same_v<T, A::EditMessage>) {
                return edit_message(doc, a);
            } else if constexpr (std::is_same_v<T, A::DeleteMessage>) {
                return delete_message(doc, a);
            } else if constexpr (std::is_same_v<T, A::AddReaction>) {
                return add_reaction(doc, a);
            } else if constexpr (std::is_same_v<T, A::RemoveReaction>) {
                return remove_reaction(doc, a);
            } else if constexpr (std::is_same_v<T, A::PinMessage>) {
                auto m = find_message(doc, a.channel, a.msg);
                if (!m)
                    return no_message(a.channel, a.msg);
                return put_bool_if_changed(doc, *m, "pinned", a.pinned,
                                           a.pinned ? "the message is pinned already"
                                                    : "the message is not pinned");
            } else if constexpr (std::is_same_v<T, A::CreateChannel>) {
                // Creating a channel or a category does not check for an existing id; the entry is
                // written at the next order of its workspace, and of its category for a channel.
                uint32_t order = next_channel_order(doc, a.workspace, a.category);
                write_channel(doc, a.id, a.workspace, a.category, a.name, "", a.kind == ChannelKind::Voice,
                              order);
                return {};
            } else if constexpr (std::is_same_v<T, A::CreateCategory>) {
                write_category(doc, a.id, a.workspace, a.name, next_category_order(doc, a.workspace));
                return {};
            } else if constexpr (std::is_same_v<T, A::RenameCategory>) {
                auto c = category_map(doc, a.id);
                if (!c)
                    return "no category " + in_quotes(a.id);
                put_str(doc, *c, "name", a.name);
                return {};
            } else if constexpr (std::is_same_v<T, A::DeleteCategory>) {
                return delete_category(doc, a);
            } else if constexpr (std::is_same_v<T, A::SetCategoryCollapsed>) {
                auto c = category_map(doc, a.id);
                if (!c)
                    return "no category " + in_quotes(a.id);
                put_bool(doc, *c, "collapsed", a.collapsed);
                return {};
            } else if constexpr (std::is_same_v<T, A::ReorderChannel>) {
                return reorder_channel(doc, a);
            } else if constexpr (std::is_same_v<T, A::RenameChannel>) {
                auto c = channel_map(doc, a.id);
                if (!c)
                    return no_channel(a.id);
                put_str(doc, *c, "name", a.name);
                return {};
            } else if constexpr (std::is_same_v<T, A::DeleteChannel>) {
                return delete_channel(doc, a);
            } else if constexpr (std::is_same_v<T, A::ArchiveChannel>) {
                auto c = channel_map(doc, a.id);
                if (!c)
                    return no_channel(a.id);
                return put_bool_if_changed(doc, *c, "archived", a.archived,
                                           a.archived ? "the channel is archived already"
                                                      : "the channel is not archived");
            } else if constexpr (std::is_same_v<T, A::MarkRead>) {
                return mark_read(doc, a);
            } else if constexpr (std::is_same_v<T, A::SetAgentWork>) {
                return set_agent_work(doc, a);
            } else if constexpr (std::is_same_v<T, A::JoinCall>) {
                return join_call(doc, a);
            } else if constexpr (std::is_same_v<T, A::LeaveCall>) {
                return leave_call(doc, a);
            } else if constexpr (std::is_same_v<T, A::SetCallState>) {
                // Sets these four flags unconditionally and leaves sharing and the ticket
                // untouched.
                ObjId p = ensure_participant(doc, a.channel, a.user);
                put_bool(doc, p, "talking", a.talking);
                put_bool(doc, p, "muted", a.muted);
                put_bool(doc, p, "deafened", a.deafened);
                put_bool(doc, p, "audio_only", a.audio_only);
                return {};
            } else if constexpr (std::is_same_v<T, A::SetScreenShare>) {
                return put_bool_if_changed(
                    doc, ensure_participant(doc, a.channel, a.user), "sharing", a.sharing,
                    a.sharing ? "the screen is shared already" : "the screen is not shared");
            } else {
                // Any action type not handled above fails this assertion at compile time, so a new
                // action type must get its own branch.
                static_assert(std::is_same_v<T, A::SetCallTicket>);
                ObjId p = ensure_participant(doc, a.channel, a.user);
                if (read_str(doc, p, "ticket").value_or("") == a.ticket)
                    return "the call ticket is set already";
                put_str(doc, p, "ticket", a.ticket);
                return {};
            }
        },
        action.value);
}

} // namespace

// The name and blob key are checked for every kind. Images then need both sides in
// 1..kMaxDimension, videos allow sides of 0 but need a size, and every other kind needs only a
// size in range.
bool is_acceptable_attachment(const Attachment& attachment) {
    if (!is_acceptable_name(attachment.name()) || !is_blob_key(attachment.blob()))
        return false;
    return std::visit(
        [](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Attachment::Image>)
                return within(v.w, 1, kMaxDimension) && within(v.h, 1, kMaxDimension);
            else if constexpr (std::is_same_v<T, Attachment::Video>)
                return within(v.w, 0, kMaxDimension) && within(v.h, 0, kMaxDimension) &&
                       within(v.size, 1, kMaxAttachmentBytes);
            else
                return within(v.size, 1, kMaxAttachmentBytes);
        },
        attachment.value);
}

// Applies the action and discards the refusal reason.
void apply_action(Document& doc, const ChatAction& action) {
    (void)apply_action_checked(doc, action);
}

std::optional<std::string> apply_action_checked(Document& doc, const ChatAction& action) {
    // Counting pending operations catches a handler that returned no refusal yet wrote nothing.
    size_t ops_before = doc.pending_ops();
    Refusal refusal = apply_checked(doc, action);
    // Returns the reason on refusal, and nullopt only when the document gained operations.
    if (!refusal.empty())
        return refusal;
    if (doc.pending_ops() == ops_before)
        return std::string("it changes nothing");
    return std::nullopt;
}

} // namespace chat::doc
