// The people panel: who belongs to the current workspace, who is in a voice
// channel and who is around.
#include "app/chat_app.h"
#include "app/frame/frame_parts.h"

#include <ui/avatar.h>
#include <ui/surface.h>

#include <algorithm>
#include <tuple>

namespace chat::app {

namespace ui = kavu::ui;

namespace {

// Unscaled sizes; every use multiplies them by paint.scale.
constexpr double kRowHeight = 46;
constexpr double kRowsTop = 60;

std::string_view presence_label(PresenceStatus status) {
    switch (status) {
    case PresenceStatus::Online:
        return "Online";
    case PresenceStatus::Idle:
        return "Idle";
    case PresenceStatus::Dnd:
        return "Do not disturb";
    case PresenceStatus::Offline:
        return "Offline";
    }
    // Reached only for a status value outside the four enumerators; it falls back to the "Online"
    // label.
    return "Online";
}

ui::PresenceDot presence_dot(PresenceStatus status) {
    switch (status) {
    case PresenceStatus::Online:
        return ui::PresenceDot::Online;
    case PresenceStatus::Idle:
        return ui::PresenceDot::Idle;
    case PresenceStatus::Dnd:
        return ui::PresenceDot::Busy;
    case PresenceStatus::Offline:
        return ui::PresenceDot::Offline;
    }
    // A status outside the enumerators gets no dot at all. Dnd is shown with the Busy dot.
    return ui::PresenceDot::None;
}

// The voice channel a person is in, among the current workspace's calls.
const ChannelEntry* voice_channel_of(const ViewState& view, std::string_view person) {
    // Scans every call's participants and returns the channel of the first call that lists the
    // person.
    for (const auto& [channel, participants] : view.calls)
        for (const CallParticipant& p : participants)
            if (p.user == person)
                return view.find_channel(channel);
    return nullptr;
}

} // namespace

// Builds one row per entry in view.people, then sorts them. People in voice come first, then
// people are ordered by status in enum order, then by display name. The id breaks any remaining
// tie, so the order does not depend on the input order.
std::vector<PeopleRow> people_rows(const ChatApp& app) {
    const ViewState& view = app.view();
    // The bare display name is kept next to the row because row.label gets a "(you)" or "(agent)"
    // suffix, and sorting must not see that suffix.
    struct Keyed {
        PeopleRow row;
        std::string name;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(view.people.size());
    for (const PersonEntry& person : view.people) {
        Keyed k;
        k.name = app.person_name(person.id);
        PeopleRow& row = k.row;
        row.id = person.id;
        // Initials derived from the display name are used only when the person has none of their
        // own.
        row.initials = person.initials.empty() ? ui::Avatar::initials_for_name(k.name) : person.initials;
        row.color_idx = person.color_idx;
        row.status = person.status;
        row.label = k.name;
        // The local user is marked "(you)" even if the entry is also an agent.
        if (app.identity().is_local(person.id))
            row.label += " (you)";
        else if (person.agent)
            row.label += " (agent)";
        if (const ChannelEntry* voice = voice_channel_of(view, person.id)) {
            row.in_voice = true;
            // The voice detail takes the place of the presence label. The row's in_voice flag also
            // puts it at the top of the sort and draws the detail in the success colour.
            row.detail = "🔊 In voice · " + voice->name;
        } else {
            row.detail = std::string(presence_label(person.status));
        }
        keyed.push_back(std::move(k));
    }
    // in_voice is negated so that true sorts first. For example, Bo in voice has the key (false,
    // …) and Al not in voice has (true, …), so Bo is listed above Al.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        return std::tuple(!a.row.in_voice, a.row.status, std::string_view(a.name),
                          std::string_view(a.row.id)) < std::tuple(!b.row.in_voice, b.row.status,
                                                                   std::string_view(b.name),
                                                                   std::string_view(b.row.id));
    });
    std::vector<PeopleRow> rows;
    rows.reserve(keyed.size());
    for (Keyed& k : keyed)
        rows.push_back(std::move(k.row));
    return rows;
}

