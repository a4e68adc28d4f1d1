/*
 * Owns the process-wide Pango context and a least-recently-used cache of shaped plain-text
 * layouts, and puts the text renderer's measuring and drawing calls on top of them.
 * TextShaper::shape turns a string and a TextStyle into a layout. It picks fonts per run:
 * printable ASCII gets one family list and text-presentation symbols another, and everything else
 * falls back to the layout's default families. Measuring and drawing both go through the same
 * cache, so a string measured once is drawn from the same layout. measure_uncached and
 * line_height_px read from the cache but never add to it.
 */
#include "text/text_shaper.h"

#include <ui/rich_text_layout.h>
#include <ui/text_renderer.h>

#include <pango/pangocairo.h>

#include <cmath>
#include <list>
#include <map>
#include <unordered_map>

namespace kavu::ui {

namespace {

constexpr size_t kCacheCapacity = 8192;

// Two keys match only when the text and every TextStyle field compare equal, whether or not that
// field is mixed into the hash.
struct CacheKey {
    std::string text;
    TextStyle style;
    bool operator==(const CacheKey&) const = default;
};

// Starts from the text's hash and folds in size, weight, wrap and max_width with a shift-and-xor
// mix. Keys that are equal therefore always hash the same.
struct CacheKeyHash {
    size_t operator()(const CacheKey& k) const noexcept {
        size_t h = std::hash<std::string>{}(k.text);
        auto mix = [&](size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
        mix(std::hash<float>{}(k.style.size));
        mix(static_cast<size_t>(k.style.weight));
        mix(static_cast<size_t>(k.style.wrap));
        mix(std::hash<double>{}(k.style.max_width));
        return h;
    }
};

// Passes FontWeight's numeric value straight through, so each enumerator's value is used as a
// Pango weight.
PangoWeight pango_weight(FontWeight weight) {
    return static_cast<PangoWeight>(static_cast<int>(weight));
}

} // namespace

// Shared state behind the singleton: the Cairo font map and its context, the cache list with its
// key index, and the hit and miss counters.
struct TextShaper::Impl {
    GRef<PangoFontMap> font_map;
    GRef<PangoContext> context;
    // Least recently used at the back.
    std::list<std::pair<CacheKey, std::shared_ptr<const ShapedText>>> lru;
    std::unordered_map<CacheKey, decltype(lru)::iterator, CacheKeyHash> index;
    TextCacheStats stats;
};

// A function-local static, built on first use, so every caller shares one context and one cache.
TextShaper& TextShaper::instance() {
    static TextShaper shaper;
    return shaper;
}

// Every layout made from this context inherits these options.
TextShaper::TextShaper() : m_impl(std::make_unique<Impl>()) {
    m_impl->font_map = GRef<PangoFontMap>::adopt(pango_cairo_font_map_new());
    m_impl->context = GRef<PangoContext>::adopt(pango_font_map_create_context(m_impl->font_map.get()));
    Handle<cairo_font_options_t, cairo_font_options_destroy> options(cairo_font_options_create());
    // With hinting off and glyph positions left unrounded, widths come out fractional and do not
    // snap to whole pixels.
    cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(m_impl->context.get(), options.get());
    // Fixes the resolution at 96 DPI so sizes do not depend on the display's settings.
    pango_cairo_context_set_resolution(m_impl->context.get(), 96);
    pango_context_set_round_glyph_positions(m_impl->context.get(), FALSE);
}

// Creates a layout on the shared context with the default family list at an absolute pixel size.
// For example, size 14 becomes 14·PANGO_SCALE units, independent of DPI.
GRef<PangoLayout> TextShaper::new_layout(float size, FontWeight weight) {
    auto layout = GRef<PangoLayout>::adopt(pango_layout_new(m_impl->context.get()));
    Handle<PangoFontDescription, pango_font_description_free> font(pango_font_description_new());
    std::string families(kFontFamilies);
    pango_font_description_set_family(font.get(), families.c_str());
    pango_font_description_set_absolute_size(font.get(), static_cast<double>(size) * PANGO_SCALE);
    pango_font_description_set_weight(font.get(), pango_weight(weight));
    pango_layout_set_font_description(layout.get(), font.get());
    return layout;
}

// Uses the logical rectangle, which includes line spacing, not the ink bounds. A logical width of
// 20·PANGO_SCALE units returns 20 px.
Size TextShaper::layout_size(PangoLayout* layout) {
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    return {static_cast<double>(logical.width) / PANGO_SCALE,
            static_cast<double>(logical.height) / PANGO_SCALE};
}

namespace {
constexpr const char* kAsciiFamilies = "Inter, DejaVu Sans";

// Printable ASCII only. Control bytes such as '\n', and 0x7f, end a run and so get no ASCII
// family.
bool is_ascii_text(unsigned char c) {
    return c >= 0x20 && c < 0x7f;
}

// True when the bytes at `i` start U+FE0F (emoji presentation) or U+20E3
// (combining keycap), which turn the ASCII character before them into emoji.
bool emoji_modifier_at(std::string_view text, size_t i) {
    return text.substr(i, 3) == "\xEF\xB8\x8F" || text.substr(i, 3) == "\xE2\x83\xA3";
}
// Fonts for symbols whose default presentation is text (▶ ☺ ✉ ←): without
// a colour font in the list Pango cannot turn them into emoji.
constexpr const char* kTextSymbolFamilies = "Inter, DejaVu Sans";

// Decodes the UTF-8 sequence at `i` (its length into `len`); invalid bytes
// read as one replacement character.
char32_t decode_at(std::string_view text, size_t i, size_t& len) {
    // Both a malformed sequence and one cut short by the end of the text count as invalid, and
    // both read as U+FFFD with length 1. The scanning loops therefore always move forward at least
    // one byte.
    gunichar cp = g_utf8_get_char_validated(text.data() + i, static_cast<gssize>(text.size() - i));
    if (cp == static_cast<gunichar>(-1) || cp == static_cast<gunichar>(-2)) {
        len = 1;
        return 0xfffd;
    }
    // For a valid character, the length comes from the lead byte's UTF-8 sequence length.
    len = static_cast<size_t>(g_utf8_skip[static_cast<unsigned char>(text[i])]);
    return cp;
}

// Symbols of the basic plane that Unicode shows as emoji by default; the
// others in the symbol blocks are text unless U+FE0F follows them.
bool emoji_presentation(char32_t cp) {
    // The ranges are inclusive and scanned linearly.
    static constexpr std::pair<char32_t, char32_t> kRanges[] = {
        {0x231a, 0x231b}, {0x23e9, 0x23ec}, {0x23f0, 0x23f0}, {0x23f3, 0x23f3}, {0x25fd, 0x25fe},
        {0x2614, 0x2615}, {0x2648, 0x2653}, {0x267f, 0x267f}, {0x2693, 0x2693}, {0x26a1, 0x26a1},
        {0x26aa, 0x26ab}, {0x26bd, 0x26be}, {0x26c4, 0x26c5}, {0x26ce, 0x26ce}, {0x26d4, 0x26d4},
        {0x26ea, 0x26ea}, {0x26f2, 0x26f3}, {0x26f5, 0x26f5}, {0x26fa, 0x26fa}, {0x26fd, 0x26fd},
        {0x2705, 0x2705}, {0x270a, 0x270b}, {0x2728, 0x2728}, {0x274c, 0x274c}, {0x274e, 0x274e},
        {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797}, {0x27b0, 0x27b0}, {0x27bf, 0x27bf},
        {0x2b1b, 0x2b1c}, {0x2b50, 0x2b50}, {0x2b55, 0x2b55}};
    for (auto [lo, hi] : kRanges)
        if (cp >= lo && cp <= hi)
            return true;
    return false;
}

// A code point counts when it is in the listed symbol set and does not default to emoji
// presentation.
bool text_symbol(char32_t cp) {
    bool symbol_block = cp == 0xa9 || cp == 0xae || (cp >= 0x2000 && cp <= 0x2bff) || cp == 0x3030 ||
                        cp == 0x303d || cp == 0x3297 || cp == 0x3299;
    return symbol_block && !emoji_presentation(cp);
}

// Gives runs of text-presentation symbols the text fonts.
void mark_text_symbols(std::string_view text, PangoAttrList* list) {
    // ASCII, non-symbols and any symbol followed by an emoji modifier are skipped one character at
    // a time. A qualifying symbol starts a run that goes on while the next characters also
    // qualify. The whole run gets one family attribute.
    size_t i = 0;
    while (i < text.size()) {
        size_t len = 0;
        char32_t cp = decode_at(text, i, len);
        // A symbol followed by an emoji modifier is left to the default families so it can show as
        // emoji.
        if (cp < 0x80 || !text_symbol(cp) || emoji_modifier_at(text, i + len)) {
            i += len;
            continue;
        }
        size_t start = i;
        i += len;
        while (i < text.size()) {
            cp = decode_at(text, i, len);
            if (!text_symbol(cp) || emoji_modifier_at(text, i + len))
                break;
            i += len;
        }
        PangoAttribute* family = pango_attr_family_new(kTextSymbolFamilies);
        family->start_index = static_cast<guint>(start);
        family->end_index = static_cast<guint>(i);
        pango_attr_list_insert_before(list, family);
    }
}
} // namespace

// Adds font families to a copy of the caller's attributes before setting them on the layout, so
// the caller's list is never changed. A null list starts an empty one.
void TextShaper::set_text(PangoLayout* layout, std::string_view text, PangoAttrList* attrs) {
    Handle<PangoAttrList, pango_attr_list_unref> list(attrs ? pango_attr_list_copy(attrs)
                                                            : pango_attr_list_new());
    size_t i = 0;
    while (i < text.size()) {
        // Bytes outside printable ASCII, including every byte of a multi-byte character, are
        // passed over here and left to mark_text_symbols.
        if (!is_ascii_text(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        // ASCII is one byte, so a modifier following the character at i starts at i + 1. The run
        // stops before any such character, which then keeps the emoji-capable default families.
        size_t start = i;
        while (i < text.size() && is_ascii_text(static_cast<unsigned char>(text[i])) &&
               !emoji_modifier_at(text, i + 1))
            ++i;
        if (i > start) {
            PangoAttribute* family = pango_attr_family_new(kAsciiFamilies);
            family->start_index = static_cast<guint>(start);
            family->end_index = static_cast<guint>(i);
            pango_attr_list_insert_before(list.get(), family);
        }
        // For example, with "ab1" followed by a keycap modifier, the first run covers [0,2) and
        // stops at '1'. The next pass starts at 2, cannot extend, and steps past the '1' here so
        // the loop still ends.
        if (i == start)
            ++i; // an ASCII character that starts a keycap sequence
    }
    mark_text_symbols(text, list.get());
    // Pango reads the text with an explicit byte length, so the view needs no terminating NUL.
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    // The layout takes its own reference to the list, and the Handle then releases this one.
    pango_layout_set_attributes(layout, list.get());
}

namespace {
GRef<PangoLayout> build_layout(TextShaper& shaper, std::string_view text, const TextStyle& style) {
    auto layout = shaper.new_layout(style.size, style.weight);
    TextShaper::set_text(layout.get(), text, nullptr);
    // Wrapping applies only for Wrap::Word with a positive width. Any other style leaves the
    // layout one unwrapped paragraph and ignores max_width.
    if (style.wrap == Wrap::Word && style.max_width > 0) {
        pango_layout_set_width(layout.get(), static_cast<int>(style.max_width * PANGO_SCALE));
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    }
    return layout;
}
} // namespace

// A hit counts toward hits and moves the entry to the front. A miss counts toward misses, then
// builds, measures and inserts at the front, and evicts from the back until at most kCacheCapacity
// entries remain. Callers keep evicted layouts alive through the returned shared pointer.
std::shared_ptr<const ShapedText> TextShaper::shape(std::string_view text, const TextStyle& style) {
    CacheKey key{std::string(text), style};
    if (auto it = m_impl->index.find(key); it != m_impl->index.end()) {
        ++m_impl->stats.hits;
        m_impl->lru.splice(m_impl->lru.begin(), m_impl->lru, it->second);
        return it->second->second;
    }
    ++m_impl->stats.misses;
    auto shaped = std::make_shared<ShapedText>();
    shaped->layout = build_layout(*this, text, style);
    shaped->size = layout_size(shaped->layout.get());
    m_impl->lru.emplace_front(key, shaped);
    m_impl->index.emplace(std::move(key), m_impl->lru.begin());
    while (m_impl->lru.size() > kCacheCapacity) {
        m_impl->index.erase(m_impl->lru.back().first);
        m_impl->lru.pop_back();
    }
    return shaped;
}

// Reads a cached size when there is one, but does not bump recency or the counters. A miss builds
// a throwaway layout that is never stored, so measuring many trial strings does not push real
// entries out.
Size TextShaper::measure_uncached(std::string_view text, const TextStyle& style) {
    CacheKey key{std::string(text), style};
    if (auto it = m_impl->index.find(key); it != m_impl->index.end())
        return it->second->second->size;
    auto layout = build_layout(*this, text, style);
    return layout_size(layout.get());
}

// The entry count is taken from the list at call time, and the counters are copied beside it.
TextCacheStats TextShaper::stats() const {
    TextCacheStats s = m_impl->stats;
    s.entries = m_impl->lru.size();
    return s;
}

// Also zeroes the hit and miss counters. ShapedText objects already handed out stay valid through
// their shared pointers.
void TextShaper::clear() {
    m_impl->index.clear();
    m_impl->lru.clear();
    m_impl->stats = {};
}

// ---- TextRenderer ----

Size TextRenderer::measure(std::string_view text, float size) {
    return measure_weighted(text, size, FontWeight::Regular);
}

Size TextRenderer::measure_weighted(std::string_view text, float size, FontWeight weight) {
    return measure_styled(text, TextStyle{.size = size, .weight = weight});
}

Size TextRenderer::measure_styled(std::string_view text, const TextStyle& style) {
    return TextShaper::instance().shape(text, style)->size;
}

std::shared_ptr<const ShapedText> TextRenderer::shape(std::string_view text, const TextStyle& style) {
    return TextShaper::instance().shape(text, style);
}

Size TextRenderer::draw_text(Scene& scene, std::string_view text, Point origin, float size, Color color) {
    return draw_styled(scene, text, origin, TextStyle{.size = size}, color);
}

Size TextRenderer::draw_text_weighted(Scene& scene, std::string_view text, Point origin, float size,
                                      FontWeight weight, Color color) {
    return draw_styled(scene, text, origin, TextStyle{.size = size, .weight = weight}, color);
}

Size TextRenderer::draw_styled(Scene& scene, std::string_view text, Point origin, const TextStyle& style,
                               Color color) {
    // Empty text is not shaped or drawn. It still reports one line's height so callers can lay out
    // an empty line.
    if (text.empty())
        return {0, text_metrics::line_height_px(style.size)};
    auto shaped = shape(text, style);
    Size size = shaped->size;
    scene.text(std::move(shaped), origin, color);
    return size;
}

void TextRenderer::draw_rich(Scene& scene, const RichTextLayout& layout, Point origin, Color base_color) {
    // An empty rich layout adds nothing to the scene.
    if (!layout.is_empty())
        scene.text(layout.shaped(), origin, base_color);
}

std::string TextRenderer::cut_to_fit(std::string_view text, float size, FontWeight weight, double max_width) {
    TextStyle style{.size = size, .weight = weight};
    auto& shaper = TextShaper::instance();
    // If the full text already fits, it is returned as it is, and that measurement goes through
    // the cache. When max_width is zero or less, the fit check is skipped.
    if (max_width > 0 && shaper.shape(text, style)->size.width <= max_width)
        return std::string(text);
    // Each candidate that cut_text_to_width tries is measured uncached, so the trial strings never
    // enter the cache.
    return cut_text_to_width(text, max_width, [&](std::string_view candidate) {
        return shaper.measure_uncached(candidate, style).width;
    });
}

TextCacheStats TextRenderer::cache_stats() {
    return TextShaper::instance().stats();
}

void TextRenderer::clear_cache() {
    TextShaper::instance().clear();
}

Size shaped_text_size(const ShapedText& text) {
    return text.size;
}

std::string shaped_text_string(const ShapedText& text) {
    // A ShapedText with no layout, or a layout that returns no text, gives an empty string.
    const char* chars = text.layout ? pango_layout_get_text(text.layout.get()) : nullptr;
    return chars ? std::string(chars) : std::string();
}

namespace text_metrics {
// Memoises one height per font size in a function-local map. The first call for a size shapes "Ag"
// uncached, and later calls read the map.
double line_height_px(float size) {
    static std::map<float, double> heights;
    auto it = heights.find(size);
    if (it != heights.end())
        return it->second;
    double h = TextShaper::instance().measure_uncached("Ag", TextStyle{.size = size}).height;
    heights.emplace(size, h);
    return h;
}
} // namespace text_metrics

} // namespace kavu::ui

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig keeps its parsed configuration for the life of the process, and
// libdbus (loaded by SDL while it looks for a display) its connection data;
// the leak checker would report them at exit of every program that draws
// text or tries to open a window. GLib's quark table drops its first block
// on purpose once it grows past 2,048 entries, which GStreamer's start-up
// makes it do in every program with call media.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libglib-2.0.so\n";
}
#endif
