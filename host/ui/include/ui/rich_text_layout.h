#pragma once

#include <ui/color.h>
#include <ui/geometry.h>
#include <ui/text_renderer.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavu::ui {

// One styled run of a paragraph. Runs without a colour take the colour the
// paragraph is drawn with; a background marks spans such as mentions.
// Monospaced runs are set in kMonospaceFamilies.
struct TextSpan {
    std::string text;
    bool bold = false;
    std::optional<Color> color;
    std::optional<Color> background;
    bool italic = false;
    bool strike = false;
    bool underline = false;
    bool monospace = false;
    bool operator==(const TextSpan&) const = default;
};

// The font stack of code: DejaVu Sans Mono, emoji in colour.
inline constexpr std::string_view kMonospaceFamilies = "DejaVu Sans Mono, Noto Color Emoji, DejaVu Sans";

// A paragraph of styled runs, shaped and wrapped to a width. Shaping the same
// runs, size and width again returns the cached layout.
class RichTextLayout {
public:
    RichTextLayout() = default;

    static RichTextLayout shape(std::span<const TextSpan> spans, float size, double max_width);

    double width() const { return m_size.width; }
    double height() const { return m_size.height; }
    Size size() const { return m_size; }
    bool is_empty() const { return !m_shaped; }
    const std::shared_ptr<const ShapedText>& shaped() const { return m_shaped; }
    // The boxes, one a line, that the bytes [start, end) of the runs' joined
    // text take, relative to the layout's top left; none for an empty range.
    std::vector<Rect> range_rects(size_t start, size_t end) const;

private:
    std::shared_ptr<const ShapedText> m_shaped;
    Size m_size;
};

} // namespace kavu::ui
