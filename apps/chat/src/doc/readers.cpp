#include "doc/readers.h"

#include "actions/action_json.h"
#include "doc/agent_work_store.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace chat {

std::string_view presence_word(PresenceStatus status) {
    switch (status) {
    case PresenceStatus::Idle:
        return "idle";
    case PresenceStatus::Dnd:
        return "dnd";
    case PresenceStatus::Offline:
        return "offline";
    case PresenceStatus::Online:
        break;
    }
    return "online";
}

PresenceStatus parse_presence(std::string_view word) {
    if (word == "idle")
        return PresenceStatus::Idle;
    if (word == "dnd")
        return PresenceStatus::Dnd;
    if (word == "offline")
        return PresenceStatus::Offline;
    return PresenceStatus::Online;
}

} // namespace chat

namespace chat::doc {

namespace {

// Borrowed reads: a view of a string value, valid until the document
// changes; readers copy what they keep. Reading a channel goes through
// thousands of these, and copying each value twice showed.
std::optional<std::string_view> peek_str(const Document& doc, const ObjId& map, std::string_view key) {
    auto value = doc.peek(map, key);
    return value ? value->str() : std::nullopt;
}

std::string_view str_of(const std::optional<crdt::ValueRef>& value) {
    return value ? value->str().value_or(std::string_view()) : std::string_view();
}

std::string str_or_empty(const Document& doc, const ObjId& map, std::string_view key) {
    return std::string(peek_str(doc, map, key).value_or(std::string_view()));
}

// What read_text reads (a text object's content, or a string value), as a view.
std::optional<std::string_view> peek_text(const Document& doc, const ObjId& map, std::string_view key) {
    auto value = doc.peek(map, key);
    if (!value)
        return std::nullopt;
    if (value->is(crdt::ObjType::Text))
        return doc.text_view(value->id);
    return value->str();
}

uint32_t order_of(const Document& doc, const ObjId& map) {
    return low32(read_int(doc, map, "order").value_or(0));
}

// Runs `read` over every map-valued entry of the root map `root_key`, in key order.
template <typename Entry, typename Read>
std::vector<Entry> read_root_maps(const Document& doc, const std::optional<ObjId>& root, Read read) {
    std::vector<Entry> out;
    if (!root)
        return out;
    for (auto& [key, value] : doc.entries(*root)) {
        if (value.is(crdt::ObjType::Map))
            out.push_back(read(key, value.id));
    }
    return out;
}

template <typename Entry> void sort_by_order(std::vector<Entry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.order < b.order; });
}

std::optional<Attachment> read_attachment(const Document& doc, const ObjId& message) {
    auto a = find_map(doc, message, "attachment");
    if (!a)
        return std::nullopt;
    std::string blob = str_or_empty(doc, *a, "blob");
    if (blob.empty())
        blob = str_or_empty(doc, *a, "path");
    std::string name = str_or_empty(doc, *a, "name");
    auto kind = read_str(doc, *a, "kind");
    auto dim = [&](std::string_view key) { return low32(read_int(doc, *a, key).value_or(0)); };
    auto size = [&] { return static_cast<uint64_t>(read_int(doc, *a, "size").value_or(0)); };
    if (kind == "image")
        return Attachment{Attachment::Image{.name = name, .blob = blob, .w = dim("w"), .h = dim("h")}};
    if (kind == "video")
        return Attachment{
            Attachment::Video{.name = name, .blob = blob, .w = dim("w"), .h = dim("h"), .size = size()}};
    if (kind == "file")
        return Attachment{Attachment::File{.name = name, .blob = blob, .size = size()}};
    return std::nullopt;
}

// A reaction, added to its emoji's group (first-seen order until sorted).
void add_reaction(std::vector<ReactionGroup>& groups, std::string_view emoji, std::string_view user) {
    if (emoji.empty())
        return;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.emoji == emoji; });
    if (group == groups.end()) {
        groups.push_back(ReactionGroup{.emoji = std::string(emoji), .users = {std::string(user)}});
    } else if (std::find(group->users.begin(), group->users.end(), user) == group->users.end()) {
        group->users.emplace_back(user);
    }
}

