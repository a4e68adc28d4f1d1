// Reading links, code and light emphasis out of a message's plain text.
#include "app/frame/message_format.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace chat::app {

namespace {

// Set on a byte's style when the byte is a marker; append_runs leaves such bytes out of every run,
// and emphasis never adds a style to them.
constexpr uint8_t kHidden = 0x80; // a marker byte: not drawn
// Emphasis nested deeper than this is drawn as typed.
constexpr int kMaxNesting = 3;

// Only these six ASCII whitespace bytes count; no byte of a multibyte UTF-8 character is ever
// space.
bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}
bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Letters and digits of any script count as word characters: a marker
// between them belongs to the word (snake_case_names, 2*3*4).
bool is_word(unsigned char c) {
    // Every byte from 0x80 up counts, so each byte of any non-ASCII character, punctuation
    // included, is a word byte.
    return is_ascii_alnum(c) || c >= 0x80;
}
char lower(char c) {
    // ASCII-only lowering; other bytes pass unchanged, so every prefix compared against must be
    // written in lowercase.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool starts_with_ci(std::string_view text, size_t at, std::string_view prefix) {
    // `at` must not exceed text.size(), since the subtraction is unsigned.
    if (text.size() - at < prefix.size())
        return false;
    for (size_t k = 0; k < prefix.size(); ++k)
        if (lower(text[at + k]) != prefix[k])
            return false;
    return true;
}
bool contains_ci(std::string_view text, std::string_view needle) {
    for (size_t at = 0; at + needle.size() <= text.size(); ++at) {
        // Jumps to the next byte equal to the needle's first letter in either case, which needs
        // the needle to start with a lowercase ASCII letter; after a failed match the loop's ++at
        // resumes one byte further on.
        at = text.find_first_of(
            std::array<char, 2>{needle[0], static_cast<char>(needle[0] - 'a' + 'A')}.data(), at, 2);
        if (at == std::string_view::npos)
            return false;
        if (starts_with_ci(text, at, needle))
            return true;
    }
    return false;
}

// A cheap test that spares plain messages the parse.
bool may_hold_formatting(std::string_view text) {
    // Any of these marker bytes or link prefixes sends the text to the full parse; a false
    // positive only costs the parse, since such a text can still come out plain.
    return text.find_first_of("`*_~>") != std::string_view::npos ||
           text.find("://") != std::string_view::npos || contains_ci(text, "www.") ||
           contains_ci(text, "mailto:");
}

// A line's byte range in the whole text; offsets are absolute, not line-relative, and a trailing
// '\r' stays inside the range.
struct Line {
    uint32_t start = 0;
    uint32_t end = 0; // before the line break
};

// Splits at each '\n' only, and the break byte belongs to no line. At least one line is always
// returned: "" gives {0,0}, "a\nb" gives {0,1},{2,3}, and "a\n" gives {0,1},{2,2} with an empty
// last line.
std::vector<Line> split_lines(std::string_view text) {
    std::vector<Line> lines;
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(text.size())});
            return lines;
        }
        lines.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(nl)});
        start = nl + 1;
    }
}

// Strips the same six whitespace bytes from both ends; an all-space input becomes empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && is_space(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// An opening fence: "```" at the line's start and at most a language word.
bool opening_fence(std::string_view line, std::string& language) {
    // Only a fence at the very first byte counts; an indented "```" stays text.
    if (line.substr(0, 3) != "```")
        return false;
    // The trimmed rest must be a single token of letters, digits and _ + - # . bytes: "```c++ "
    // gives "c++", "```" alone gives an empty language, and "```js code" is not a fence because of
    // the inner space.
    std::string_view rest = trim(line.substr(3));
    for (char c : rest)
        if (!is_ascii_alnum(static_cast<unsigned char>(c)) && c != '_' && c != '+' && c != '-' && c != '#' &&
            c != '.')
            return false;
    // `language` is written only on success, so the caller's string keeps what it held when the
    // line is not a fence.
    language = std::string(rest);
    return true;
}

// Surrounding whitespace is allowed but nothing else, so "```cpp" does not close a block.
bool closing_fence(std::string_view line) {
    return trim(line) == "```";
}

