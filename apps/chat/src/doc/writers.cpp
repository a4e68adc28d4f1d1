/*
 * Writes records into the workspace document. These cover messages with their nested text,
 * reactions, mentions, history and attachment objects, along with workspaces, categories,
 * channels, people and drafts. Message sends go through a thread-local set of every message id,
 * keyed to the revision of the "messages" subtree. The set is rebuilt only when that revision
 * moves without it, and append_message keeps it current when it was current before the append. The
 * order helpers give the next order after the greatest among siblings. A migration moves a bounded
 * number of prefixed attachment paths into their blob field.
 */
#include "doc/writers.h"

#include "actions/action_json.h"
#include "doc/agent_work_store.h"
#include "doc/readers.h"

#include <base/fatal.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

namespace chat::doc {

namespace {

// Inserts a new map at the list's end; a failed insert is passed to fatal with label as its
// message.
ObjId append_map(Document& doc, const ObjId& list, std::string_view label) {
    auto created = doc.insert_object(list, doc.length(list), crdt::ObjType::Map);
    if (!created)
        kavu::fatal(label);
    return *created;
}

// Puts a new object of the given type under key in map; failure is handled by fatal as in
// append_map.
ObjId new_object(Document& doc, const ObjId& map, std::string_view key, crdt::ObjType type,
                 std::string_view label) {
    auto created = doc.put_object(map, key, type);
    if (!created)
        kavu::fatal(label);
    return *created;
}

// The kind word tells the reader which fields to expect. Image writes width and height, video adds
// a size, and every other alternative is written as "file" with name, blob and size. Sizes are
// stored as int64.
void write_attachment(Document& doc, const ObjId& message, const Attachment& attachment) {
    ObjId a = new_object(doc, message, "attachment", crdt::ObjType::Map, "att");
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Attachment::Image>) {
                put_str(doc, a, "kind", "image");
                put_str(doc, a, "name", v.name);
                put_str(doc, a, "blob", v.blob);
                put_int(doc, a, "w", v.w);
                put_int(doc, a, "h", v.h);
            } else if constexpr (std::is_same_v<T, Attachment::Video>) {
                put_str(doc, a, "kind", "video");
                put_str(doc, a, "name", v.name);
                put_str(doc, a, "blob", v.blob);
                put_int(doc, a, "w", v.w);
                put_int(doc, a, "h", v.h);
                put_int(doc, a, "size", static_cast<int64_t>(v.size));
            } else {
                put_str(doc, a, "kind", "file");
                put_str(doc, a, "name", v.name);
                put_str(doc, a, "blob", v.blob);
                put_int(doc, a, "size", static_cast<int64_t>(v.size));
            }
        },
        attachment.value);
}

} // namespace

// Linear scan of the channel's list for the first map whose id equals id. The result is nullopt
// when there is no "messages" map, no list for the channel, or no match.
std::optional<ObjId> find_message(const Document& doc, std::string_view channel, std::string_view id) {
    auto list = find_list(doc, find_map(doc, kRoot, "messages"), channel);
    if (!list)
        return std::nullopt;
    size_t n = doc.length(*list);
    for (size_t i = 0; i < n; ++i) {
        if (auto m = map_at(doc, *list, i); m && read_str(doc, *m, "id") == id)
            return m;
    }
    return std::nullopt;
}

