// The sidebar's inbox mode (conversations of every workspace) and the
// identity bar at the sidebar's foot.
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

float points(const FramePaint& paint, float size) {
    return size * static_cast<float>(paint.scale);
}

// The height is measured on "Ag" so that it covers one ascender and one descender at this size and
// weight. Callers use it to size rows and padding, so rows grow with the font.
double line_height(const FramePaint& paint, float size, ui::FontWeight weight = ui::FontWeight::Regular) {
    return ui::TextRenderer::measure_weighted("Ag", points(paint, size), weight).height;
}

// One conversation; returns the row's bottom.
double draw_conversation(ChatApp& app, FramePaint& paint, ui::Rect area, const ChannelEntry& channel,
                         double y) {
    const ui::Theme& theme = paint.theme;
    double z = paint.scale;
    double pad = theme.pad_small * z;
    // A row is at least 36 units tall. A bold name line with padding above and below can raise it,
    // so larger fonts never overflow the row.
    double height = std::max(36 * z, line_height(paint, 13.5f, ui::FontWeight::Bold) + 2 * pad);
    ui::Rect row{area.x0 + 8 * z, y, area.x1 - 8 * z, y + height};
    double cy = row.center().y;
    bool current = channel.id == app.selection().channel;
    bool unread = channel.unread > 0;
    // The selected row gets a tinted fill and a 4-unit accent bar at its left edge. The bar is the
    // row's height less 14, but never under 8; a 36-high row at scale 1 gives a 22-high bar. Only
    // rows that are not selected show the hover tint.
    if (current) {
        double bar = std::max(height - 14 * z, 8 * z);
        paint.scene.fill_rounded(row, 8 * z, theme.accent.with_alpha(0.16f));
        paint.scene.fill_rounded({row.x0, cy - bar / 2, row.x0 + 4 * z, cy + bar / 2}, 2 * z, theme.accent);
    } else if (row.contains(paint.pointer)) {
        paint.scene.fill_rounded(row, 8 * z, ui::Colors::lift(panel_background(theme), 0.3f));
    }
    float glyph_pt = points(paint, 14);
    ui::TextRenderer::draw_text(
        paint.scene, "#",
        {area.x0 + 18 * z, text_top_for_baseline(centered_baseline(cy, glyph_pt), glyph_pt)}, glyph_pt,
        theme.on_surface_muted);

    // The name may reach the row's inner right edge, or stop a gap short of the unread badge when
    // one is drawn.
    double name_right = row.x1 - 8 * z;
    if (unread) {
        // The badge keeps the channel rows' proportions: a full padding on
        // both sides would make it taller than the text beside it.
        double pill_h = std::max(18 * z, line_height(paint, 11) + pad);
        // draw_count_pill returns the badge's rect, right-aligned at the row's inner edge, so the
        // name's limit can be taken from its left side.
        ui::Rect pill = draw_count_pill(paint, std::to_string(channel.unread), points(paint, 11),
                                        row.x1 - 8 * z, cy, pill_h, theme.accent, theme.on_accent);
        name_right = pill.x0 - theme.gap * z;
    }
    float name_pt = points(paint, 13.5f);
    ui::FontWeight weight = unread ? ui::FontWeight::Bold : ui::FontWeight::Regular;
    double name_x = area.x0 + 40 * z;
    // The name is cut to the width left between its start and the badge or row edge, so it never
    // runs under the badge.
    std::string name = cut_text(channel.name, name_pt, weight, name_right - name_x);
    ui::TextRenderer::draw_text_weighted(
        paint.scene, name, {name_x, text_top_for_baseline(centered_baseline(cy, name_pt), name_pt)}, name_pt,
        weight, unread || current ? theme.on_surface : theme.on_surface_muted);
    // The whole row becomes one Channel hit target carrying the channel id, so a click anywhere on
    // it selects the conversation.
    paint.regions.add(row, HitTarget::with_id(HitKind::Channel, channel.id));
    return row.y1;
}

} // namespace