// One line's inline formatting: a style per byte (kHidden for markers) and
// a link per byte.
class LineParser {
public:
    // Each per-byte vector is sized to the line and indexed by byte offset minus m_a; links go
    // into the shared message-wide list, so link indices stay unique across lines and blocks.
    LineParser(std::string_view text, Line line, std::vector<FormatLink>& links)
        : m_text(text), m_a(line.start), m_b(line.end), m_links(links), m_style(line.end - line.start, 0),
          m_link(line.end - line.start, -1), m_atom_end(line.end - line.start, 0) {}

    // The order matters: code spans first so links never start inside them, links next so their
    // bytes become atoms, then closers that skip those atoms, and emphasis last because it
    // searches the closer lists.
    void parse() {
        find_code();
        find_links();
        find_closers();
        emphasis(m_a, m_b, 0);
    }

    // Hidden bytes split runs and are left out; each run is a longest stretch of equal style and
    // link index, so "a**b**" gives a plain {a} and a bold {b}, with the four markers in no run.
    void append_runs(std::vector<FormatRun>& runs) const {
        for (uint32_t i = m_a; i < m_b;) {
            uint8_t style = m_style[i - m_a];
            if (style & kHidden) {
                ++i;
                continue;
            }
            int32_t link = m_link[i - m_a];
            uint32_t j = i + 1;
            while (j < m_b && m_style[j - m_a] == style && m_link[j - m_a] == link)
                ++j;
            runs.push_back({i, j, style, link});
            i = j;
        }
    }

private:
    unsigned char at(uint32_t i) const { return static_cast<unsigned char>(m_text[i]); }
    // Counts the bytes equal to m_text[i] from i up to hi; the result is at least 1 whenever i <
    // hi.
    uint32_t run_length(uint32_t i, uint32_t hi) const {
        uint32_t j = i;
        while (j < hi && m_text[j] == m_text[i])
            ++j;
        return j - i;
    }
    // A nonzero entry at an atom's first byte is its end; 0 means no atom starts there, which is
    // unambiguous because an atom's end always exceeds its start.
    void set_atom(uint32_t start, uint32_t end) { m_atom_end[start - m_a] = end; }

    // `code` between backtick runs of the same length; its markers hide.
    void find_code() {
        // A backtick run of length n opens only if a later run of exactly n exists; shorter or
        // longer runs between them are skipped whole and become code, so "``a`b``" gives the code
        // "a`b".
        for (uint32_t i = m_a; i < m_b;) {
            if (m_text[i] != '`') {
                ++i;
                continue;
            }
            uint32_t n = run_length(i, m_b);
            uint32_t j = i + n;
            bool found = false;
            while (j < m_b) {
                if (m_text[j] != '`') {
                    ++j;
                    continue;
                }
                uint32_t m = run_length(j, m_b);
                if (m == n) {
                    found = true;
                    break;
                }
                j += m;
            }
            // An unmatched run is stepped over whole, so its tail is never retried as a shorter
            // opener.
            if (!found || j == i + n) {
                i += n;
                continue;
            }
            for (uint32_t k = i; k < i + n; ++k)
                m_style[k - m_a] = kHidden;
            for (uint32_t k = j; k < j + n; ++k)
                m_style[k - m_a] = kHidden;
            for (uint32_t k = i + n; k < j; ++k)
                m_style[k - m_a] = kFormatCode;
            // The whole span, markers included, becomes one atom that the later scans jump over.
            set_atom(i, j + n);
            i = j + n;
        }
    }

