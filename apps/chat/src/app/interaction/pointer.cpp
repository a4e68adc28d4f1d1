// Pointer input: hover cursors and tooltips, presses with the channel-row
// swipe, releases, secondary presses for context menus and the wheel.
#include "actions/text.h"
#include "app/chat_app.h"
#include "app/frame/message_list.h"
#include "app/frame/message_text.h"
#include "app/frame/sidebar_parts.h"
#include "app/interaction/focus.h"
#include "app/interaction/interaction.h"
#include "app/interaction/interaction_paths.h"

#include <algorithm>

namespace chat::app {

namespace ui = kavu::ui;

namespace {

// A swipe this far to the left deletes the channel; under the tap distance
// the release opens it; in between the row springs back.
constexpr double kSwipeDeleteDistance = 88;
constexpr double kTapDistance = 6;
// The toolkit reports one wheel notch as this many pixels at scale 1.
constexpr double kWheelNotch = 48;

bool has_tooltip(HitKind kind) {
    switch (kind) {
    case HitKind::Inbox:
    case HitKind::CurrentContext:
    case HitKind::JoinWorkspace:
    case HitKind::AddReaction:
    case HitKind::Send:
    case HitKind::ComposerEmoji:
    case HitKind::Attach:
    case HitKind::ToggleLeftFlap:
    case HitKind::ToggleRightFlap:
    case HitKind::ReplyInThread:
    case HitKind::StartEdit:
    case HitKind::MessageActions:
    case HitKind::PinnedList:
    case HitKind::Link:
        return true;
    default:
        return false;
    }
}

ui::CursorShape cursor_for(const HitRegion* region) {
    if (!region)
        return ui::CursorShape::Arrow;
    switch (region->target.kind) {
    case HitKind::FocusMain:
    case HitKind::FocusThread:
    case HitKind::FocusRename:
    case HitKind::FocusEdit:
    case HitKind::JoinTicketField:
        return ui::CursorShape::Text;
    case HitKind::CallDragHandle:
        return ui::CursorShape::Move;
    case HitKind::MessageMenu:
    case HitKind::Dismiss:
    case HitKind::CodeBlock:
        return ui::CursorShape::Arrow;
    default:
        return ui::CursorShape::Hand;
    }
}

// The tooltip for the pointer's place: the label of a region that explains
// itself, else the conversation's full name over the header.
std::optional<ui::Tooltip> tooltip_at(const ChatApp& app, ui::Point p) {
    const InterfaceState& state = app.interface_state();
    const auto& regions = state.frame.regions.all();
    for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
        if (it->hidden || !it->rect.contains(p) || !has_tooltip(it->target.kind))
            continue;
        if (auto entry = focus_entry(app, *it))
            return ui::Tooltip{.anchor = it->rect, .text = entry->label};
    }
    if (state.frame.regions.hit(p) || !state.frame.header.contains(p))
        return std::nullopt;
    const ChannelEntry* c = app.view().find_channel(app.selection().channel);
    if (!c)
        return std::nullopt;
    std::string text = (c->voice ? "🔊 " : "# ") + c->name;
    if (std::string_view topic = trim(c->topic); !topic.empty())
        text += " — " + std::string(topic);
    return ui::Tooltip{.anchor = state.frame.header, .text = std::move(text)};
}

// The text field a press on a field lands in: the rename field while
// renaming, else the editor while editing, else the focused composer.
ui::TextInput& input_in_use(ChatApp& app) {
    Composers& c = app.composers();
    if (app.interface_state().sharing.open())
        return app.interface_state().sharing.field;
    if (c.renaming)
        return c.rename;
    if (c.editing)
        return c.editor;
    return c.thread_focus ? c.thread : c.main;
}

void to_text_inputs(ChatApp& app, const ui::Event& event, ui::EventContext& context) {
    Composers& c = app.composers();
    for (ui::TextInput* input :
         {&c.main, &c.thread, &c.editor, &c.rename, &app.interface_state().sharing.field})
        (void)input->handle_event(event, context);
}

bool swipeable(const ChatApp& app, std::string_view channel) {
    const ChannelEntry* c = app.view().find_channel(channel);
    return c && !c->archived && c->workspace == app.selection().workspace;
}

void pointer_moved(ChatApp& app, const ui::PointerMove& move, ui::EventContext& context) {
    InterfaceState& state = app.interface_state();
    if (state.frame.swipe) {
        state.frame.swipe->current_x = move.pos.x;
        app.flags().redraw = true;
    }
    if (state.floating_call.is_dragging()) {
        state.floating_call.update_drag(move.pos);
        app.flags().redraw = true;
    }
    context.services.set_cursor(cursor_for(state.frame.regions.hit(move.pos)));
    to_text_inputs(app, move, context);
    if (state.tooltips.on_pointer(tooltip_at(app, move.pos), context.now))
        app.flags().redraw = true;
}

void primary_press(ChatApp& app, const ui::PointerPress& press, ui::EventContext& context) {
    InterfaceState& state = app.interface_state();
    state.focus_index.reset();
    state.focus_id.clear();
    state.focus_visible = false;
    // A press acts on what lies under the pointer; the tooltip explained
    // it and goes.
    state.tooltips.hide();
    const HitRegion* region = state.frame.regions.hit(press.pos);
    if (!region)
        return;
    HitTarget target = region->target;
    if (target.kind == HitKind::Channel && swipeable(app, target.id)) {
        state.frame.swipe =
            ChannelSwipe{.channel = target.id, .start_x = press.pos.x, .current_x = press.pos.x};
        return;
    }
    if (target.kind == HitKind::CallDragHandle) {
        state.floating_call.begin_drag(press.pos);
        return;
    }
    // A conversation row of another workspace (the inbox lists them) has no
    // swipe: the press opens it straight away.
    activate(app, target);
    if (is_text_target(target.kind))
        (void)input_in_use(app).handle_event(press, context);
}

void primary_release(ChatApp& app, const ui::PointerRelease& release, ui::EventContext& context) {
    InterfaceState& state = app.interface_state();
    if (state.floating_call.is_dragging()) {
        (void)state.floating_call.end_drag();
        app.flags().redraw = true;
    }
    to_text_inputs(app, release, context);
    std::optional<ChannelSwipe> swipe = std::exchange(state.frame.swipe, std::nullopt);
    if (!swipe)
        return;
    app.flags().redraw = true;
    double d = std::max(swipe->start_x - swipe->current_x, 0.0);
    if (d >= kSwipeDeleteDistance) {
        if (app.writing_permitted()) {
            close_context_menu(app);
            app.carry_out_menu_item({MenuSubject::Kind::Channel, swipe->channel}, MenuItem::Delete);
        }
    } else if (d < kTapDistance) {
        activate(app, HitTarget::with_id(HitKind::Channel, swipe->channel));
    }
}

// The message list lies between the header and the composer in the main
// column; the wheel scrolls it there.
bool over_message_list(const ChatApp& app, ui::Point p) {
    const FrameState& frame = app.interface_state().frame;
    if (p.x < frame.main_x0 || p.x >= frame.main_x1 || p.y < frame.header.y1)
        return false;
    if (const HitRegion* r = frame.regions.hit(p))
        return r->target.kind == HitKind::MessageMenu || r->target.kind == HitKind::Reaction ||
               r->target.kind == HitKind::AddReaction || r->target.kind == HitKind::OpenThread ||
               r->target.kind == HitKind::EditHistory || r->target.kind == HitKind::JumpToLatest ||
               r->target.kind == HitKind::ReplyInThread || r->target.kind == HitKind::StartEdit ||
               r->target.kind == HitKind::MessageActions || r->target.kind == HitKind::Attachment ||
               r->target.kind == HitKind::Link || r->target.kind == HitKind::CodeBlock ||
               r->target.kind == HitKind::CodeCopy;
    return true;
}

// The open thread's rows scroll under the wheel unless something drawn over
// the panel (a popup, the composer, a button) lies under the pointer.
bool over_thread_rows(const ChatApp& app, ui::Point p) {
    const FrameState& frame = app.interface_state().frame;
    if (frame.thread_rows.is_empty() || !frame.thread_rows.contains(p))
        return false;
    const HitRegion* r = frame.regions.hit(p);
    if (!r)
        return true;
    size_t index = static_cast<size_t>(r - frame.regions.all().data());
    return index < frame.thread_regions_from || r->target.kind == HitKind::MessageMenu ||
           r->target.kind == HitKind::Reaction || r->target.kind == HitKind::Attachment ||
           r->target.kind == HitKind::Link || r->target.kind == HitKind::CodeBlock ||
           r->target.kind == HitKind::CodeCopy;
}

} // namespace

