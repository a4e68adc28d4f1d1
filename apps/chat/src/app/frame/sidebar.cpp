// The sidebar in workspace mode: the workspace's title with its online pill,
// the add-category button, categories with their channels and the people in
// each voice channel; the identity bar at its foot in both modes.
#include "app/chat_app.h"
#include "app/frame/frame_parts.h"
#include "app/frame/sidebar_parts.h"

#include <ui/avatar.h>
#include <ui/i18n.h>
#include <ui/surface.h>

#include <algorithm>

namespace chat::app {

namespace ui = kavu::ui;

namespace {

// Unscaled header height and the minimum title width for keeping the pill on the same line.
constexpr double kHeaderHeight = 52;
constexpr double kTitleRoomForPill = 72;
constexpr float kPillTextSize = 10.5f;

// A helper that lives for one draw. It holds references to the app and the paint, and its draw_*
// steps each take the current y and return the y where the next item starts.
class WorkspaceSidebar {
public:
    // m_pad is the theme's small padding, already scaled. Row heights add it above and below the
    // text line.
    WorkspaceSidebar(ChatApp& app, FramePaint& paint, ui::Rect area)
        : m_app(app), m_paint(paint), m_theme(paint.theme), m_area(area), m_z(paint.scale),
          m_pad(paint.theme.pad_small * paint.scale) {}

    // The title and add-category button are drawn before the SidebarScroll is made. The category
    // and channel rows start from scroll.content_top(), and the final y (plus an 8-unit margin)
    // goes to finish().
    void draw(std::string_view workspace_id) {
        const ViewState& view = m_app.view();
        double y = draw_title(workspace_id);
        y = draw_add_category(workspace_id, y);
        SidebarScroll scroll(m_app, m_paint, m_area, y);
        y = scroll.content_top();
        bool first = true;
        for (const CategoryEntry& category : view.categories) {
            if (category.workspace != workspace_id)
                continue;
            // The 6-unit gap goes only between categories, not above the first one.
            if (!first)
                y += 6 * m_z;
            first = false;
            y = draw_category(category, workspace_id, y);
            // A collapsed category keeps its header but draws none of its channels.
            if (category.collapsed)
                continue;
            // Within a category, channels keep their order in view.channels. Archived channels are
            // left out.
            for (const ChannelEntry& c : view.channels)
                if (c.workspace == workspace_id && c.category == category.id && !c.archived)
                    y = draw_channel(c, y);
        }
        // Channels whose category is gone still need a way in.
        for (const ChannelEntry& c : view.channels)
            if (c.workspace == workspace_id && !c.archived && !view.find_category(c.category))
                y = draw_channel(c, y);
        // Channels without a category are drawn after every category, with no header of their own.
        scroll.finish(y + 8 * m_z);
    }

private:
    float pt(float size) const { return size * static_cast<float>(m_z); }
    // The height of "Ag" at the scaled size serves as one line's height for that size and weight.
    double line(float size, ui::FontWeight weight = ui::FontWeight::Regular) const {
        return ui::TextRenderer::measure_weighted("Ag", pt(size), weight).height;
    }

