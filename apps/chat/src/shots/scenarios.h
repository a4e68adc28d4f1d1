#pragma once

// The screenshot scenarios: each name sets a ChatApp over the demonstration
// document up to show one state of the interface.
#include <ui/app.h>

#include <optional>
#include <string_view>

namespace chat::app {
class ChatApp;
}

namespace chat::shots {

// Before the document is seeded: what the scenario needs of the seeding
// (the starter content).
void prepare_scenario(app::ChatApp& app, std::string_view name);
// On the seeded, synchronised application: selection, panels, popups,
// texts and the call. A name without a setup gets the base one.
void apply_scenario(app::ChatApp& app, std::string_view name);
// After layout: where the floating call stands and what it shows (names
// starting with "floating-call" only).
void adjust_floating_call(app::ChatApp& app, std::string_view name, kavu::ui::Instant now);

// The open fraction a "floating-call-collapse-N" name fixes the
// participants list at: 1 − N/1000 within 0..1, N up to four digits with
// an optional "+"; nothing for other names.
std::optional<double> collapse_fraction(std::string_view name);

} // namespace chat::shots
