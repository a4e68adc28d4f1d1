#pragma once

// A screenshot-variant ChatApp over an in-memory document with an empty
// channel of its own, and a way to draw the message list and the thread
// panel into a scene the way the frame does.
#include "app/chat_app.h"
#include "app/frame/message_list.h"
#include "app/frame/message_rows.h"
#include "doc/apply.h"
#include "doc/writers.h"

#include <ui/scene.h>
#include <ui/theme.h>

#include <gtest/gtest.h>

#include <string>

namespace chat::app {

namespace ui = kavu::ui;

class ListFixture : public ::testing::Test {
protected:
    static constexpr std::string_view kChannel = "c_list";
    // The list area of a 1280 x 800 window with both side panels open.
    static constexpr ui::Rect kArea{316, 60, 920, 700};

    void SetUp() override {
        m_app.set_clock([] { return int64_t{1782480000}; });
        sync();
        doc::apply_action(m_doc, {ChatAction::CreateChannel{.workspace = "ws_acme",
                                                            .category = "cat_acme_main",
                                                            .id = std::string(kChannel),
                                                            .name = "list-tests"}});
        sync();
        m_app.select_channel(kChannel);
    }

    void sync() {
        ui::SyncContext context{&m_doc, ui::Instant{}, m_services};
        m_app.sync(context);
    }

    // Appends a message straight to the document and synchronises.
    std::string post(std::string_view author, int64_t ts, std::string text, doc::MessageRecord extra = {}) {
        std::string id = "m_t" + std::to_string(++m_posts);
        extra.author = std::string(author);
        extra.ts = ts;
        extra.text = std::move(text);
        doc::insert_message(m_doc, kChannel, id, extra);
        if (!m_batch)
            sync();
        return id;
    }

    // Draws the list into a fresh scene; the regions it registered stay in
    // m_regions.
    const ui::Scene& draw_list(ui::Rect area = kArea, double scale = 1, ui::Point pointer = {-1, -1}) {
        m_scene.clear();
        m_regions.clear();
        ui::Theme theme = m_theme.with_scale(static_cast<float>(scale));
        FramePaint paint{m_scene, theme, m_regions, ui::Instant{}, pointer, m_window, std::max(1.0, scale)};
        draw_message_list(m_app, paint, area);
        EXPECT_EQ(m_scene.depth(), 0);
        return m_scene;
    }

    const HitRegion* region(HitKind kind, std::string_view id) const {
        for (const HitRegion& r : m_regions.all())
            if (r.target.kind == kind && r.target.id == id)
                return &r;
        return nullptr;
    }
    size_t count(HitKind kind) const {
        size_t n = 0;
        for (const HitRegion& r : m_regions.all())
            n += r.target.kind == kind;
        return n;
    }

    MessageListState& list() { return m_app.interface_state().list; }

    crdt::Document m_doc;
    ui::HeadlessServices m_services;
    ChatApp m_app;
    ui::Theme m_theme = ui::Theme::dark();
    ui::Rect m_window{0, 0, 1280, 800};
    ui::Scene m_scene;
    HitRegions m_regions;
    int m_posts = 0;
    bool m_batch = false;
};

} // namespace chat::app
