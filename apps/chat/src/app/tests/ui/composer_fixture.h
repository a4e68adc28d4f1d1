#pragma once

#include "app/chat_app.h"
#include "app/frame/composer.h"
#include "app/frame/paint.h"

#include <ui/app.h>
#include <ui/scene.h>
#include <ui/theme.h>

#include <gtest/gtest.h>

#include <variant>

namespace chat::app::testing {

namespace ui = kavu::ui;

// A screenshot-variant ChatApp over the demo document, with helpers that
// draw the composer parts the way the frame does and feed it keys.
class ComposerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_app.set_clock([] { return int64_t{1782480000}; });
        sync();
    }
    void sync() {
        ui::SyncContext context{&m_doc, ui::Instant{}, m_services};
        m_app.sync(context);
    }

    // Draws the main composer (and the thread composer when a panel is
    // given) and the popups into a fresh frame; returns its regions.
    const HitRegions& draw(double scale = 1, ui::Rect window = {0, 0, 1280, 800},
                           std::optional<ui::Rect> thread_panel = std::nullopt) {
        m_theme = ui::Theme::dark().with_scale(static_cast<float>(scale));
        m_scene = ui::Scene(window.size());
        m_regions.clear();
        FramePaint paint{m_scene, m_theme, m_regions, ui::Instant{}, m_pointer, window, std::max(1.0, scale)};
        m_main = main_composer_rect(m_app, paint, window.x0 + 316, window.x1);
        draw_main_composer(m_app, paint, m_main);
        if (thread_panel) {
            m_thread = thread_composer_rect(m_app, paint, *thread_panel);
            draw_thread_composer(m_app, paint, m_thread);
        }
        draw_emoji_picker(m_app, paint);
        draw_attach_picker(m_app, paint);
        return m_regions;
    }

    bool key(ui::Keycode code, uint32_t modifiers = 0) {
        ui::EventContext context{m_theme, {0, 0, 1280, 800}, ui::Instant{}, m_services};
        return handle_composer_event(m_app, ui::KeyPress{code, modifiers, false}, context);
    }
    bool type(std::string_view text) {
        ui::EventContext context{m_theme, {0, 0, 1280, 800}, ui::Instant{}, m_services};
        return handle_composer_event(m_app, ui::TextEntered{std::string(text)}, context);
    }

    std::vector<const HitRegion*> regions_of(HitKind kind) const {
        std::vector<const HitRegion*> out;
        for (const HitRegion& r : m_regions.all())
            if (r.target.kind == kind)
                out.push_back(&r);
        return out;
    }
    // Texts drawn in this colour.
    size_t texts_in(ui::Color color) const {
        size_t n = 0;
        for (const ui::DrawCommand& c : m_scene.commands())
            if (const auto* t = std::get_if<ui::draw::Text>(&c); t && t->color == color)
                ++n;
        return n;
    }

    crdt::Document m_doc;
    ui::HeadlessServices m_services;
    ChatApp m_app;
    ui::Theme m_theme = ui::Theme::dark();
    ui::Scene m_scene;
    HitRegions m_regions;
    ui::Point m_pointer{-1, -1};
    ui::Rect m_main;
    ui::Rect m_thread;
};

} // namespace chat::app::testing