namespace {

// Every message id of the document as of one revision of its messages. A
// send must check its id against the whole document; scanning every channel
// on each send made a long history quadratic. The set is rebuilt whenever the
// messages changed in a way it did not follow, and kept current across our
// own appends; changes elsewhere (drafts, read markers) leave it standing.
struct MessageIdIndex {
    // 0 means the set was never built: messages_revision also returns 0 when there is no
    // "messages" map, so such a state never counts as current.
    uint64_t revision = 0; // of the "messages" map and everything in it
    std::unordered_set<std::string> ids;
};

// The revision of every message of the document: it changes exactly when a
// message, a channel's list or the "messages" map changes (0 without one).
uint64_t messages_revision(const Document& doc) {
    auto messages = find_map(doc, kRoot, "messages");
    return messages ? doc.subtree_revision(*messages) : 0;
}

// One index per thread, shared by every document used on that thread and identified only by the
// stored revision.
MessageIdIndex& message_id_index() {
    thread_local MessageIdIndex index;
    return index;
}

const MessageIdIndex& current_message_ids(const Document& doc) {
    MessageIdIndex& index = message_id_index();
    uint64_t revision = messages_revision(doc);
    // A revision of 0 always rebuilds, which here gives an empty set since there is no "messages"
    // map to scan.
    if (revision != 0 && index.revision == revision)
        return index;
    index.ids.clear();
    if (auto messages = find_map(doc, kRoot, "messages")) {
        for (auto& [channel, value] : doc.entries(*messages)) {
            // Only list entries are channels; any other value under "messages" is skipped, as is a
            // message map without a string id.
            if (!value.is(crdt::ObjType::List))
                continue;
            size_t n = doc.length(value.id);
            for (size_t i = 0; i < n; ++i) {
                if (auto m = map_at(doc, value.id, i))
                    if (auto id = read_str(doc, *m, "id"))
                        index.ids.insert(std::move(*id));
            }
        }
    }
    index.revision = revision;
    return index;
}

} // namespace

// The set is keyed by std::string, so the view is copied into one for the lookup.
bool message_id_taken(const Document& doc, std::string_view id) {
    return current_message_ids(doc).ids.contains(std::string(id));
}

// Gives one past the greatest order among channels of the same workspace and category, or 0 when
// there are none. Orders 0 and 3 give 4. The optional keeps a lone channel at order 0 (next 1)
// apart from no channel at all (next 0).
uint32_t next_channel_order(const Document& doc, std::string_view workspace, std::string_view category) {
    std::optional<uint32_t> greatest;
    for (const ChannelEntry& c : list_channels(doc)) {
        if (c.workspace == workspace && c.category == category)
            greatest = std::max(greatest.value_or(0), c.order);
    }
    return greatest ? *greatest + 1 : 0;
}

uint32_t next_category_order(const Document& doc, std::string_view workspace) {
    std::optional<uint32_t> greatest;
    for (const CategoryEntry& c : list_categories(doc)) {
        if (c.workspace == workspace)
            greatest = std::max(greatest.value_or(0), c.order);
    }
    return greatest ? *greatest + 1 : 0;
}

// An id already used anywhere in the document makes the call write nothing; the id is returned
// either way, so a repeated send is a no-op.
std::string insert_message(Document& doc, std::string_view channel, std::string_view id,
                           const MessageRecord& record) {
    if (!message_id_taken(doc, id))
        append_message(doc, channel, id, record);
    return std::string(id);
}

void append_message(Document& doc, std::string_view channel, std::string_view id,
                    const MessageRecord& record) {
    // When the id index was current before this append, it is current after
    // it with this one id added.
    uint64_t before = messages_revision(doc);
    // Must be taken before the first write, since every write below moves the subtree revision.
    bool index_was_current = before != 0 && message_id_index().revision == before;
    // Creates the "messages" map and the channel's list on first use.
    ObjId list = ensure_list(doc, ensure_map(doc, kRoot, "messages"), channel);
    ObjId m = append_map(doc, list, "insert msg");

    put_str(doc, m, "id", id);
    put_str(doc, m, "author", record.author);
    put_int(doc, m, "ts", record.ts);
    // A top-level message stores an empty parent, which the reader turns back into nullopt.
    put_str(doc, m, "parent", record.parent.value_or(""));
    put_bool(doc, m, "edited", record.edited);

    ObjId text = new_object(doc, m, "text", crdt::ObjType::Text, "text");
    // The text is a Text object, spliced in only when non-empty, so an empty message still gets an
    // empty Text.
    if (!record.text.empty())
        (void)doc.splice_text(text, 0, 0, record.text);

    ObjId reactions = new_object(doc, m, "reactions", crdt::ObjType::List, "rx");
    // Reactions are flattened to one map per (emoji, user), the form the reader groups back
    // together.
    for (const ReactionGroup& group : record.reactions) {
        for (const std::string& user : group.users) {
            ObjId entry = append_map(doc, reactions, "rxentry");
            put_str(doc, entry, "emoji", group.emoji);
            put_str(doc, entry, "user", user);
        }
    }

    ObjId mentions = new_object(doc, m, "mentions", crdt::ObjType::List, "mentions");
    for (const Mention& mention : record.mentions) {
        ObjId entry = append_map(doc, mentions, "mention");
        put_str(doc, entry, "user", mention.user);
        put_int(doc, entry, "start", static_cast<int64_t>(mention.start));
        put_int(doc, entry, "len", static_cast<int64_t>(mention.len));
        put_bool(doc, entry, "agent", mention.is_agent);
    }

    // Reference and work are written only when present; a reference is stored as a JSON string.
    if (record.reference)
        put_str(doc, m, "reference", encode_json(*record.reference));
    if (record.work)
        write_agent_work(doc, m, *record.work);

    ObjId history = new_object(doc, m, "history", crdt::ObjType::List, "hist");
    for (const HistoryEntry& h : record.history) {
        ObjId entry = append_map(doc, history, "hrec");
        put_int(doc, entry, "ts", h.ts);
        put_str(doc, entry, "text", h.text);
    }

    if (record.attachment)
        write_attachment(doc, m, *record.attachment);

    // The revision is taken again only after the last write, so the index matches the document as
    // this append left it.
    if (index_was_current) {
        MessageIdIndex& index = message_id_index();
        index.ids.insert(std::string(id));
        index.revision = messages_revision(doc);
    }
}

