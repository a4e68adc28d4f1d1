// The interface's own paths: selection from the sidebar, sending, inline
// edits and renames, reactions and context-menu items.
#include "app/chat_app.h"
#include "app/frame/composer.h"
#include "app/interaction/interaction_paths.h"

#include "actions/fresh_id.h"
#include "actions/mentions.h"
#include "actions/text.h"
#include "doc/readers.h"
#include "doc/schema.h"
#include "doc/writers.h"

#include <algorithm>
#include <charconv>

namespace chat::app {

namespace ui = kavu::ui;

// ---- Selection ----

void ChatApp::close_thread() {
    // Dropping the thread also moves composer focus back to the main composer.
    m_selection.thread.reset();
    m_nav.thread_shown = false;
    m_composers.thread_focus = false;
}

void ChatApp::reset_message_list() {
    // Content height is zeroed with the offset, so the next layout measures the new list from
    // scratch.
    m_ui.list.scroll_offset = 0;
    m_ui.list.content_height = 0;
}

void ChatApp::select_inbox() {
    // Any open thread closes when the inbox opens.
    m_nav.inbox_view = true;
    close_thread();
    refresh();
}

void ChatApp::select_current_context() {
    m_nav.inbox_view = false;
    // Only a change of workspace resets the thread, list and channel; otherwise this just leaves
    // the inbox view.
    if (m_selection.workspace != m_selection.context_workspace) {
        m_selection.workspace = m_selection.context_workspace;
        close_thread();
        reset_message_list();
        m_nav.read_marking = true;
        // Empty, so that the refresh picks the workspace's first channel.
        m_selection.channel.clear();
    }
    refresh();
}

void ChatApp::select_channel(std::string_view channel) {
    const ChannelEntry* entry = m_view.find_channel(channel);
    // Choosing a voice channel joins its call and leaves the current selection as it was.
    if (entry && entry->voice) {
        m_call->join_call(channel);
        refresh();
        return;
    }
    // A channel missing from the view is still selected, but the workspace stays unchanged.
    if (entry)
        m_selection.workspace = entry->workspace;
    m_selection.channel = std::string(channel);
    close_thread();
    reset_message_list();
    m_nav.read_marking = true;
    // On narrow frames the left panel's forced-open state is dropped so the conversation shows.
    if (m_ui.frame.narrow)
        m_ui.frame.left.override_open = false;
    refresh();
    // The channel is marked read after the refresh that loads it.
    mark_current_channel_read();
}

void ChatApp::select_voice_channel(std::string_view channel) {
    m_call->join_call(channel);
    refresh();
}

// ---- Sending and drafts ----

bool ChatApp::writing_permitted() const {
    // Writing the document is the only permission checked for sending, editing, drafts and
    // reactions here.
    return m_permissions.check(ui::Permission::WriteDocument);
}

void ChatApp::store_draft(bool thread_composer, std::string_view text) {
    if (!m_doc || m_selection.channel.empty())
        return;
    if (thread_composer) {
        // Thread drafts are keyed by channel and thread. A thread composer with no thread open
        // stores nothing.
        if (m_selection.thread)
            doc::set_draft(*m_doc, doc::thread_draft_key(m_selection.channel, *m_selection.thread), text);
    } else {
        doc::set_draft(*m_doc, m_selection.channel, text);
    }
}

void ChatApp::send_from_composer() {
    if (!writing_permitted() || !m_doc || m_selection.channel.empty())
        return;
    // The thread composer sends only while it has focus and a thread is open; otherwise the
    // channel's draft is used. A blank draft is neither sent nor cleared.
    bool from_thread = m_composers.thread_focus && m_selection.thread.has_value();
    std::string key =
        from_thread ? doc::thread_draft_key(m_selection.channel, *m_selection.thread) : m_selection.channel;
    std::optional<std::string> draft = doc::draft_text(*m_doc, key);
    if (!draft || is_blank(*draft))
        return;
    ChatAction::SendMessage send{.channel = m_selection.channel,
                                 .id = fresh_id("m_"),
                                 .author = m_identity.id,
                                 .ts = interface_now(),
                                 .text = *draft,
                                 .parent = from_thread ? m_selection.thread : std::nullopt,
                                 .mentions = find_mentions(*draft, mention_candidates())};
    // The id is copied before `send` is moved into the action.
    std::string id = send.id;
    dispatch(ChatAction{std::move(send)});
    doc::clear_draft(*m_doc, key);
    // Only a main-composer send records `m_sent_undrawn` and resets the list offset. A thread
    // reply leaves the list where it was.
    if (!from_thread) {
        m_sent_undrawn = std::move(id);
        m_ui.list.scroll_offset = 0;
        m_nav.read_marking = true;
    }
    refresh();
}

// ---- Inline edit ----

void ChatApp::close_popups_for_edit() {
    // Every popup that could cover or act on the edited message is closed.
    m_ui.menu.close();
    m_ui.menu_subject.reset();
    m_ui.popups.emoji_picker_open = false;
    m_ui.popups.emoji_picker_message.reset();
    m_ui.list.history_popup_message.reset();
}

void ChatApp::start_edit(std::string_view message) {
    if (!writing_permitted())
        return;
    const MessageView* m = m_view.find_message(message);
    // Only a message present in the view and written by the current identity can be edited.
    if (!m || m->author != m_identity.id)
        return;
    m_composers.editor.set_text(m->text);
    // The cursor goes to the byte length of the text, which is its end.
    m_composers.editor.set_cursor_pos(m->text.size());
    m_composers.editing = m->id;
    m_composers.editing_channel = m->channel;
    m_composers.thread_focus = false;
    close_popups_for_edit();
}

void ChatApp::save_edit() {
    if (!writing_permitted())
        return;
    // Editing is cleared first, so every exit below leaves edit mode. A blank edit is dropped; the
    // message is neither changed nor deleted.
    std::optional<std::string> message = std::exchange(m_composers.editing, std::nullopt);
    if (!message)
        return;
    std::string text = m_composers.editor.text();
    m_composers.editor.set_text("");
    if (is_blank(text))
        return;
    // The edit goes to the message's own channel, even when the person
    // navigated elsewhere while editing.
    dispatch(ChatAction{ChatAction::EditMessage{.channel = m_composers.editing_channel,
                                                .id = *message,
                                                .text = std::move(text),
                                                .ts = interface_now()}});
    refresh();
}

// ---- Rename ----

void ChatApp::start_rename(RenameTarget target) {
    // An id found in the view fills the field with the current name, and an unknown id starts from
    // an empty field. Rename mode starts either way.
    std::string name;
    if (target.kind == RenameTarget::Kind::Channel) {
        if (const ChannelEntry* c = m_view.find_channel(target.id))
            name = c->name;
    } else if (const CategoryEntry* c = m_view.find_category(target.id)) {
        name = c->name;
    }
    m_composers.rename.set_text(name);
    m_composers.rename.set_cursor_pos(name.size());
    m_composers.renaming = std::move(target);
}

void ChatApp::rename_key(const ui::Event& event, ui::EventContext& context) {
    ui::TextInputResponse response = m_composers.rename.handle_event(event, context);
    // Every key is forwarded to the field, and only a submit commits.
    if (!response.submit) {
        // The field's text is not a draft: its change mark is dropped.
        (void)m_composers.rename.take_dirty();
        return;
    }
    commit_rename();
}

void ChatApp::commit_rename() {
    // Rename mode ends even when the trimmed name is empty. In that case nothing is dispatched,
    // and the field is cleared.
    std::optional<RenameTarget> target = std::exchange(m_composers.renaming, std::nullopt);
    if (!target)
        return;
    std::string name(trim(m_composers.rename.text()));
    if (!name.empty()) {
        if (target->kind == RenameTarget::Kind::Channel)
            dispatch(ChatAction{ChatAction::RenameChannel{.id = target->id, .name = std::move(name)}});
        else
            dispatch(ChatAction{ChatAction::RenameCategory{.id = target->id, .name = std::move(name)}});
    }
    m_composers.rename.set_text("");
    refresh();
}

// ---- Reactions ----

void ChatApp::toggle_reaction(std::string_view message, std::string_view emoji) {
    // The reaction counts as mine when the current identity is in the group for this emoji. A
    // message missing from the view is treated as not reacted, so the emoji is added.
    bool mine = false;
    if (const MessageView* m = m_view.find_message(message))
        for (const ReactionGroup& g : m->reactions)
            if (g.emoji == emoji && std::find(g.users.begin(), g.users.end(), m_identity.id) != g.users.end())
                mine = true;
    // The reaction is sent to the selected channel, not to the message's own.
    std::string channel = m_selection.channel;
    if (mine)
        dispatch(ChatAction{ChatAction::RemoveReaction{.channel = channel,
                                                       .msg = std::string(message),
                                                       .emoji = std::string(emoji),
                                                       .user = m_identity.id}});
    else
        dispatch(ChatAction{ChatAction::AddReaction{.channel = channel,
                                                    .msg = std::string(message),
                                                    .emoji = std::string(emoji),
                                                    .user = m_identity.id}});
    refresh();
}

// ---- Creating and context-menu items ----

void ChatApp::create_channel(std::string_view workspace, std::string_view category, ChannelKind kind) {
    std::string id = fresh_id("c_");
    // Voice and text channels get different placeholder names.
    dispatch(
        ChatAction{ChatAction::CreateChannel{.workspace = std::string(workspace),
                                             .category = std::string(category),
                                             .id = id,
                                             .name = kind == ChannelKind::Voice ? "New Voice" : "new-channel",
                                             .kind = kind}});
    // The refresh brings the new channel into the view before renaming starts, so the field is
    // filled with the placeholder name.
    refresh();
    start_rename({RenameTarget::Kind::Channel, std::move(id)});
}

void ChatApp::create_category(std::string_view workspace) {
    std::string id = fresh_id("cat_");
    // The refresh and rename follow the same pattern as for channels, starting from "New
    // Category".
    dispatch(ChatAction{
        ChatAction::CreateCategory{.workspace = std::string(workspace), .id = id, .name = "New Category"}});
    refresh();
    start_rename({RenameTarget::Kind::Category, std::move(id)});
}

void ChatApp::open_context_menu(MenuSubject subject, ui::Point at) {
    using enum MenuItem;
    std::vector<MenuItem> items;
    // Each subject kind has a fixed item list, with two exceptions. A message in the view that was
    // written by the local person gets edit and delete. A workspace offers invitations only when
    // `m_sync` is set.
    switch (subject.kind) {
    case MenuSubject::Kind::Channel:
        items = {Delete, ArchiveUnarchive, Rename, MoveUp, MoveDown};
        break;
    case MenuSubject::Kind::Category:
        items = {NewTextChannel, NewVoiceChannel, Rename, CollapseExpand, Delete};
        break;
    case MenuSubject::Kind::Message: {
        // Everyone's messages can be reacted to, answered, copied and
        // pinned; one's own can also be edited and deleted.
        const MessageView* m = m_view.find_message(subject.id);
        bool own = m && m_identity.is_local(m->author);
        if (own)
            items = {EditMessage, AddReaction, ReplyInThread, CopyText, PinUnpin, DeleteMessage};
        else
            items = {AddReaction, ReplyInThread, CopyText, PinUnpin};
        break;
    }
    case MenuSubject::Kind::Workspace:
        items = {NewCategory};
        if (m_sync)
            items.push_back(InvitePeople);
        break;
    case MenuSubject::Kind::Attachment:
        items = {OpenAttachment, SaveAttachment};
        break;
    }
    m_ui.menu.clear();
    for (MenuItem item : items) {
        bool destructive = item == Delete || item == DeleteMessage;
        // Each item is keyed by its enum value as a decimal string, and only the two delete items
        // are styled destructive.
        m_ui.menu.push_keyed(std::to_string(static_cast<int>(item)), std::string(menu_item_label(item)),
                             destructive ? ui::MenuItemStyle::Destructive : ui::MenuItemStyle::Normal);
    }
    // While the window size is unknown (empty), the menu opens unclamped at the point.
    if (m_ui.window.is_empty())
        m_ui.menu.open_at(at, m_ui.scale);
    else
        m_ui.menu.open_at_clamped(at, m_ui.window, m_ui.scale);
    m_ui.menu_subject = std::move(subject);
    m_flags.redraw = true;
}

void ChatApp::carry_out_menu_item(const MenuSubject& subject, MenuItem item) {
    // Every branch ends with a refresh. Unknown item and kind combinations do nothing else.
    const std::string& id = subject.id;
    using Kind = MenuSubject::Kind;
    switch (subject.kind) {
    case Kind::Channel: {
        const ChannelEntry* c = m_view.find_channel(id);
        if (item == MenuItem::Rename) {
            start_rename({RenameTarget::Kind::Channel, id});
        } else if (item == MenuItem::Delete) {
            dispatch(ChatAction{ChatAction::DeleteChannel{.id = id}});
            // Deleting or archiving the selected channel empties the selection, so the refresh
            // picks another channel.
            if (id == m_selection.channel)
                m_selection.channel.clear();
        } else if (item == MenuItem::MoveUp || item == MenuItem::MoveDown) {
            dispatch(ChatAction{ChatAction::ReorderChannel{.id = id, .up = item == MenuItem::MoveUp}});
        } else if (item == MenuItem::ArchiveUnarchive) {
            // Archive toggles. A channel missing from the view is archived, and the same rule
            // applies to collapsing categories.
            bool archive = !c || !c->archived;
            dispatch(ChatAction{ChatAction::ArchiveChannel{.id = id, .archived = archive}});
            if (archive && id == m_selection.channel)
                m_selection.channel.clear();
        }
        break;
    }
    case Kind::Category: {
        const CategoryEntry* c = m_view.find_category(id);
        if (item == MenuItem::NewTextChannel || item == MenuItem::NewVoiceChannel) {
            // The new channel goes to the selected workspace, not to one read from the category.
            create_channel(m_selection.workspace, id,
                           item == MenuItem::NewVoiceChannel ? ChannelKind::Voice : ChannelKind::Text);
        } else if (item == MenuItem::Rename) {
            start_rename({RenameTarget::Kind::Category, id});
        } else if (item == MenuItem::CollapseExpand) {
            dispatch(
                ChatAction{ChatAction::SetCategoryCollapsed{.id = id, .collapsed = !c || !c->collapsed}});
        } else if (item == MenuItem::Delete) {
            dispatch(ChatAction{ChatAction::DeleteCategory{.id = id}});
        }
        break;
    }
    case Kind::Message: {
        const MessageView* m = m_view.find_message(id);
        if (item == MenuItem::EditMessage) {
            start_edit(id);
        } else if (item == MenuItem::PinUnpin) {
            // Pin and delete target the selected channel, and a message missing from the view gets
            // pinned.
            dispatch(ChatAction{ChatAction::PinMessage{
                .channel = m_selection.channel, .msg = id, .pinned = !m || !m->pinned}});
        } else if (item == MenuItem::DeleteMessage) {
            dispatch(ChatAction{ChatAction::DeleteMessage{.channel = m_selection.channel, .id = id}});
        } else if (item == MenuItem::AddReaction && m) {
            // The picker opens where the menu stood.
            ui::Rect menu = m_ui.menu.rect();
            open_emoji_picker(*this, {menu.x0, menu.y0}, id);
        } else if (item == MenuItem::ReplyInThread && m) {
            // A reply's thread opens at its parent, so the whole thread shows.
            open_thread_on(*this, m->parent ? *m->parent : id);
        } else if (item == MenuItem::CopyText && m && m_services) {
            m_services->clipboard().set_text(m->text);
        }
        break;
    }
    case Kind::Workspace:
        if (item == MenuItem::NewCategory)
            create_category(id);
        else if (item == MenuItem::InvitePeople)
            open_invite_dialog();
        break;
    // Here the subject's id is the message id that `start_export` looks up.
    case Kind::Attachment:
        if (item == MenuItem::OpenAttachment)
            open_attachment(id);
        else if (item == MenuItem::SaveAttachment)
            save_attachment(id);
        break;
    }
    refresh();
}

} // namespace chat::app
