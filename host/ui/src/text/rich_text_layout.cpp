/*
 * Shapes a list of styled text spans into one cached Pango layout and reports the boxes that a
 * byte range covers in it. The spans are joined into one UTF-8 string, and each span's byte range
 * gets Pango attributes. The shared shaper then adds its font rules, and monospace spans override
 * those. Finished layouts are kept in a small least-recently-used cache. The key encodes every
 * span and the wrap width, so equal inputs share one immutable ShapedText. range_rects reads the
 * same layout that shape produced, so its byte offsets refer to the joined text of all spans.
 */
#include "text/text_shaper.h"

#include <ui/rich_text_layout.h>

#include <algorithm>
#include <list>
#include <unordered_map>

namespace kavu::ui {

namespace {

constexpr size_t kCacheCapacity = 2048;
constexpr const char* kMonospaceAsciiFamily = "DejaVu Sans Mono";

// Clamps a 0–1 float channel and rounds it to Pango's 16-bit range. For example, 0.5 gives
// 0.5·65535 + 0.5 = 32768, and 1.0 or anything above it gives 65535.
guint16 channel16(float c) {
    return static_cast<guint16>(std::clamp(c, 0.0f, 1.0f) * 65535.0f + 0.5f);
}

void add_attr(PangoAttrList* list, PangoAttribute* attr, size_t start, size_t end) {
    attr->start_index = static_cast<guint>(start);
    attr->end_index = static_cast<guint>(end);
    pango_attr_list_insert(list, attr);
}

// Encodes everything that affects shaping as raw bytes: the size and the width, then for each span
// its length, text, flags and optional colours. The length prefix keeps span boundaries apart, so
// "ab"+"c" and "a"+"bc" give different keys.
std::string cache_key(std::span<const TextSpan> spans, float size, double max_width) {
    std::string key;
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    key.append(reinterpret_cast<const char*>(&max_width), sizeof max_width);
    for (const auto& s : spans) {
        uint64_t len = s.text.size();
        key.append(reinterpret_cast<const char*>(&len), sizeof len);
        key += s.text;
        key += s.bold ? 'B' : 'r';
        // Packs italic, strike, underline and monospace into one byte as bits 1, 2, 4 and 8. An
        // italic, underlined span gives 5.
        key += static_cast<char>((s.italic ? 1 : 0) | (s.strike ? 2 : 0) | (s.underline ? 4 : 0) |
                                 (s.monospace ? 8 : 0));
        // A present colour adds 'c' and then its raw bytes, and a missing one adds '-'. As a
        // result, no colour and a colour whose bytes are all zero still give different keys.
        for (const auto* c : {&s.color, &s.background}) {
            if (*c) {
                key += 'c';
                key.append(reinterpret_cast<const char*>(&**c), sizeof(Color));
            } else {
                key += '-';
            }
        }
    }
    return key;
}

// The list holds entries from most to least recently used, and the map points each key at its list
// node. Splicing a node to the front leaves that node valid, so the map never needs updating on a
// hit.
struct RichCache {
    std::list<std::pair<std::string, std::shared_ptr<const ShapedText>>> lru;
    std::unordered_map<std::string, decltype(lru)::iterator> index;
};

RichCache& rich_cache() {
    static RichCache cache;
    return cache;
}

// Builds the layout that shape caches: one regular-weight layout at the given size, holding the
// concatenated text with per-span attributes.
std::shared_ptr<const ShapedText> build(std::span<const TextSpan> spans, float size, double max_width) {
    auto& shaper = TextShaper::instance();
    auto shaped = std::make_shared<ShapedText>();
    shaped->layout = shaper.new_layout(size, FontWeight::Regular);
    std::string text;
    Handle<PangoAttrList, pango_attr_list_unref> attrs(pango_attr_list_new());
    std::vector<std::pair<size_t, size_t>> monospaced;
    for (const auto& span : spans) {
        size_t start = text.size();
        text += span.text;
        size_t end = text.size();
        // An empty span adds no bytes, so it gets no attributes. An attribute over an empty range
        // would cover nothing.
        if (start == end)
            continue;
        if (span.bold)
            add_attr(attrs.get(), pango_attr_weight_new(PANGO_WEIGHT_BOLD), start, end);
        if (span.italic)
            add_attr(attrs.get(), pango_attr_style_new(PANGO_STYLE_ITALIC), start, end);
        if (span.strike)
            add_attr(attrs.get(), pango_attr_strikethrough_new(TRUE), start, end);
        if (span.underline)
            add_attr(attrs.get(), pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), start, end);
        if (span.monospace)
            monospaced.emplace_back(start, end);
        if (span.color) {
            const Color& c = *span.color;
            add_attr(attrs.get(), pango_attr_foreground_new(channel16(c.r), channel16(c.g), channel16(c.b)),
                     start, end);
            add_attr(attrs.get(), pango_attr_foreground_alpha_new(channel16(c.a)), start, end);
        }
        if (span.background) {
            const Color& c = *span.background;
            add_attr(attrs.get(), pango_attr_background_new(channel16(c.r), channel16(c.g), channel16(c.b)),
                     start, end);
            add_attr(attrs.get(), pango_attr_background_alpha_new(channel16(c.a)), start, end);
        }
    }
    // set_text copies these attributes and adds the shaper's own family attributes. The monospace
    // overrides below must therefore read the layout's list back after this call.
    TextShaper::set_text(shaped->layout.get(), text, attrs.get());
    if (!monospaced.empty()) {
        // Set over the text fonts the shaper pins plain ASCII to. Plain
        // ASCII stays out of the emoji font here too ('*' and digits would
        // take its wide keycap glyphs).
        Handle<PangoAttrList, pango_attr_list_unref> list(
            pango_attr_list_copy(pango_layout_get_attributes(shaped->layout.get())));
        std::string families(kMonospaceFamilies);
        auto change = [&](const char* names, size_t start, size_t end) {
            PangoAttribute* family = pango_attr_family_new(names);
            family->start_index = static_cast<guint>(start);
            family->end_index = static_cast<guint>(end);
            pango_attr_list_change(list.get(), family);
        };
        // Splits each monospace span into runs of ASCII and non-ASCII bytes. Every byte of a
        // multi-byte UTF-8 sequence is 0x80 or above, so a run never cuts a character. For
        // example, "a→b" splits into [0,1), [1,4) and [4,5).
        for (auto [start, end] : monospaced) {
            size_t i = start;
            while (i < end) {
                bool ascii = static_cast<unsigned char>(text[i]) < 0x80;
                size_t j = i;
                while (j < end && (static_cast<unsigned char>(text[j]) < 0x80) == ascii)
                    ++j;
                // pango_attr_list_change replaces the family attributes already set over this
                // range instead of stacking on them.
                change(ascii ? kMonospaceAsciiFamily : families.c_str(), i, j);
                i = j;
            }
        }
        pango_layout_set_attributes(shaped->layout.get(), list.get());
    }
    // A width of zero or less leaves the layout unwrapped. Otherwise the pixel width becomes Pango
    // units, and the text breaks at words, or inside a word that is too long.
    if (max_width > 0) {
        pango_layout_set_width(shaped->layout.get(), static_cast<int>(max_width * PANGO_SCALE));
        pango_layout_set_wrap(shaped->layout.get(), PANGO_WRAP_WORD_CHAR);
    }
    shaped->size = TextShaper::layout_size(shaped->layout.get());
    return shaped;
}

} // namespace

