// A message's text as drawn: plain with its mentions, or formatted with
// links, code, code blocks, emphasis and quotes.
#include "app/frame/message_text.h"

#include "app/chat_app.h"
#include "app/frame/message_row.h"
#include "app/frame/message_rows.h"

#include <ui/rich_text_layout.h>
#include <ui/text_renderer.h>

#include <algorithm>
#include <charconv>

namespace chat::app {

namespace ui = kavu::ui;

namespace {

// Measuring and drawing work in two passes that must agree: format_message_text parses the text
// once and stacks one Piece per block, and draw_message_text later shapes each block again at the
// stored tops with the same size and width rules. Both passes build their styled runs through
// block_spans and code_layout. A code block's sideways offset lives in the app's interface state,
// keyed by message id and block number; drawing creates the entry and sets its limit, and
// scroll_code_block moves only entries a draw has created. Links, code blocks and Copy buttons
// register their hit regions as they are drawn.
constexpr float kBaseTextSize = 15;
// Logical pixels at zoom 1.
constexpr double kBlockGap = 4;
constexpr double kQuoteIndent = 12;
constexpr double kQuoteBar = 3;
constexpr double kCodePadX = 10;
constexpr double kCodePadY = 6;
constexpr double kCodeRadius = 6;
constexpr float kCodeScale = 0.9f; // code blocks' text against the message's

// The scale every padding is multiplied by: the text size over the base size, so size 15 gives 1
// and 22.5 gives 1.5.
double zoom_of(float size) {
    return static_cast<double>(size) / kBaseTextSize;
}

ui::Color code_tint(const ui::Theme& theme) {
    return theme.on_surface.with_alpha(0.08f);
}

// A text or quote block as styled runs, and where each link's text lies in
// the joined runs.
struct BlockSpans {
    std::vector<ui::TextSpan> spans;
    std::vector<std::pair<size_t, std::pair<size_t, size_t>>> links; // link index, [start, end)
};

BlockSpans block_spans(const MessageView& message, const FormatBlock& block, const ui::Theme& theme,
                       int32_t hovered_link) {
    BlockSpans out;
    const std::string& text = message.text;
    std::vector<Mention> mentions = drawable_message_mentions(message);
    size_t joined = 0;
    // Adds the message text in [start, end) as one span with the run's style, and drops empty
    // ranges. Inside code, a mention loses its highlight and is drawn as code. Link ranges are
    // offsets into the joined span texts, the offsets range_rects takes. A piece of a link that
    // starts where that link's last range ends extends it: a link split by a mention into [0,4)
    // and [4,9) is kept as [0,9).
    auto add = [&](const FormatRun& run, uint32_t start, uint32_t end, bool mention) {
        if (start >= end)
            return;
        bool code = run.style & kFormatCode;
        mention = mention && !code;
        ui::TextSpan span{.text = text.substr(start, end - start),
                          .bold = (run.style & kFormatBold) || mention,
                          .italic = (run.style & kFormatItalic) != 0,
                          .strike = (run.style & kFormatStrike) != 0,
                          .underline = run.link >= 0 && run.link == hovered_link,
                          .monospace = code};
        if (run.link >= 0 || mention)
            span.color = theme.accent;
        if (code)
            span.background = code_tint(theme);
        else if (mention)
            span.background = theme.mention_background;
        if (run.link >= 0) {
            if (!out.links.empty() && out.links.back().first == static_cast<size_t>(run.link) &&
                out.links.back().second.second == joined)
                out.links.back().second.second = joined + span.text.size();
            else
                out.links.push_back({static_cast<size_t>(run.link), {joined, joined + span.text.size()}});
        }
        joined += span.text.size();
        out.spans.push_back(std::move(span));
    };
    // Each run is cut at the mentions it overlaps: the text before a mention, the mention's part
    // inside the run, then whatever follows the last one. With run [0,20) and mention [5,10) this
    // yields [0,5) plain, [5,10) mention, then [10,20). The cuts advance `at`, which relies on the
    // mentions arriving in text order without overlaps.
    for (const FormatRun& run : block.runs) {
        uint32_t at = run.start;
        for (const Mention& m : mentions) {
            auto m0 = static_cast<uint32_t>(m.start);
            auto m1 = static_cast<uint32_t>(m.start + m.len);
            if (m1 <= at || m0 >= run.end)
                continue;
            add(run, at, std::max(at, m0), false);
            add(run, std::max(at, m0), std::min(run.end, m1), true);
            at = std::min(run.end, m1);
        }
        add(run, at, run.end, false);
    }
    return out;
}

// Shaped with a width of -1 rather than the column's, and the same call serves measuring and
// drawing, so the drawn block matches its piece. Lines wider than the column are reached by
// sideways scrolling.
ui::RichTextLayout code_layout(const MessageView& message, const FormatBlock& block, float size) {
    ui::TextSpan span{.text = block_text(message.text, block), .monospace = true};
    return ui::RichTextLayout::shape(std::span<const ui::TextSpan>(&span, 1), size * kCodeScale, -1);
}

// Quotes lose their indent from the width but keep at least 20 px times the zoom: width 100 at
// zoom 1 gives 88, width 25 gives 20.
double text_block_width(const FormatBlock& block, double width, double z) {
    return block.kind == FormatBlock::Kind::Quote ? std::max(20 * z, width - kQuoteIndent * z) : width;
}

// The key "id/index" under which a block's scroll state is stored; block_number reads the index
// back from a hit target.
std::string code_key(std::string_view message, size_t block) {
    return std::string(message) + "/" + std::to_string(block);
}

// Accepts only a whole unsigned decimal: "", "2x" or "-1" give nullopt.
std::optional<size_t> block_number(std::string_view s) {
    size_t n = 0;
    auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (error != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return n;
}

void draw_code_block(ChatApp& app, FramePaint& paint, const MessageView& message,
                     const FormattedText& formatted, size_t index, const MessageTextPlace& place) {
    const ui::Theme& theme = paint.theme;
    const FormatBlock& block = formatted.format.blocks[index];
    const FormattedText::Piece& piece = formatted.pieces[index];
    double z = zoom_of(place.size);
    ui::Rect box{place.at.x, place.at.y + piece.top, place.at.x + place.width,
                 place.at.y + piece.top + piece.height};
    paint.scene.fill_bordered(box, ui::color::over(code_tint(theme), theme.surface), theme.edge, z,
                              ui::Radii::all(kCodeRadius * z));

    // The overflow is the scroll limit, and the offset is clamped again because the column may
    // have narrowed since the last draw. Content 500 wide with 300 visible gives a limit of 200.
    double visible = std::max(0.0, place.width - 2 * kCodePadX * z);
    // operator[] creates the entry on the block's first draw, which is what lets scroll_code_block
    // find it.
    CodeScroll& scroll = app.interface_state().list.code_scroll[code_key(message.id, index)];
    scroll.max = std::max(0.0, piece.content_width - visible);
    scroll.offset = std::clamp(scroll.offset, 0.0, scroll.max);

    ui::Rect inner{box.x0 + kCodePadX * z, box.y0, box.x1 - kCodePadX * z, box.y1};
    paint.scene.push_clip(inner);
    ui::TextRenderer::draw_rich(paint.scene, code_layout(message, block, place.size),
                                {inner.x0 - scroll.offset, box.y0 + kCodePadY * z}, theme.on_surface);
    paint.scene.pop_clip();
    if (scroll.max > 0) {
        // Where the visible part lies in the whole width.
        double track = inner.width();
        // The thumb's share of the track equals the visible share of the content, but never below
        // 24 px times the zoom. It slides from the left end to track minus thumb as the offset
        // goes from 0 to the limit. Track 300 and content 600 give a thumb of 150; offset 100 of
        // 300 puts it 50 px in.
        double thumb = std::max(24 * z, track * visible / piece.content_width);
        double x = inner.x0 + (track - thumb) * scroll.offset / scroll.max;
        paint.scene.fill_rounded({x, box.y1 - 4 * z, x + thumb, box.y1 - 2 * z}, z,
                                 theme.on_surface_muted.with_alpha(0.6f));
    }
    add_region(paint, box, place.clip,
               HitTarget::with_ids(HitKind::CodeBlock, message.id, std::to_string(index)));

    // "Copy" stands in the block's top right corner while the block is
    // hovered or the message has the focus; the keyboard reaches it always.
    float label_size = static_cast<float>(11.5 * z);
    ui::Size label = ui::TextRenderer::measure("Copy", label_size);
    double bh = label.height + 6 * z;
    ui::Rect button{box.x1 - 6 * z - label.width - 16 * z, box.y0 + 5 * z, box.x1 - 6 * z,
                    box.y0 + 5 * z + bh};
    // When the button would overlap the row's action bar, it moves to the bar's left, keeping its
    // width and a 6 px gap times the zoom.
    if (!place.keep_clear.is_empty() && !button.intersect(place.keep_clear).is_empty()) {
        double w = button.width();
        button.x1 = place.keep_clear.x0 - 6 * z;
        button.x0 = button.x1 - w;
    }
    // The pointer must also be inside the clip, so a block scrolled partly out of view is not
    // taken as hovered by a pointer outside it.
    bool hovered = box.contains(paint.pointer) && place.clip.contains(paint.pointer);
    if (hovered || place.focused) {
        bool on_button = button.contains(paint.pointer);
        paint.scene.fill_bordered(button, ui::Colors::lift(theme.surface, on_button ? 0.9f : 0.6f),
                                  theme.edge, z, ui::Radii::all(6 * z));
        ui::TextRenderer::draw_text(
            paint.scene, "Copy", {button.center().x - label.width / 2, button.center().y - label.height / 2},
            label_size, theme.on_surface);
    }
    add_region(paint, button, place.clip,
               HitTarget::with_ids(HitKind::CodeCopy, message.id, std::to_string(index)));
}

void draw_text_block(FramePaint& paint, const MessageView& message, const FormattedText& formatted,
                     size_t index, const MessageTextPlace& place) {
    const ui::Theme& theme = paint.theme;
    const FormatBlock& block = formatted.format.blocks[index];
    const FormattedText::Piece& piece = formatted.pieces[index];
    double z = zoom_of(place.size);
    double x = place.at.x;
    double top = place.at.y + piece.top;
    if (block.kind == FormatBlock::Kind::Quote) {
        paint.scene.fill_rounded({x, top, x + kQuoteBar * z, top + piece.height}, kQuoteBar * z / 2,
                                 theme.on_surface_muted.with_alpha(0.7f));
        x += kQuoteIndent * z;
    }
    // Which link to underline is only known after a first shaping, so a hovered link triggers a
    // second shaping with underlines. The link boxes from the first shaping are the ones
    // registered.
    double width = text_block_width(block, place.width, z);
    BlockSpans spans = block_spans(message, block, theme, -1);
    ui::RichTextLayout layout = ui::RichTextLayout::shape(spans.spans, place.size, width);
    // Where the links stand: the one under the pointer is underlined.
    std::vector<std::pair<size_t, ui::Rect>> boxes;
    int32_t hovered = -1;
    for (const auto& [link, range] : spans.links)
        for (ui::Rect r : layout.range_rects(range.first, range.second)) {
            ui::Rect placed{r.x0 + x, r.y0 + top, r.x1 + x, r.y1 + top};
            if (placed.contains(paint.pointer) && place.clip.contains(paint.pointer))
                hovered = static_cast<int32_t>(link);
            boxes.emplace_back(link, placed);
        }
    if (hovered >= 0)
        layout =
            ui::RichTextLayout::shape(block_spans(message, block, theme, hovered).spans, place.size, width);
    ui::TextRenderer::draw_rich(paint.scene, layout, {x, top}, theme.on_surface);
    for (const auto& [link, rect] : boxes)
        add_region(paint, rect, place.clip,
                   HitTarget::with_ids(HitKind::Link, message.id, formatted.format.links[link].address));
}

} // namespace

// The dark theme is used only to build spans for measuring. The gap is added only between blocks:
// blocks 20 and 30 high at zoom 1 get tops 0 and 24 and a total of 54. A code piece also adds its
// vertical padding on both sides.
std::shared_ptr<const FormattedText> format_message_text(const MessageView& message, float size,
                                                         double width) {
    MessageFormat format = parse_message_format(message.text);
    if (format.plain)
        return nullptr;
    auto out = std::make_shared<FormattedText>();
    double z = zoom_of(size);
    // Measured in the dark theme: colours do not change sizes.
    const ui::Theme& theme = ui::Theme::dark();
    double y = 0;
    for (size_t i = 0; i < format.blocks.size(); ++i) {
        const FormatBlock& block = format.blocks[i];
        if (i > 0)
            y += kBlockGap * z;
        FormattedText::Piece piece{.top = y};
        if (block.kind == FormatBlock::Kind::Code) {
            ui::RichTextLayout code = code_layout(message, block, size);
            piece.height = code.height() + 2 * kCodePadY * z;
            piece.content_width = code.width();
        } else {
            BlockSpans spans = block_spans(message, block, theme, -1);
            piece.height =
                ui::RichTextLayout::shape(spans.spans, size, text_block_width(block, width, z)).height();
        }
        y += piece.height;
        out->pieces.push_back(piece);
    }
    out->height = y;
    out->format = std::move(format);
    return out;
}

void draw_message_text(ChatApp& app, FramePaint& paint, const MessageView& message,
                       const FormattedText* formatted, const MessageTextPlace& place) {
    // Without formatting, text with drawable mentions is shaped as spans; other text is drawn in
    // one regular style, word-wrapped to the place's width.
    if (!formatted) {
        if (has_drawable_mentions(message)) {
            std::vector<ui::TextSpan> spans = message_spans(message, paint.theme);
            ui::RichTextLayout layout = ui::RichTextLayout::shape(spans, place.size, place.width);
            ui::TextRenderer::draw_rich(paint.scene, layout, place.at, paint.theme.on_surface);
            return;
        }
        ui::TextRenderer::draw_styled(paint.scene, message.text, place.at,
                                      {place.size, ui::FontWeight::Regular, ui::Wrap::Word, place.width},
                                      paint.theme.on_surface);
        return;
    }
    // Bounded by both vectors, so blocks without a measured piece are not drawn.
    for (size_t i = 0; i < formatted->format.blocks.size() && i < formatted->pieces.size(); ++i) {
        if (formatted->format.blocks[i].kind == FormatBlock::Kind::Code)
            draw_code_block(app, paint, message, *formatted, i, place);
        else
            draw_text_block(paint, message, *formatted, i, place);
    }
}

// False when the block was never drawn, its number does not parse, or it does not overflow.
// Otherwise the offset is moved and clamped: offset 150, limit 200 and dx 100 end at 200.
bool scroll_code_block(ChatApp& app, const std::string& message, const std::string& block, double dx) {
    std::optional<size_t> n = block_number(block);
    if (!n)
        return false;
    auto& scrolls = app.interface_state().list.code_scroll;
    auto it = scrolls.find(code_key(message, *n));
    if (it == scrolls.end() || it->second.max <= 0)
        return false;
    it->second.offset = std::clamp(it->second.offset + dx, 0.0, it->second.max);
    return true;
}

// The current text is parsed again instead of using a measured layout, so the block number is
// checked against it for range and for being code before copying. The clipboard call's result is
// returned.
bool copy_code_block(ChatApp& app, const std::string& message, const std::string& block) {
    const MessageView* m = app.view().find_message(message);
    std::optional<size_t> n = block_number(block);
    if (!m || !n)
        return false;
    MessageFormat format = parse_message_format(m->text);
    if (*n >= format.blocks.size() || format.blocks[*n].kind != FormatBlock::Kind::Code)
        return false;
    return app.copy_to_clipboard(block_text(m->text, format.blocks[*n]));
}

// Parses the whole text each call and compares addresses exactly.
bool message_has_link(const MessageView& message, std::string_view address) {
    MessageFormat format = parse_message_format(message.text);
    return std::any_of(format.links.begin(), format.links.end(),
                       [&](const FormatLink& link) { return link.address == address; });
}

} // namespace chat::app
