#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace chat::app {

// How a message's stored text is drawn: links, `code`, fenced code blocks,
// *bold*, _italic_, ~strike~ and "> " quoted lines. The stored text is never
// changed; this is a reading of it, in byte ranges of that text, and the
// markers themselves are left out of the ranges that are drawn.

// Inline styles of a run, combined.
enum : uint8_t {
    kFormatBold = 1,
    kFormatItalic = 2,
    kFormatStrike = 4,
    kFormatCode = 8, // inline code: monospaced on a tint
};

// A run of text drawn in one style: the bytes [start, end) of the stored
// text. `link` indexes MessageFormat::links, or -1.
struct FormatRun {
    uint32_t start = 0;
    uint32_t end = 0;
    uint8_t style = 0;
    int32_t link = -1;
    bool operator==(const FormatRun&) const = default;
};

struct FormatLink {
    uint32_t start = 0; // the link's bytes in the stored text
    uint32_t end = 0;
    std::string address; // what opening it opens: "www." addresses get "https://"
    bool operator==(const FormatLink&) const = default;
};

struct FormatBlock {
    enum class Kind : uint8_t { Text, Quote, Code };
    Kind kind = Kind::Text;
    // Text, Quote: the runs in order; line breaks are runs of their own.
    std::vector<FormatRun> runs;
    // Code: the lines between the fences, [code_start, code_end) of the
    // stored text, and the fence's language word.
    uint32_t code_start = 0;
    uint32_t code_end = 0;
    std::string language;
    bool operator==(const FormatBlock&) const = default;
};

struct MessageFormat {
    std::vector<FormatBlock> blocks;
    std::vector<FormatLink> links;
    // True when the text holds nothing to format: one text block, one
    // unstyled run over the whole text, no links. Such a message is drawn as
    // it always was.
    bool plain = true;
};

// Reads the formatting of a stored text. Never fails: whatever does not
// parse as formatting is drawn as typed.
MessageFormat parse_message_format(std::string_view text);

// The text a block shows (markers left out), for tests and for copying a
// code block.
std::string block_text(std::string_view text, const FormatBlock& block);

} // namespace chat::app
