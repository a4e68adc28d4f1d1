#include "actions/mentions.h"

#include <gtest/gtest.h>

namespace chat {
namespace {

const std::vector<MentionCandidate> kPeople = {
    {"u_ann", "Ann", false}, {"u_anna", "Anna", false}, {"u_bot", "Build Bot", true},
    {"u_zoe", "Zoë", false}, {"u_blank", "", false},
};

struct Case {
    const char* text;
    std::vector<Mention> expected;
};

TEST(FindMentions, Table) {
    const Case cases[] = {
        {"@Anna hi", {{"u_anna", 0, 5, false}}},
        {"@Ann hi", {{"u_ann", 0, 4, false}}},
        {"hey @anna!", {{"u_anna", 4, 5, false}}},
        {"mail@Ann", {}}, // marker after a letter
        {"x7@Ann", {}},   // marker after a digit
        {"@Annx", {}},    // name runs on into a letter
        {"@Ann2", {}},    // ... or a digit
        {"@Annë", {}},    // ... or a non-ASCII letter
        {"@Ann🎉", {{"u_ann", 0, 4, false}}},
        {"ask @build bot, then @ANN.", {{"u_bot", 4, 10, true}, {"u_ann", 21, 4, false}}},
        {"@zoë and\t@Zoë", {{"u_zoe", 0, 5, false}, {"u_zoe", 10, 5, false}}},
        {"@@Ann", {}},
        {"@ @Ann", {{"u_ann", 2, 4, false}}},
        {"", {}},
        {"@", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(find_mentions(c.text, kPeople), c.expected) << c.text;
}

TEST(FindMentions, EqualLengthNamesKeepListOrder) {
    std::vector<MentionCandidate> twins = {{"u_1", "Sam", false}, {"u_2", "sam", false}};
    auto found = find_mentions("@SAM", twins);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].user, "u_1");
}

TEST(FindMentions, CaseFoldingChangesOfLengthStillMatch) {
    // U+0130 folds to two code points; the rest of the text still folds.
    std::vector<MentionCandidate> people = {{"u_i", "İpek", false}, {"u_a", "Ann", false}};
    EXPECT_EQ(find_mentions("İ @İpek @ann", people),
              (std::vector<Mention>{{"u_i", 3, 6, false}, {"u_a", 10, 4, false}}));
    EXPECT_EQ(find_mentions("@İPEK @Ann", people),
              (std::vector<Mention>{{"u_i", 0, 6, false}, {"u_a", 7, 4, false}}));
}

TEST(FindMentions, EveryScriptMatchesCaseInsensitively) {
    const std::vector<MentionCandidate> people = {
        {"u_sofia", "Σοφία", false}, {"u_ani", "Անի", false},        {"u_jurgen", "Jürgen", false},
        {"u_olga", "Ольга", false},  {"u_strasse", "Straße", false},
    };
    const Case cases[] = {
        {"@ΣΟΦΊΑ", {{"u_sofia", 0, 11, false}}},         // Greek, with the final sigma
        {"hi @ԱՆԻ!", {{"u_ani", 3, 7, false}}},          // Armenian
        {"@JÜRGEN", {{"u_jurgen", 0, 8, false}}},        // Latin-1
        {"@ОЛЬГА?", {{"u_olga", 0, 11, false}}},         // Cyrillic
        {"@straße", {{"u_strasse", 0, 8, false}}},       // as written
        {"@Ольгаж", {}},                                 // runs on into a Cyrillic letter
        {"\u3000@ԱՆԻ", {{"u_ani", 3, 7, false}}},        // after an ideographic space
        {"x\u00a0@jürgen", {{"u_jurgen", 3, 8, false}}}, // after a no-break space
    };
    for (const Case& c : cases)
        EXPECT_EQ(find_mentions(c.text, people), c.expected) << c.text;
    // Text that is not UTF-8 is compared as written and never crashes.
    EXPECT_TRUE(find_mentions("@\xff\xfe", people).empty());
    EXPECT_EQ(find_mentions("\xff @Jürgen", people), (std::vector<Mention>{{"u_jurgen", 2, 8, false}}));
}

TEST(IsBlank, OnlySpacesOfAnyKindAreBlank) {
    for (std::string_view blank :
         {"", " ", "\t\n", "\u00a0\u00a0", "\u3000", "\u2007\u202f", "\u200b\u2060", "\ufeff "})
        EXPECT_TRUE(is_blank(blank)) << blank;
    for (std::string_view text : {"a", " \u00a0x", "👍", "\u00a0.", "\xff"})
        EXPECT_FALSE(is_blank(text)) << text;
}

} // namespace
} // namespace chat
