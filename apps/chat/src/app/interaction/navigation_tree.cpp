// Everything a person can jump to, for the quick switcher's catalog.
#include "app/chat_app.h"

#include "actions/text.h"
#include "doc/readers.h"

#include <nlohmann/json.hpp>

namespace chat::app {

namespace {

// Limit handed to first_chars when a message's trimmed text becomes its catalog title.
constexpr size_t kMessageTitleChars = 96;

// Joins the parts with single spaces; a separator is added only once something has been written,
// so leading empty parts vanish but a later empty one leaves a double space ({"a", "", "b"} gives
// "a  b").
std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) {
        if (!out.empty())
            out += ' ';
        out += p;
    }
    return out;
}

// One catalog leaf; every leaf carries the same six keys, empty strings included.
nlohmann::json entry(std::string_view group, std::string title, std::string subtitle, std::string kind_label,
                     std::string address, std::string search_text) {
    return {
        {"group", group},           {"title", std::move(title)},     {"subtitle", std::move(subtitle)},
        {"kind_label", kind_label}, {"address", std::move(address)}, {"search_text", std::move(search_text)}};
}

nlohmann::json group(std::string_view title, nlohmann::json children) {
    return {{"title", title}, {"children", std::move(children)}};
}

} // namespace

// Builds the catalog root titled "Chat" with five groups; in the code here it always returns a
// value.
std::optional<nlohmann::json> ChatApp::navigation_tree() {
    auto workspace_name = [&](std::string_view id) {
        const WorkspaceEntry* w = m_view.find_workspace(id);
        return w ? w->name : std::string();
    };
    // Name lookup order: a person of the current view through person_name, then a user whose name
    // is not blank, and finally the raw id itself.
    auto author_name = [&](std::string_view id) {
        if (m_view.find_person(id))
            return person_name(id);
        // Authors from other workspaces are still users of the document.
        if (const PersonEntry* u = m_view.find_user(id); u && !trim(u->name).empty())
            return u->name;
        return std::string(id);
    };

    nlohmann::json workspaces = nlohmann::json::array();
    for (const WorkspaceEntry& w : m_view.workspaces)
        workspaces.push_back(entry("Workspaces", w.name, {}, "Workspace", "chat.workspace:" + w.id, w.name));

    nlohmann::json conversations = nlohmann::json::array();
    for (const ChannelEntry& c : m_view.channels) {
        std::string ws = workspace_name(c.workspace);
        // Only the workspace name when the topic is empty, otherwise "workspace · topic".
        std::string subtitle = c.topic.empty() ? ws : ws + " · " + c.topic;
        // Voice channels get the speaker glyph and text channels "#"; the search text joins name,
        // topic and workspace.
        conversations.push_back(entry("Conversations", (c.voice ? "🔊" : "#") + c.name, std::move(subtitle),
                                      {}, "chat.channel:" + c.id, join({c.name, c.topic, ws})));
    }

    nlohmann::json categories = nlohmann::json::array();
    for (const CategoryEntry& c : m_view.categories) {
        std::string ws = workspace_name(c.workspace);
        categories.push_back(entry("Categories", c.name,
                                   ws + " · " + (c.collapsed ? "collapsed" : "expanded"), {},
                                   "chat.category:" + c.id, join({c.name, ws})));
    }

    // Messages of every conversation, not only the open one: a person
    // searches for what was said anywhere.
    nlohmann::json messages = nlohmann::json::array();
    auto add_messages = [&](const ChannelEntry& c, const std::vector<MessageView>& list) {
        std::string where = std::string(c.voice ? "🔊" : "#") + c.name + " · " + workspace_name(c.workspace);
        for (const MessageView& m : list) {
            std::string file = m.attachment ? m.attachment->name() : std::string();
            // Title falls back from the trimmed text to the attachment's file name, then to
            // "Attachment" when there is neither.
            std::string title(first_chars(trim(m.text), kMessageTitleChars));
            if (title.empty())
                title = file.empty() ? std::string("Attachment") : file;
            std::string author = author_name(m.author);
            messages.push_back(entry("Messages", std::move(title), author + " · " + where, {},
                                     "chat.message:" + m.id, join({author, m.text, file})));
        }
    };
    // The selected channel uses the messages already held in the view; others are read from the
    // document, so without one only the selected channel contributes messages.
    for (const ChannelEntry& c : m_view.channels) {
        if (c.id == m_selection.channel)
            add_messages(c, m_view.messages);
        else if (m_doc)
            add_messages(c, doc::read_messages(*m_doc, c.id));
    }

    nlohmann::json people = nlohmann::json::array();
    // Users are preferred when the view has any; otherwise the people list is used.
    const std::vector<PersonEntry>& everyone = m_view.users.empty() ? m_view.people : m_view.users;
    for (const PersonEntry& p : everyone) {
        std::string name = author_name(p.id);
        people.push_back(entry("People", name, {}, p.agent ? "Agent" : "Person", "chat.person:" + p.id,
                               join({name, p.id})));
    }

    // The groups appear in a fixed order: workspaces, conversations, categories, messages, people.
    return nlohmann::json{
        {"title", "Chat"},
        {"children",
         {group("Workspaces", std::move(workspaces)), group("Conversations", std::move(conversations)),
          group("Categories", std::move(categories)), group("Messages", std::move(messages)),
          group("People", std::move(people))}}};
}

} // namespace chat::app
