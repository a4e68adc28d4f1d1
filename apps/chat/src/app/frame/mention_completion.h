#pragma once

#include "actions/mentions.h"
#include "app/frame/paint.h"

#include <ui/app.h>
#include <ui/event.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chat::app {

class ChatApp;

// "@word" right before the caret: the '@' starts the text or follows white
// space, and the word runs to the caret within one line.
struct MentionQuery {
    size_t at = 0;
    std::string word;
    bool operator==(const MentionQuery&) const = default;
};
std::optional<MentionQuery> mention_query(std::string_view text, size_t caret);

// The candidates whose name starts with `word`, ignoring ASCII case, in
// their order, at most `limit`.
std::vector<MentionCandidate> mention_matches(const std::vector<MentionCandidate>& candidates,
                                              std::string_view word, size_t limit);

// The completion list as it stands for the composer that takes keys;
// empty when none shows. Keeps the highlighted row across calls.
std::vector<MentionCandidate> mention_list(ChatApp& app);

// Up and Down move the highlight, Enter and Tab complete, Escape closes
// the list. True when the key was for the list.
bool handle_mention_key(ChatApp& app, const kavu::ui::KeyPress& key, kavu::ui::EventContext& context);

// The list, just above the composer's card.
void draw_mention_list(ChatApp& app, FramePaint& paint, kavu::ui::Rect composer, bool thread);

} // namespace chat::app