void sort_reactions(std::vector<ReactionGroup>& groups) {
    std::stable_sort(groups.begin(), groups.end(), [](const ReactionGroup& a, const ReactionGroup& b) {
        if (a.users.size() != b.users.size())
            return a.users.size() > b.users.size();
        return a.emoji < b.emoji;
    });
}

std::vector<ReactionGroup> read_reactions(const Document& doc, const ObjId& message) {
    std::vector<ReactionGroup> groups;
    auto list = find_list(doc, message, "reactions");
    if (!list)
        return groups;
    size_t n = doc.length(*list);
    for (size_t i = 0; i < n; ++i) {
        if (auto entry = map_at(doc, *list, i))
            add_reaction(groups, peek_str(doc, *entry, "emoji").value_or(std::string_view()),
                         peek_str(doc, *entry, "user").value_or(std::string_view()));
    }
    sort_reactions(groups);
    return groups;
}

void add_mention(std::vector<Mention>& mentions, std::string_view user,
                 const std::optional<crdt::ValueRef>& start, const std::optional<crdt::ValueRef>& len,
                 const std::optional<crdt::ValueRef>& agent) {
    if (user.empty())
        return;
    auto floored = [](const std::optional<crdt::ValueRef>& v) {
        return static_cast<uint64_t>(std::max<int64_t>(int_of(v).value_or(0), 0));
    };
    mentions.push_back(Mention{.user = std::string(user),
                               .start = floored(start),
                               .len = floored(len),
                               .is_agent = bool_of(agent).value_or(false)});
}

std::vector<Mention> read_mentions(const Document& doc, const ObjId& message) {
    std::vector<Mention> mentions;
    auto list = find_list(doc, message, "mentions");
    if (!list)
        return mentions;
    size_t n = doc.length(*list);
    for (size_t i = 0; i < n; ++i) {
        auto entry = map_at(doc, *list, i);
        if (!entry)
            continue;
        add_mention(mentions, str_of(doc.peek(*entry, "user")), doc.peek(*entry, "start"),
                    doc.peek(*entry, "len"), doc.peek(*entry, "agent"));
    }
    return mentions;
}

std::vector<HistoryEntry> read_history(const Document& doc, const ObjId& message) {
    std::vector<HistoryEntry> history;
    auto list = find_list(doc, message, "history");
    if (!list)
        return history;
    size_t n = doc.length(*list);
    for (size_t i = 0; i < n; ++i) {
        if (auto entry = map_at(doc, *list, i)) {
            history.push_back(HistoryEntry{.text = str_or_empty(doc, *entry, "text"),
                                           .ts = read_int(doc, *entry, "ts").value_or(0)});
        }
    }
    return history;
}

void read_reference(MessageView& view, std::string_view reference) {
    if (reference.empty())
        return;
    if (auto ref = decode_json<ResourceRef>(reference))
        view.reference = ref.release_value();
}

MessageView read_message(const Document& doc, std::string_view channel, const ObjId& m) {
    MessageView view;
    view.id = str_or_empty(doc, m, "id");
    view.channel = std::string(channel);
    view.author = str_or_empty(doc, m, "author");
    view.ts = read_int(doc, m, "ts").value_or(0);
    view.text = peek_text(doc, m, "text").value_or(std::string_view());
    view.edited = read_bool(doc, m, "edited");
    view.history = read_history(doc, m);
    if (auto parent = peek_str(doc, m, "parent"); parent && !parent->empty())
        view.parent = std::string(*parent);
    view.reactions = read_reactions(doc, m);
    view.mentions = read_mentions(doc, m);
    read_reference(view, peek_str(doc, m, "reference").value_or(std::string_view()));
    view.attachment = read_attachment(doc, m);
    view.work = read_agent_work(doc, m);
    view.pinned = read_bool(doc, m, "pinned");
    return view;
}

std::optional<ObjId> channel_list(const Document& doc, std::string_view channel) {
    return find_list(doc, find_map(doc, kRoot, "messages"), channel);
}