void write_workspace(Document& doc, std::string_view id, std::string_view name, std::string_view glyph,
                     int64_t color_idx, uint32_t order) {
    // Reuses the workspace's map when it exists and overwrites its four fields.
    ObjId w = ensure_map(doc, ensure_map(doc, kRoot, "workspaces"), id);
    put_str(doc, w, "name", name);
    put_str(doc, w, "glyph", glyph);
    put_int(doc, w, "color_idx", color_idx);
    put_int(doc, w, "order", order);
}

void write_category(Document& doc, std::string_view id, std::string_view workspace, std::string_view name,
                    uint32_t order) {
    ObjId c = ensure_map(doc, ensure_map(doc, kRoot, "categories"), id);
    put_str(doc, c, "workspace", workspace);
    put_str(doc, c, "name", name);
    put_int(doc, c, "order", order);
    // Writing a category always resets collapsed to false.
    put_bool(doc, c, "collapsed", false);
}

void write_channel(Document& doc, std::string_view id, std::string_view workspace, std::string_view category,
                   std::string_view name, std::string_view topic, bool voice, uint32_t order) {
    ObjId c = ensure_map(doc, ensure_map(doc, kRoot, "channels"), id);
    put_str(doc, c, "workspace", workspace);
    put_str(doc, c, "category", category);
    put_str(doc, c, "name", name);
    put_str(doc, c, "topic", topic);
    // The reader treats exactly "voice" as a voice channel.
    put_str(doc, c, "kind", voice ? "voice" : "text");
    put_int(doc, c, "order", order);
    // A voice channel also gets an empty map under "voice" keyed by its id, where its call
    // participants are kept.
    if (voice)
        ensure_map(doc, ensure_map(doc, kRoot, "voice"), id);
}

void write_person(Document& doc, std::string_view id, std::string_view name, std::string_view initials,
                  int64_t color_idx, PresenceStatus status) {
    ObjId p = ensure_map(doc, ensure_map(doc, kRoot, "users"), id);
    put_str(doc, p, "name", name);
    put_str(doc, p, "initials", initials);
    put_int(doc, p, "color_idx", color_idx);
    put_str(doc, p, "status", presence_word(status));
}

namespace {

// Writes the profile fields that differ, and the status when one is given.
bool refresh_profile(Document& doc, std::string_view id, std::string_view name, std::string_view initials,
                     int64_t color_idx, std::optional<PresenceStatus> status) {
    // A field is written only when it differs, and the result tells whether anything was written.
    // A missing name or initials differs from any value, even an empty one. A missing color_idx
    // reads as 0, so passing 0 writes nothing.
    ObjId p = ensure_map(doc, ensure_map(doc, kRoot, "users"), id);
    bool changed = false;
    auto refresh_str = [&](std::string_view key, std::string_view value) {
        if (read_str(doc, p, key) != value) {
            put_str(doc, p, key, value);
            changed = true;
        }
    };
    refresh_str("name", name);
    refresh_str("initials", initials);
    if (read_int(doc, p, "color_idx").value_or(0) != color_idx) {
        put_int(doc, p, "color_idx", color_idx);
        changed = true;
    }
    // A missing or unknown word reads as online.
    PresenceStatus stored = parse_presence(read_str(doc, p, "status").value_or(""));
    // Arriving: only the "offline" a finished run left becomes online.
    if (!status && stored == PresenceStatus::Offline)
        status = PresenceStatus::Online;
    // Given a status, it is written only when it differs from the stored one. Without one, a
    // stored "dnd" stays, while "offline" becomes "online".
    if (status && stored != *status) {
        put_str(doc, p, "status", presence_word(*status));
        changed = true;
    }
    return changed;
}

} // namespace