    // Title and online pill; returns the header's bottom.
    double draw_title(std::string_view workspace_id) {
        // Draws the title and online pill and returns the header's bottom edge. The online count
        // covers every entry in view.people.
        const ViewState& view = m_app.view();
        size_t online = 0;
        bool agents = false;
        for (const PersonEntry& p : view.people) {
            // The bool adds 1 for each person who is not offline.
            online += p.status != PresenceStatus::Offline;
            agents = agents || p.agent;
        }
        std::string pill_text =
            std::to_string(online) + " " + std::string(people_noun(online, agents)) + " online";
        ui::Size pill_size = ui::TextRenderer::measure(pill_text, pt(kPillTextSize));
        // The pill has 19 units before the text, where the 3-unit dot sits centred at 11, and 9
        // units after it.
        double pill_w = 19 * m_z + pill_size.width + 9 * m_z;
        double pill_h = std::max(20 * m_z, pill_size.height + 6 * m_z);
        double title_x = m_area.x0 + 16 * m_z;
        double right = m_area.x1 - 12 * m_z;
        float title_pt = pt(m_theme.title_size);
        double title_h = line(m_theme.title_size, ui::FontWeight::SemiBold);
        double one_line_room = right - pill_w - 10 * m_z - title_x;
        // If the title would get less than 72 units beside the pill, the pill moves under the
        // title. For example, at z=1 with a 240-wide area and a 140-wide pill: 228-140-10-16 = 62
        // < 72, so two lines are used.
        bool two_lines = one_line_room < kTitleRoomForPill * m_z;

        double title_center =
            two_lines ? m_area.y0 + 12 * m_z + title_h / 2 : m_area.y0 + kHeaderHeight * m_z / 2;
        // On two lines the title may use the full width, because the pill is no longer beside it.
        double title_room = two_lines ? m_area.x1 - 16 * m_z - title_x : one_line_room;
        std::string title = workspace_name_or_default(view, workspace_id) + " channels";
        ui::TextRenderer::draw_text_weighted(
            m_paint.scene, cut_text(title, title_pt, ui::FontWeight::SemiBold, title_room),
            {title_x, title_center - title_h / 2}, title_pt, ui::FontWeight::SemiBold, m_theme.on_surface);

        ui::Rect pill =
            two_lines ? ui::Rect::from_xywh(title_x, title_center + title_h / 2 + 6 * m_z, pill_w, pill_h)
                      : ui::Rect::from_xywh(right - pill_w, title_center - pill_h / 2, pill_w, pill_h);
        m_paint.scene.fill_bordered(pill, ui::Colors::lift(m_theme.surface, 0.72f),
                                    ui::Colors::hairline_on(m_theme.surface), 1, ui::Radii::all(9 * m_z));
        m_paint.scene.fill_circle({pill.x0 + 11 * m_z, pill.center().y}, 3 * m_z, m_theme.success);
        ui::TextRenderer::draw_text(m_paint.scene, pill_text,
                                    {pill.x0 + 19 * m_z, pill.center().y - pill_size.height / 2},
                                    pt(kPillTextSize), m_theme.on_surface_muted);

        // The separator sits 10 units under the pill in two-line mode, otherwise at the fixed
        // header height.
        double bottom = two_lines ? pill.y1 + 10 * m_z : m_area.y0 + kHeaderHeight * m_z;
        ui::surface::separator(m_paint.scene, m_area.x0 + 12 * m_z, m_area.x1 - 12 * m_z, bottom, m_theme);
        return bottom;
    }

    // Sizes the button to its label plus 20 units, with a height of at least 24. The region
    // carries the workspace id, and the method returns 8 units below the button.
    double draw_add_category(std::string_view workspace_id, double y) {
        std::string_view label = ui::EmbeddedCatalog::t("chat-sidebar-add-category");
        ui::Size text = ui::TextRenderer::measure(label, pt(11));
        double height = std::max(24 * m_z, text.height + 10 * m_z);
        ui::Rect button =
            ui::Rect::from_xywh(m_area.x0 + 12 * m_z, y + 10 * m_z, text.width + 20 * m_z, height);
        bool hovered = button.contains(m_paint.pointer);
        m_paint.scene.fill_bordered(button, ui::Colors::lift(m_theme.surface, hovered ? 0.55f : 0.35f),
                                    ui::Colors::hairline_on(m_theme.surface), 1, ui::Radii::all(7 * m_z));
        ui::TextRenderer::draw_text(m_paint.scene, label,
                                    {button.x0 + 10 * m_z, button.center().y - text.height / 2}, pt(11),
                                    hovered ? m_theme.on_surface : m_theme.on_surface_muted);
        m_paint.regions.add(button, HitTarget::with_id(HitKind::AddCategory, std::string(workspace_id)));
        return button.y1 + 8 * m_z;
    }

    bool renaming(RenameTarget::Kind kind, std::string_view id) const {
        const auto& target = m_app.composers().renaming;
        // True only when a rename is running and its target matches both this kind and this id.
        return target && target->kind == kind && target->id == id;
    }

