// The place of the call stage and the floating call card in the frame. The
// call interface draws here; the frame already calls both functions at their
// point in the drawing order.
#include "app/frame/frame.h"

namespace chat::app {

void draw_call_overlay(ChatApp&, FramePaint&) {}

bool advance_call_overlay(ChatApp&, kavu::ui::Instant) {
    return false;
}

} // namespace chat::app
