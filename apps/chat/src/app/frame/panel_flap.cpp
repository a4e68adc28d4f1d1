/*
 * Animates a side panel between closed (0) and open (1). effectively_open picks the target from
 * the override, the `open` preference and the overlay flag, tick moves m_value toward that target,
 * and eased shapes the value for drawing.
 */
#include "app/frame/panel_flap.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace chat::app {

bool PanelFlap::effectively_open() const {
    if (override_open)
        return *override_open;
    return open && !m_overlay.value_or(false);
}

double PanelFlap::eased() const {
    double v = std::clamp(m_value, 0.0, 1.0);
    return 1 - (1 - v) * (1 - v) * (1 - v);
}

void PanelFlap::set_layout_flag(bool overlay) {
    if (!m_overlay) {
        m_overlay = overlay;
        m_value = effectively_open() ? 1 : 0;
        return;
    }
    if (*m_overlay != overlay) {
        m_overlay = overlay;
        override_open.reset();
    }
}

bool PanelFlap::tick(kavu::ui::Instant now) {
    double dt = 0;
    // The first tick has no previous time, so dt stays 0 and nothing moves. Pauses longer than 0.1
    // s are clamped so the panel does not jump.
    if (m_last_tick)
        dt = std::clamp(std::chrono::duration<double>(now - *m_last_tick).count(), 0.0, 0.1);
    m_last_tick = now;
    double target = effectively_open() ? 1 : 0;
    // Each step closes 1 - e^(-14·dt) of the remaining gap, whatever the frame rate. At 60 Hz (dt
    // ≈ 0.0167) that is about 21% of the gap per frame.
    m_value += (target - m_value) * (1 - std::exp(-14 * dt));
    if (std::abs(m_value - target) < 0.001) {
        m_value = target;
        return false;
    }
    return true;
}

} // namespace chat::app