    // The inline rename field in `box`, registered as FocusRename.
    void draw_rename_field(ui::Rect box, float text_size) {
        // Restyles the shared rename input for this box on every draw.
        m_paint.scene.fill_rounded(box, 5 * m_z, rail_background(m_theme));
        m_paint.scene.stroke_rect(box, m_theme.focus_ring, 1.4 * m_z, ui::Radii::all(5 * m_z));
        ui::TextInput& field = m_app.composers().rename;
        double text_h = ui::text_metrics::line_height_px(text_size);
        field.set_text_size(text_size);
        // The vertical padding centres one text line in the box. It is clamped at 0 when the box
        // is shorter than a line.
        field.set_padding(6 * m_z, std::max(0.0, (box.height() - text_h) / 2));
        // While a rename runs every key goes to this field.
        field.set_focused(true);
        field.apply_layout_external(box);
        field.draw(m_paint.scene, m_theme);
        m_paint.regions.add(box, HitTarget::of(HitKind::FocusRename));
    }

    // Draws a category header: an arrow, a name or rename field, and a "+" button. The whole
    // header toggles collapse. The "+" region, which adds a channel to this category, is added
    // after the header region, over the same area.
    double draw_category(const CategoryEntry& category, std::string_view workspace_id, double y) {
        float name_pt = pt(10.5f);
        double height = std::max(24 * m_z, line(10.5f, ui::FontWeight::Bold) + 2 * m_pad);
        ui::Rect header{m_area.x0 + 8 * m_z, y, m_area.x1 - 8 * m_z, y + height};
        double cy = header.center().y;
        bool hovered = header.contains(m_paint.pointer);
        ui::Color ink = hovered ? m_theme.on_surface : m_theme.on_surface_muted;
        m_paint.regions.add(header, HitTarget::with_id(HitKind::CategoryToggle, category.id));

        // The arrow reflects the collapsed state: ▸ when collapsed, ▾ when open.
        std::string_view arrow = category.collapsed ? "▸" : "▾";
        ui::Size arrow_size = ui::TextRenderer::measure(arrow, pt(10));
        ui::TextRenderer::draw_text(m_paint.scene, arrow, {header.x0 + 6 * m_z, cy - arrow_size.height / 2},
                                    pt(10), ink);

        // A 22-unit square at the header's right end.
        ui::Rect plus{header.x1 - 26 * m_z, cy - 11 * m_z, header.x1 - 4 * m_z, cy + 11 * m_z};
        if (plus.contains(m_paint.pointer))
            m_paint.scene.fill_rounded(plus, 6 * m_z, ui::Colors::lift(panel_background(m_theme), 0.4f));
        ui::Size plus_size = ui::TextRenderer::measure("+", pt(16));
        ui::TextRenderer::draw_text(m_paint.scene, "+",
                                    {plus.center().x - plus_size.width / 2, cy - plus_size.height / 2},
                                    pt(16), ink);

        double name_x = header.x0 + 20 * m_z;
        if (renaming(RenameTarget::Kind::Category, category.id)) {
            draw_rename_field({name_x - 6 * m_z, y + 2 * m_z, plus.x0 - 6 * m_z, header.y1 - 2 * m_z},
                              pt(12));
        } else {
            // The name is upper-cased, then cut to end 6 units before the "+" button.
            std::string name = cut_text(upper_case(category.name), name_pt, ui::FontWeight::Bold,
                                        plus.x0 - 6 * m_z - name_x);
            double top = text_top_for_baseline(centered_baseline(cy, name_pt), name_pt);
            ui::TextRenderer::draw_text_weighted(m_paint.scene, name, {name_x, top}, name_pt,
                                                 ui::FontWeight::Bold, ink);
        }
        m_paint.regions.add(plus,
                            HitTarget::with_ids(HitKind::AddChannel, std::string(workspace_id), category.id));
        return header.y1;
    }

