#pragma once

#include "app/frame/hit_target.h"

#include <ui/access_node.h>
#include <ui/geometry.h>

#include <optional>
#include <string>
#include <vector>

namespace chat::app {

class ChatApp;

// One stop of keyboard traversal and one node of the accessibility tree,
// built from a region of the last frame. The focus ring, traversal and the
// accessibility tree all walk the same list.
struct FocusEntry {
    HitTarget target;
    std::string id;
    std::string label;
    kavu::ui::Rect bounds;
    kavu::ui::AccessKind kind = kavu::ui::AccessKind::Button;
    bool state = false;
};

// The entries of the last frame's regions, in drawing order. Message menus,
// the call's drag handle, backdrops and rows of channels that no longer
// exist have none. Ids are unique: a target's second and later controls
// carry "@2", "@3"... after its semantic id.
std::vector<FocusEntry> focus_entries(const ChatApp& app);
// The entry of one target (its label, kind and state), if it has one.
std::optional<FocusEntry> focus_entry(const ChatApp& app, const HitRegion& region);

// Text fields take typed keys themselves once focused.
bool is_text_target(HitKind kind);
// The controls of the sharing dialogs, the only entries while one is open.
bool is_sharing_dialog_target(HitKind kind);

// Gives one composer the keyboard (thread or main), or takes it from both.
enum class ComposerFocus { Main, Thread, None };
void give_keyboard_to(ChatApp& app, ComposerFocus focus);

// Tab and Shift+Tab: moves the focus index one entry on, wrapping; with no
// index set it starts at the first (or, backwards, the last) entry.
void traverse_focus(ChatApp& app, bool backwards);
// Makes entry `index` the keyboard focus and shows the ring. False when
// there is no such entry.
bool set_focus_index(ChatApp& app, size_t index);
// Finds the focused control again among the last frame's entries by its
// id; the focus goes when the control is gone.
void resolve_focus(ChatApp& app);

// The sum of every listed conversation's unread count, as the rail's inbox
// badge shows it.
uint64_t unread_total(const ChatApp& app);

} // namespace chat::app
