#pragma once

#include "actions/records.h"

#include <string>
#include <string_view>
#include <vector>

namespace chat {

// Someone a message can mention.
struct MentionCandidate {
    std::string id;
    std::string name;
    bool agent = false;

    bool operator==(const MentionCandidate&) const = default;
};

// The mentions in a message text, in text order. A mention is "@" at the
// start of the text or after white space, followed by a candidate's name
// that does not run on into a letter or digit. Longer names win over their
// prefixes; names compare by Unicode case folding (text that is not valid
// UTF-8 compares exactly).
std::vector<Mention> find_mentions(std::string_view text, const std::vector<MentionCandidate>& people);

// True when the text shows nothing: only white space of any script (no-break
// and ideographic spaces included) and invisible format characters.
bool is_blank(std::string_view text);

} // namespace chat
