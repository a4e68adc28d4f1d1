#pragma once

// The parts the frame is made of (header, rail, sidebar, people panel) and
// the texts and orderings they show, shared by the frame's sources and their
// tests. Sizes handed around are window pixels: logical sizes multiplied by
// the frame's zoom (FramePaint::scale).
#include "app/frame/paint.h"

#include "doc/views.h"

#include <ui/text_renderer.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace chat {
struct ViewState;
}

namespace chat::app {

class ChatApp;

// ---- Texts ----

// An unread count as a badge shows it: the number, or "99+" from 100 on.
std::string unread_badge_text(uint64_t count);
// "person"/"people", or "collaborator"/"collaborators" when agents are among them.
std::string_view people_noun(size_t count, bool with_agents);
// The header's second line: the topic, or in inbox mode the topic and the
// channel's workspace ("From {}" without a topic).
std::string header_subtitle(const ChatApp& app, const ChannelEntry& channel);
// A workspace's name; "Kavu workspace" when it is missing or unnamed.
std::string workspace_name_or_default(const ViewState& view, std::string_view workspace);
// Upper-cases ASCII and Latin-1 letters; other characters are kept.
std::string upper_case(std::string_view text);
// The text cut to `width` with "…" (the whole text when it fits).
std::string cut_text(std::string_view text, float size, kavu::ui::FontWeight weight, double width);

// ---- Orderings ----

// A workspace's channels as the sidebar lists them: by category order and
// channel order, channels outside every category last; archived ones left out.
std::vector<const ChannelEntry*> sidebar_channels(const ViewState& view, std::string_view workspace);

// One row of the people panel.
struct PeopleRow {
    std::string id;
    std::string label;  // the name, with " (you)" or " (agent)"
    std::string detail; // "🔊 In voice · {}" or the presence label
    std::string initials;
    int64_t color_idx = 0;
    PresenceStatus status = PresenceStatus::Online;
    bool in_voice = false;
};
// The people of the current workspace in panel order: those in a voice
// channel first, then by presence (online to offline), then by name.
std::vector<PeopleRow> people_rows(const ChatApp& app);

// ---- Drawing ----

// The conversation header over FrameState::header, with its buttons; the
// "☰" button too when `menu_button` (its place is kept when `menu_slot`).
void draw_header(ChatApp& app, FramePaint& paint, bool menu_slot, bool menu_button);
// The workspace rail with its left edge at `x`.
void draw_rail(ChatApp& app, FramePaint& paint, double x);
// The sidebar in its rectangle: inbox or workspace mode, and the identity bar.
void draw_sidebar(ChatApp& app, FramePaint& paint, kavu::ui::Rect sidebar);
// The people panel in the right panel's rectangle.
void draw_people_panel(ChatApp& app, FramePaint& paint, kavu::ui::Rect panel);

// ---- Drawing helpers ----

// The top of a text of this size whose baseline lies at `baseline`.
double text_top_for_baseline(double baseline, float size);
// The baseline of a text of this size centred vertically on `center`.
double centered_baseline(double center, float size);
// A pill with the count in it, right edge at `right`, centred on `center_y`.
kavu::ui::Rect draw_count_pill(FramePaint& paint, std::string_view text, float text_size, double right,
                               double center_y, double min_height, kavu::ui::Color fill,
                               kavu::ui::Color text_color);
// A person's colour: the presence colour when the session assigned one,
// else the palette colour of the colour index.
kavu::ui::Color person_color(const ChatApp& app, std::string_view id, int64_t color_idx);
// Backgrounds of the side panels, between the sunken and the plain surface.
kavu::ui::Color rail_background(const kavu::ui::Theme& theme);
kavu::ui::Color panel_background(const kavu::ui::Theme& theme);

} // namespace chat::app