    // The band a swiped row reveals: the row is about to be deleted.
    void draw_swipe_band(ui::Rect row) {
        // The band is drawn in danger red with a bin icon near its right end.
        m_paint.scene.fill_rounded(row, 8 * m_z, m_theme.danger.with_alpha(0.9f));
        ui::Size bin = ui::TextRenderer::measure("🗑", pt(14));
        ui::TextRenderer::draw_text(m_paint.scene, "🗑",
                                    {row.x1 - 30 * m_z, row.center().y - bin.height / 2}, pt(14),
                                    m_theme.on_danger);
    }

    // Draws one channel row and returns the y below it. For a voice channel, that y also includes
    // its participants.
    double draw_channel(const ChannelEntry& channel, double y) {
        double height = std::max(32 * m_z, line(14, ui::FontWeight::Bold) + 2 * m_pad);
        ui::Rect slot{m_area.x0 + 8 * m_z, y, m_area.x1 - 8 * m_z, y + height};
        double shift = 0;
        // Only the channel being swiped moves. A leftward drag gives the shift, and a rightward
        // drag gives 0. For example, a start at 200 and current at 150 slides the row 50 units
        // left.
        if (const auto& swipe = m_app.interface_state().frame.swipe; swipe && swipe->channel == channel.id)
            shift = std::max(swipe->start_x - swipe->current_x, 0.0);
        ui::Rect row = slot.translated({-shift, 0});
        double cy = row.center().y;
        // Only text channels are marked current. Voice channels never get the selection highlight.
        bool current = !channel.voice && channel.id == m_app.selection().channel;
        bool unread = channel.unread > 0;
        // The red band fills the unshifted slot, then the row's own background is painted over it,
        // so only the strip uncovered on the right stays red.
        if (shift > 1) {
            draw_swipe_band(slot);
            m_paint.scene.fill_rounded(row, 8 * m_z, panel_background(m_theme));
        }
        if (current) {
            m_paint.scene.fill_rounded(row, 8 * m_z, m_theme.accent.with_alpha(0.16f));
            m_paint.scene.fill_rounded({row.x0, cy - 10 * m_z, row.x0 + 4 * m_z, cy + 10 * m_z}, 2 * m_z,
                                       m_theme.accent);
        } else if (slot.contains(m_paint.pointer)) {
            m_paint.scene.fill_rounded(row, 8 * m_z, ui::Colors::lift(panel_background(m_theme), 0.3f));
        }

        std::string_view glyph = channel.voice ? "🔊" : "#";
        ui::Size glyph_size = ui::TextRenderer::measure(glyph, pt(14));
        ui::TextRenderer::draw_text(m_paint.scene, glyph, {row.x0 + 10 * m_z, cy - glyph_size.height / 2},
                                    pt(14), m_theme.on_surface_muted);

        double name_x = row.x0 + 32 * m_z;
        // A green dot for the call the user is in replaces the unread pill.
        bool in_this_call = m_app.call().call().in_call && m_app.call().call().channel == channel.id;
        if (in_this_call) {
            m_paint.scene.fill_circle({row.x1 - 16 * m_z, cy}, 4 * m_z, m_theme.success);
        } else if (unread) {
            draw_count_pill(m_paint, std::to_string(channel.unread), pt(11), row.x1 - 8 * m_z, cy, 18 * m_z,
                            m_theme.accent, m_theme.on_accent);
        }
        // While a rename runs, the field takes the name's place and the row registers no Channel
        // or VoiceChannel region.
        if (renaming(RenameTarget::Kind::Channel, channel.id)) {
            draw_rename_field({name_x - 6 * m_z, row.y0 + 3 * m_z, row.x1 - 8 * m_z, row.y1 - 3 * m_z},
                              pt(13));
        } else {
            ui::FontWeight weight = unread ? ui::FontWeight::Bold : ui::FontWeight::Regular;
            // The name is cut 80 units short of the row width, leaving room for the glyph and the
            // pill or dot.
            std::string name = cut_text(channel.name, pt(14), weight, row.width() - 80 * m_z);
            double top = text_top_for_baseline(centered_baseline(cy, pt(14)), pt(14));
            ui::TextRenderer::draw_text_weighted(m_paint.scene, name, {name_x, top}, pt(14), weight,
                                                 unread || current ? m_theme.on_surface
                                                                   : m_theme.on_surface_muted);
            HitKind kind = channel.voice ? HitKind::VoiceChannel : HitKind::Channel;
            m_paint.regions.add(slot, HitTarget::with_id(kind, channel.id));
        }
        // The next item starts 2 units below the slot, not below the shifted row.
        y = slot.y1 + 2 * m_z;
        if (channel.voice)
            y = draw_voice_participants(channel, y);
        return y;
    }

