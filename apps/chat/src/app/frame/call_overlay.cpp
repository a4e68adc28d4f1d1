// The call stage (expanded call) and the floating call card in the frame,
// and the card as a floating surface the toolkit can put on the desktop.
// The drawing itself is render_call's; this file gathers what it draws from
// and turns its controls into hit targets.
#include "app/frame/call_overlay.h"

#include "app/chat_app.h"
#include "app/frame/frame.h"
#include "app/frame/frame_parts.h"
#include "doc/readers.h"
#include "render_call/call_card.h"
#include "render_call/call_layout.h"
#include "render_call/call_stage.h"

#include <ui/avatar.h>
#include <ui/permission.h>

#include <algorithm>

namespace chat::app {

namespace ui = kavu::ui;
namespace rc = render_call;

namespace {

// The card's video area at zoom 1.
constexpr ui::Size kCardVideo{320, 180};
// The conversation header the card stays below, and the room the card's
// parts take around its video area.
constexpr double kCardSide = 12;
// The card area's top lies this far below the conversation header, both scaled by the zoom.
constexpr double kCardTop = 40;
// The card area's bottom is this far above the composer with the participant list closed.
// kCardListGrowth is added in proportion to the open fraction. Example at zoom 1 with the composer
// at 712: a closed list gives 596, a fully open one 556.
constexpr double kCardBottom = 116;
constexpr double kCardListGrowth = 40;
// Room kept for the main composer under the card before the frame has
// measured it: its least height and its distance from the window's bottom.
constexpr double kComposerRoom = 76 + 12;

// Maps each card control to its hit kind. A value outside the enum falls through to the drag
// handle.
HitKind target_for(rc::CallControl control) {
    switch (control) {
    case rc::CallControl::DragHandle:
        return HitKind::CallDragHandle;
    case rc::CallControl::ParticipantsToggle:
        return HitKind::CallParticipantsToggle;
    case rc::CallControl::Mute:
        return HitKind::CallMute;
    case rc::CallControl::Deafen:
        return HitKind::CallDeafen;
    case rc::CallControl::AudioOnly:
        return HitKind::CallAudioOnly;
    case rc::CallControl::ShareScreen:
        return HitKind::CallShareScreen;
    case rc::CallControl::Expand:
        return HitKind::CallExpand;
    case rc::CallControl::Leave:
        return HitKind::CallLeave;
    }
    return HitKind::CallDragHandle;
}

// Each hit render_call reports becomes a region, in the order it was reported.
void add_hits(FramePaint& paint, const std::vector<rc::CallHit>& hits) {
    for (const rc::CallHit& hit : hits)
        paint.regions.add(hit.rect, HitTarget::of(target_for(hit.control)));
}

// The interface scale, never below 1: a scale of 0.8 gives zoom 1.
double zoom_of(const ChatApp& app) {
    return std::max(1.0, static_cast<double>(app.interface_state().scale));
}

// The colour index comes from the user's entry, or 0 for an unknown user. The local user without
// an entry takes the identity's colour instead. Initials come from the entry when it has them,
// otherwise from the display name.
rc::CallTile tile_for(const ChatApp& app, std::string_view user) {
    rc::CallTile tile;
    tile.id = std::string(user);
    tile.name = app.person_name(user);
    const PersonEntry* person = app.view().find_user(user);
    int64_t color_idx = person ? person->color_idx : 0;
    if (app.identity().is_local(user) && !person)
        color_idx = app.identity().color_idx;
    tile.initials =
        person && !person->initials.empty() ? person->initials : ui::Avatar::initials_for_name(tile.name);
    tile.color = person_color(app, user, color_idx);
    return tile;
}

// The card's video area with its size made for the zoom; a detached card
// keeps its place on the desktop.
void fit_placement(ChatApp& app, double zoom) {
    // Does nothing while the zoom matches the last fit.
    CallOverlayState& overlay = app.interface_state().call_overlay;
    if (overlay.placement_zoom == zoom)
        return;
    ui::FloatingPlacement& old = app.interface_state().floating_call;
    // The old placement is replaced entirely by one sized kCardVideo * zoom. An attached card gets
    // its position later from set_attached_chrome. A detached one keeps its old origin with the
    // new size.
    ui::FloatingPlacement fresh(ui::Size{kCardVideo.width * zoom, kCardVideo.height * zoom});
    if (old.is_detached())
        fresh.detach_to_desktop(ui::Rect::from_origin_size(
            old.rect().origin(), {kCardVideo.width * zoom, kCardVideo.height * zoom}));
    old = fresh;
    overlay.placement_zoom = zoom;
}

// Gathers the per-frame look: the list's open fraction, the pointer, the leave-button hover, and
// whether the card is lifted by a drag.
rc::CardLook card_look(const ChatApp& app, ui::Point pointer) {
    const InterfaceState& state = app.interface_state();
    const CallOverlayState& overlay = state.call_overlay;
    return rc::CardLook{.open_fraction = overlay.open_fraction,
                        .pointer = pointer,
                        .leave_hovered = overlay.leave_hovered,
                        .lifted = state.floating_call.is_dragging()};
}

} // namespace

// The local user's tile always comes first, at index 0. Remote tiles follow in the document's
// participant order.
rc::CallPicture call_picture(const ChatApp& app) {
    const LocalCall& call = app.call().call();
    rc::CallPicture picture;
    if (const ChannelEntry* channel = app.view().find_channel(call.channel);
        channel && !channel->name.empty())
        picture.channel_name = channel->name;
    picture.muted = call.muted;
    picture.deafened = call.deafened;
    picture.audio_only = call.audio_only;
    picture.sharing = call.sharing;
    picture.participants_open = call.participants_open;
    const ui::PermissionContext& permissions = app.permissions();
    picture.controls_permitted = permissions.check(ui::Permission::RecordAudio);
    picture.camera_permitted = permissions.check(ui::Permission::RecordVideo);
    picture.screen_permitted = permissions.check(ui::Permission::CaptureScreen);
    picture.media_status = app.call().media_status();

    const rc::CallFrames& frames = app.call_frames();
    rc::CallTile local = tile_for(app, app.identity().id);
    local.local = true;
    // The local tile counts as talking whenever it is not muted; the talking flag here does not
    // come from any audio measure.
    local.talking = !call.muted;
    local.muted = call.muted;
    local.audio_only = call.audio_only;
    local.sharing = call.sharing;
    // The camera preview is dropped in audio-only mode, even if frames still hold one.
    local.camera = call.audio_only ? nullptr : frames.local_preview;
    picture.tiles.push_back(std::move(local));
    // Local sharing makes the local tile the presenter before any remote tile is considered.
    if (call.sharing)
        picture.presenter = 0;

    std::vector<CallParticipant> participants;
    // Participants are read only while in a call and a document is current.
    if (const crdt::Document* doc = app.current_document(); doc && call.in_call)
        participants = doc::call_participants(*doc, call.channel);
    // record_count counts every participant record, the local user's included, although that
    // record gets no tile below.
    picture.record_count = participants.size();
    for (const CallParticipant& p : participants) {
        if (app.identity().is_local(p.user))
            continue;
        rc::CallTile tile = tile_for(app, p.user);
        tile.talking = p.talking;
        tile.muted = p.muted;
        tile.audio_only = p.audio_only;
        tile.sharing = p.sharing;
        if (auto it = frames.camera.find(p.user); it != frames.camera.end())
            tile.camera = it->second;
        // Only the first sharing participant becomes the presenter, and only when nobody was
        // presenting before.
        if (p.sharing && !picture.presenter)
            picture.presenter = picture.tiles.size();
        picture.tiles.push_back(std::move(tile));
    }
    // The presenter's screen is looked up by tile id. Without a frame, presenter_screen stays
    // unset.
    if (picture.presenter) {
        const std::string& id = picture.tiles[*picture.presenter].id;
        if (auto it = frames.screen.find(id); it != frames.screen.end())
            picture.presenter_screen = it->second;
    }
    return picture;
}

// The key exists for the whole call, even while the stage is expanded; call_surface_descriptor
// offers none then.
std::optional<std::string> call_surface_key(const ChatApp& app) {
    const LocalCall& call = app.call().call();
    if (!call.in_call)
        return std::nullopt;
    return std::string(kCallSurfacePrefix) + call.channel;
}

// Describes the floating card only while it is shown, that is, in a call and not expanded. Its
// size is the card rect's size.
std::optional<CallSurfaceDescriptor> call_surface_descriptor(const ChatApp& app) {
    const LocalCall& call = app.call().call();
    if (!call.in_call || call.expanded)
        return std::nullopt;
    ui::Rect card = call_card_rect(app);
    return CallSurfaceDescriptor{.key = std::string(kCallSurfacePrefix) + call.channel,
                                 .title = "Active call",
                                 .owner = std::string(kAppId),
                                 .handle = "active-call:" + call.channel,
                                 .rect = card,
                                 .width = card.width(),
                                 .height = card.height(),
                                 .detached = app.interface_state().floating_call.is_detached()};
}

bool call_stage_shown(const ChatApp& app) {
    const LocalCall& call = app.call().call();
    return call.in_call && call.expanded;
}

// Takes the card's video rect at the overlay's stored time and expands it by card_layout to the
// whole card, list included.
ui::Rect call_card_rect(const ChatApp& app) {
    const InterfaceState& state = app.interface_state();
    ui::Rect video = state.floating_call.presentation_transform(state.call_overlay.now);
    return rc::card_layout(video, state.call_overlay.open_fraction, zoom_of(app)).card;
}

// For a frame that has not measured its main column: the whole window width, with the bottom
// kComposerRoom * zoom above the window's bottom (712 in an 800 high window at zoom 1).
ui::Rect call_card_area(ui::Rect window, double zoom, double open_fraction) {
    return call_card_area(window, zoom, open_fraction, window.x0, window.x1,
                          window.y1 - kComposerRoom * zoom);
}

ui::Rect call_card_area(ui::Rect window, double zoom, double open_fraction, double x0, double x1,
                        double bottom) {
    double f = std::clamp(open_fraction, 0.0, 1.0);
    double left = x0 + kCardSide * zoom;
    double top = window.y0 + (kHeaderHeight + kCardTop) * zoom;
    // right never falls left of left, and low never rises above top, so a cramped window gives an
    // empty area rather than an inverted one.
    double right = std::max(left, x1 - kCardSide * zoom);
    double low = std::max(top, bottom - (kCardBottom + kCardListGrowth * f) * zoom);
    return {left, top, right, low};
}

ui::Rect call_card_area(const ChatApp& app, ui::Rect window, double zoom) {
    const InterfaceState& state = app.interface_state();
    const FrameState& frame = state.frame;
    double f = state.call_overlay.open_fraction;
    // Without a main column of positive width, the window-wide overload is used.
    if (!(frame.main_x1 > frame.main_x0))
        return call_card_area(window, zoom, f);
    ui::Rect composer = state.popups.main_composer;
    // With a measured composer, the card stops 8 * zoom above it.
    double bottom = composer.is_empty() ? window.y1 - kComposerRoom * zoom : composer.y0 - 8 * zoom;
    return call_card_area(window, zoom, f, frame.main_x0, frame.main_x1, bottom);
}

// The size is fitted first so the attached chrome is applied to a placement made for this zoom.
void place_call_card(ChatApp& app, ui::Rect area, double zoom) {
    fit_placement(app, zoom);
    app.interface_state().floating_call.set_attached_chrome(area);
}

void draw_call_stage(ChatApp& app, FramePaint& paint, ui::Rect area) {
    std::vector<rc::CallHit> hits;
    rc::draw_call_stage(paint.scene, paint.theme, paint.scale, area, call_picture(app), paint.pointer, hits);
    add_hits(paint, hits);
}

void draw_call_overlay(ChatApp& app, FramePaint& paint) {
    const LocalCall& call = app.call().call();
    if (!call.in_call || call.expanded)
        return;
    InterfaceState& state = app.interface_state();
    double z = paint.scale;
    // The card is placed every frame, even when the zoom check below then skips drawing it.
    place_call_card(app, call_card_area(app, paint.window, z), z);
    ui::FloatingPlacement& placement = state.floating_call;
    ui::Rect video = placement.presentation_transform(paint.now);
    rc::CallPicture picture = call_picture(app);
    bool detached = placement.is_detached();
    // A large interface leaves no room for the card in the window; the
    // header's call button still opens the stage.
    if (!detached && z > kCardMaxZoom)
        return;
    // A detached card is not drawn here; draw_detached_call_card draws it in its own window.
    if (!detached)
        rc::draw_call_card(paint.scene, paint.theme, z, video, picture, card_look(app, paint.pointer));
    // A detached card is drawn in a window of its own, whose pointer input
    // arrives in these coordinates.
    rc::CardLayout layout = rc::card_layout(video, state.call_overlay.open_fraction, z);
    add_hits(paint, rc::card_hits(layout, picture, paint.theme.spacing, z));
}

// Returns whether something is still animating, so the caller can keep producing frames.
bool advance_call_overlay(ChatApp& app, ui::Instant now) {
    InterfaceState& state = app.interface_state();
    CallOverlayState& overlay = state.call_overlay;
    overlay.now = now;
    const LocalCall& call = app.call().call();
    bool moving = false;
    // Outside a call the list stays where it is; joining sets it afresh.
    if (call.in_call)
        overlay.participants.set_open(
            call.participants_open && rc::participants_list_opens(call_picture(app)), now);
    // A pinned fraction overrides the animation and never reports motion.
    if (overlay.pinned_fraction) {
        overlay.open_fraction = *overlay.pinned_fraction;
    } else {
        overlay.open_fraction = overlay.participants.value(now);
        moving = call.in_call && overlay.participants.is_animating(now);
    }
    ui::FloatingPlacement& placement = state.floating_call;
    // Once a handoff animation has finished, the app's adoption of the card is confirmed. Pinning
    // the handoff holds it off.
    if (!overlay.handoff_pinned && placement.awaits_adoption()) {
        if (placement.is_handoff_animating(now))
            moving = true;
        else
            (void)placement.confirm_app_adoption();
    }
    return moving;
}

void draw_detached_call_card(ChatApp& app, ui::Scene& scene, const ui::FrameContext& frame) {
    const LocalCall& call = app.call().call();
    if (!call.in_call || call.expanded)
        return;
    // The floating surface's own theme scale sets the zoom, never below 1, and the placement is
    // refitted to it.
    double z = std::max(1.0, static_cast<double>(frame.theme.scale));
    fit_placement(app, z);
    ui::Rect video = app.interface_state().floating_call.presentation_transform(frame.now);
    rc::draw_call_card(scene, frame.theme, z, video, call_picture(app), card_look(app, frame.pointer));
}

// Refused outside a call or while expanded. The card rect is converted back to its video rect for
// the current open fraction and zoom. The result reports whether the placement really detached.
bool detach_call_card(ChatApp& app, ui::Rect card) {
    if (!app.call().call().in_call || app.call().call().expanded)
        return false;
    InterfaceState& state = app.interface_state();
    ui::Rect video = rc::video_for_card(card, state.call_overlay.open_fraction, zoom_of(app));
    state.floating_call.detach_to_desktop(video);
    app.flags().redraw = true;
    return state.floating_call.is_detached();
}

bool reattach_call_card(ChatApp& app) {
    if (!app.call().call().in_call)
        return false;
    InterfaceState& state = app.interface_state();
    // The reattach starts from the overlay's stored time rather than a fresh clock reading.
    state.floating_call.reattach_to_app(state.call_overlay.now);
    app.flags().redraw = true;
    return true;
}

// Ends any drag and clears the hover and the pinned fraction. The list is snapped without
// animation to the call's participants_open, and open_fraction is set to 1 or 0 to match.
void reset_call_overlay(ChatApp& app) {
    InterfaceState& state = app.interface_state();
    CallOverlayState& overlay = state.call_overlay;
    if (state.floating_call.is_dragging())
        (void)state.floating_call.end_drag();
    overlay.leave_hovered = false;
    overlay.pinned_fraction.reset();
    const LocalCall& call = app.call().call();
    overlay.participants.snap(call.participants_open);
    overlay.open_fraction = call.participants_open ? 1 : 0;
}

} // namespace chat::app