SidebarScroll::SidebarScroll(ChatApp& app, FramePaint& paint, ui::Rect area, double top)
    : m_app(app), m_paint(paint), m_list{area.x0, top, area.x1, std::max(top, area.y1)} {
    FrameState& frame = app.interface_state().frame;
    double visible = m_list.height();
    // sidebar_content was written by the previous frame's destructor. The offset is clamped to how
    // far that content overflows the list, and is 0 when it fits.
    double room = std::max(0.0, frame.sidebar_content - visible);
    double offset = std::clamp(frame.sidebar_scroll, 0.0, room);
    // A row asked for (by keyboard focus or a channel step) comes into view:
    // its place in the last frame tells how far.
    if (frame.sidebar_reveal) {
        // The requested row is looked up among last frame's regions. It is used only when it lies
        // within the list horizontally (with 1 unit of slack on the right), so targets outside the
        // scrolled list are ignored.
        if (const HitRegion* r = frame.regions.find(*frame.sidebar_reveal);
            r && r->rect.x0 >= m_list.x0 && r->rect.x1 <= m_list.x1 + 1) {
            // These convert the row's last-frame position into this frame's by undoing the old
            // scroll and applying the clamped offset.
            double y0 = r->rect.y0 + frame.sidebar_scroll - offset;
            double y1 = r->rect.y1 + frame.sidebar_scroll - offset;
            // A row cut at an edge of the list is taller than what is left
            // of it: bring a whole row's height into view.
            double row = std::max(r->rect.height(), 36 * paint.scale);
            // The edges are checked against last frame's list rect, with half a unit of slack,
            // because regions there were cut to that rect.
            if (r->rect.y1 >= frame.sidebar_list.y1 - 0.5)
                y1 = y0 + row;
            if (r->rect.y0 <= frame.sidebar_list.y0 + 0.5)
                y0 = y1 - row;
            // The offset moves only as far as needed. If the list starts at 100 and the row at 80,
            // the offset drops by 20. A row below the bottom raises it by its overhang instead.
            if (y0 < m_list.y0)
                offset -= m_list.y0 - y0;
            else if (y1 > m_list.y1)
                offset += y1 - m_list.y1;
            offset = std::clamp(offset, 0.0, room);
        }
        // The request is cleared whether or not its row was found, so each request acts on one
        // frame only.
        frame.sidebar_reveal.reset();
    }
    m_offset = offset;
    // The clamped offset is written back so that scroll_sidebar and the next frame start from a
    // valid value.
    frame.sidebar_scroll = offset;
    frame.sidebar_list = m_list;
    // Regions added after this count belong to the list; the destructor cuts only those.
    m_first_region = paint.regions.size();
    m_clip.emplace(paint.scene, m_list);
}

SidebarScroll::~SidebarScroll() {
    // The clip is released before the frame state is updated, so drawing after the list is not
    // clipped to it.
    m_clip.reset();
    FrameState& frame = m_app.interface_state().frame;
    // The content height is measured from content_top, which already includes the offset, so it
    // does not depend on scrolling. If finish was never called, m_end is 0 and the max yields 0.
    frame.sidebar_content = std::max(0.0, m_end - content_top());
    // Rows scrolled partly or wholly out of the list lose the part of their hit region that lies
    // outside, so hidden rows don't catch clicks.
    m_paint.regions.clip_from(m_first_region, m_list);
}

void scroll_sidebar(ChatApp& app, double steps) {
    FrameState& frame = app.interface_state().frame;
    double room = std::max(0.0, frame.sidebar_content - frame.sidebar_list.height());
    // Each notch moves the list 44 units, and positive steps lower the offset. With an offset of
    // 100 and 2 steps, it becomes 12; clamping keeps it between 0 and the overflow.
    frame.sidebar_scroll = std::clamp(frame.sidebar_scroll - 44 * steps, 0.0, room);
}

void draw_inbox_list(ChatApp& app, FramePaint& paint, ui::Rect area) {
    const ui::Theme& theme = paint.theme;
    double z = paint.scale;
    double pad = theme.pad_small * z;
    double x = area.x0;
    ui::TextRenderer::draw_text_weighted(paint.scene, "Inbox", {x + 16 * z, area.y0 + 13 * z},
                                         points(paint, 17), ui::FontWeight::SemiBold, theme.on_surface);
    float caption_pt = points(paint, 10.5f);
    ui::TextRenderer::draw_text(paint.scene,
                                cut_text("Conversations across Kavu workspaces", caption_pt,
                                         ui::FontWeight::Regular, area.width() - 28 * z),
                                {x + 16 * z, area.y0 + 36 * z}, caption_pt, theme.on_surface_muted);
    ui::surface::separator(paint.scene, x + 12 * z, area.x1 - 12 * z, area.y0 + 58 * z, theme);

    // The scrolled list starts one unit below the separator under the caption.
    SidebarScroll scroll(app, paint, area, area.y0 + 58 * z + 1);
    double y = scroll.content_top() + pad - 1;
    const ViewState& view = app.view();
    float group_pt = points(paint, 10);
    double group_h = std::max(22 * z, line_height(paint, 10, ui::FontWeight::SemiBold) + 2 * pad);
    for (const WorkspaceEntry& workspace : view.workspaces) {
        std::vector<const ChannelEntry*> channels = sidebar_channels(view, workspace.id);
        // Voice channels are left out. A workspace with nothing else to show gets no heading at
        // all.
        std::erase_if(channels, [](const ChannelEntry* c) { return c->voice; });
        if (channels.empty())
            continue;
        // The workspace heading is vertically centred in a band at least 22 units tall.
        double cy = y + group_h / 2;
        std::string name = cut_text(upper_case(workspace_name_or_default(view, workspace.id)), group_pt,
                                    ui::FontWeight::SemiBold, area.width() - 32 * z);
        ui::TextRenderer::draw_text_weighted(
            paint.scene, name, {x + 16 * z, text_top_for_baseline(centered_baseline(cy, group_pt), group_pt)},
            group_pt, ui::FontWeight::SemiBold, theme.on_surface_muted);
        y += group_h;
        for (const ChannelEntry* channel : channels)
            y = draw_conversation(app, paint, area, *channel, y) + 2 * z;
        y += pad;
    }
    // The y after the last group becomes the content end, from which the destructor derives next
    // frame's content height.
    scroll.finish(y);
}