// A message's view from its stored record, as read_message reads it; false
// for one the record cannot answer alone (an attachment, agent work, a text
// edited since it was written), which is then read as usual.
bool scan_message(const crdt::Document::StoredElement& m, std::string_view channel, MessageView& view) {
    enum Key : size_t {
        Id,
        Author,
        Ts,
        Text,
        Edited,
        History,
        Parent,
        Reactions,
        Mentions,
        Reference,
        Attachment,
        Work,
        Pinned
    };
    if (m.value(Attachment) || m.value(Work))
        return false;
    view.id = str_of(m.value(Id));
    view.channel = std::string(channel);
    view.author = str_of(m.value(Author));
    view.ts = int_of(m.value(Ts)).value_or(0);
    if (auto text = m.value(Text); text && text->is(crdt::ObjType::Text)) {
        auto stored = m.text(Text);
        if (!stored)
            return false;
        view.text = *stored;
    } else {
        view.text = str_of(text);
    }
    view.edited = bool_of(m.value(Edited)).value_or(false);
    if (std::string_view parent = str_of(m.value(Parent)); !parent.empty())
        view.parent = std::string(parent);
    read_reference(view, str_of(m.value(Reference)));
    view.pinned = bool_of(m.value(Pinned)).value_or(false);

    static constexpr std::string_view kHistoryKeys[] = {"text", "ts"};
    static constexpr std::string_view kReactionKeys[] = {"emoji", "user"};
    static constexpr std::string_view kMentionKeys[] = {"user", "start", "len", "agent"};
    bool nested = m.scan(History, kHistoryKeys, [&](const crdt::Document::StoredElement& e) {
        view.history.push_back(
            HistoryEntry{.text = std::string(str_of(e.value(0))), .ts = int_of(e.value(1)).value_or(0)});
        return true;
    }) && m.scan(Reactions, kReactionKeys, [&](const crdt::Document::StoredElement& e) {
        add_reaction(view.reactions, str_of(e.value(0)), str_of(e.value(1)));
        return true;
    }) && m.scan(Mentions, kMentionKeys, [&](const crdt::Document::StoredElement& e) {
        add_mention(view.mentions, str_of(e.value(0)), e.value(1), e.value(2), e.value(3));
        return true;
    });
    sort_reactions(view.reactions);
    return nested;
}

// The first read of a channel nobody read since the document was loaded:
// its messages are read from their stored records and stay unread, which
// for a long channel is several times faster than reading each of them.
// False (nothing read) once the channel has been read, or when its records
// cannot answer; `ids` gets each view's message.
bool scan_messages(const Document& doc, const ObjId& list, std::string_view channel,
                   std::vector<MessageView>& views, std::vector<ObjId>& ids) {
    static constexpr std::string_view kKeys[] = {"id",         "author", "ts",        "text",     "edited",
                                                 "history",    "parent", "reactions", "mentions", "reference",
                                                 "attachment", "work",   "pinned"};
    std::vector<std::pair<size_t, size_t>> later; // (view, list index) of messages read as usual
    bool scanned = doc.scan_stored(list, kKeys, [&](const crdt::Document::StoredElement& m) {
        if (views.empty()) {
            views.reserve(m.list_length());
            ids.reserve(m.list_length());
        }
        MessageView view;
        if (!scan_message(m, channel, view))
            later.emplace_back(views.size(), m.index());
        views.push_back(std::move(view));
        ids.push_back(m.id());
        return true;
    });
    for (size_t k = 0; scanned && k < later.size(); ++k) {
        auto [at, index] = later[k];
        auto m = map_at(doc, list, index);
        scanned = m && *m == ids[at];
        if (scanned)
            views[at] = read_message(doc, channel, *m);
    }
    if (!scanned) {
        views.clear();
        ids.clear();
    }
    return scanned;
}

} // namespace

std::vector<WorkspaceEntry> list_workspaces(const Document& doc) {
    auto out = read_root_maps<WorkspaceEntry>(doc, find_map(doc, kRoot, "workspaces"),
                                              [&](const std::string& key, const ObjId& m) {
                                                  return WorkspaceEntry{
                                                      .id = key,
                                                      .name = str_or_empty(doc, m, "name"),
                                                      .glyph = str_or_empty(doc, m, "glyph"),
                                                      .color_idx = read_int(doc, m, "color_idx").value_or(0),
                                                      .order = order_of(doc, m),
                                                  };
                                              });
    sort_by_order(out);
    return out;
}

