// Activation of a target: the one path behind a pointer click, a focused
// Enter or Space, and an assistive click.
#include "app/chat_app.h"
#include "app/frame/composer.h"
#include "app/frame/message_text.h"
#include "app/interaction/focus.h"
#include "app/interaction/interaction.h"
#include "app/interaction/interaction_paths.h"

namespace chat::app {

namespace ui = kavu::ui;

namespace {

// Where a popup opened from a target without its own anchor stands: the
// target's region in the last frame, else the window's centre.
ui::Point anchor_for(const ChatApp& app, const HitTarget& target) {
    // A target's own anchor wins unless it is exactly (0, 0), which counts as no anchor. Next
    // comes the region with the same kind and id, then any region of the same kind, each giving
    // its top-left corner.
    if (target.anchor.x != 0 || target.anchor.y != 0)
        return target.anchor;
    for (const HitRegion& r : app.interface_state().frame.regions.all())
        if (r.target.kind == target.kind && r.target.id == target.id)
            return {r.rect.x0, r.rect.y0};
    if (const HitRegion* r = app.interface_state().frame.regions.find_kind(target.kind))
        return {r->rect.x0, r->rect.y0};
    // A window from (0,0) to (800,600) puts the popup at (400,300).
    ui::Rect w = app.interface_state().window;
    return {(w.x0 + w.x1) / 2, (w.y0 + w.y1) / 2};
}

void toggle_flap(PanelFlap& flap) {
    // Flips from what is shown now, not from the stored override, so a flap open by layout default
    // closes on the first toggle.
    flap.override_open = !flap.effectively_open();
}

void open_thread(ChatApp& app, const std::string& message) {
    // Activating the thread button of the thread already selected closes it instead of reopening
    // it.
    if (app.selection().thread == message) {
        close_open_thread(app);
        return;
    }
    open_thread_on(app, message);
}

void jump_to_pinned(ChatApp& app, const std::string& message) {
    InterfaceState& state = app.interface_state();
    // The pinned list closes first; a message no longer in the view leaves nothing else changed.
    state.pins_open = false;
    const MessageView* m = app.view().find_message(message);
    if (!m)
        return;
    // The list centres the message (a reply through its root) and marks it.
    app.selection().reveal = message;
    state.list.jump_request = message;
    // at_bottom is cleared so the list is not held at its newest message while the jump is
    // pending.
    state.list.at_bottom = false;
    // A reply also opens its root's thread so it can be shown there.
    if (m->parent)
        open_thread_on(app, *m->parent);
}

} // namespace

void open_thread_on(ChatApp& app, const std::string& root) {
    // same is taken before the selection changes; it holds only when this thread is already shown,
    // and then the refresh is skipped.
    bool same = app.selection().thread == root && app.navigation().thread_shown;
    app.selection().thread = root;
    app.navigation().thread_shown = true;
    // Forcing the right flap open keeps the thread visible even where the layout would hide it,
    // and the keyboard moves to the thread composer.
    app.interface_state().frame.right.override_open = true;
    give_keyboard_to(app, ComposerFocus::Thread);
    // The thread composer loads the thread's own draft.
    if (!same)
        app.refresh();
}

void close_open_thread(ChatApp& app) {
    app.selection().thread.reset();
    app.navigation().thread_shown = false;
    // Both the thread preference and the live input focus are cleared, so no keystrokes go to a
    // composer that is no longer shown.
    app.composers().thread_focus = false;
    app.composers().thread.set_focused(false);
    // In the compact layout the thread was the open overlay panel: closing
    // it returns to the conversation instead of uncovering the people list.
    FrameState& frame = app.interface_state().frame;
    // Only a panel forced open by an explicit true override is snapped shut; an override of false
    // or none is left alone.
    if (frame.compact && frame.right.override_open == true) {
        frame.right.override_open.reset();
        frame.right.snap_closed();
    }
}

void cancel_edit(ChatApp& app) {
    Composers& c = app.composers();
    // The edited message, its channel, and the editor's text and focus are all cleared, so the
    // next edit starts blank.
    c.editing.reset();
    c.editing_channel.clear();
    c.editor.set_text("");
    c.editor.set_focused(false);
}

void cancel_rename(ChatApp& app) {
    Composers& c = app.composers();
    c.renaming.reset();
    c.rename.set_text("");
    c.rename.set_focused(false);
}

void close_context_menu(ChatApp& app) {
    InterfaceState& state = app.interface_state();
    // The subject is reset with the menu so a later menu item cannot act on a stale subject.
    state.menu.close();
    state.menu_subject.reset();
}

void drop_emoji_picker(ChatApp& app) {
    ComposerPopups& popups = app.interface_state().popups;
    popups.emoji_picker_open = false;
    popups.emoji_picker_message.reset();
}

void dismiss_top_popup(ChatApp& app) {
    InterfaceState& state = app.interface_state();
    ComposerPopups& popups = state.popups;
    FrameState& frame = state.frame;
    // Closes exactly one layer per call, in this order: sharing dialog, attach picker, pinned
    // list, emoji picker, edit-history popup, narrow left flap, compact right flap. A second
    // Dismiss reaches the next layer.
    if (state.sharing.open()) {
        app.close_sharing_dialog();
    } else if (popups.attach_picker_open) {
        popups.attach_picker_open = false;
    } else if (state.pins_open) {
        state.pins_open = false;
    } else if (popups.emoji_picker_open) {
        drop_emoji_picker(app);
    } else if (state.list.history_popup_message) {
        state.list.history_popup_message.reset();
    } else if (frame.narrow && frame.left.override_open == true) {
        frame.left.override_open = false;
    } else if (frame.compact && frame.right.override_open == true) {
        frame.right.override_open = false;
    }
}

void activate(ChatApp& app, const HitTarget& target) {
    InterfaceState& state = app.interface_state();
    // Every activation cancels a pending pinned jump and closes the context menu before its action
    // runs, so opening a menu below replaces any menu already open.
    state.list.jump_request.reset();
    close_context_menu(app);
    // permitted gates category, channel and reaction changes, the composer emoji and attach
    // buttons, and the call controls that start or change one's own call; the other kinds run
    // regardless.
    bool permitted = app.writing_permitted();
    CallController& call = app.call();
    switch (target.kind) {
    case HitKind::Inbox:
        app.select_inbox();
        break;
    case HitKind::CurrentContext:
        app.select_current_context();
        break;
    case HitKind::Channel:
        app.select_channel(target.id);
        break;
    case HitKind::VoiceChannel:
        app.select_voice_channel(target.id);
        break;
    case HitKind::CategoryToggle:
        if (permitted)
            app.carry_out_menu_item({MenuSubject::Kind::Category, target.id}, MenuItem::CollapseExpand);
        break;
    case HitKind::AddChannel:
        if (permitted)
            app.create_channel(target.id, target.second, ChannelKind::Text);
        break;
    case HitKind::AddCategory:
        if (permitted)
            app.create_category(target.id);
        break;
    case HitKind::Reaction:
        if (permitted)
            app.toggle_reaction(target.id, target.second);
        break;
    case HitKind::AddReaction:
        // The picker is tied to this message for a reaction, while the composer emoji button
        // passes no message.
        open_emoji_picker(app, anchor_for(app, target), target.id);
        break;
    case HitKind::EmojiChoice:
        choose_emoji(app, target.id);
        break;
    case HitKind::OpenThread:
        open_thread(app, target.id);
        break;
    case HitKind::Attachment:
        app.open_attachment(target.id);
        break;
    case HitKind::EditHistory:
        state.list.history_popup_message = target.id;
        state.list.history_anchor = anchor_for(app, target);
        break;
    case HitKind::EditSave:
        app.save_edit();
        break;
    case HitKind::EditCancel:
        cancel_edit(app);
        break;
    case HitKind::FocusMain:
        give_keyboard_to(app, ComposerFocus::Main);
        break;
    case HitKind::FocusThread:
        give_keyboard_to(app, ComposerFocus::Thread);
        break;
    // These kinds do nothing on activation.
    case HitKind::FocusRename:
    case HitKind::FocusEdit:
    case HitKind::MessageMenu:
    case HitKind::CallDragHandle:
        break;
    case HitKind::Send:
        app.send_from_composer();
        break;
    case HitKind::JumpToLatest:
        // Offset 0 with at_bottom set returns the list to its newest message.
        state.list.scroll_offset = 0;
        state.list.at_bottom = true;
        break;
    case HitKind::ComposerEmoji:
        if (permitted)
            open_emoji_picker(app, anchor_for(app, target), std::nullopt);
        break;
    case HitKind::Attach:
        if (permitted) {
            // The emoji picker and the edit-history popup close before the toggle, so these popups
            // never show together through this path.
            drop_emoji_picker(app);
            state.list.history_popup_message.reset();
            toggle_attach_picker(app);
        }
        break;
    case HitKind::AttachPick:
        pick_attachment(app, target.id);
        break;
    case HitKind::StartCall:
        if (permitted)
            call.start_call();
        break;
    case HitKind::CloseThread:
        close_open_thread(app);
        // After a thread closes, the keyboard goes back to the main composer.
        give_keyboard_to(app, ComposerFocus::Main);
        break;
    case HitKind::CallMute:
        if (permitted)
            call.toggle_mute();
        break;
    case HitKind::CallDeafen:
        if (permitted)
            call.toggle_deafen();
        break;
    case HitKind::CallAudioOnly:
        if (permitted)
            call.toggle_audio_only();
        break;
    case HitKind::CallShareScreen:
        if (permitted)
            call.toggle_screen_share();
        break;
    case HitKind::CallParticipantsToggle:
        call.toggle_participants();
        break;
    case HitKind::CallExpand:
        call.toggle_expanded();
        break;
    case HitKind::CallLeave:
        call.leave_from_stage();
        break;
    case HitKind::ToggleLeftFlap:
        toggle_flap(state.frame.left);
        break;
    case HitKind::ToggleRightFlap:
        toggle_flap(state.frame.right);
        break;
    case HitKind::Dismiss:
        dismiss_top_popup(app);
        break;
    case HitKind::ReplyInThread:
        open_thread_on(app, target.id);
        break;
    case HitKind::StartEdit:
        app.start_edit(target.id);
        break;
    case HitKind::MessageActions:
        app.open_context_menu({MenuSubject::Kind::Message, target.id}, anchor_for(app, target));
        break;
    case HitKind::PinnedList:
        state.pins_open = !state.pins_open;
        break;
    case HitKind::PinnedJump:
        jump_to_pinned(app, target.id);
        break;
    case HitKind::Link:
        // Only an address the message shows as a link goes out.
        if (const MessageView* m = app.view().find_message(target.id);
            m && message_has_link(*m, target.second))
            app.open_link(target.second);
        break;
    case HitKind::CodeBlock:
        break;
    case HitKind::CodeCopy:
        copy_code_block(app, target.id, target.second);
        break;
    case HitKind::JoinWorkspace:
        app.open_join_dialog();
        break;
    case HitKind::InviteTicket:
    case HitKind::InviteCopy:
        app.copy_invite();
        break;
    case HitKind::JoinTicketField:
        // Both composers lose the keyboard before the ticket field takes it, so typed keys reach
        // only the field.
        give_keyboard_to(app, ComposerFocus::None);
        state.sharing.field.set_focused(true);
        break;
    case HitKind::JoinSubmit:
        app.submit_join();
        break;
    case HitKind::SharingClose:
        app.close_sharing_dialog();
        break;
    }
    // Every activation requests a redraw, including the kinds that change nothing.
    app.flags().redraw = true;
}

} // namespace chat::app
