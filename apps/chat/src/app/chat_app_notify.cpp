// Desktop notifications of new messages, and opening the message of one
// the person activated.
#include "app/chat_app.h"

#include "actions/action_json.h"
#include "actions/text.h"
#include "doc/readers.h"

#include <algorithm>

namespace chat::app {

namespace ui = kavu::ui;

namespace {

// A notification body holds at most this many characters of the trimmed message text.
constexpr size_t kBodyChars = 160;

// The key a notification carries: where its message is.
std::string notification_key(const MessageView& m) {
    // `open_activated_notifications` splits this key at its first newline to recover the channel
    // and message.
    return m.channel + "\n" + m.id;
}

} // namespace

bool ChatApp::deserves_notification(const ChannelEntry& channel, const MessageView& m,
                                    const std::vector<MessageView>& conversation) const {
    // The person's own messages never notify. A message in the selected conversation is skipped
    // only while the window is focused and the inbox is not shown.
    if (m_identity.is_local(m.author))
        return false;
    // A conversation in front of the person needs no notification.
    if (m_window_focused && channel.id == m_selection.channel && !m_nav.inbox_view)
        return false;
    // A mention of the local person always notifies. Otherwise only a thread reply can notify, and
    // only if the thread's root or another reply in it was written by the local person.
    bool mentioned = std::any_of(m.mentions.begin(), m.mentions.end(),
                                 [&](const Mention& mention) { return m_identity.is_local(mention.user); });
    if (mentioned)
        return true;
    // A thread the person started or replied to is one they follow.
    if (!m.parent)
        return false;
    return std::any_of(conversation.begin(), conversation.end(), [&](const MessageView& other) {
        bool in_thread = other.id == *m.parent || (other.parent && *other.parent == *m.parent);
        return in_thread && m_identity.is_local(other.author);
    });
}

void ChatApp::notify_new_messages() {
    // Do-not-disturb still advances the marks below but sends nothing. The first run only records
    // a mark per channel, stamped with the current interface time, and returns.
    if (!m_notifier || !m_doc)
        return;
    const PersonEntry* me = m_view.find_user(m_identity.id);
    bool quiet = me && me->status == PresenceStatus::Dnd;
    // History is not news: what is there at the first look, or written
    // before it, raises nothing (and costs no read at start-up).
    if (!std::exchange(m_notify_started, true)) {
        for (const ChannelEntry& c : m_view.channels)
            m_notify_marks[c.id] = NotifyMark{
                .revision = doc::channel_revision(*m_doc, c.id), .newest = interface_now(), .at_newest = {}};
        return;
    }
    for (const ChannelEntry& c : m_view.channels) {
        // A channel whose revision is unchanged is skipped without being read.
        uint64_t revision = doc::channel_revision(*m_doc, c.id);
        NotifyMark& mark = m_notify_marks[c.id];
        if (mark.revision == revision)
            continue;
        mark.revision = revision;
        // The open conversation was just read by the refresh.
        std::vector<MessageView> read;
        if (c.id != m_selection.channel)
            read = doc::read_messages(*m_doc, c.id);
        // The selected conversation reuses the view's messages, and the others are read from the
        // document.
        const std::vector<MessageView>& messages = c.id == m_selection.channel ? m_view.messages : read;
        NotifyMark next = mark;
        for (const MessageView& m : messages) {
            // A mark keeps the newest timestamp seen plus the ids stamped with it. Example: the
            // mark holds 100 with {a}. Message a at 100 is skipped; b at 100 is new and joins
            // {a,b}; c at 120 is new and resets the mark to 120 with {c}. Anything stamped before
            // the mark counts as seen.
            bool seen = m.ts < mark.newest ||
                        (m.ts == mark.newest && std::find(mark.at_newest.begin(), mark.at_newest.end(),
                                                          m.id) != mark.at_newest.end());
            if (seen)
                continue;
            if (m.ts > next.newest) {
                next.newest = m.ts;
                next.at_newest.clear();
            }
            if (m.ts == next.newest)
                next.at_newest.push_back(m.id);
            if (quiet || !deserves_notification(c, m, messages))
                continue;
            // The body falls back to the attachment's name when the trimmed text is empty.
            std::string body(first_chars(trim(m.text), kBodyChars));
            if (body.empty() && m.attachment)
                body = m.attachment->name();
            // The summary reads as the author's name, " in ", then a speaker sign for voice
            // channels or "#" for others, then the channel name.
            m_notifier->notify(ui::DesktopNotification{.summary = person_name(m.author) + " in " +
                                                                  (c.voice ? "🔊 " : "#") + c.name,
                                                       .body = std::move(body),
                                                       .key = notification_key(m)});
        }
        mark = std::move(next);
    }
}

void ChatApp::open_activated_notifications(ui::WindowServices& services) {
    if (!m_notifier || !m_doc)
        return;
    for (const std::string& key : m_notifier->take_activated()) {
        // Keys without a newline, and channels no longer in the view, are skipped.
        size_t split = key.find('\n');
        if (split == std::string::npos)
            continue;
        std::string channel = key.substr(0, split);
        std::string message = key.substr(split + 1);
        const ChannelEntry* c = m_view.find_channel(channel);
        if (!c)
            continue;
        std::optional<std::string> parent;
        // The message's parent is looked up so that a reply is revealed inside its thread. If the
        // message is not found, no parent is given.
        for (const MessageView& m : doc::read_messages(*m_doc, channel))
            if (m.id == message)
                parent = m.parent;
        ChatOperation reveal{ChatOperation::RevealMessage{
            .workspace = c->workspace, .channel = channel, .message = message, .parent = parent}};
        // Each activated key performs its own View operation, raises the window and refreshes.
        perform(kavu::actions::OperationType::View, kOperationKindName, encode_json(reveal));
        services.raise_window();
        refresh();
    }
}

} // namespace chat::app
