/*
 * Builds the tree of addressable resources the toolkit publishes for the chat: workspaces with
 * their channels and categories, a call under each voice channel, messages with attachment and
 * reaction children, and a People list. Each resource carries ActionSpecs, either operations that
 * open or reveal something or chat actions that change the document; some take a text parameter
 * that is trimmed before the action is built. A ResourceContext supplies the view state, the
 * optional document, the local person, mention candidates and a clock. build resolves one encoded
 * address, and its reduced mode, used by search_resource, keeps only the open operation.
 * resource_tree and resource_by_address additionally run mark_destructive over their results.
 */
#include "actions/resources.h"

#include "actions/action_json.h"
#include "actions/action_specs.h"
#include "actions/fresh_id.h"
#include "actions/text.h"
#include "call/call_resource.h"
#include "doc/readers.h"

#include <kavu_actions/action_address.h>

#include <algorithm>
#include <chrono>

namespace chat {

using kavu::actions::ActionAddress;
using kavu::actions::ActionSpec;
using kavu::actions::OperationType;
using kavu::actions::Resource;
using kavu::actions::TextParameter;

namespace {

// The id may be empty, as it is for the People root.
ActionAddress address_of(std::string_view kind, std::string_view id) {
    return ActionAddress{std::string(kind), std::string(id)};
}

// An injected clock wins. Otherwise the time is wall-clock seconds since the epoch, clamped to
// zero so that a clock set before the epoch never gives a negative timestamp.
int64_t clock_now(const std::function<int64_t()>& clock) {
    if (clock)
        return clock();
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return std::max<int64_t>(0, secs);
}

// A spec whose ChatAction is built from the trimmed parameter text.
ActionSpec text_action(std::string id, std::string label, TextParameter parameter,
                       std::function<ChatAction(std::string_view)> build) {
    // The parameter text is trimmed before build sees it, so "  hi " posts "hi" and a name of only
    // spaces arrives empty. The lambda moves build into itself, so the spec owns it. The nullopt
    // in the operation-type slot makes this a document action rather than an operation.
    return ActionSpec::with_text(
        std::move(id), std::move(label), std::move(parameter), std::string(kActionKind), std::nullopt,
        [build = std::move(build)](std::string_view text) { return payload_json(build(trim(text))); });
}

// Falls back to the raw id when the view does not know the person, so a title never loses its
// author.
std::string person_name(const ResourceContext& ctx, std::string_view id) {
    if (const PersonEntry* p = ctx.view.find_user(id))
        return p->name;
    return std::string(id);
}

std::string workspace_of(const ResourceContext& ctx, std::string_view channel) {
    const ChannelEntry* c = ctx.view.find_channel(channel);
    // Empty when the channel is unknown.
    return c ? c->workspace : std::string();
}

// With a document, the top-level messages (those with no parent) are counted there for any
// channel. Without one, the view's message list is taken to be the current channel's, so any other
// channel counts 0.
int64_t top_level_count(const ResourceContext& ctx, std::string_view channel) {
    if (ctx.doc)
        return static_cast<int64_t>(doc::top_level_count(*ctx.doc, channel));
    if (channel != ctx.current_channel)
        return 0;
    return std::count_if(ctx.view.messages.begin(), ctx.view.messages.end(),
                         [](const MessageView& m) { return !m.parent; });
}

// A message and the channel it is in, looked up in the view state first.
std::optional<MessageView> lookup_message(const ResourceContext& ctx, std::string_view id) {
    // The view is searched first. Only when a document is open are the other channels read, and
    // the current channel is skipped because its messages are the ones already in the view. A miss
    // therefore reads every other channel in full.
    if (const MessageView* m = ctx.view.find_message(id))
        return *m;
    if (!ctx.doc)
        return std::nullopt;
    for (const ChannelEntry& c : ctx.view.channels) {
        if (c.id == ctx.current_channel)
            continue;
        for (MessageView& m : doc::read_messages(*ctx.doc, c.id))
            if (m.id == id)
                return std::move(m);
    }
    return std::nullopt;
}

std::string workspace_title(const WorkspaceEntry& w) {
    // A name made only of ASCII whitespace gets the generic title; any other name is kept
    // untrimmed.
    return trim(w.name).empty() ? std::string("Workspace") : w.name;
}

std::string message_title(const ResourceContext& ctx, const MessageView& m) {
    // The title is "author: body", with the body cut to 72 code points of trimmed text; a message
    // with no visible text falls back to its attachment's name or "Attachment". Example: text "
    // hello " by u_ann named Ann gives "Ann: hello".
    std::string body(first_chars(trim(m.text), 72));
    if (trim(body).empty())
        body = m.attachment ? m.attachment->name() : std::string("Attachment");
    return person_name(ctx, m.author) + ": " + body;
}

ActionSpec open_operation(std::string label, ChatOperation op) {
    return operation_spec("open", std::move(label), op);
}

// Reduced mode stops after the open operation. The full form adds creators for a channel and a
// category; each draws a fresh id when its action is encoded and uses a default name when the
// trimmed text is empty.
Resource workspace_resource(const ResourceContext& ctx, const WorkspaceEntry& w, bool reduced) {
    Resource r(address_of(kWorkspaceKind, w.id), workspace_title(w));
    r.with_type_label("Workspace");
    r.with_action(open_operation("Open workspace", {ChatOperation::OpenWorkspace{.workspace = w.id}}));
    if (reduced)
        return r;
    // The id is copied into the lambdas because the specs outlive the entry w.
    std::string ws = w.id;
    r.with_action(
        text_action("new-channel", "New channel", {"Name", "channel name…"}, [ws](std::string_view t) {
            return ChatAction{ChatAction::CreateChannel{.workspace = ws,
                                                        .category = "",
                                                        .id = fresh_id("c_"),
                                                        .name = t.empty() ? "new-channel" : std::string(t),
                                                        .kind = ChannelKind::Text}};
        }));
    r.with_action(
        text_action("new-category", "New category", {"Name", "category name…"}, [ws](std::string_view t) {
            return ChatAction{
                ChatAction::CreateCategory{.workspace = ws,
                                           .id = fresh_id("cat_"),
                                           .name = t.empty() ? "New Category" : std::string(t)}};
        }));
    return r;
}

Resource call_resource(const ResourceContext& ctx, const ChannelEntry& c) {
    Resource r(address_of(kCallKind, c.id), "Call: " + channel_title(c));
    // Without a document only an operation that opens the call's conversation is offered. With
    // one, call_resource_actions supplies the actions, and each produces either an operation or a
    // document action, so the matching spec builder is chosen per entry.
    if (!ctx.doc) {
        r.with_action(
            operation_spec("open", "Open call conversation",
                           {ChatOperation::OpenChannel{.workspace = c.workspace, .channel = c.id}}));
        return r;
    }
    for (const CallResourceAction& a : call_resource_actions(*ctx.doc, c.id, ctx.local_person)) {
        if (const auto* op = std::get_if<ChatOperation>(&a.produces))
            r.with_action(operation_spec(a.id, a.label, *op));
        else
            r.with_action(action_spec(a.id, a.label, std::get<ChatAction>(a.produces)));
    }
    return r;
}

Resource channel_resource(const ResourceContext& ctx, const ChannelEntry& c, bool reduced) {
    Resource r(address_of(kChannelKind, c.id), channel_title(c));
    r.with_action(open_operation("Open conversation",
                                 {ChatOperation::OpenChannel{.workspace = c.workspace, .channel = c.id}}));
    if (reduced)
        return r;
    // Values are copied into the captures, so the post action encodes its message from the author,
    // mention candidates and clock as they were when this resource was built. The timestamp is
    // read at encode time, and mentions are found in the trimmed text.
    std::string id = c.id;
    std::string author = ctx.local_person;
    std::vector<MentionCandidate> people = ctx.mention_people;
    std::function<int64_t()> clock = ctx.clock;
    r.with_action(text_action("post", "Post message", {"Message", "type a message…"},
                              [id, author, people, clock](std::string_view t) {
                                  int64_t now = clock_now(clock);
                                  return ChatAction{
                                      ChatAction::SendMessage{.channel = id,
                                                              .id = fresh_id("m_"),
                                                              .author = author,
                                                              .ts = now,
                                                              .text = std::string(t),
                                                              .mentions = find_mentions(t, people)}};
                              }));
    // Attachment import is an Effect operation, not a document change; the path is trimmed.
    r.with_action(ActionSpec::with_text(
        "attach", "Attach file", {"File path", "/var/workspace/report.pdf"}, std::string(kOperationKind),
        OperationType::Effect, [id](std::string_view t) {
            return payload_json(
                ChatOperation{ChatOperation::ImportAttachment{.channel = id, .path = std::string(trim(t))}});
        }));
    r.with_action(
        text_action("rename", "Rename channel", {"Name", "channel name…"}, [id](std::string_view t) {
            return ChatAction{ChatAction::RenameChannel{.id = id, .name = std::string(t)}};
        }));
    // Archiving toggles: the id, the label and the payload all follow the current archived flag,
    // so an archived channel offers "unarchive" with archived = false.
    r.with_action(action_spec(c.archived ? "unarchive" : "archive",
                              c.archived ? "Unarchive channel" : "Archive channel",
                              {ChatAction::ArchiveChannel{.id = c.id, .archived = !c.archived}}));
    // The read count is taken when the resource is built, not when the action runs.
    r.with_action(
        action_spec("mark-read", "Mark as read",
                    {ChatAction::MarkRead{
                        .channel = c.id, .user = ctx.local_person, .count = top_level_count(ctx, c.id)}}));
    r.with_action(action_spec("delete", "Delete channel", {ChatAction::DeleteChannel{.id = c.id}}));
    // Only voice channels get a call child.
    if (c.voice)
        r.with_child(call_resource(ctx, c));
    return r;
}

Resource category_resource(const CategoryEntry& c, bool reduced) {
    Resource r(address_of(kCategoryKind, c.id), c.name);
    r.with_action(open_operation("Open category",
                                 {ChatOperation::OpenCategory{.workspace = c.workspace, .category = c.id}}));
    if (reduced)
        return r;
    std::string id = c.id;
    r.with_action(
        text_action("rename", "Rename category", {"Name", "category name…"}, [id](std::string_view t) {
            return ChatAction{ChatAction::RenameCategory{.id = id, .name = std::string(t)}};
        }));
    // Toggles like archive: a collapsed category offers "expand" with collapsed = false.
    r.with_action(action_spec(c.collapsed ? "expand" : "collapse",
                              c.collapsed ? "Expand category" : "Collapse category",
                              {ChatAction::SetCategoryCollapsed{.id = c.id, .collapsed = !c.collapsed}}));
    r.with_action(action_spec("delete", "Delete category", {ChatAction::DeleteCategory{.id = c.id}}));
    return r;
}

Resource person_resource(const PersonEntry& p) {
    Resource r(address_of(kPersonKind, p.id), p.name);
    r.with_action(open_operation("Open person", {ChatOperation::OpenPerson{.user = p.id}}));
    return r;
}

ChatOperation reveal(const ResourceContext& ctx, const MessageView& m) {
    // The workspace is empty when the channel is unknown; the message's parent, if it has one,
    // travels with the operation.
    return {ChatOperation::RevealMessage{.workspace = workspace_of(ctx, m.channel),
                                         .channel = m.channel,
                                         .message = m.id,
                                         .parent = m.parent}};
}

Resource attachment_resource(const ResourceContext& ctx, const MessageView& m) {
    Resource r(address_of(kAttachmentKind, m.id),
               m.attachment ? m.attachment->name() : std::string("Attachment"));
    r.with_action(operation_spec("open-message", "Reveal shared message", reveal(ctx, m)));
    return r;
}

Resource reaction_resource(const ResourceContext& ctx, const MessageView& m, const ReactionGroup& g) {
    // The reaction's id is the message id, a colon and the emoji. build splits at the first colon,
    // so an emoji containing colons still resolves, but a message id containing one does not.
    Resource r(address_of(kReactionKind, m.id + ":" + g.emoji),
               g.emoji + " · " + std::to_string(g.users.size()));
    r.with_action(operation_spec("open-message", "Reveal message", reveal(ctx, m)));
    // The local person is offered removal when already among the reactors, and addition otherwise.
    bool mine = std::find(g.users.begin(), g.users.end(), ctx.local_person) != g.users.end();
    if (mine)
        r.with_action(
            action_spec("remove", "Remove my reaction",
                        {ChatAction::RemoveReaction{
                            .channel = m.channel, .msg = m.id, .emoji = g.emoji, .user = ctx.local_person}}));
    else
        r.with_action(
            action_spec("add", "Add my reaction",
                        {ChatAction::AddReaction{
                            .channel = m.channel, .msg = m.id, .emoji = g.emoji, .user = ctx.local_person}}));
    return r;
}

Resource message_resource(const ResourceContext& ctx, const MessageView& m, bool reduced) {
    Resource r(address_of(kMessageKind, m.id), message_title(ctx, m));
    r.with_action(operation_spec("open", "Reveal message", reveal(ctx, m)));
    if (reduced)
        return r;
    std::string channel = m.channel, id = m.id, user = ctx.local_person;
    // The edit timestamp is read from the captured clock when the action is encoded.
    r.with_action(text_action("edit", "Edit message", {"Message", "new text…"},
                              [channel, id, clock = ctx.clock](std::string_view t) {
                                  int64_t now = clock_now(clock);
                                  return ChatAction{ChatAction::EditMessage{
                                      .channel = channel, .id = id, .text = std::string(t), .ts = now}};
                              }));
    r.with_action(
        text_action("react", "Add reaction", {"Emoji", "👍"}, [channel, id, user](std::string_view t) {
            return ChatAction{ChatAction::AddReaction{
                .channel = channel, .msg = id, .emoji = std::string(t), .user = user}};
        }));
    r.with_action(
        action_spec(m.pinned ? "unpin" : "pin", m.pinned ? "Unpin message" : "Pin message",
                    {ChatAction::PinMessage{.channel = m.channel, .msg = m.id, .pinned = !m.pinned}}));
    r.with_action(action_spec("delete", "Delete message",
                              {ChatAction::DeleteMessage{.channel = m.channel, .id = m.id}}));
    // Children come in order: the attachment, if any, then one per reaction group.
    if (m.attachment)
        r.with_child(attachment_resource(ctx, m));
    for (const ReactionGroup& g : m.reactions)
        r.with_child(reaction_resource(ctx, m, g));
    return r;
}

Resource people_resource(const ResourceContext& ctx) {
    // People has an empty id and lists every user in the view.
    Resource r(address_of(kPeopleKind, ""), "People");
    for (const PersonEntry& p : ctx.view.users)
        r.with_child(person_resource(p));
    return r;
}

// An unparseable or unknown address gives nullopt. In reduced mode only workspace, channel,
// category, person and message kinds can resolve; the reduced branch returns before people, call,
// attachment or reaction are checked.
std::optional<Resource> build(const ResourceContext& ctx, std::string_view address, bool reduced) {
    auto parsed = ActionAddress::parse(address);
    if (!parsed)
        return std::nullopt;
    const std::string& kind = parsed->kind;
    const std::string& id = parsed->id;
    if (kind == kWorkspaceKind) {
        if (const WorkspaceEntry* w = ctx.view.find_workspace(id))
            return workspace_resource(ctx, *w, reduced);
    } else if (kind == kChannelKind) {
        if (const ChannelEntry* c = ctx.view.find_channel(id))
            return channel_resource(ctx, *c, reduced);
    } else if (kind == kCategoryKind) {
        if (const CategoryEntry* c = ctx.view.find_category(id))
            return category_resource(*c, reduced);
    } else if (kind == kPersonKind) {
        if (const PersonEntry* p = ctx.view.find_user(id))
            return person_resource(*p);
    } else if (kind == kMessageKind) {
        if (auto m = lookup_message(ctx, id))
            return message_resource(ctx, *m, reduced);
    } else if (reduced) {
        return std::nullopt;
    } else if (kind == kPeopleKind) {
        return people_resource(ctx);
    } else if (kind == kCallKind) {
        const ChannelEntry* c = ctx.view.find_channel(id);
        if (c && c->voice)
            return call_resource(ctx, *c);
    } else if (kind == kAttachmentKind) {
        auto m = lookup_message(ctx, id);
        if (m && m->attachment)
            return attachment_resource(ctx, *m);
    } else if (kind == kReactionKind) {
        // A reaction id without a colon names nothing.
        size_t colon = id.find(':');
        if (colon == std::string::npos)
            return std::nullopt;
        std::string_view emoji = std::string_view(id).substr(colon + 1);
        auto m = lookup_message(ctx, std::string_view(id).substr(0, colon));
        if (!m)
            return std::nullopt;
        for (const ReactionGroup& g : m->reactions)
            if (g.emoji == emoji)
                return reaction_resource(ctx, *m, g);
    }
    return std::nullopt;
}

} // namespace

std::string channel_title(const ChannelEntry& channel) {
    // Example: a voice channel named "  lobby " gives "🔊 lobby"; a text channel with an empty name
    // gives "# channel".
    std::string_view name = trim(channel.name);
    std::string title = channel.voice ? "🔊 " : "# ";
    title += name.empty() ? std::string_view("channel") : name;
    return title;
}

void mark_destructive(Resource& resource) {
    // Every action that for_each_action visits with the id "delete" is marked destructive, in
    // addition to what action_spec already marked.
    resource.for_each_action([](ActionSpec& spec) {
        if (spec.id() == "delete")
            spec.destructive();
    });
}

std::vector<Resource> resource_tree(const ResourceContext& ctx) {
    // Channels and categories are attached as flat children of their workspace, in view order;
    // channels are not nested under categories here. People comes last.
    std::vector<Resource> roots;
    for (const WorkspaceEntry& w : ctx.view.workspaces) {
        Resource r = workspace_resource(ctx, w, false);
        for (const ChannelEntry& c : ctx.view.channels)
            if (c.workspace == w.id)
                r.with_child(channel_resource(ctx, c, false));
        for (const CategoryEntry& c : ctx.view.categories)
            if (c.workspace == w.id)
                r.with_child(category_resource(c, false));
        roots.push_back(std::move(r));
    }
    roots.push_back(people_resource(ctx));
    for (Resource& r : roots)
        mark_destructive(r);
    return roots;
}

std::optional<Resource> resource_by_address(const ResourceContext& context, std::string_view address) {
    auto r = build(context, address, false);
    if (r)
        mark_destructive(*r);
    return r;
}

std::optional<Resource> search_resource(const ResourceContext& context, std::string_view address) {
    return build(context, address, true);
}

// Serialises the resource and, recursively, its children. An absent operation type, parameter or
// type label becomes JSON null rather than a missing key.
nlohmann::json resource_json(const Resource& resource) {
    nlohmann::json actions = nlohmann::json::array();
    for (const ActionSpec& spec : resource.actions()) {
        nlohmann::json a = {{"id", spec.id()},
                            {"label", spec.label()},
                            {"kind", spec.kind()},
                            {"destructive", spec.is_destructive()}};
        a["operation"] = spec.operation_type()
                             ? nlohmann::json(std::string(to_string(*spec.operation_type())))
                             : nlohmann::json(nullptr);
        a["parameter"] = spec.parameter() ? nlohmann::json{{"label", spec.parameter()->label},
                                                           {"placeholder", spec.parameter()->placeholder}}
                                          : nlohmann::json(nullptr);
        a["payload"] = spec.payload();
        actions.push_back(std::move(a));
    }
    nlohmann::json children = nlohmann::json::array();
    for (const Resource& child : resource.children())
        children.push_back(resource_json(child));
    return {{"address", resource.address().encode()},
            {"kind", resource.kind()},
            {"title", resource.title()},
            {"type_label",
             resource.type_label() ? nlohmann::json(*resource.type_label()) : nlohmann::json(nullptr)},
            {"actions", std::move(actions)},
            {"children", std::move(children)}};
}

} // namespace chat