    // The link starting at `i`, if one does: its end, else 0.
    uint32_t link_at(uint32_t i, std::string& address) const {
        if (i > m_a && (is_word(at(i - 1)) || at(i - 1) == '/' || at(i - 1) == '.' || at(i - 1) == '@'))
            return 0;
        size_t prefix = 0;
        bool www = false;
        bool mail = false;
        if (starts_with_ci(m_text, i, "https://"))
            prefix = 8;
        else if (starts_with_ci(m_text, i, "http://"))
            prefix = 7;
        else if (starts_with_ci(m_text, i, "mailto:"))
            prefix = 7, mail = true;
        else if (starts_with_ci(m_text, i, "www."))
            prefix = 4, www = true;
        else
            return 0;
        // The candidate ends at whitespace, <, >, ", a backtick, the line's end, or the first byte
        // of a later atom such as a code span.
        uint32_t e = i;
        while (e < m_b && !is_space(at(e)) && at(e) != '<' && at(e) != '>' && at(e) != '"' && at(e) != '`' &&
               !(e > i && m_atom_end[e - m_a] != 0))
            ++e;
        // Trailing punctuation ends the sentence, and a closing bracket
        // without its opening one inside the link closes the text around it.
        while (e > i) {
            char c = m_text[e - 1];
            // The c != 0 test keeps strchr from matching the string's terminator on a NUL byte.
            if (c != 0 && std::strchr(".,:;!?'*_~", c)) {
                --e;
                continue;
            }
            char open = c == ')' ? '(' : c == ']' ? '[' : c == '}' ? '{' : 0;
            if (open) {
                std::string_view body = m_text.substr(i, e - i);
                if (std::count(body.begin(), body.end(), c) > std::count(body.begin(), body.end(), open)) {
                    --e;
                    continue;
                }
            }
            break;
        }
        if (e <= i + prefix)
            return 0;
        std::string_view rest = m_text.substr(i + prefix, e - i - prefix);
        if (mail) {
            size_t atsign = rest.find('@');
            // A mailto link needs an '@' with at least one byte on each side of it.
            if (atsign == 0 || atsign == std::string_view::npos || atsign + 1 == rest.size())
                return 0;
        } else if (!is_word(static_cast<unsigned char>(rest[0])) ||
                   (www && rest.find('.') == std::string_view::npos)) {
            return 0;
        }
        address = (www ? "https://" : "") + std::string(m_text.substr(i, e - i));
        return e;
    }

    void find_links() {
        for (uint32_t i = m_a; i < m_b;) {
            if (uint32_t end = m_atom_end[i - m_a]) {
                i = end;
                continue;
            }
            char c = lower(m_text[i]);
            std::string address;
            // Only bytes that can begin one of the four prefixes are tried, in either case.
            uint32_t e = (c == 'h' || c == 'm' || c == 'w') ? link_at(i, address) : 0;
            if (e == 0) {
                ++i;
                continue;
            }
            // The index is the link's place in the message-wide list, taken before the push.
            auto index = static_cast<int32_t>(m_links.size());
            m_links.push_back({i, e, std::move(address)});
            for (uint32_t k = i; k < e; ++k)
                m_link[k - m_a] = index;
            // The link becomes an atom, so markers inside it, such as underscores in a path, are
            // neither openers nor closers.
            set_atom(i, e);
            i = e;
        }
    }

    // Emphasis markers: '*' and "**" bold, '_' italic, '~' and "~~" strike.
    static int marker_kind(char c, uint32_t n) {
        // Kinds 0 to 4 index m_closers; "__", "***" and longer runs give -1 and stay as typed. A
        // run must match a kind exactly, so "**" never closes a single '*'.
        if (c == '*' && (n == 1 || n == 2))
            return n == 1 ? 0 : 1;
        if (c == '_' && n == 1)
            return 2;
        if (c == '~' && (n == 1 || n == 2))
            return n == 1 ? 3 : 4;
        return -1;
    }
    static uint8_t kind_style(int kind) {
        // Both '*' kinds are bold and both '~' kinds strike; the kinds stay distinct so an opener
        // pairs only with a closer of its own length.
        return kind <= 1 ? kFormatBold : kind == 2 ? kFormatItalic : kFormatStrike;
    }

    // An opener follows the line start or a non-word byte and is followed by a non-space byte
    // inside the line, so "2*3" and "snake_case" do not open.
    bool can_open(uint32_t i, uint32_t n) const {
        bool before = i == m_a || !is_word(at(i - 1));
        return before && i + n < m_b && !is_space(at(i + n));
    }
    // A closer is followed by the line end or a non-word byte and is preceded by a non-space byte.
    bool can_close(uint32_t j, uint32_t n) const {
        bool after = j + n == m_b || !is_word(at(j + n));
        return after && j > m_a && !is_space(at(j - 1));
    }

    // Every marker run outside code and links that could close emphasis.
    void find_closers() {
        // Closers are collected over the whole line in increasing order, which the binary search
        // in emphasis depends on.
        for (uint32_t i = m_a; i < m_b;) {
            if (uint32_t end = m_atom_end[i - m_a]) {
                i = end;
                continue;
            }
            char c = m_text[i];
            if (c != '*' && c != '_' && c != '~') {
                ++i;
                continue;
            }
            uint32_t n = run_length(i, m_b);
            int kind = marker_kind(c, n);
            // A run inside a link or code stops at the atom.
            if (kind >= 0 && can_close(i, n))
                m_closers[static_cast<size_t>(kind)].push_back(i);
            i += n;
        }
    }

