#pragma once

namespace kavu::ui {

// Wakes the window loop from any thread, so that the application's next
// synchronisation runs soon (a worker has news for it). Does nothing when no
// window is open.
void wake_window_loop();

} // namespace kavu::ui