std::vector<CategoryEntry> list_categories(const Document& doc) {
    auto out = read_root_maps<CategoryEntry>(doc, find_map(doc, kRoot, "categories"),
                                             [&](const std::string& key, const ObjId& m) {
                                                 return CategoryEntry{
                                                     .id = key,
                                                     .workspace = str_or_empty(doc, m, "workspace"),
                                                     .name = str_or_empty(doc, m, "name"),
                                                     .order = order_of(doc, m),
                                                     .collapsed = read_bool(doc, m, "collapsed"),
                                                 };
                                             });
    sort_by_order(out);
    return out;
}

std::vector<ChannelEntry> list_channels(const Document& doc) {
    auto out = read_root_maps<ChannelEntry>(doc, find_map(doc, kRoot, "channels"),
                                            [&](const std::string& key, const ObjId& m) {
                                                return ChannelEntry{
                                                    .id = key,
                                                    .workspace = str_or_empty(doc, m, "workspace"),
                                                    .category = str_or_empty(doc, m, "category"),
                                                    .name = str_or_empty(doc, m, "name"),
                                                    .topic = str_or_empty(doc, m, "topic"),
                                                    .order = order_of(doc, m),
                                                    .unread = 0,
                                                    .voice = read_str(doc, m, "kind") == "voice",
                                                    .archived = read_bool(doc, m, "archived"),
                                                };
                                            });
    sort_by_order(out);
    return out;
}

std::vector<PersonEntry> list_people(const Document& doc) {
    return read_root_maps<PersonEntry>(doc, find_map(doc, kRoot, "users"),
                                       [&](const std::string& key, const ObjId& m) {
                                           return PersonEntry{
                                               .id = key,
                                               .name = str_or_empty(doc, m, "name"),
                                               .initials = str_or_empty(doc, m, "initials"),
                                               .color_idx = read_int(doc, m, "color_idx").value_or(0),
                                               .status = parse_presence(str_or_empty(doc, m, "status")),
                                               .agent = read_bool(doc, m, "agent"),
                                           };
                                       });
}

std::vector<CallParticipant> call_participants(const Document& doc, std::string_view channel) {
    auto out = read_root_maps<CallParticipant>(doc, find_map(doc, find_map(doc, kRoot, "voice"), channel),
                                               [&](const std::string& key, const ObjId& m) {
                                                   CallParticipant p{
                                                       .user = key,
                                                       .ticket = std::nullopt,
                                                       .talking = read_bool(doc, m, "talking"),
                                                       .muted = read_bool(doc, m, "muted"),
                                                       .deafened = read_bool(doc, m, "deafened"),
                                                       .audio_only = read_bool(doc, m, "audio_only"),
                                                       .sharing = read_bool(doc, m, "sharing"),
                                                   };
                                                   if (auto ticket = read_str(doc, m, "ticket");
                                                       ticket && !ticket->empty())
                                                       p.ticket = std::move(*ticket);
                                                   return p;
                                               });
    std::stable_sort(out.begin(), out.end(), [](const CallParticipant& a, const CallParticipant& b) {
        if (a.talking != b.talking)
            return a.talking;
        return a.user < b.user;
    });
    return out;
}

std::vector<MessageView> read_messages(const Document& doc, std::string_view channel) {
    std::vector<MessageView> out;
    auto list = channel_list(doc, channel);
    if (!list)
        return out;
    if (std::vector<ObjId> ids; scan_messages(doc, *list, channel, out, ids))
        return out;
    size_t n = doc.length(*list);
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (auto m = map_at(doc, *list, i))
            out.push_back(read_message(doc, channel, *m));
    }
    return out;
}

