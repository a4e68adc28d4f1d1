// Reading formatting out of stored message text, over the cases people
// actually type.
#include "app/frame/message_format.h"

#include <gtest/gtest.h>

namespace chat::app {
namespace {

// A compact picture of a reading: blocks joined by " | ", each "T:" (text),
// "Q:" (quote) or "C(lang):" (code); styled runs as {flags@address:text}
// with flags b (bold), i (italic), s (strike), c (code).
std::string describe(std::string_view text, const MessageFormat& format) {
    // Code blocks print their language and block_text and skip runs. Other blocks print each run:
    // unstyled, unlinked runs are printed bare, and the rest go in braces with flags in the fixed
    // order b, i, s, c, then @address.
    std::string out;
    for (const FormatBlock& block : format.blocks) {
        if (!out.empty())
            out += " | ";
        if (block.kind == FormatBlock::Kind::Code) {
            out += "C(" + block.language + "):" + block_text(text, block);
            continue;
        }
        out += block.kind == FormatBlock::Kind::Quote ? "Q:" : "T:";
        for (const FormatRun& run : block.runs) {
            // Runs hold byte offsets into the original text, with end exclusive, so the shown text
            // is sliced out of it rather than copied from the format.
            std::string_view shown = text.substr(run.start, run.end - run.start);
            if (run.style == 0 && run.link < 0) {
                out += shown;
                continue;
            }
            out += "{";
            if (run.style & kFormatBold)
                out += "b";
            if (run.style & kFormatItalic)
                out += "i";
            if (run.style & kFormatStrike)
                out += "s";
            if (run.style & kFormatCode)
                out += "c";
            if (run.link >= 0)
                out += "@" + format.links[static_cast<size_t>(run.link)].address;
            out += ":" + std::string(shown) + "}";
        }
    }
    return out;
}

TEST(MessageFormat, ReadsTrickyTextAsPeopleMeanIt) {
    const struct {
        std::string text;
        // An empty expected string means the reading must come out as format.plain, and the blocks
        // are not compared.
        std::string expected; // "" for plain text, drawn as always
    } cases[] = {
        // Plain text, including markers that are no formatting.
        {"See you at ten.", ""},
        {"call parse_message_format and snake_case_names", ""},
        {"__init__ runs first", ""},
        {"2*3*4 = 24", ""},
        {"a * b * c", ""},
        {"*unclosed and _also", ""},
        {"*start of a line\nend of the next*", ""},
        {"a > b and ~/src and ~/bin", ""},
        {"```\nno closing fence\nhere", ""},
        {"http:// is not a link, nor is https://", ""},
        {"xhttps://example.com is glued to a word", ""},
        {"line one\n\nline three\n", ""},
        // Links and the punctuation around them.
        {"see https://example.com/a.", "T:see {@https://example.com/a:https://example.com/a}."},
        {"(see https://en.wikipedia.org/wiki/Foo_(bar))",
         "T:(see {@https://en.wikipedia.org/wiki/Foo_(bar):https://en.wikipedia.org/wiki/Foo_(bar)})"},
        {"(https://example.com)", "T:({@https://example.com:https://example.com})"},
        {"is it https://kavu.chat/?q=1?", "T:is it {@https://kavu.chat/?q=1:https://kavu.chat/?q=1}?"},
        {"Visit www.kavu.chat!", "T:Visit {@https://www.kavu.chat:www.kavu.chat}!"},
        {"HTTP://EXAMPLE.COM, then", "T:{@HTTP://EXAMPLE.COM:HTTP://EXAMPLE.COM}, then"},
        {"mail mailto:ops@kavu.chat; not mailto:nobody",
         "T:mail {@mailto:ops@kavu.chat:mailto:ops@kavu.chat}; not mailto:nobody"},
        {"\"https://a.io/x\" and <https://b.io>",
         "T:\"{@https://a.io/x:https://a.io/x}\" and <{@https://b.io:https://b.io}>"},
        // Markers inside links and code are left alone.
        {"https://x.io/a_b_c_d", "T:{@https://x.io/a_b_c_d:https://x.io/a_b_c_d}"},
        {"_https://x.io/a_b_", "T:{i@https://x.io/a_b:https://x.io/a_b}"},
        {"`a *not bold* b` and *bold*", "T:{c:a *not bold* b} and {b:bold}"},
        {"`https://x.io` stays code", "T:{c:https://x.io} stays code"},
        {"inline ```code with ` inside``` here", "T:inline {c:code with ` inside} here"},
        {"an empty `` pair", ""},
        // Emphasis, nested and unbalanced.
        {"_italic_, *bold*, **bold** and ~gone~ or ~~gone~~",
         "T:{i:italic}, {b:bold}, {b:bold} and {s:gone} or {s:gone}"},
        {"*bold _both_ bold*", "T:{b:bold }{bi:both}{b: bold}"},
        {"*a _b ~c~ b_ a*", "T:{b:a }{bi:b }{bis:c}{bi: b}{b: a}"},
        {"*a *b* c*", "T:{b:a *b} c*"},
        {"***three*** stays", ""},
        {"**bold*", ""},
        {"x*y* and *z*w", ""},
        {"(*see* this)", "T:({b:see} this)"},
        // Code blocks: a language word, blank margins, no closing line.
        {"look:\n```cpp\nint main() {\n    return 0;\n}\n```\ndone",
         "T:look: | C(cpp):int main() {\n    return 0;\n} | T:done"},
        {"```\n```", "C():"},
        {"```\n  *keep*  _as_ https://typed.io\n```\n\nafter",
         "C():  *keep*  _as_ https://typed.io | T:after"},
        {"```python\nprint(1)\n```\n```\nsecond\n```", "C(python):print(1) | C():second"},
        {"```not a language line\nx\n```", ""},
        // Quotes.
        {"> quoted *line*\n> second\nreply", "Q:quoted {b:line}\nsecond | T:reply"},
        {">not a quote", ""},
        // Right-to-left text and emoji.
        {"שלום https://example.co.il/דף.", "T:שלום {@https://example.co.il/דף:https://example.co.il/דף}."},
        {"قال *مرحبا* لي", "T:قال {b:مرحبا} لي"},
        {"👍 *great* 🎉 https://kavu.chat/🎉", "T:👍 {b:great} 🎉 {@https://kavu.chat/🎉:https://kavu.chat/🎉}"},
        {"naïve_snake_case", ""},
    };
    // For plain cases the failure message prints the reading, so any unexpected formatting shows
    // up in the output.
    for (const auto& c : cases) {
        MessageFormat format = parse_message_format(c.text);
        if (c.expected.empty()) {
            EXPECT_TRUE(format.plain) << c.text << " -> " << describe(c.text, format);
        } else {
            EXPECT_FALSE(format.plain) << c.text;
            EXPECT_EQ(describe(c.text, format), c.expected) << c.text;
        }
    }
}

TEST(MessageFormat, PlainTextIsOneRunOverTheWholeText) {
    // Plain text becomes one block holding a single run with style 0 and link -1; for "two\nlines"
    // that run is {0, 9, 0, -1}, and "trailing\n\n" keeps its newlines in a run of 10.
    for (std::string text : {"hello", "two\nlines", "a_b", "trailing\n\n"}) {
        MessageFormat format = parse_message_format(text);
        ASSERT_TRUE(format.plain) << text;
        ASSERT_EQ(format.blocks.size(), 1u);
        EXPECT_EQ(format.blocks[0].runs,
                  (std::vector<FormatRun>{{0, static_cast<uint32_t>(text.size()), 0, -1}}));
    }
    // Empty text gives no blocks at all, not one empty run.
    EXPECT_TRUE(parse_message_format("").blocks.empty());
}

// Very long lines of markers that never close, or of one link, read
// through: every byte is drawn or a marker.
TEST(MessageFormat, VeryLongLinesReadThrough) {
    // 40000 copies of the 12-byte " *a _b ~c `d", making 480000 bytes of openers that never close.
    std::string openers;
    for (int i = 0; i < 40000; ++i)
        openers += " *a _b ~c `d";
    // 100000 asterisks in a row, with nothing between them.
    std::string nested(100000, '*');
    std::string url = "https://example.com/" + std::string(200000, 'x') + " *done*";
    std::string deep;
    // 20000 copies of "*a _", making 80000 bytes of alternating openers that never close.
    for (int i = 0; i < 20000; ++i)
        deep += "*a _";
    for (const std::string* text : {&openers, &nested, &url, &deep}) {
        MessageFormat format = parse_message_format(*text);
        size_t shown = 0;
        for (const FormatBlock& block : format.blocks)
            shown += block_text(*text, block).size();
        // The drawn text, summed over blocks, may not exceed the input, since markers are dropped
        // and nothing is repeated. The parse must also return for this check to run at all.
        EXPECT_LE(shown, text->size());
    }
    MessageFormat long_link = parse_message_format(url);
    ASSERT_EQ(long_link.links.size(), 1u);
    // The link stops at the space, so its address is 20 + 200000 bytes and excludes " *done*".
    EXPECT_EQ(long_link.links[0].address.size(), 20u + 200000u);
}

} // namespace
} // namespace chat::app