double identity_bar_height(ChatApp& app, const FramePaint& paint) {
    bool listed = false;
    // The bar is shown when any listed person is the local identity or a call is active; otherwise
    // its height is 0.
    for (const PersonEntry& p : app.view().people)
        listed = listed || app.identity().is_local(p.id);
    if (!listed && !app.call().call().in_call)
        return 0;
    double pad = paint.theme.pad_small * paint.scale;
    // The bar is at least 56 units tall, or the name and status lines plus padding if those are
    // taller.
    return std::max(56 * paint.scale, line_height(paint, 13) + line_height(paint, 11) + 2 * pad);
}

void draw_identity_bar(ChatApp& app, FramePaint& paint, ui::Rect bar) {
    const ui::Theme& theme = paint.theme;
    double z = paint.scale;
    double cy = bar.center().y;
    paint.scene.fill_rect(bar, rail_background(theme));
    ui::surface::separator(paint.scene, bar.x0, bar.x1, bar.y0, theme);

    const LocalIdentity& me = app.identity();
    const PersonEntry* entry = app.view().find_person(me.id);
    double radius = 16 * z;
    // The listed person's colour index and initials are preferred; the local identity's own values
    // are used when no entry matches.
    ui::Color color = person_color(app, me.id, entry ? entry->color_idx : me.color_idx);
    ui::Avatar::draw_at(paint.scene, {bar.x0 + 12 * z, cy - radius}, 2 * radius,
                        entry ? entry->initials : me.initials, color, theme, ui::PresenceDot::Online);

    const LocalCall& call = app.call().call();
    // `right` moves leftwards as each call button is placed; the name and status text then end at
    // it.
    double right = bar.x1 - 12 * z;
    if (call.in_call) {
        double side = std::max(32 * z, line_height(paint, 14) + theme.pad_small * z);
        // Each call places a square button at the current `right` and moves `right` 6 units past
        // its left side. An engaged button is filled in the danger colour; only a button that is
        // not engaged lightens on hover.
        auto button = [&](std::string_view glyph, bool engaged) {
            ui::Rect rect{right - side, cy - side / 2, right, cy + side / 2};
            ui::Color fill = engaged ? theme.danger : ui::Colors::lift(theme.surface, 0.72f);
            if (!engaged && rect.contains(paint.pointer))
                fill = ui::Colors::lift(theme.surface, 0.9f);
            paint.scene.fill_rounded(rect, 8 * z, fill);
            ui::Size g = ui::TextRenderer::measure(glyph, points(paint, 14));
            ui::TextRenderer::draw_text(paint.scene, glyph,
                                        {rect.center().x - g.width / 2, cy - g.height / 2}, points(paint, 14),
                                        engaged ? theme.on_danger : theme.on_surface);
            right = rect.x0 - 6 * z;
            return rect;
        };
        // Drawn right to left; registered mute first, as they read.
        ui::Rect deafen = button(call.deafened ? "🔕" : "🎧", call.deafened);
        ui::Rect mute = button(call.muted ? "🔇" : "🎤", call.muted);
        paint.regions.add(mute, HitTarget::of(HitKind::CallMute));
        paint.regions.add(deafen, HitTarget::of(HitKind::CallDeafen));
    }

    float name_pt = points(paint, 13);
    float status_pt = points(paint, 11);
    double name_h = line_height(paint, 13, ui::FontWeight::SemiBold);
    double status_h = line_height(paint, 11);
    // The name and status lines are stacked and centred as a pair on the bar's middle.
    double top = cy - (name_h + status_h) / 2;
    // Text starts after the 12-unit margin, the avatar's diameter and a 10-unit gap.
    double text_x = bar.x0 + 12 * z + 2 * radius + 10 * z;
    double room = right - text_x;
    ui::TextRenderer::draw_text_weighted(
        paint.scene, cut_text(app.person_name(me.id), name_pt, ui::FontWeight::SemiBold, room), {text_x, top},
        name_pt, ui::FontWeight::SemiBold, theme.on_surface);
    std::string status(
        ui::EmbeddedCatalog::t(call.in_call ? "chat-identity-in-voice" : "chat-identity-available"));
    // While the document is shared: how many others are connected now.
    if (app.sync_member()) {
        size_t others = app.connected_people().size();
        // With zero others the status reads that nobody else is connected; otherwise it shows the
        // count.
        status += others == 0 ? " · nobody else connected" : " · " + std::to_string(others) + " connected";
    }
    // The status is drawn in the success colour during a call and muted otherwise.
    ui::TextRenderer::draw_text(paint.scene, cut_text(status, status_pt, ui::FontWeight::Regular, room),
                                {text_x, top + name_h}, status_pt,
                                call.in_call ? theme.success : theme.on_surface_muted);
}

} // namespace chat::app