void reread_messages(const Document& doc, std::string_view channel, std::vector<MessageView>& views,
                     MessageReadState& state) {
    bool reusable = state.instance == doc.instance_id() && state.channel == channel &&
                    state.ids.size() == views.size() && state.revisions.size() == views.size();
    MessageReadState next{.instance = doc.instance_id(), .channel = std::string(channel)};
    auto list = channel_list(doc, channel);
    if (list && !reusable) {
        // Nothing to keep: a channel still unread is read from its records.
        // Its messages have its stamp, unread or read since.
        uint64_t revision = doc.subtree_revision(*list);
        std::vector<MessageView> scanned;
        if (scan_messages(doc, *list, channel, scanned, next.ids)) {
            next.revisions.assign(next.ids.size(), revision);
            views = std::move(scanned);
            state = std::move(next);
            return;
        }
    }
    if (list) {
        size_t n = doc.length(*list);
        next.ids.reserve(n);
        next.revisions.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            if (auto m = map_at(doc, *list, i)) {
                next.ids.push_back(*m);
                next.revisions.push_back(doc.subtree_revision(*m));
            }
        }
    }
    auto read_at = [&](size_t i) {
        // The ids were collected from this list just above.
        return read_message(doc, channel, next.ids[i]);
    };

    if (reusable && next.ids.size() >= state.ids.size() &&
        std::equal(state.ids.begin(), state.ids.end(), next.ids.begin())) {
        // The usual change: messages edited in place and new ones after the
        // last; the views stay where they are.
        for (size_t i = 0; i < state.ids.size(); ++i)
            if (state.revisions[i] != next.revisions[i])
                views[i] = read_at(i);
        // Room to grow ahead: a view may be copied rather than moved when
        // the vector grows, and a long channel grows by one on every send.
        if (views.capacity() < next.ids.size())
            views.reserve(next.ids.size() + next.ids.size() / 2 + 16);
        for (size_t i = state.ids.size(); i < next.ids.size(); ++i)
            views.push_back(read_at(i));
    } else {
        std::unordered_map<ObjId, size_t> previous;
        if (reusable) {
            previous.reserve(state.ids.size());
            for (size_t i = 0; i < state.ids.size(); ++i)
                previous.emplace(state.ids[i], i);
        }
        std::vector<MessageView> out;
        out.reserve(next.ids.size());
        for (size_t i = 0; i < next.ids.size(); ++i) {
            auto old = previous.find(next.ids[i]);
            if (old != previous.end() && state.revisions[old->second] == next.revisions[i])
                out.push_back(std::move(views[old->second]));
            else
                out.push_back(read_at(i));
        }
        views = std::move(out);
    }
    state = std::move(next);
}

size_t top_level_count(const Document& doc, std::string_view channel) {
    // Counts what read_messages would return without a parent, without
    // building the views.
    auto list = channel_list(doc, channel);
    if (!list)
        return 0;
    // A channel nobody opened since the document was loaded is counted
    // from its stored records, leaving its messages unread.
    static constexpr std::string_view kParent[] = {"parent"};
    size_t count = 0;
    if (doc.scan_stored(*list, kParent, [&](const crdt::Document::StoredElement& m) {
            if (str_of(m.value(0)).empty())
                ++count;
            return true;
        }))
        return count;
    count = 0;
    size_t n = doc.length(*list);
    for (size_t i = 0; i < n; ++i) {
        if (auto m = map_at(doc, *list, i); m && peek_str(doc, *m, "parent").value_or("").empty())
            ++count;
    }
    return count;
}

void collect_message_people(const Document& doc, std::string_view channel,
                            std::set<std::string, std::less<>>& ids) {
    // The ids read_messages would show as authors, reacting users (of
    // reactions with an emoji) and mentioned users, without the views.
    auto list = channel_list(doc, channel);
    if (!list)
        return;
    auto insert = [&](std::string_view id) {
        if (!ids.contains(id))
            ids.emplace(id);
    };
    // From the stored records while the channel is unread; the ids are
    // taken only once the whole list went through.
    static constexpr std::string_view kKeys[] = {"author", "reactions", "mentions"};
    static constexpr std::string_view kReactionKeys[] = {"emoji", "user"};
    static constexpr std::string_view kMentionKeys[] = {"user"};
    std::vector<std::string_view> found;
    bool scanned = doc.scan_stored(*list, kKeys, [&](const crdt::Document::StoredElement& m) {
        found.push_back(str_of(m.value(0)));
        return m.scan(1, kReactionKeys, [&](const crdt::Document::StoredElement& r) {
            if (!str_of(r.value(0)).empty())
                found.push_back(str_of(r.value(1)));
            return true;
        }) && m.scan(2, kMentionKeys, [&](const crdt::Document::StoredElement& k) {
            if (std::string_view user = str_of(k.value(0)); !user.empty())
                found.push_back(user);
            return true;
        });
    });
    if (scanned) {
        for (std::string_view id : found)
            insert(id);
        return;
    }
    size_t n = doc.length(*list);
    for (size_t i = 0; i < n; ++i) {
        auto m = map_at(doc, *list, i);
        if (!m)
            continue;
        // Most messages have neither reactions nor mentions: asking for
        // the lists' lengths first leaves those messages unread.
        bool plain = doc.length_at(*m, "reactions") == 0 && doc.length_at(*m, "mentions") == 0;
        insert(peek_str(doc, *m, "author").value_or(std::string_view()));
        if (plain)
            continue;
        if (auto reactions = find_list(doc, *m, "reactions")) {
            size_t count = doc.length(*reactions);
            for (size_t r = 0; r < count; ++r)
                if (auto entry = map_at(doc, *reactions, r);
                    entry && !peek_str(doc, *entry, "emoji").value_or(std::string_view()).empty())
                    insert(peek_str(doc, *entry, "user").value_or(std::string_view()));
        }
        if (auto mentions = find_list(doc, *m, "mentions")) {
            size_t count = doc.length(*mentions);
            for (size_t k = 0; k < count; ++k)
                if (auto entry = map_at(doc, *mentions, k))
                    if (auto user = peek_str(doc, *entry, "user"); user && !user->empty())
                        insert(*user);
        }
    }
}

