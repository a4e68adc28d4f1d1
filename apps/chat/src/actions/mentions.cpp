#include "actions/mentions.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace chat {

namespace {

// Text that is not valid UTF-8 is compared byte for byte.
bool valid_utf8(std::string_view s) {
    return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

// Case folding of the whole Unicode range (glib), for comparing names.
std::string fold(std::string_view s) {
    gchar* folded = g_utf8_casefold(s.data(), static_cast<gssize>(s.size()));
    std::string out(folded);
    g_free(folded);
    return out;
}

gunichar code_point_at(std::string_view s, size_t i) {
    return g_utf8_get_char(s.data() + i);
}

// The code point that ends just before byte `i` of valid UTF-8.
gunichar previous_code_point(std::string_view s, size_t i) {
    const gchar* at = g_utf8_find_prev_char(s.data(), s.data() + i);
    return at ? g_utf8_get_char(at) : 0;
}

// The byte length of the first `chars` characters from byte `i`, or
// nothing when the text ends first.
std::optional<size_t> bytes_of_chars(std::string_view s, size_t i, long chars) {
    size_t at = i;
    for (long n = 0; n < chars; ++n) {
        if (at >= s.size())
            return std::nullopt;
        at = static_cast<size_t>(g_utf8_next_char(s.data() + at) - s.data());
    }
    return at <= s.size() ? std::optional<size_t>(at - i) : std::nullopt;
}

} // namespace

std::vector<Mention> find_mentions(std::string_view text, const std::vector<MentionCandidate>& people) {
    std::vector<const MentionCandidate*> order;
    order.reserve(people.size());
    for (const auto& p : people)
        order.push_back(&p);
    std::stable_sort(order.begin(), order.end(), [](const MentionCandidate* a, const MentionCandidate* b) {
        return a->name.size() > b->name.size();
    });

    bool unicode = valid_utf8(text);
    // Names as they are compared, with their length in characters; nothing
    // for a name that cannot take part.
    struct Name {
        std::string folded;
        long chars = 0;
    };
    std::vector<std::optional<Name>> names;
    names.reserve(order.size());
    for (const MentionCandidate* p : order) {
        if (p->name.empty() || !valid_utf8(p->name)) {
            names.emplace_back();
            continue;
        }
        names.emplace_back(Name{unicode ? fold(p->name) : p->name,
                                g_utf8_strlen(p->name.data(), static_cast<gssize>(p->name.size()))});
    }

    std::vector<Mention> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t at = text.find('@', i);
        if (at == std::string_view::npos)
            break;
        i = at + 1;
        if (at > 0 && unicode && !g_unichar_isspace(previous_code_point(text, at)))
            continue;
        if (at > 0 && !unicode && !g_ascii_isspace(text[at - 1]))
            continue;
        for (size_t k = 0; k < order.size(); ++k) {
            if (!names[k])
                continue;
            // The same number of characters as the name, compared folded:
            // "@ÉMILE" names Émile, "@ΣΟΦΊΑ" Σοφία.
            size_t len = 0;
            if (unicode) {
                std::optional<size_t> bytes = bytes_of_chars(text, at + 1, names[k]->chars);
                if (!bytes || fold(text.substr(at + 1, *bytes)) != names[k]->folded)
                    continue;
                len = *bytes;
            } else {
                if (text.substr(at + 1, names[k]->folded.size()) != names[k]->folded)
                    continue;
                len = names[k]->folded.size();
            }
            size_t end = at + 1 + len;
            bool runs_on = unicode ? end < text.size() && g_unichar_isalnum(code_point_at(text, end))
                                   : end < text.size() && g_ascii_isalnum(text[end]);
            if (runs_on)
                continue;
            out.push_back(
                Mention{.user = order[k]->id, .start = at, .len = 1 + len, .is_agent = order[k]->agent});
            i = end;
            break;
        }
    }
    return out;
}

bool is_blank(std::string_view text) {
    if (!valid_utf8(text))
        return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
    for (const gchar* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        // Spaces of every kind, and the format characters that draw nothing
        // (zero-width space, joiners, the byte-order mark).
        if (!g_unichar_isspace(c) && g_unichar_type(c) != G_UNICODE_FORMAT && c != 0x200B)
            return false;
    }
    return true;
}

} // namespace chat