void open_menu_at(ChatApp& app, ui::Point at) {
    if (app.interface_state().sharing.open())
        return;
    const HitRegion* region = app.interface_state().frame.regions.hit(at);
    if (!region)
        return;
    const HitTarget& t = region->target;
    MenuSubject subject;
    switch (t.kind) {
    case HitKind::Channel:
    case HitKind::VoiceChannel:
        subject = {MenuSubject::Kind::Channel, t.id};
        break;
    case HitKind::CategoryToggle:
        subject = {MenuSubject::Kind::Category, t.id};
        break;
    case HitKind::AddChannel:
        subject = {MenuSubject::Kind::Category, t.second};
        break;
    case HitKind::MessageMenu:
    case HitKind::Link:
    case HitKind::CodeBlock:
    case HitKind::CodeCopy:
        subject = {MenuSubject::Kind::Message, t.id};
        break;
    case HitKind::Attachment:
        subject = {MenuSubject::Kind::Attachment, t.id};
        break;
    default:
        subject = {MenuSubject::Kind::Workspace, app.selection().workspace};
        break;
    }
    app.interface_state().tooltips.hide();
    app.open_context_menu(std::move(subject), at);
}

bool handle_pointer_event(ChatApp& app, const ui::Event& event, ui::EventContext& context) {
    InterfaceState& state = app.interface_state();
    if (const auto* move = std::get_if<ui::PointerMove>(&event)) {
        pointer_moved(app, *move, context);
        return true;
    }
    if (const auto* press = std::get_if<ui::PointerPress>(&event)) {
        if (press->button == ui::PointerButton::Primary)
            primary_press(app, *press, context);
        else if (press->button == ui::PointerButton::Secondary)
            open_menu_at(app, press->pos);
        else
            return false;
        app.flags().redraw = true;
        return true;
    }
    if (const auto* release = std::get_if<ui::PointerRelease>(&event)) {
        if (release->button != ui::PointerButton::Primary)
            return false;
        primary_release(app, *release, context);
        return true;
    }
    if (const auto* wheel = std::get_if<ui::Wheel>(&event)) {
        // The invite and join dialogs hold the window: nothing behind them
        // scrolls, under the dialog or beside it.
        if (state.sharing.open())
            return true;
        // A composer that holds more text than it shows scrolls itself.
        Composers& c = app.composers();
        for (ui::TextInput* input : {&c.main, &c.thread, &c.editor})
            if (input->handle_event(event, context).consumed)
                return true;
        // Shift turns the wheel sideways over a code block, as does a
        // sideways wheel.
        if (const HitRegion* r = state.frame.regions.hit(wheel->pos);
            r && (r->target.kind == HitKind::CodeBlock || r->target.kind == HitKind::CodeCopy)) {
            double sideways = (wheel->modifiers & ui::mods::kShift) ? -wheel->dy : wheel->dx;
            if (sideways != 0 && scroll_code_block(app, r->target.id, r->target.second, sideways)) {
                app.flags().redraw = true;
                return true;
            }
        }
        if (wheel->dy == 0)
            return false;
        double notch = kWheelNotch * std::max(1.0, double(state.scale));
        if (state.frame.sidebar_list.contains(wheel->pos))
            scroll_sidebar(app, -wheel->dy / notch);
        else if (over_thread_rows(app, wheel->pos))
            scroll_thread_panel(app, -wheel->dy / notch);
        else if (over_message_list(app, wheel->pos))
            scroll_message_list(app, -wheel->dy / notch);
        else
            return false;
        app.flags().redraw = true;
        return true;
    }
    if (std::holds_alternative<ui::PointerLeave>(event)) {
        if (state.tooltips.on_pointer(std::nullopt, context.now))
            app.flags().redraw = true;
        return true;
    }
    return false;
}

} // namespace chat::app