// Looks the spans up in the cache. A hit is moved to the front. A miss is built, added at the
// front, and the oldest entries are dropped until at most kCacheCapacity remain. Evicted layouts
// stay alive while a RichTextLayout still holds their shared pointer.
RichTextLayout RichTextLayout::shape(std::span<const TextSpan> spans, float size, double max_width) {
    RichTextLayout result;
    auto& cache = rich_cache();
    std::string key = cache_key(spans, size, max_width);
    if (auto it = cache.index.find(key); it != cache.index.end()) {
        cache.lru.splice(cache.lru.begin(), cache.lru, it->second);
        result.m_shaped = it->second->second;
    } else {
        result.m_shaped = build(spans, size, max_width);
        cache.lru.emplace_front(key, result.m_shaped);
        cache.index.emplace(std::move(key), cache.lru.begin());
        while (cache.lru.size() > kCacheCapacity) {
            cache.index.erase(cache.lru.back().first);
            cache.lru.pop_back();
        }
    }
    result.m_size = result.m_shaped->size;
    return result;
}

std::vector<Rect> RichTextLayout::range_rects(size_t start, size_t end) const {
    std::vector<Rect> rects;
    // A layout that was never shaped, or an empty or reversed range, yields no rectangles.
    if (!m_shaped || start >= end)
        return rects;
    PangoLayout* layout = m_shaped->layout.get();
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    do {
        PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
        size_t line_start = static_cast<size_t>(line->start_index);
        size_t line_end = line_start + static_cast<size_t>(line->length);
        // Skips lines that lie wholly outside [start, end). continue in a do-while still runs the
        // loop condition, so iteration advances to the next line.
        if (line_end <= start || line_start >= end)
            continue;
        int y0 = 0;
        int y1 = 0;
        pango_layout_iter_get_line_yrange(iter, &y0, &y1);
        int* ranges = nullptr;
        int count = 0;
        // The range is clipped to this line's bytes before Pango is asked for its horizontal
        // extents. A bidirectional line can return several ranges.
        pango_layout_line_get_x_ranges(line, static_cast<int>(std::max(start, line_start)),
                                       static_cast<int>(std::min(end, line_end)), &ranges, &count);
        for (int i = 0; i < count; ++i) {
            double x0 = static_cast<double>(ranges[2 * i]) / PANGO_SCALE;
            double x1 = static_cast<double>(ranges[2 * i + 1]) / PANGO_SCALE;
            // Zero-width ranges are dropped. Each rectangle spans the full height of its line,
            // converted from Pango units to pixels.
            if (x1 > x0)
                rects.push_back(
                    {x0, static_cast<double>(y0) / PANGO_SCALE, x1, static_cast<double>(y1) / PANGO_SCALE});
        }
        g_free(ranges);
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    return rects;
}

} // namespace kavu::ui