bool refresh_person(Document& doc, std::string_view id, std::string_view name, std::string_view initials,
                    int64_t color_idx, PresenceStatus status) {
    // Passes the status through, so the given presence is written whenever it differs.
    return refresh_profile(doc, id, name, initials, color_idx, status);
}

bool refresh_local_person(Document& doc, std::string_view id, std::string_view name,
                          std::string_view initials, int64_t color_idx) {
    // Gives no status, so presence is left as stored except that Offline turns into Online.
    return refresh_profile(doc, id, name, initials, color_idx, std::nullopt);
}

void set_draft(Document& doc, std::string_view key, std::string_view text) {
    // The draft is a Text object under "drafts", created on first use, and the new text is written
    // into it through splice_text_diffed.
    ObjId t = ensure_text(doc, ensure_map(doc, kRoot, "drafts"), key);
    splice_text_diffed(doc, t, text);
}

void clear_draft(Document& doc, std::string_view key) {
    // Clearing leaves an empty Text rather than removing the key, so draft_text then reads "" and
    // not nullopt.
    set_draft(doc, key, "");
}

// Looks at the first 256 messages of each channel. An attachment map whose blob is empty or
// missing and whose path starts with the scheme prefix and is at most 256 bytes long has its path
// moved into blob. Only 32 moves are made per call. A moved attachment then has a non-empty blob
// and no longer qualifies, so later calls take the rest.
void migrate_attachment_paths(Document& doc) {
    constexpr size_t kMessagesPerChannel = 256;
    constexpr size_t kMaxMoves = 32;
    constexpr size_t kMaxPathBytes = 256;
    constexpr std::string_view kDemoScheme = "kavu-demo://";

    auto messages = find_map(doc, kRoot, "messages");
    if (!messages)
        return;
    std::vector<std::pair<ObjId, std::string>> moves;
    for (auto& [channel, value] : doc.entries(*messages)) {
        if (!value.is(crdt::ObjType::List))
            continue;
        // A channel nobody read yet is looked at in its stored records: one
        // without attachments among its first messages stays unread.
        static constexpr std::string_view kAttachment[] = {"attachment"};
        size_t seen = 0;
        bool attachments = false;
        // The callback stops the scan at the first attachment map, or once 256 elements have been
        // seen.
        bool scanned = doc.scan_stored(value.id, kAttachment, [&](const crdt::Document::StoredElement& m) {
            auto attachment = m.value(0);
            attachments = attachment && attachment->is(crdt::ObjType::Map);
            return !attachments && ++seen < kMessagesPerChannel;
        });
        // A channel is skipped when the stored scan finished, or hit the 256 limit, with no
        // attachment seen. A list that could not be scanned as stored is read in full.
        if ((scanned || seen == kMessagesPerChannel) && !attachments)
            continue;
        size_t n = std::min(doc.length(value.id), kMessagesPerChannel);
        for (size_t i = 0; i < n; ++i) {
            auto attachment = find_map(doc, map_at(doc, value.id, i), "attachment");
            if (!attachment)
                continue;
            if (!read_str(doc, *attachment, "blob").value_or("").empty())
                continue;
            auto path = read_str(doc, *attachment, "path");
            if (!path || path->size() > kMaxPathBytes || !path->starts_with(kDemoScheme))
                continue;
            moves.emplace_back(*attachment, std::move(*path));
        }
    }
    // Keeps the moves found first, in channel order.
    if (moves.size() > kMaxMoves)
        moves.resize(kMaxMoves);
    for (auto& [attachment, path] : moves) {
        // The blob is written before the path is deleted, so the attachment is never left with
        // neither.
        put_str(doc, attachment, "blob", path);
        delete_key(doc, attachment, "path");
    }
}

} // namespace chat::doc
