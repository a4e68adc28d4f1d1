// The emoji picker: a fixed panel of sections, opened from a composer or
// from a message's add-reaction button.
#include "app/chat_app.h"
#include "app/frame/composer.h"

#include <ui/color.h>
#include <ui/text_renderer.h>

#include <algorithm>
#include <array>
#include <vector>

namespace chat::app {

namespace ui = kavu::ui;

namespace {

constexpr std::array<std::string_view, 12> kSmileys = {"😀", "😄", "😁",    "😂", "🙂", "😉",
                                                       "😍", "😎", "🤔", "😇", "🥳", "😴"};
// Each section array is sized to fill whole grid rows of kColumns where it can. Twelve entries
// take two rows; the six frequent entries take one.
constexpr std::array<std::string_view, 12> kGestures = {"👍",    "👎", "👏",      "🙌",    "🙏", "💪",
                                                        "🤝", "👋", "✌️", "🤙", "👀", "🫶"};
constexpr std::array<std::string_view, 12> kSymbols = {"❤️", "🔥", "⭐", "✨", "🎉", "🚀",
                                                       "💯",      "✅", "❌", "⚡", "💡", "📌"};
constexpr std::array<std::string_view, 12> kObjects = {"☕", "🍕", "🎧", "📷",      "🖥️", "📝",
                                                       "🐛", "🌈", "🌙", "☀️", "🎈",       "🧩"};
constexpr std::array<std::string_view, 6> kFrequent = {"👍", "🎉", "❤️", "😂", "🚀", "👀"};

const std::array<EmojiSection, 4> kSections = {
    EmojiSection{"Smileys", kSmileys}, EmojiSection{"Gestures", kGestures}, EmojiSection{"Symbols", kSymbols},
    EmojiSection{"Objects", kObjects}};

constexpr double kWidth = 320;
// The panel's fixed height. Sections that grow past it are drawn beyond the panel, since draw_grid
// never checks it.
constexpr double kHeight = 4324.0 / 7.0;
constexpr double kMargin = 8;
constexpr int kColumns = 7;
// The grid starts 12 in from the panel's left edge. Seven cells of 296/7 end at 308, which leaves
// the same 12 on the right of the 320-wide panel.
constexpr double kCell = 296.0 / 7.0;
constexpr float kLabelSize = 10.5f;

// One grid of emoji from `top`; returns the running y after it.
// `reacted`: the emoji the local person already gave the message the
// picker was opened for.
double draw_grid(FramePaint& paint, std::span<const std::string_view> emoji,
                 const std::vector<std::string_view>& reacted, double x, double top) {
    const ui::Theme& theme = paint.theme;
    double z = paint.scale;
    double side = kCell * z;
    auto size = static_cast<float>(19 * z);
    for (size_t i = 0; i < emoji.size(); ++i) {
        // Column is i mod 7 and row is i / 7, so the 9th emoji (i = 8) lands in column 1 of row 1.
        double cx = x + 12 * z + side * static_cast<double>(i % kColumns);
        double cy = top + side * static_cast<double>(i / kColumns);
        ui::Rect cell = ui::Rect::from_xywh(cx, cy, side, side);
        ui::Rect inner = cell.inset(4 * z);
        // The hover tint and the reacted tint are separate fills, so a hovered reacted cell shows
        // both layered.
        if (cell.contains(paint.pointer))
            paint.scene.fill_rounded(inner, 8 * z, ui::Colors::lift(theme.surface_raised, 0.72f));
        // A reaction the local person already gave is marked, so a second
        // choice reads as taking it back.
        if (std::find(reacted.begin(), reacted.end(), emoji[i]) != reacted.end())
            paint.scene.fill_rounded(inner, 8 * z, theme.accent.with_alpha(0.22f));
        // Each glyph is measured and centred in the inner cell, so glyphs of different widths line
        // up.
        ui::Size s = ui::TextRenderer::measure(emoji[i], size);
        ui::TextRenderer::draw_text(paint.scene, emoji[i],
                                    {inner.center().x - s.width / 2, inner.center().y - s.height / 2}, size,
                                    theme.on_surface);
        // The whole cell takes the click, so the gaps between glyphs never
        // fall through to the backdrop and close the picker.
        paint.regions.add(cell, HitTarget::with_id(HitKind::EmojiChoice, std::string(emoji[i])));
    }
    // Rounds up: 12 emoji give (12 + 6) / 7 = 2 rows. The extra 6 * z is the gap before the next
    // section's label.
    size_t rows = (emoji.size() + kColumns - 1) / kColumns;
    return top + static_cast<double>(rows) * side + 6 * z;
}

} // namespace

// The spans view static arrays, so they stay valid for the program's whole run.
std::span<const EmojiSection> emoji_sections() {
    return kSections;
}

std::span<const std::string_view> frequent_emoji() {
    return kFrequent;
}

void draw_emoji_picker(ChatApp& app, FramePaint& paint) {
    const ComposerPopups& popups = app.interface_state().popups;
    if (!popups.emoji_picker_open)
        return;
    const ui::Theme& theme = paint.theme;
    ui::Scene& scene = paint.scene;
    const ui::Rect& w = paint.window;
    paint.regions.add(w, HitTarget::of(HitKind::Dismiss));

    // The panel zooms with the interface scale like the list it opens over.
    double z = paint.scale;
    auto pt = [&](float size) { return static_cast<float>(size * z); };
    double width = kWidth * z;
    double height = kHeight * z;
    // Keeps the panel kMargin inside the right edge first and then the left. In a window narrower
    // than the panel, the left margin wins.
    double x = std::max(w.x0 + kMargin, std::min(popups.emoji_anchor.x, w.x1 - width - kMargin));
    // The inner max keeps the lowest allowed top from rising above the top margin. In a short
    // window the panel therefore starts at the top and overflows downward.
    double y = std::max(w.y0 + kMargin,
                        std::min(popups.emoji_anchor.y, std::max(w.y1 - height - kMargin, w.y0 + kMargin)));
    ui::Rect panel = ui::Rect::from_xywh(x, y, width, height);
    scene.shadow(panel, ui::Radii::all(14 * z), ui::Color{0, 0, 0, 0.4f}, 18 * z, {0, 6 * z});
    scene.fill_bordered(panel, theme.surface_raised, theme.edge, z, ui::Radii::all(14 * z));

    ui::TextRenderer::draw_text_weighted(scene, "Emoji", {x + 14 * z, y + 12 * z}, pt(13),
                                         ui::FontWeight::SemiBold, theme.on_surface);
    ui::TextRenderer::draw_text(scene, "Frequent", {x + 14 * z, y + 36 * z}, pt(kLabelSize),
                                theme.on_surface_muted);
    // Emoji are marked only when the picker was opened for a message that still exists. They are
    // the groups whose users include the local identity.
    std::vector<std::string_view> reacted;
    if (popups.emoji_picker_message)
        if (const MessageView* m = app.view().find_message(*popups.emoji_picker_message))
            for (const ReactionGroup& g : m->reactions)
                if (std::find(g.users.begin(), g.users.end(), app.identity().id) != g.users.end())
                    reacted.push_back(g.emoji);
    // The "Frequent" label sits at 36 and its grid 16 below it. Every later section follows the
    // same pattern, starting from the y the previous grid returned.
    double running = draw_grid(paint, kFrequent, reacted, x, y + (36 + 16) * z);
    for (const EmojiSection& section : kSections) {
        ui::TextRenderer::draw_text(scene, section.label, {x + 14 * z, running}, pt(kLabelSize),
                                    theme.on_surface_muted);
        running = draw_grid(paint, section.emoji, reacted, x, running + 16 * z);
    }
}

} // namespace chat::app
