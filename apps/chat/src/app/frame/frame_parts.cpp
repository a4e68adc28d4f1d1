// Texts, orderings and small drawing helpers shared by the frame's parts.
#include "app/frame/frame_parts.h"

#include "app/chat_app.h"

#include <ui/presence.h>

namespace chat::app {

namespace ui = kavu::ui;

namespace {

// Inter's ascent as a share of its line height (ascender 0.969 em of a
// 1.211 em line): where the baseline lies inside a line box.
constexpr double kBaselineShare = 0.8;

} // namespace

// Counts of 100 or more read "99+", so the badge never needs more than three characters; 99 reads
// "99".
std::string unread_badge_text(uint64_t count) {
    return count >= 100 ? std::string("99+") : std::to_string(count);
}

// Only a count of exactly 1 is singular, so 0 reads "people".
std::string_view people_noun(size_t count, bool with_agents) {
    if (with_agents)
        return count == 1 ? "collaborator" : "collaborators";
    return count == 1 ? "person" : "people";
}

std::string workspace_name_or_default(const ViewState& view, std::string_view workspace) {
    const WorkspaceEntry* entry = view.find_workspace(workspace);
    // A workspace that cannot be found and one with an empty name both get the default.
    if (!entry || entry->name.empty())
        return "Kavu workspace";
    return entry->name;
}

// Only ASCII letters and the two-byte UTF-8 forms led by 0xC3 are changed. Every other multibyte
// byte is 0x80 or above, so it never matches a–z. For example, "é" (C3 A9) becomes C3 89, "É".
std::string upper_case(std::string_view text) {
    std::string out(text);
    for (size_t i = 0; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        if (c >= 'a' && c <= 'z') {
            out[i] = static_cast<char>(c - 'a' + 'A');
        } else if (c == 0xC3 && i + 1 < out.size()) {
            // U+00E0..U+00FE (except U+00F7 ÷) are the small letters of
            // Latin-1; their capitals are 0x20 lower.
            auto next = static_cast<unsigned char>(out[i + 1]);
            if (next >= 0xA0 && next <= 0xBE && next != 0xB7)
                out[i + 1] = static_cast<char>(next - 0x20);
            // Skips the trailing byte so it is not examined again as a lead byte. A lone 0xC3 at
            // the end is left as it is.
            ++i;
        }
    }
    return out;
}

std::string cut_text(std::string_view text, float size, ui::FontWeight weight, double width) {
    return ui::TextRenderer::cut_to_fit(text, size, weight, width);
}

// Channels come grouped by the view's category order and, within a category, in channel order.
// Channels whose category cannot be found follow at the end. Archived channels are left out.
std::vector<const ChannelEntry*> sidebar_channels(const ViewState& view, std::string_view workspace) {
    std::vector<const ChannelEntry*> out;
    for (const CategoryEntry& category : view.categories) {
        if (category.workspace != workspace)
            continue;
        for (const ChannelEntry& c : view.channels)
            if (c.workspace == workspace && c.category == category.id && !c.archived)
                out.push_back(&c);
    }
    for (const ChannelEntry& c : view.channels)
        if (c.workspace == workspace && !c.archived && !view.find_category(c.category))
            out.push_back(&c);
    return out;
}

double text_top_for_baseline(double baseline, float size) {
    return baseline - kBaselineShare * ui::text_metrics::line_height_px(size);
}

// The line box is centred on `center` and the baseline placed 0.8 of its height down. With a
// 20-pixel line and a centre of 100, the top is 90 and the baseline 106.
double centered_baseline(double center, float size) {
    double height = ui::text_metrics::line_height_px(size);
    return center - height / 2 + kBaselineShare * height;
}

ui::Rect draw_count_pill(FramePaint& paint, std::string_view text, float text_size, double right,
                         double center_y, double min_height, ui::Color fill, ui::Color text_color) {
    ui::Size size = ui::TextRenderer::measure_weighted(text, text_size, ui::FontWeight::SemiBold);
    double height = std::max(min_height, size.height + 2 * paint.scale);
    // The width is never below the height, so one- or two-digit counts give a circle. The pill is
    // right-aligned to `right`, and its rect is returned for hit testing.
    double width = std::max(height, size.width + 14 * paint.scale);
    ui::Rect pill{right - width, center_y - height / 2, right, center_y + height / 2};
    paint.scene.fill_rounded(pill, height / 2, fill);
    ui::TextRenderer::draw_text_weighted(paint.scene, text,
                                         {pill.center().x - size.width / 2, center_y - size.height / 2},
                                         text_size, ui::FontWeight::SemiBold, text_color);
    return pill;
}

ui::Color person_color(const ChatApp& app, std::string_view id, int64_t color_idx) {
    const auto& colors = app.presence().colors;
    // A colour set in presence takes priority; otherwise the colour comes from the palette index.
    if (auto it = colors.find(id); it != colors.end())
        return it->second;
    return ui::presence::user_color(static_cast<uint32_t>(color_idx));
}

ui::Color rail_background(const ui::Theme& theme) {
    return theme.surface_sunken;
}

ui::Color panel_background(const ui::Theme& theme) {
    return ui::color::mix(theme.surface_sunken, theme.surface, 0.5);
}

} // namespace chat::app
