#pragma once

#include "doc/schema.h"
#include "doc/views.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Readers of the workspace document. Each walks the document from the root,
// never writes and never fails. Sorts are stable, so entries with equal sort
// keys stay in ascending byte order of their keys.
namespace chat::doc {

// Sorted by order.
std::vector<WorkspaceEntry> list_workspaces(const Document& doc);
// All workspaces', sorted by order.
std::vector<CategoryEntry> list_categories(const Document& doc);
// All workspaces', archived ones included, sorted by order; unread is 0.
std::vector<ChannelEntry> list_channels(const Document& doc);
// In key order.
std::vector<PersonEntry> list_people(const Document& doc);
// Talking participants first, then by person id.
std::vector<CallParticipant> call_participants(const Document& doc, std::string_view channel);

// In the channel's list order, which is the conversation order.
std::vector<MessageView> read_messages(const Document& doc, std::string_view channel);
size_t top_level_count(const Document& doc, std::string_view channel);

// What a re-read of one channel's messages kept from the last read: the
// document, the channel and, for each view, its message and the revision of
// everything in that message when it was read.
struct MessageReadState {
    uint64_t instance = 0;
    std::string channel;
    std::vector<ObjId> ids;
    std::vector<uint64_t> revisions;
};
// Brings `views` (what read_messages returned for this state, or anything
// else, which is then read afresh) up to date with read_messages(doc,
// channel): a message whose content did not change keeps its view, so a new
// message in a long channel costs one message read.
void reread_messages(const Document& doc, std::string_view channel, std::vector<MessageView>& views,
                     MessageReadState& state);
// The revision of everything in a channel's message list (0 without one):
// it stays the same exactly while none of the channel's messages changes.
uint64_t channel_revision(const Document& doc, std::string_view channel);

// Figures of channels that need a walk over every message, each kept while
// its channel's messages stay the same.
class ChannelFigures {
public:
    size_t top_level_count(const Document& doc, std::string_view channel);
    // unread_count() with the kept count; the read marker is read each time.
    uint32_t unread_count(const Document& doc, std::string_view channel, std::string_view person);
    // collect_message_people() from the kept ids.
    void collect_people(const Document& doc, std::string_view channel,
                        std::set<std::string, std::less<>>& ids);
    // Takes both figures from the channel's views as read_messages reads
    // them now, sparing the walk over the document.
    void note_views(const Document& doc, std::string_view channel, const std::vector<MessageView>& views);

private:
    struct Entry {
        uint64_t revision = 0;
        std::optional<size_t> top_level;
        std::optional<std::vector<std::string>> people;
    };
    Entry& entry(const Document& doc, std::string_view channel);

    uint64_t m_instance = 0;
    std::map<std::string, Entry, std::less<>> m_entries;
};

// Adds the authors, reacting users and mentioned users of a channel's
// messages to `ids` (the people read_messages would name).
void collect_message_people(const Document& doc, std::string_view channel,
                            std::set<std::string, std::less<>>& ids);
int64_t read_marker(const Document& doc, std::string_view channel, std::string_view person);
// Top-level messages past the person's read marker; thread replies never count.
uint32_t unread_count(const Document& doc, std::string_view channel, std::string_view person);
std::optional<std::string> draft_text(const Document& doc, std::string_view key);

} // namespace chat::doc
