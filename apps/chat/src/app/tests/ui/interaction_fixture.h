/*
 * Builds a ChatApp over the demo content in an in-memory crdt::Document, with headless services, a
 * dark theme, a window rect, a controllable clock and a pointer position. The fixture drives the
 * app the way the window loop does: synchronise from the document, draw into a throwaway scene,
 * then send events, or perform semantic actions by id, against the hit regions that frame
 * recorded. Region lookups read the last drawn frame, so tests call frame() after changes before
 * looking regions up again.
 */
#pragma once

#include "app/chat_app.h"
#include "app/interaction/interaction.h"
#include "doc/apply.h"
#include "doc/readers.h"

#include <ui/app.h>
#include <ui/scene.h>
#include <ui/theme.h>

#include <gtest/gtest.h>

#include <chrono>

namespace chat::app {

// A screenshot-variant ChatApp over the demo content in an in-memory
// document, driven the way the window loop drives it: synchronise, draw,
// then events against the regions that frame recorded.
class InteractionTest : public ::testing::Test {
protected:
    using Event = kavu::ui::Event;

    // The app's clock is pinned to a fixed value so time-based output repeats across runs. The
    // first frame is drawn here so that regions exist before any test looks them up.
    void SetUp() override {
        m_app.set_clock([] { return int64_t{1782480000}; });
        sync();
        frame();
    }
    void sync() {
        kavu::ui::SyncContext context{&m_doc, m_now, m_services};
        m_app.sync(context);
    }
    // Synchronises and draws one frame, as the loop does after events.
    void frame() {
        sync();
        // The scene is thrown away; only what draw leaves in the interface state (regions, narrow
        // flag, menu rect) is used.
        kavu::ui::Scene scene;
        kavu::ui::FrameContext context{m_theme, m_window, m_now, m_services, m_pointer};
        m_app.draw(scene, context);
    }
    // Returns whether handle_event reported the event as handled.
    bool send(const Event& event) {
        kavu::ui::EventContext context{m_theme, m_window, m_now, m_services};
        return m_app.handle_event(event, context);
    }
    bool key(kavu::ui::Keycode code, uint32_t modifiers = 0) {
        return send(kavu::ui::KeyPress{.key = code, .modifiers = modifiers});
    }
    bool type(std::string text) { return send(kavu::ui::TextEntered{std::move(text)}); }
    // Defaults to a Click with an empty value. The result of perform_semantic_action is passed
    // through; it is false for refused actions such as SetValue without write permission.
    bool act(std::string_view id,
             kavu::ui::widget::SemanticAction action = kavu::ui::widget::SemanticAction::Click,
             std::string_view value = {}) {
        return perform_semantic_action(m_app, id, action, value);
    }

    const HitRegions& regions() const { return m_app.interface_state().frame.regions; }
    const HitRegion* region(const HitTarget& target) const { return regions().find(target); }
    const HitRegion* region(HitKind kind) const { return regions().find_kind(kind); }
    // Integer-free midpoint, for example a rect with x 100..200 and y 40..60 gives (150, 50).
    static kavu::ui::Point centre(const HitRegion& r) {
        return {(r.rect.x0 + r.rect.x1) / 2, (r.rect.y0 + r.rect.y1) / 2};
    }
    void move(kavu::ui::Point p) {
        // The stored pointer is passed to the next frame(), so hover state is drawn at the place
        // of the last move.
        m_pointer = p;
        send(kavu::ui::PointerMove{p});
    }
    void press(kavu::ui::Point p, kavu::ui::PointerButton button = kavu::ui::PointerButton::Primary) {
        send(kavu::ui::PointerPress{.pos = p, .button = button});
    }
    void release(kavu::ui::Point p) { send(kavu::ui::PointerRelease{.pos = p}); }
    // A click at the centre of a region of the last frame, then a new frame.
    void click(const HitRegion& r) {
        kavu::ui::Point p = centre(r);
        move(p);
        press(p);
        release(p);
        frame();
    }
    // Only the fixture's time moves; the app sees it through the contexts of later sync, draw and
    // event calls.
    void advance(std::chrono::milliseconds ms) { m_now += ms; }

    const ChannelEntry* channel(std::string_view id) const { return m_app.view().find_channel(id); }
    const MessageView* message(std::string_view id) const { return m_app.view().find_message(id); }
    // True only if the message exists, has a group for that emoji, and that group lists "u_me".
    bool reacted(std::string_view msg, std::string_view emoji) const {
        if (const MessageView* m = message(msg))
            for (const ReactionGroup& g : m->reactions)
                if (g.emoji == emoji)
                    return std::find(g.users.begin(), g.users.end(), "u_me") != g.users.end();
        return false;
    }
    void deny_writing() { m_app.permissions().revoke(kavu::ui::Permission::WriteDocument); }

    crdt::Document m_doc;
    kavu::ui::HeadlessServices m_services;
    kavu::ui::Theme m_theme = kavu::ui::Theme::dark();
    kavu::ui::Rect m_window{0, 0, 1280, 800};
    // Starts an hour after a default-constructed Instant, not at its zero value.
    kavu::ui::Instant m_now = kavu::ui::Instant{} + std::chrono::hours(1);
    // This point lies outside the window rect, so the first frame hovers nothing.
    kavu::ui::Point m_pointer{-1, -1};
    ChatApp m_app;
};

} // namespace chat::app
