#include "app/frame/frame.h"

#include "app/chat_app.h"
#include "app/frame/call_overlay.h"
#include "app/frame/composer.h"
#include "app/frame/frame_parts.h"
#include "app/frame/message_list.h"
#include "app/frame/paint.h"
#include "app/interaction/interaction.h"

#include <ui/surface.h>
#include <ui/text_renderer.h>
#include <ui/widgets/tooltip_host.h>

#include <algorithm>

namespace chat::app {

namespace ui = kavu::ui;

namespace {

// How long a notice stays over the conversation.
constexpr auto kNoticeShown = std::chrono::seconds(6);

// A flap whose value is below this is drawn no more.
constexpr double kFlapVisible = 0.001;
// The scrim behind an overlay panel fades in with the panel.
constexpr float kScrimShare = 0.55f;

// Where this frame puts things, decided before anything is drawn so that
// every part sees the same geometry.
struct FramePlan {
    double zoom = 1;
    bool thread_open = false;
    bool right_drawn = false;
    bool left_drawn = false;
    // The thread fills the whole window (compact layout).
    bool thread_covers = false;
    // The header keeps room for the "☰" button...
    bool menu_slot = false;
    // ...and draws it unless the open overlay sidebar lies over it.
    bool menu_button = false;
    double rail_x = 0;
};

// Layout flags from the window's width in logical pixels. A window without
// width keeps the previous flags.
void update_layout_flags(FrameState& state, ui::Rect window, double zoom) {
    double width = window.width() / zoom;
    if (width < 1)
        return;
    state.narrow = width < kNarrowBelow;
    state.compact = width < kCompactBelow;
}

bool visible(const PanelFlap& flap) {
    return flap.effectively_open() || flap.value() > kFlapVisible;
}

FramePlan plan_frame(ChatApp& app, ui::Rect window, double zoom) {
    FrameState& state = app.interface_state().frame;
    FramePlan plan;
    plan.zoom = zoom;
    plan.thread_open = app.selection().thread.has_value() && app.navigation().thread_shown;
    plan.right_drawn = visible(state.right);
    plan.left_drawn = visible(state.left);
    plan.thread_covers = state.compact && plan.thread_open && plan.right_drawn;
    // A thread over the whole window hides the docked sidebar too; the
    // sidebar only comes over it as the narrow layout's overlay.
    plan.left_drawn = plan.left_drawn && !(plan.thread_covers && !state.narrow);

    state.main_x0 =
        !state.narrow && state.left.effectively_open() ? window.x0 + kLeftPanelWidth * zoom : window.x0;
    state.main_x1 =
        !state.compact && state.right.effectively_open() ? window.x1 - kRightPanelWidth * zoom : window.x1;
    state.header = {state.main_x0, window.y0, state.main_x1, window.y0 + kHeaderHeight * zoom};

    if (!plan.right_drawn)
        state.right_panel = {};
    else if (!state.compact)
        state.right_panel = {window.x1 - kRightPanelWidth * zoom, window.y0, window.x1, window.y1};
    else if (plan.thread_covers)
        state.right_panel = window;
    else {
        double x0 = window.x1 - kRightPanelWidth * zoom * state.right.eased();
        state.right_panel = {x0, window.y0, x0 + kRightPanelWidth * zoom, window.y1};
    }

    // The thread panel and the message list record their rows when they
    // draw them.
    state.message_rows.clear();
    state.message_list = {};
    state.thread_rows = {};
    state.thread_regions_from = 0;

    plan.rail_x = state.narrow ? window.x0 - (1 - state.left.eased()) * kLeftPanelWidth * zoom : window.x0;
    plan.menu_slot = (state.narrow || !state.left.effectively_open()) && !plan.thread_covers;
    // In the narrow layout the open sidebar slides over the button's place;
    // a button drawn above it would hide the rail's inbox button.
    plan.menu_button = plan.menu_slot && !(state.narrow && state.left.effectively_open());
    return plan;
}

// A full-window scrim that closes the overlay panel when clicked.
void draw_scrim(FramePaint& paint, double value) {
    float alpha = paint.theme.scrim_alpha * kScrimShare * static_cast<float>(std::clamp(value, 0.0, 1.0));
    paint.scene.fill_rect(paint.window, ui::Color{0, 0, 0, alpha});
    paint.regions.add(paint.window, HitTarget::of(HitKind::Dismiss));
}

// The notice, a dark pill centred at the foot of the message list.
void draw_notice(ChatApp& app, FramePaint& paint, const ui::Rect& list) {
    Notice& notice = app.interface_state().notice;
    if (notice.text.empty())
        return;
    if (!notice.shown)
        notice.shown = paint.now;
    if (paint.now - *notice.shown >= kNoticeShown) {
        notice = {};
        return;
    }
    double z = paint.scale;
    float size = static_cast<float>(13 * z);
    double room = std::max(0.0, list.width() - 48 * z);
    std::string shown = ui::TextRenderer::cut_to_fit(notice.text, size, ui::FontWeight::Regular, room);
    ui::Size text = ui::TextRenderer::measure(shown, size);
    double w = text.width + 28 * z;
    double h = text.height + 14 * z;
    ui::Rect pill = ui::Rect::from_xywh(list.x0 + (list.width() - w) / 2, list.y1 - h - 12 * z, w, h);
    paint.scene.fill_rounded(pill, h / 2, paint.theme.on_surface.with_alpha(0.92f));
    ui::TextRenderer::draw_text(paint.scene, shown, {pill.x0 + 14 * z, pill.y0 + 7 * z}, size,
                                paint.theme.surface);
    notice.bounds = pill;
}

void draw_main_column(ChatApp& app, FramePaint& paint, const FramePlan& plan) {
    const FrameState& state = app.interface_state().frame;
    ui::Rect column{state.main_x0, paint.window.y0, state.main_x1, paint.window.y1};
    paint.scene.fill_rect(column, paint.theme.surface);
    draw_header(app, paint, plan.menu_slot, plan.menu_button);
    // The expanded call takes the column's place below the header; the side
    // panels still slide over it.
    if (call_stage_shown(app)) {
        app.interface_state().popups.main_composer = {};
        draw_call_stage(app, paint, {state.main_x0, state.header.y1, state.main_x1, paint.window.y1});
        return;
    }

    ui::Rect composer = main_composer_rect(app, paint, state.main_x0, state.main_x1);
    ui::Rect list{state.main_x0, state.header.y1, state.main_x1, composer.y0 - 6 * plan.zoom};
    if (!list.is_empty()) {
        ui::ScopedClip clip(paint.scene, list);
        draw_message_list(app, paint, list);
    }
    draw_main_composer(app, paint, composer);
    draw_notice(app, paint, list);
}

void draw_right_panel(ChatApp& app, FramePaint& paint, const FramePlan& plan) {
    const FrameState& state = app.interface_state().frame;
    if (state.compact && state.right.value() > kFlapVisible)
        draw_scrim(paint, state.right.value());
    if (!plan.right_drawn)
        return;
    ui::Rect panel = state.right_panel;
    paint.scene.fill_rect(panel, panel_background(paint.theme));
    if (!plan.thread_covers)
        ui::chrome::shell::panel_border(paint.scene, panel, ui::chrome::shell::Edge::Left, paint.theme);
    ui::ScopedClip clip(paint.scene, panel);
    if (plan.thread_open)
        draw_thread_panel(app, paint, panel);
    else
        draw_people_panel(app, paint, panel);
}

void draw_left_panel(ChatApp& app, FramePaint& paint, const FramePlan& plan) {
    const FrameState& state = app.interface_state().frame;
    if (state.narrow && state.left.value() > kFlapVisible)
        draw_scrim(paint, state.left.value());
    if (!plan.left_drawn)
        return;
    double x = plan.rail_x;
    double z = plan.zoom;
    ui::Rect sidebar{x + kRailWidth * z, paint.window.y0, x + kLeftPanelWidth * z, paint.window.y1};
    draw_rail(app, paint, x);
    paint.scene.fill_rect(sidebar, panel_background(paint.theme));
    ui::chrome::shell::panel_border(paint.scene, sidebar, ui::chrome::shell::Edge::Right, paint.theme);
    ui::ScopedClip clip(paint.scene, sidebar);
    draw_sidebar(app, paint, sidebar);
}

// The context menu's own popup: a backdrop that closes it, then the menu.
void draw_context_menu(ChatApp& app, FramePaint& paint) {
    InterfaceState& state = app.interface_state();
    if (!state.menu.is_open())
        return;
    paint.regions.add(paint.window, HitTarget::of(HitKind::Dismiss));
    state.menu.draw(paint.scene, paint.theme);
}

void draw_focus_ring(ChatApp& app, FramePaint& paint) {
    InterfaceState& state = app.interface_state();
    std::optional<ui::Rect> ring = focus_ring_rect(app);
    if (!ring) {
        state.focus_index.reset();
        return;
    }
    paint.scene.stroke_rect(*ring, paint.theme.focus_ring, 2, ui::Radii::all(9));
}

} // namespace

uint64_t total_unread(const ViewState& view) {
    uint64_t total = 0;
    for (const ChannelEntry& c : view.channels)
        if (!c.archived)
            total += c.unread;
    return total;
}

void draw_frame(ChatApp& app, ui::Scene& scene, const ui::FrameContext& frame) {
    InterfaceState& state = app.interface_state();
    FrameState& layout = state.frame;
    double zoom = std::max(1.0, static_cast<double>(frame.theme.scale));

    // 1. Scale, layout flags, side panels, transitions.
    state.window = frame.window;
    state.scale = frame.theme.scale;
    update_layout_flags(layout, frame.window, zoom);
    layout.left.set_layout_flag(layout.narrow);
    layout.right.set_layout_flag(layout.compact);
    bool moving = layout.left.tick(frame.now);
    moving = layout.right.tick(frame.now) || moving;
    moving = advance_call_overlay(app, frame.now) || moving;
    app.flags().animating = moving;
    // A tooltip belongs to the layout it was asked for, and never stands
    // over a popup.
    bool popup = state.menu.is_open() || state.popups.emoji_picker_open || state.popups.attach_picker_open ||
                 state.list.history_popup_message || state.pins_open || state.sharing.open();
    if (popup || !(frame.window == state.last_window))
        state.tooltips.hide();
    state.last_window = frame.window;
    state.tooltips.tick(frame.now);

    HitRegions regions;
    FramePaint paint{scene, frame.theme, regions, frame.now, frame.pointer, frame.window, zoom};
    FramePlan plan = plan_frame(app, frame.window, zoom);

    // 2-4. Main column, then the panels over it; in the overlay layouts each
    // panel lies over its scrim.
    draw_main_column(app, paint, plan);
    draw_right_panel(app, paint, plan);
    draw_left_panel(app, paint, plan);
    // 5. The "☰" button lives in the header (drawn above) so that the
    // sliding sidebar covers it.
    // 6. The floating call (the expanded stage is part of the main column).
    draw_call_overlay(app, paint);
    // 7. Popups, each over its own backdrop.
    draw_context_menu(app, paint);
    draw_emoji_picker(app, paint);
    draw_edit_history_popup(app, paint);
    draw_pins_popup(app, paint);
    draw_attach_picker(app, paint);
    // The sharing dialogs stand over everything else.
    draw_sharing_dialog(app, paint);

    // 10. This frame's regions replace the last ones. Done before the focus
    // ring, which registers nothing, so that it outlines this frame's entries.
    layout.regions = std::move(regions);
    // 8. Keyboard focus ring. 9. Hover tooltip.
    draw_focus_ring(app, paint);
    if (const std::optional<ui::Tooltip>& tip = state.tooltips.visible())
        ui::tooltip::draw_hover_tooltip(scene, frame.theme, *tip, frame.window);
}

} // namespace chat::app