    // Pairs each opener with the first same-kind closer at least one byte past it, then recurses
    // into the enclosed range; recursion runs while depth + 1 < kMaxNesting, so depths 0, 1 and 2
    // are parsed.
    void emphasis(uint32_t lo, uint32_t hi, int depth) {
        for (uint32_t i = lo; i < hi;) {
            if (uint32_t end = m_atom_end[i - m_a]) {
                i = end;
                continue;
            }
            char c = m_text[i];
            if (c != '*' && c != '_' && c != '~') {
                ++i;
                continue;
            }
            // The run is measured to the line's end rather than to hi, so a run crossing hi is
            // rejected by the next check.
            uint32_t n = run_length(i, m_b);
            int kind = marker_kind(c, n);
            if (kind < 0 || !can_open(i, n) || i + n > hi) {
                i += n;
                continue;
            }
            const std::vector<uint32_t>& closers = m_closers[static_cast<size_t>(kind)];
            // Searching from i + n + 1 demands at least one byte between opener and closer, so
            // emphasis is never empty.
            auto it = std::lower_bound(closers.begin(), closers.end(), i + n + 1);
            // A closer past hi belongs to an outer pair, so this opener is dropped and its bytes
            // stay as typed.
            if (it == closers.end() || *it + n > hi) {
                i += n;
                continue;
            }
            uint32_t j = *it;
            uint8_t style = kind_style(kind);
            for (uint32_t k = i; k < i + n; ++k)
                m_style[k - m_a] = kHidden;
            for (uint32_t k = j; k < j + n; ++k)
                m_style[k - m_a] = kHidden;
            // Bytes already hidden, such as inner or code markers, stay hidden; every other byte,
            // code included, gains the style on top of what it has.
            for (uint32_t k = i + n; k < j; ++k)
                if (!(m_style[k - m_a] & kHidden))
                    m_style[k - m_a] |= style;
            // Inner pairs are looked for only inside this pair's range, so pairs that overlap it
            // are not formed.
            if (depth + 1 < kMaxNesting)
                emphasis(i + n, j, depth + 1);
            i = j + n;
        }
    }

    std::string_view m_text;
    uint32_t m_a;
    uint32_t m_b;
    std::vector<FormatLink>& m_links;
    std::vector<uint8_t> m_style;
    std::vector<int32_t> m_link;
    std::vector<uint32_t> m_atom_end; // by start: the end of a code span or link
    // One list of closer start offsets per marker kind, each sorted ascending.
    std::array<std::vector<uint32_t>, 5> m_closers;
};

// Joins runs that continue each other in one style.
void merge_runs(std::vector<FormatRun>& runs) {
    // Abutting runs with equal style and link join, such as a line-break run and the plain text
    // after it; runs split by a hidden marker never abut and stay apart.
    std::vector<FormatRun> out;
    for (const FormatRun& r : runs) {
        if (!out.empty() && out.back().end == r.start && out.back().style == r.style &&
            out.back().link == r.link)
            out.back().end = r.end;
        else
            out.push_back(r);
    }
    runs = std::move(out);
}

bool quote_line(std::string_view text, Line line) {
    // Needs "> " exactly at the line's start, so ">" alone or ">x" is no quote; the min keeps the
    // comparison from reading past the line's end.
    return text.substr(line.start, std::min<size_t>(2, line.end - line.start)) == "> ";
}

} // namespace