// Draws the panel header (title, member count and workspace, close button), a separator, then as
// many people rows as fit.
void draw_people_panel(ChatApp& app, FramePaint& paint, ui::Rect panel) {
    const ui::Theme& theme = paint.theme;
    double z = paint.scale;
    auto pt = [&](float size) { return size * static_cast<float>(z); };
    const ViewState& view = app.view();
    // If any person is an agent, the title becomes "Collaborators" and people_noun receives the
    // agent flag.
    bool agents =
        std::any_of(view.people.begin(), view.people.end(), [](const PersonEntry& p) { return p.agent; });

    ui::TextRenderer::draw_text_weighted(paint.scene, agents ? "Collaborators" : "People",
                                         {panel.x0 + 16 * z, panel.y0 + 12 * z}, pt(15),
                                         ui::FontWeight::SemiBold, theme.on_surface);
    std::string subtitle = std::to_string(view.people.size()) + " " +
                           std::string(people_noun(view.people.size(), agents)) + " · " +
                           workspace_name_or_default(view, app.selection().workspace);
    // The subtitle is cut 70 units short of the panel width so it stops before the close button.
    ui::TextRenderer::draw_text(
        paint.scene, cut_text(subtitle, pt(11.5f), ui::FontWeight::Regular, panel.width() - 70 * z),
        {panel.x0 + 16 * z, panel.y0 + 31 * z}, pt(11.5f), theme.on_surface_muted);

    ui::Rect close{panel.x1 - 40 * z, panel.y0 + 12 * z, panel.x1 - 12 * z, panel.y0 + 40 * z};
    bool close_hovered = close.contains(paint.pointer);
    paint.scene.fill_rounded(close, 8 * z,
                             ui::Colors::lift(panel_background(theme), close_hovered ? 0.6f : 0.3f));
    ui::Size cross = ui::TextRenderer::measure("✕", pt(13));
    ui::TextRenderer::draw_text(paint.scene, "✕",
                                {close.center().x - cross.width / 2, close.center().y - cross.height / 2},
                                pt(13), close_hovered ? theme.on_surface : theme.on_surface_muted);
    // The close button toggles the right flap, the same action as the header's toggle.
    paint.regions.add(close, HitTarget::of(HitKind::ToggleRightFlap));
    ui::surface::separator(paint.scene, panel.x0, panel.x1, panel.y0 + 52 * z, theme);

    double y = panel.y0 + kRowsTop * z;
    double row_h = kRowHeight * z;
    double avatar = 32 * z;
    double name_h = ui::text_metrics::line_height_px(pt(14));
    double detail_h = ui::text_metrics::line_height_px(pt(11.5f));
    // The rows are rebuilt and re-sorted on every draw. The loop stops at the first row that would
    // cross the panel bottom, so rows that do not fit are not drawn.
    for (const PeopleRow& row : people_rows(app)) {
        if (y + row_h > panel.y1)
            break;
        ui::Rect rect{panel.x0 + 8 * z, y, panel.x1 - 8 * z, y + row_h};
        if (rect.contains(paint.pointer))
            paint.scene.fill_rounded(rect, 8 * z, ui::Colors::lift(theme.surface, 0.55f));
        // 23 is half of kRowHeight (46), so cy is the vertical middle of the row.
        double cy = y + 23 * z;
        ui::Avatar::draw_at(paint.scene, {panel.x0 + 16 * z, cy - avatar / 2}, avatar, row.initials,
                            person_color(app, row.id, row.color_idx), theme, presence_dot(row.status));
        double text_x = panel.x0 + 16 * z + avatar + 12 * z;
        double room = panel.x1 - 16 * z - text_x;
        // The name and detail lines are stacked as one block centred on cy. For example, with
        // name_h 18 and detail_h 15 the block starts 16.5 above cy.
        double top = cy - (name_h + detail_h) / 2;
        bool offline = row.status == PresenceStatus::Offline;
        // Offline people get the muted ink so they recede beneath the others.
        ui::TextRenderer::draw_text(paint.scene, cut_text(row.label, pt(14), ui::FontWeight::Regular, room),
                                    {text_x, top}, pt(14),
                                    offline ? theme.on_surface_muted : theme.on_surface);
        ui::TextRenderer::draw_text(
            paint.scene, cut_text(row.detail, pt(11.5f), ui::FontWeight::Regular, room),
            {text_x, top + name_h}, pt(11.5f), row.in_voice ? theme.success : theme.on_surface_muted);
        y += row_h;
    }
}

} // namespace chat::app
