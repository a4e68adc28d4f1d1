#pragma once

// A screenshot-variant ChatApp over the demonstration document, drawn
// headlessly at a chosen size, scale and instant; tests read the regions the
// frame recorded.
#include "app/chat_app.h"
#include "app/frame/frame.h"
#include "doc/apply.h"
#include "doc/schema.h"
#include "doc/writers.h"

#include <ui/scene.h>
#include <ui/theme.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace chat::app::testing {

namespace ui = kavu::ui;

class FrameFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_app.set_clock([] { return int64_t{1782480000}; });
        sync();
    }
    void sync() {
        ui::SyncContext context{&m_doc, m_now, m_services};
        m_app.sync(context);
    }
    // One frame at this size; the clock moves on by `step` first.
    const HitRegions& draw(double width, double height, float scale = 1,
                           std::chrono::milliseconds step = std::chrono::milliseconds(16)) {
        m_now += step;
        ui::Theme theme = ui::Theme::dark().with_scale(scale);
        m_scene.reset({width, height});
        ui::FrameContext frame{theme, {0, 0, width, height}, m_now, m_services, m_pointer};
        m_app.draw(m_scene, frame);
        return regions();
    }
    // Frames until the side panels stop moving (at most two seconds).
    const HitRegions& settle(double width, double height, float scale = 1) {
        draw(width, height, scale);
        for (int i = 0; i < 120 && m_app.flags().animating; ++i)
            draw(width, height, scale);
        return regions();
    }
    const HitRegions& regions() const { return m_app.interface_state().frame.regions; }
    FrameState& frame() { return m_app.interface_state().frame; }

    // Kinds of the recorded regions, in drawing order.
    std::vector<HitKind> kinds() const {
        std::vector<HitKind> out;
        for (const HitRegion& r : regions().all())
            out.push_back(r.target.kind);
        return out;
    }
    // Index of the first region of this kind, or -1.
    int index_of(HitKind kind) const {
        const auto& all = regions().all();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].target.kind == kind)
                return static_cast<int>(i);
        return -1;
    }
    const HitRegion* find(HitKind kind, std::string_view id) const {
        for (const HitRegion& r : regions().all())
            if (r.target.kind == kind && r.target.id == id)
                return &r;
        return nullptr;
    }
    const HitTarget* hit(double x, double y) const {
        const HitRegion* r = regions().hit({x, y});
        return r ? &r->target : nullptr;
    }

    crdt::Document m_doc;
    ui::HeadlessServices m_services;
    ChatApp m_app;
    ui::Scene m_scene;
    ui::Instant m_now = ui::Instant{} + std::chrono::hours(1);
    ui::Point m_pointer{-1, -1};
};

} // namespace chat::app::testing
