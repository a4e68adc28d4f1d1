#pragma once

#include <ui/app.h>

#include <optional>

namespace chat::app {

// A side panel that slides open and closed. `open` is the preference for
// wide layouts; an override forces a state until the layout flag changes.
// In the overlay layout (narrow for the left panel, compact for the right)
// the panel is closed unless forced open.
class PanelFlap {
public:
    bool effectively_open() const;
    // 0 closed .. 1 open, eased as 1 - (1 - v)^3.
    double eased() const;
    double value() const { return m_value; }

    // Tells the flap whether the overlay layout is in force. The first call
    // snaps the value to the effective state; later changes clear the
    // override.
    void set_layout_flag(bool overlay);
    // Hides the panel at once, without sliding (its content went away).
    void snap_closed() {
        if (!effectively_open())
            m_value = 0;
    }
    // Advances the animation; true while the flap is still moving.
    bool tick(kavu::ui::Instant now);

    bool open = true;
    std::optional<bool> override_open;

private:
    std::optional<bool> m_overlay;
    std::optional<kavu::ui::Instant> m_last_tick;
    double m_value = 0;
};

} // namespace chat::app