    // Lists everyone in the channel's call, one row each. With no call entry for the channel, y
    // comes back unchanged.
    double draw_voice_participants(const ChannelEntry& channel, double y) {
        auto it = m_app.view().calls.find(channel.id);
        if (it == m_app.view().calls.end())
            return y;
        double height = std::max(24 * m_z, line(12) + 2 * m_pad) + 2 * m_z;
        for (const CallParticipant& p : it->second) {
            double cy = y + height / 2;
            ui::Point center{m_area.x0 + 47 * m_z, cy};
            const PersonEntry* person = m_app.view().find_person(p.user);
            // The person's own initials are used when known; otherwise initials come from the
            // display name.
            std::string initials = person ? person->initials : std::string();
            ui::Color color = person_color(m_app, p.user, person ? person->color_idx : 0);
            if (initials.empty())
                initials = ui::Avatar::initials_for_name(m_app.person_name(p.user));
            ui::Avatar::draw_at(m_paint.scene, {center.x - 9 * m_z, cy - 9 * m_z}, 18 * m_z, initials, color,
                                m_theme);
            // The talking ring is drawn only for unmuted participants.
            if (p.talking && !p.muted)
                m_paint.scene.stroke_circle(center, 11.5 * m_z, m_theme.accent, 2 * m_z);

            double right = m_area.x1 - 16 * m_z;
            // The muted flag wins over the deafened flag; a participant with neither flag gets no
            // icon.
            std::string_view flag = p.muted ? "🔇" : p.deafened ? "🎧" : "";
            if (!flag.empty()) {
                ui::Size flag_size = ui::TextRenderer::measure(flag, pt(11));
                // The icon is placed flush against the right margin, and the space for the name
                // shrinks by its width plus 6 units.
                right -= flag_size.width;
                ui::TextRenderer::draw_text(m_paint.scene, flag, {right, cy - flag_size.height / 2}, pt(11),
                                            p.muted ? m_theme.danger : m_theme.on_surface_muted);
                right -= 6 * m_z;
            }
            double name_x = center.x + 17 * m_z;
            std::string name =
                cut_text(m_app.person_name(p.user), pt(12), ui::FontWeight::Regular, right - name_x);
            double top = text_top_for_baseline(centered_baseline(cy, pt(12)), pt(12));
            ui::TextRenderer::draw_text(m_paint.scene, name, {name_x, top}, pt(12), m_theme.on_surface_muted);
            y += height;
        }
        return y;
    }

    // References borrowed for one draw. The helper must not outlive the app or the FramePaint it
    // was built with.
    ChatApp& m_app;
    FramePaint& m_paint;
    const ui::Theme& m_theme;
    ui::Rect m_area;
    double m_z;
    double m_pad;
};

} // namespace

void draw_sidebar(ChatApp& app, FramePaint& paint, ui::Rect sidebar) {
    // The identity bar's height is reserved at the bottom of the sidebar, and everything else is
    // drawn in the area above it.
    double bar_top = sidebar.y1 - identity_bar_height(app, paint);
    ui::Rect area{sidebar.x0, sidebar.y0, sidebar.x1, bar_top};
    {
        // The clip ends with this block, so the inbox list or workspace sidebar cannot spill into
        // the identity bar, and the bar itself is drawn without the clip.
        ui::ScopedClip clip(paint.scene, area);
        if (app.navigation().inbox_view)
            draw_inbox_list(app, paint, area);
        else
            WorkspaceSidebar(app, paint, area).draw(app.selection().workspace);
    }
    // The bar is drawn only when it has a positive height.
    if (bar_top < sidebar.y1)
        draw_identity_bar(app, paint, {sidebar.x0, bar_top, sidebar.x1, sidebar.y1});
}

} // namespace chat::app
