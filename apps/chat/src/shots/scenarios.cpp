/*
 * Turns a scenario name into a staged state of the chat application for one screenshot. A fixed
 * table maps each name to a setup built from small steps: close or open the thread, force the
 * right panel, reset the floating call, join the local call, and fill the attachment picker.
 * apply_scenario runs the matching setup, or the floating-call setup for collapse names, or the
 * base setup otherwise. The steps have a fixed order: prepare_scenario runs before seeding,
 * apply_scenario runs on the synced app, and adjust_floating_call runs after layout because it
 * starts from the placement's laid-out rect. collapse_fraction parses the numeric suffix that both
 * of the last two read.
 */
#include "shots/scenarios.h"

#include "app/chat_app.h"
#include "app/frame/attachment_card.h"
#include "app/frame/call_overlay.h"

#include <algorithm>
#include <charconv>
#include <functional>

namespace chat::shots {

namespace ui = kavu::ui;
using app::ChatApp;

namespace {

// Channel id that join_call writes into the local call; the tests expect the surface key
// "chat-call:c_huddle" and the handle "active-call:c_huddle" to come from it.
constexpr std::string_view kCallChannel = "c_huddle";
// adjust_floating_call acts only on names with this prefix; the collapse prefix below begins with
// it, so collapse names pass that check too.
constexpr std::string_view kFloatingPrefix = "floating-call";
// Followed by up to four digits with an optional '+'; collapse_fraction reads them.
constexpr std::string_view kCollapsePrefix = "floating-call-collapse-";

// ---- The steps scenarios are made of ----

void close_thread(ChatApp& app) {
    // The selected message, the panel flag and the thread composer's focus are cleared together,
    // so no later step sees part of a thread left behind.
    app.selection().thread.reset();
    app.navigation().thread_shown = false;
    app.composers().thread_focus = false;
}

// Only selects the message and shows the panel; thread_focus keeps whatever value it had.
void open_thread(ChatApp& app, std::string_view message) {
    app.selection().thread = std::string(message);
    app.navigation().thread_shown = true;
}

// Close any open thread and put the floating call back where it starts.
void reset(ChatApp& app) {
    close_thread(app);
    // join_call does not touch the placement, so the floating and call scenarios use close_thread
    // instead of reset and leave it as it was.
    app.interface_state().floating_call.reset();
}

// A panel override holds from the first frame, whose flap snaps to it
// without animating.
void right_closed(ChatApp& app) {
    app.interface_state().frame.right.override_open = false;
}

void right_open(ChatApp& app) {
    // The people, thread-narrow and collaboration setups force the panel open; the tests read this
    // back through effectively_open.
    app.interface_state().frame.right.override_open = true;
}

// This person is in the demo call, locally: the document already lists the
// others in it.
void join_call(ChatApp& app, bool expanded, bool sharing = false) {
    // Starts from the app's current local call and changes only these fields, so any other call
    // settings keep their values.
    LocalCall call = app.call().call();
    call.in_call = true;
    call.channel = std::string(kCallChannel);
    call.expanded = expanded;
    call.deafened = false;
    call.sharing = sharing;
    app.call().set_local_call(call);
    // The overlay is reset after set_local_call, so it starts over for the call just stored.
    app::reset_call_overlay(app);
}

void open_attach_picker(ChatApp& app) {
    app::AttachPicker& picker = app.interface_state().popups.attach;
    // Two fixed image files; preload_images requests their thumbnails only when the ReadImages
    // permission is granted.
    picker.files = {
        app::AttachFile{.name = "call-overlay-v3.png",
                        .reference = "kavu-demo://call-grid",
                        .size = 84992,
                        .kind = app::AttachKind::Image,
                        .thumbnail = "kavu-demo://call-grid"},
        app::AttachFile{.name = "design-handoff.png",
                        .reference = "kavu-demo://shared-shot",
                        .size = 132480,
                        .kind = app::AttachKind::Image,
                        .thumbnail = "kavu-demo://shared-shot"},
    };
    // With loading off and an empty status the picker is plain; attach-loading and attach-error
    // overwrite these fields after calling attach.
    picker.loading = false;
    picker.status.clear();
    app.interface_state().popups.attach_picker_open = true;
}

// ---- The scenarios ----

void attach(ChatApp& app) {
    right_closed(app);
    reset(app);
    open_attach_picker(app);
}

// Joins collapsed, which gives one floating surface. call joins expanded, which puts the stage
// over the composer and leaves no floating surface.
void floating_call(ChatApp& app) {
    right_closed(app);
    close_thread(app);
    join_call(app, false);
}

void call(ChatApp& app) {
    right_closed(app);
    close_thread(app);
    join_call(app, true);
}

// A name and the setup applied to the app for it; names are matched exactly.
struct Scenario {
    std::string_view name;
    std::function<void(ChatApp&)> setup;
};

const std::vector<Scenario>& scenarios() {
    // Built once on first use. apply_scenario searches it in order and the first match wins. The
    // five floating-call names share one setup and differ only through adjust_floating_call.
    static const std::vector<Scenario> table = {
        {"narrow",
         [](ChatApp& app) {
             // The only setup that forces the left panel shut.
             app.interface_state().frame.left.override_open = false;
             right_closed(app);
             reset(app);
         }},
        {"history",
         [](ChatApp& app) {
             right_closed(app);
             reset(app);
             // Scrolled 220 away from the bottom with at_bottom false; the tests expect the
             // jump-to-latest control to appear.
             app.interface_state().list.scroll_offset = 220;
             app.interface_state().list.at_bottom = false;
         }},
        {"compact",
         [](ChatApp& app) {
             right_closed(app);
             reset(app);
         }},
        {"people",
         [](ChatApp& app) {
             close_thread(app);
             right_open(app);
             reset(app);
         }},
        {"thread-narrow",
         [](ChatApp& app) {
             // Unlike reset, this leaves the thread open and resets only the floating placement.
             open_thread(app, "m_concept");
             right_open(app);
             app.interface_state().floating_call.reset();
         }},
        {"collaboration",
         [](ChatApp& app) {
             open_thread(app, "m_concept");
             right_open(app);
             // The call joins collapsed beside the open thread, and the placement is not reset.
             join_call(app, false);
         }},
        {"starter", [](ChatApp& app) { reset(app); }},
        {"context",
         [](ChatApp& app) {
             // Opens a channel menu at a fixed point without touching the panels or the thread;
             // the tests count five items.
             app.open_context_menu({app::MenuSubject::Kind::Channel, "c_frontend"}, {240, 230});
         }},
        {"msgmenu",
         [](ChatApp& app) {
             right_closed(app);
             reset(app);
             // Opens the menu on the local person's own message, at (360, 300), over the base
             // layout.
             app.open_context_menu({app::MenuSubject::Kind::Message, "m_me2"}, {360, 300});
         }},
        {"attach", attach},
        {"attach-loading",
         [](ChatApp& app) {
             attach(app);
             // Runs the plain attach setup, then marks it loading with a status line.
             app.interface_state().popups.attach.loading = true;
             app.interface_state().popups.attach.status = "Loading attachments…";
         }},
        {"attach-error",
         [](ChatApp& app) {
             attach(app);
             // Only the status changes; loading stays false.
             app.interface_state().popups.attach.status = "Attachment import failed: file is unavailable";
         }},
        {"edit",
         [](ChatApp& app) {
             right_closed(app);
             reset(app);
             // start_edit comes first, so this text replaces whatever the editor holds after it,
             // and the cursor goes to the end.
             app.start_edit("m_me2");
             std::string text =
                 "That's the one. Starting a huddle to walk through the grid — jump in. Moving "
                 "it to 3pm so the west-coast folks can make it.";
             app.composers().editor.set_text(text);
             app.composers().editor.set_cursor_pos(text.size());
             app.composers().thread_focus = false;
         }},
        {"composer",
         [](ChatApp& app) {
             right_closed(app);
             reset(app);
             app.composers().thread_focus = false;
             std::string text =
                 "Shipping the composer on the shared TextInput — real caret, selection, and "
                 "Ctrl+C/V now.\nEnter sends, Shift+Enter for a new line.\nPlease check teh adress";
             // The composer shows the channel's draft, so the text goes there.
             app.store_draft(false, text);
             // The draft and the composer get the same text.
             app.composers().main.set_text(text);
             app.composers().main.set_cursor_pos(text.size());
         }},
        {"call", call},
        {"share",
         [](ChatApp& app) {
             right_closed(app);
             close_thread(app);
             // The same as call except that sharing is on, which the tests see as presenter 0.
             join_call(app, true, true);
         }},
        {"floating-call-attached", floating_call},
        {"floating-call", floating_call},
        {"floating-call-hover", floating_call},
        {"floating-call-returning", floating_call},
        {"floating-call-returned", floating_call},
    };
    return table;
}

} // namespace

// Strips the prefix and an optional '+', then requires one to four ASCII digits, or returns
// nullopt. N is capped at 1000 and mapped to 1 − N/1000. So "250" gives 0.75, "0" gives 1.0 and
// "5000" gives 0.0. "12345" fails the length check and "-5" fails the digit check.
std::optional<double> collapse_fraction(std::string_view name) {
    if (!name.starts_with(kCollapsePrefix))
        return std::nullopt;
    std::string_view digits = name.substr(kCollapsePrefix.size());
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 4 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int n = 0;
    // The digit check guarantees the whole span parses, and four digits fit in an int, so the
    // result of from_chars goes unchecked.
    std::from_chars(digits.data(), digits.data() + digits.size(), n);
    n = std::min(n, 1000);
    return std::clamp(1.0 - n / 1000.0, 0.0, 1.0);
}

void prepare_scenario(ChatApp& app, std::string_view name) {
    // Only starter needs a step before seeding; the tests see its flag as a single workspace in
    // the view.
    if (name == "starter")
        app.flags().starter = true;
}

// Exact table names win. A collapse name gets the floating_call setup. Any other name, the empty
// one included, gets the base layout, so "nosuch" draws the same as "".
void apply_scenario(ChatApp& app, std::string_view name) {
    for (const Scenario& s : scenarios()) {
        if (s.name == name) {
            s.setup(app);
            return;
        }
    }
    // The collapse names show the floating call with its list held part open.
    if (collapse_fraction(name)) {
        floating_call(app);
        return;
    }
    right_closed(app);
    reset(app);
}

// "floating-call-attached" stays docked with the handoff pinned at 1000. Every other floating name
// is detached to (760, 300) at its current size, then gets its hover, collapse or return details,
// and its handoff is pinned at 500 for the returning pair or 1000 otherwise.
void adjust_floating_call(ChatApp& app, std::string_view name, ui::Instant now) {
    if (!name.starts_with(kFloatingPrefix))
        return;
    app::InterfaceState& state = app.interface_state();
    ui::FloatingPlacement& placement = state.floating_call;
    app::CallOverlayState& overlay = state.call_overlay;
    // Set for every floating name, the attached one included, before anything else changes.
    overlay.now = now;
    if (name == "floating-call-attached") {
        placement.pin_handoff_for_visual_review(1000);
        overlay.handoff_pinned = true;
        return;
    }
    ui::Rect current = placement.rect();
    // Keeps the size layout gave the placement and moves only the origin; the tests see the card
    // itself at (748, 260) because it reaches beyond the placement.
    placement.detach_to_desktop(ui::Rect::from_origin_size({760, 300}, current.size()));
    if (name == "floating-call-hover")
        overlay.leave_hovered = true;
    // Both the pinned and the open fraction take the parsed value, so "collapse-250" holds the
    // list at 0.75.
    if (std::optional<double> fraction = collapse_fraction(name)) {
        overlay.pinned_fraction = *fraction;
        overlay.open_fraction = *fraction;
    }
    bool returning = name == "floating-call-returning" || name == "floating-call-returned";
    if (returning) {
        ui::Rect r = placement.rect();
        // The drag grabs 18 above the top edge at the horizontal middle and moves to (720, 210).
        // "returning" stays mid-drag, so the tests see it dragging and still detached.
        placement.begin_drag({(r.x0 + r.x1) / 2, r.y0 - 18});
        placement.update_drag({720, 210});
        if (name == "floating-call-returned") {
            // "returned" reattaches by the surface key, after which the tests see it docked and
            // not dragging; without a key it stays detached.
            if (std::optional<std::string> key = app::call_surface_key(app))
                (void)app.reattach_floating_surface(*key);
        }
    }
    placement.pin_handoff_for_visual_review(returning ? 500 : 1000);
    overlay.handoff_pinned = true;
}

} // namespace chat::shots