int64_t read_marker(const Document& doc, std::string_view channel, std::string_view person) {
    auto markers = find_map(doc, find_map(doc, kRoot, "read"), person);
    if (!markers)
        return 0;
    return read_int(doc, *markers, channel).value_or(0);
}

namespace {

uint32_t unread_from(int64_t top, int64_t marker) {
    // A marker of INT64_MIN would overflow the subtraction; anything at or
    // below zero means nothing was read.
    int64_t unread = marker <= 0 ? top : (marker >= top ? 0 : top - marker);
    return low32(unread);
}

} // namespace

uint32_t unread_count(const Document& doc, std::string_view channel, std::string_view person) {
    return unread_from(static_cast<int64_t>(top_level_count(doc, channel)),
                       read_marker(doc, channel, person));
}

uint64_t channel_revision(const Document& doc, std::string_view channel) {
    auto list = channel_list(doc, channel);
    return list ? doc.subtree_revision(*list) : 0;
}

ChannelFigures::Entry& ChannelFigures::entry(const Document& doc, std::string_view channel) {
    if (m_instance != doc.instance_id()) {
        m_instance = doc.instance_id();
        m_entries.clear();
    }
    uint64_t revision = channel_revision(doc, channel);
    auto it = m_entries.find(channel);
    if (it == m_entries.end())
        it = m_entries.emplace(std::string(channel), Entry{}).first;
    if (it->second.revision != revision || revision == 0)
        it->second = Entry{.revision = revision};
    return it->second;
}

size_t ChannelFigures::top_level_count(const Document& doc, std::string_view channel) {
    Entry& e = entry(doc, channel);
    if (!e.top_level)
        e.top_level = doc::top_level_count(doc, channel);
    return *e.top_level;
}

uint32_t ChannelFigures::unread_count(const Document& doc, std::string_view channel,
                                      std::string_view person) {
    auto top = static_cast<int64_t>(top_level_count(doc, channel));
    return unread_from(top, read_marker(doc, channel, person));
}

void ChannelFigures::note_views(const Document& doc, std::string_view channel,
                                const std::vector<MessageView>& views) {
    Entry& e = entry(doc, channel);
    size_t top = 0;
    std::unordered_set<std::string_view> seen;
    for (const MessageView& m : views) {
        if (!m.parent)
            ++top;
        seen.insert(m.author);
        for (const ReactionGroup& g : m.reactions)
            seen.insert(g.users.begin(), g.users.end());
        for (const Mention& mention : m.mentions)
            seen.insert(mention.user);
    }
    e.top_level = top;
    e.people.emplace(seen.begin(), seen.end());
}

void ChannelFigures::collect_people(const Document& doc, std::string_view channel,
                                    std::set<std::string, std::less<>>& ids) {
    Entry& e = entry(doc, channel);
    if (!e.people) {
        std::set<std::string, std::less<>> found;
        collect_message_people(doc, channel, found);
        e.people.emplace(std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    for (const std::string& id : *e.people)
        if (!ids.contains(id))
            ids.insert(id);
}

std::optional<std::string> draft_text(const Document& doc, std::string_view key) {
    auto drafts = find_map(doc, kRoot, "drafts");
    if (!drafts)
        return std::nullopt;
    return read_text(doc, *drafts, key);
}

} // namespace chat::doc
