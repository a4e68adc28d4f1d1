#pragma once

#include "app/frame/composer_state.h"
#include "app/frame/frame_state.h"
#include "app/frame/message_list_state.h"

#include <ui/geometry.h>
#include <ui/widgets/context_menu.h>
#include <ui/widgets/floating_placement.h>
#include <ui/widgets/text_input.h>
#include <ui/widgets/tooltip_host.h>
#include <ui/widgets/transition.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace chat::app {

// A channel or category whose name is being edited in place.
struct RenameTarget {
    enum class Kind : uint8_t { Channel, Category };
    Kind kind = Kind::Channel;
    std::string id;
    bool operator==(const RenameTarget&) const = default;
};

// The four text fields and who has the keyboard.
struct Composers {
    kavu::ui::TextInput main = kavu::ui::TextInput::local();
    kavu::ui::TextInput thread = kavu::ui::TextInput::local();
    kavu::ui::TextInput editor = kavu::ui::TextInput::local();
    kavu::ui::TextInput rename = kavu::ui::TextInput::local();
    // The thread composer, not the main one, has the keyboard focus.
    bool thread_focus = false;
    std::optional<std::string> editing; // the message under inline edit
    std::string editing_channel;        // the channel it is in
    std::optional<RenameTarget> renaming;
};

// What a context menu was opened for.
struct MenuSubject {
    enum class Kind : uint8_t { Channel, Category, Message, Workspace, Attachment };
    Kind kind = Kind::Workspace;
    std::string id;
    bool operator==(const MenuSubject&) const = default;
};

// Context-menu items by their code; Delete and DeleteMessage are destructive.
enum class MenuItem : uint8_t {
    Rename = 0,
    Delete = 1,
    MoveUp = 2,
    MoveDown = 3,
    NewTextChannel = 4,
    NewVoiceChannel = 5,
    NewCategory = 6,
    CollapseExpand = 7,
    ArchiveUnarchive = 8,
    EditMessage = 9,
    PinUnpin = 10,
    DeleteMessage = 11,
    AddReaction = 12,
    ReplyInThread = 13,
    CopyText = 14,
    OpenAttachment = 15,
    SaveAttachment = 16,
    InvitePeople = 17,
};
inline constexpr int kMenuItemCount = 18;
// Items that change the document need write permission; the others
// (reacting opens a picker whose choice is checked itself) do not.
bool menu_item_writes(MenuItem item);
std::string_view menu_item_label(MenuItem item);
// The item a menu entry's key names (its code in decimal), if any.
std::optional<MenuItem> menu_item_for_key(std::string_view key);

// The floating call's moving parts, kept between frames: the participants
// list's open fraction and what a screenshot fixes of it.
struct CallOverlayState {
    kavu::ui::Transition participants = kavu::ui::Transition::open(kavu::ui::Transition::Duration(180));
    double open_fraction = 1;              // the list's value in the last frame
    std::optional<double> pinned_fraction; // a screenshot holds the list here
    bool leave_hovered = false;            // a screenshot shows the leave button hovered
    bool handoff_pinned = false;           // a screenshot holds the hand-off still
    double placement_zoom = 1;             // the zoom the placement's size was made for
    kavu::ui::Instant now;                 // the instant of the last frame or synchronisation
};

// A short status line over the conversation, such as the outcome of saving
// a file; it goes some seconds after it was shown.
struct Notice {
    std::string text;
    std::optional<kavu::ui::Instant> shown; // set by the first frame that draws it
    kavu::ui::Rect bounds;                  // where the last frame drew it
};

// The dialogs of sharing the document: the invite (its ticket, already on
// the clipboard) and the join (a field the ticket is pasted into).
struct SharingDialog {
    enum class Kind : uint8_t { None, Invite, Join };
    Kind kind = Kind::None;
    std::string ticket; // the invite's ticket
    kavu::ui::TextInput field = kavu::ui::TextInput::local();
    // A line under the content: the copy, the progress or the error.
    std::string status;
    bool failed = false;
    // A join under way: the workspaces listed before it, so that the first
    // one that arrives is opened.
    std::optional<std::vector<std::string>> joining_from;
    bool open() const { return kind != Kind::None; }
};

// Interface state that the frame owns: side panels, scrolling, popups and
// focus. Drawing fills most of it; the selection paths reset parts of it.
struct InterfaceState {
    kavu::ui::Rect window;
    float scale = 1;
    FrameState frame;
    MessageListState list;
    ComposerPopups popups;
    kavu::ui::ContextMenu menu;
    std::optional<MenuSubject> menu_subject;
    std::optional<size_t> focus_index;
    // The focused control's id: the index is found again from it every
    // frame, so that the focus stays on its control while others come and
    // go around it (scrolling, resizing).
    std::string focus_id;
    bool focus_visible = false;
    kavu::ui::TooltipHost tooltips;
    kavu::ui::FloatingPlacement floating_call;
    CallOverlayState call_overlay;
    // The conversation header's list of pinned messages.
    bool pins_open = false;
    // The window's rectangle in the previous frame: a tooltip does not
    // outlive a change of layout.
    kavu::ui::Rect last_window;
    Notice notice;
    SharingDialog sharing;
};

} // namespace chat::app
