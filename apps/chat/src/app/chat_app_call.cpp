// The call's hooks of ChatApp: the floating call card as a floating surface
// of the toolkit, the layout node that places it, the stage's reset, and the
// call's continuity messages and events.
#include "app/chat_app.h"
#include "app/frame/call_overlay.h"

#include <ui/layout.h>

#include <algorithm>

namespace chat::app {

namespace ui = kavu::ui;

void ChatApp::build_layout(ui::LayoutBuilder& builder) {
    // The card's area is placed only during a call. Zoom is the interface scale with a floor of 1,
    // so a scale of 0.75 lays out at 1.0; `apply_layout` uses the same floor.
    if (!m_call->call().in_call)
        return;
    double zoom = std::max(1.0, static_cast<double>(m_ui.scale));
    builder.place(std::string(kCallAreaNode), call_card_area(*this, builder.window(), zoom));
}

void ChatApp::apply_layout(const ui::LayoutResult& layout) {
    // If `build_layout` placed no call area, as happens outside a call, the card is left where it
    // was.
    if (std::optional<ui::Rect> area = layout.rect(kCallAreaNode))
        place_call_card(*this, *area, std::max(1.0, static_cast<double>(m_ui.scale)));
}

std::vector<ui::FloatingSurface> ChatApp::floating_surfaces() {
    // There is at most one floating surface: the call card, when its descriptor exists.
    std::optional<CallSurfaceDescriptor> card = call_surface_descriptor(*this);
    if (!card)
        return {};
    return {ui::FloatingSurface{.key = card->key, .rect = card->rect, .detached = card->detached}};
}

void ChatApp::draw_floating_surface(std::string_view key, ui::Scene& scene, const ui::FrameContext& frame) {
    // Keys that belong to no call card are ignored.
    if (call_surface_key(*this) == key)
        draw_detached_call_card(*this, scene, frame);
}

bool ChatApp::reattach_floating_surface(std::string_view key) {
    // A foreign key returns false, so the caller sees the surface was not handled here.
    if (call_surface_key(*this) != key)
        return false;
    return reattach_call_card(*this);
}

bool ChatApp::detach_floating_surface(std::string_view key, ui::Rect rect) {
    if (call_surface_key(*this) != key)
        return false;
    return detach_call_card(*this, rect);
}

void ChatApp::reset_call_stage() {
    reset_call_overlay(*this);
}

bool ChatApp::receive_continuity(const ui::ContinuityMessage& message) {
    // Messages aimed at other namespaces, and unknown kinds, are not taken. A "leave" is taken
    // only during a call, and it marks a pending leave instead of leaving at once. Any taken
    // message asks for a redraw.
    if (message.target != kContinuityNamespace)
        return false;
    bool taken = false;
    if (message.kind == "handoff") {
        taken = m_call->hand_off(message.payload);
    } else if (message.kind == "resume") {
        taken = m_call->request_resume();
    } else if (message.kind == "leave") {
        taken = m_call->call().in_call;
        if (taken)
            m_call->set_pending_leave();
    }
    if (taken)
        m_flags.redraw = true;
    return taken;
}

std::optional<ui::ContinuityEvent> ChatApp::take_continuity_event() {
    // Each call pops at most one event, moving its payload into the result. Any event that is
    // neither `CallStarted` nor `CallStateChanged` becomes "call-resume-failed" and carries its
    // error.
    std::optional<CallContinuityEvent> event = m_call->continuity_events().pop();
    if (!event)
        return std::nullopt;
    return std::visit(
        [](auto& e) -> ui::ContinuityEvent {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, continuity::CallStarted>)
                return {.kind = "call-started", .payload = std::move(e.snapshot)};
            else if constexpr (std::is_same_v<E, continuity::CallStateChanged>)
                return {.kind = "call-state-changed", .payload = std::move(e.snapshot)};
            else
                return {.kind = "call-resume-failed", .payload = std::move(e.error)};
        },
        event->value);
}

} // namespace chat::app