MessageFormat parse_message_format(std::string_view text) {
    MessageFormat format;
    auto size = static_cast<uint32_t>(text.size());
    // Offsets are 32-bit, so a text too long for them takes the unformatted path, as does one with
    // no marker or link prefix: one unstyled Text run over the whole text, or no block at all when
    // the text is empty.
    if (text.size() >= UINT32_MAX || !may_hold_formatting(text)) {
        if (!text.empty())
            format.blocks.push_back({.kind = FormatBlock::Kind::Text, .runs = {{0, size, 0, -1}}});
        return format;
    }
    std::vector<Line> lines = split_lines(text);
    // The lines of text (not code) gathered so far.
    std::vector<Line> pending;
    // Set once a code block has been emitted; from then on every flush strips leading blank lines.
    bool after_code = false;
    // Blank lines between a code block and the text around it are the
    // block's margin, not lines of their own.
    auto flush = [&](bool before_code) {
        // A line counts as blank when only whitespace bytes remain after trimming.
        auto blank = [&](Line line) { return trim(text.substr(line.start, line.end - line.start)).empty(); };
        if (after_code)
            while (!pending.empty() && blank(pending.front()))
                pending.erase(pending.begin());
        if (before_code)
            while (!pending.empty() && blank(pending.back()))
                pending.pop_back();
        // Quoted and unquoted lines make blocks of their own.
        size_t k = 0;
        // Consecutive lines group while their quote state matches, so "a\n> b\n> c\nd" gives Text,
        // Quote, Text.
        while (k < pending.size()) {
            bool quote = quote_line(text, pending[k]);
            size_t end = k;
            while (end < pending.size() && quote_line(text, pending[end]) == quote)
                ++end;
            FormatBlock block{.kind = quote ? FormatBlock::Kind::Quote : FormatBlock::Kind::Text};
            bool visible = false;
            for (size_t l = k; l < end; ++l) {
                Line line = pending[l];
                // Skipping "> " keeps the quote marker out of the runs and out of inline parsing.
                if (quote)
                    line.start += 2;
                if (l > k) // the break before this line
                    block.runs.push_back({pending[l - 1].end, pending[l - 1].end + 1, 0, -1});
                LineParser parser(text, line, format.links);
                parser.parse();
                parser.append_runs(block.runs);
                visible = visible || !trim(text.substr(line.start, line.end - line.start)).empty();
            }
            merge_runs(block.runs);
            // A text group of only blank lines is dropped; a quote group is kept even when empty.
            if (visible || quote)
                format.blocks.push_back(std::move(block));
            k = end;
        }
        pending.clear();
    };
    for (size_t l = 0; l < lines.size(); ++l) {
        std::string_view line = text.substr(lines[l].start, lines[l].end - lines[l].start);
        std::string language;
        if (opening_fence(line, language)) {
            // An opening fence with no later closing fence is not code; the line falls through to
            // text, where its backticks may still pair as inline code.
            size_t close = l + 1;
            while (close < lines.size() &&
                   !closing_fence(text.substr(lines[close].start, lines[close].end - lines[close].start)))
                ++close;
            if (close < lines.size()) {
                flush(true);
                after_code = true;
                FormatBlock block{.kind = FormatBlock::Kind::Code, .language = std::move(language)};
                // Code starts after the opening fence's '\n' and ends at the break before the
                // closing fence: "```\nx\n```" has lines {0,3},{4,5},{6,9}, so the code is [4,5),
                // "x"; an empty block has code_start == code_end.
                block.code_start = lines[l].end + 1;
                block.code_end = close == l + 1 ? block.code_start : lines[close - 1].end;
                format.blocks.push_back(std::move(block));
                // Continuing past close skips the closing fence line.
                l = close;
                continue;
            }
        }
        pending.push_back(lines[l]);
    }
    // The last text lines are flushed without trimming trailing blanks.
    flush(false);
    // Derived again after the parse, so a text whose markers paired with nothing, such as "2*3",
    // still comes out plain.
    format.plain = format.links.empty() && format.blocks.size() == 1 &&
                   format.blocks[0].kind == FormatBlock::Kind::Text && format.blocks[0].runs.size() == 1 &&
                   format.blocks[0].runs[0].style == 0 && format.blocks[0].runs[0].start == 0 &&
                   format.blocks[0].runs[0].end == size;
    if (format.plain)
        return format;
    // A message that is only blank lines stays one plain run.
    if (format.blocks.empty() && !text.empty()) {
        // Gives a text whose groups were all dropped as blank a block to draw.
        format.blocks.push_back({.kind = FormatBlock::Kind::Text, .runs = {{0, size, 0, -1}}});
        format.plain = true;
    }
    return format;
}

std::string block_text(std::string_view text, const FormatBlock& block) {
    // A code block's text is its raw byte range, fences excluded.
    if (block.kind == FormatBlock::Kind::Code)
        return std::string(text.substr(block.code_start, block.code_end - block.code_start));
    std::string out;
    // Markers never appear because hidden bytes belong to no run; line-break runs contribute their
    // '\n'.
    for (const FormatRun& r : block.runs)
        out += text.substr(r.start, r.end - r.start);
    return out;
}

} // namespace chat::app
