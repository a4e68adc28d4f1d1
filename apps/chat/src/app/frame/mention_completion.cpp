// Completing "@name" in a composer from the people that can be mentioned.
#include "app/frame/mention_completion.h"

#include "app/chat_app.h"
#include "app/frame/composer.h"

#include <ui/color.h>
#include <ui/i18n.h>
#include <ui/text_renderer.h>

#include <algorithm>

namespace chat::app {

namespace ui = kavu::ui;

namespace {

// mention_list passes this as the limit, so the list never shows more rows.
constexpr size_t kMaxRows = 6;
// A longer run after '@' is prose, not a name being typed.
constexpr size_t kMaxWordBytes = 64;

// ASCII white space only. An '@' after any other byte, including one from a multi-byte character,
// does not start a mention.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares byte by byte, folding only A–Z, so other letters must match exactly. An empty prefix
// matches every name, which lets a bare "@" list the first candidates.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (prefix.size() > text.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(text[i]) != ascii_lower(prefix[i]))
            return false;
    return true;
}

} // namespace

// The nearest '@' before the caret decides the query. For "hi @al" with the caret at 6, it yields
// at 3 and word "al". For "mail@x" the '@' follows 'l', so there is no query. A caret past the end
// also yields none rather than being clamped.
std::optional<MentionQuery> mention_query(std::string_view text, size_t caret) {
    if (caret > text.size())
        return std::nullopt;
    std::string_view before = text.substr(0, caret);
    size_t at = before.rfind('@');
    if (at == std::string_view::npos)
        return std::nullopt;
    if (at > 0 && !is_space(before[at - 1]))
        return std::nullopt;
    std::string_view word = before.substr(at + 1);
    // Names may hold spaces, so the word may too; a line break ends it.
    if (word.size() > kMaxWordBytes || word.find_first_of("\n\r") != std::string_view::npos)
        return std::nullopt;
    return MentionQuery{at, std::string(word)};
}

// Keeps the candidates' order and stops once `limit` is reached; a limit of 0 gives an empty list.
std::vector<MentionCandidate> mention_matches(const std::vector<MentionCandidate>& candidates,
                                              std::string_view word, size_t limit) {
    std::vector<MentionCandidate> out;
    for (const MentionCandidate& c : candidates) {
        if (out.size() >= limit)
            break;
        if (starts_with_ignoring_case(c.name, word))
            out.push_back(c);
    }
    return out;
}

std::vector<MentionCandidate> mention_list(ChatApp& app) {
    MentionCompletion& state = app.interface_state().popups.mention;
    // The state is cleared here so that a highlight or dismissal cannot carry over into a later
    // query.
    if (app.composers().editing || !app.writing_permitted()) {
        state = {};
        return {};
    }
    bool thread = thread_composer_in_use(app);
    ui::TextInput& input = thread ? app.composers().thread : app.composers().main;
    std::optional<MentionQuery> query = mention_query(input.text(), input.cursor_pos());
    if (!query) {
        state = {};
        return {};
    }
    // Another composer or another '@' position starts over, which also forgets an Escape given for
    // a different '@'.
    if (state.thread != thread || state.at != query->at) {
        state = {};
        state.thread = thread;
        state.at = query->at;
    }
    // A changed word puts the highlight back on the first row; an unchanged word keeps it from
    // frame to frame.
    if (state.word != query->word) {
        state.word = query->word;
        state.selected = 0;
    }
    // After Escape the list stays hidden for this '@' while typing goes on. It comes back only
    // when the query ends or a new '@' position starts a fresh state.
    if (state.dismissed_at == query->at)
        return {};
    // A word that no longer starts a name (the person typed on past one)
    // shows nothing rather than an unrelated list.
    std::vector<MentionCandidate> matches = mention_matches(app.mention_candidates(), query->word, kMaxRows);
    // Pulls the highlight back when fewer rows match: a highlight on row 4 with 2 matches moves to
    // row 1.
    if (!matches.empty())
        state.selected = std::min(state.selected, matches.size() - 1);
    return matches;
}

bool handle_mention_key(ChatApp& app, const ui::KeyPress& key, ui::EventContext& context) {
    // Modified keys and all other keys return false before the list is computed, leaving them to
    // the field.
    if (key.modifiers != ui::mods::kNone)
        return false;
    if (key.key != ui::keys::kUp && key.key != ui::keys::kDown && key.key != ui::keys::kEnter &&
        key.key != ui::keys::kTab && key.key != ui::keys::kEscape)
        return false;
    std::vector<MentionCandidate> matches = mention_list(app);
    // When no list is visible the key is not consumed and reaches the composer.
    if (matches.empty())
        return false;
    MentionCompletion& state = app.interface_state().popups.mention;
    size_t n = matches.size();
    switch (key.key) {
    case ui::keys::kUp:
        // Adds n − 1 instead of subtracting 1 so the unsigned index wraps around: from row 0 of 3
        // it moves to row 2.
        state.selected = (state.selected + n - 1) % n;
        break;
    case ui::keys::kDown:
        state.selected = (state.selected + 1) % n;
        break;
    case ui::keys::kEscape:
        state.dismissed_at = state.at;
        break;
    // Enter and Tab complete the mention.
    default: {
        ui::TextInput& input = state.thread ? app.composers().thread : app.composers().main;
        // Erase "@word" with the field's own key handling, so that one undo
        // step brings the typed word back.
        size_t guard = state.word.size() + 2;
        while (input.cursor_pos() > state.at && guard-- > 0) {
            size_t before = input.cursor_pos();
            input.handle_event(ui::KeyPress{ui::keys::kBackspace, 0, false}, context);
            if (input.cursor_pos() >= before)
                break;
        }
        // The chosen name is inserted with a trailing space, then the state is cleared so that the
        // next call starts from scratch.
        input.insert_at_cursor("@" + matches[state.selected].name + " ");
        state = {};
        break;
    }
    }
    // The highlight or the text has changed, so the next frame must be drawn.
    app.flags().redraw = true;
    return true;
}

void draw_mention_list(ChatApp& app, FramePaint& paint, ui::Rect composer, bool thread) {
    std::vector<MentionCandidate> matches = mention_list(app);
    const MentionCompletion& state = app.interface_state().popups.mention;
    // Each composer calls this for itself; only the composer recorded in state.thread shows the
    // list.
    if (matches.empty() || state.thread != thread)
        return;
    const ui::Theme& theme = paint.theme;
    ui::Scene& scene = paint.scene;
    constexpr double kRow = 34;
    constexpr double kPad = 6;
    constexpr float kNameSize = 13.5f;
    constexpr float kTagSize = 11;
    // The list is at most 280 wide, or the composer's width if narrower. It grows upward from 6
    // above the composer's top; with 3 matches it is 3 × 34 + 12 = 114 high.
    double width = std::min(280.0, composer.width());
    double height = kRow * static_cast<double>(matches.size()) + 2 * kPad;
    ui::Rect panel = ui::Rect::from_xywh(composer.x0, composer.y0 - 6 - height, width, height);
    scene.shadow(panel, ui::Radii::all(12), ui::Color{0, 0, 0, 0.35f}, 14, {0, 4});
    scene.fill_bordered(panel, theme.surface_raised, theme.edge, 1, ui::Radii::all(12));

    std::string_view agent_tag = ui::EmbeddedCatalog::t("chat-mention-agent-tag");
    double name_h = ui::text_metrics::line_height_px(kNameSize);
    for (size_t i = 0; i < matches.size(); ++i) {
        const MentionCandidate& c = matches[i];
        ui::Rect row = ui::Rect::from_xywh(panel.x0 + kPad, panel.y0 + kPad + kRow * static_cast<double>(i),
                                           width - 2 * kPad, kRow);
        bool selected = i == state.selected;
        if (selected)
            scene.fill_rounded(row, 8, theme.accent.with_alpha(0.22f));
        double cy = row.center().y;
        ui::Point at{row.x0 + 10, cy - name_h / 2};
        ui::Size at_size = ui::TextRenderer::draw_text(scene, "@", at, kNameSize, theme.on_surface_muted);
        double name_x = at.x + at_size.width + 2;
        double tag_w = 0;
        // Agents get a tag pill at the row's right, measured first so that the name's room leaves
        // it out.
        if (c.agent) {
            ui::Size s = ui::TextRenderer::measure(agent_tag, kTagSize);
            tag_w = s.width + 12;
            ui::Rect tag{row.x1 - 8 - tag_w, cy - s.height / 2 - 2, row.x1 - 8, cy + s.height / 2 + 2};
            scene.fill_rounded(tag, 6, ui::Colors::lift(theme.surface_raised, 0.72f));
            ui::TextRenderer::draw_text(scene, agent_tag, {tag.x0 + 6, cy - s.height / 2}, kTagSize,
                                        theme.on_surface_muted);
        }
        // The name's room is the row's right edge minus 8 padding, minus the tag and its 8-unit
        // gap when there is one, minus where the name starts.
        double room = row.x1 - 8 - (tag_w > 0 ? tag_w + 8 : 0) - name_x;
        std::string name = ui::TextRenderer::cut_to_fit(c.name, kNameSize, ui::FontWeight::Medium, room);
        ui::TextRenderer::draw_text_weighted(scene, name, {name_x, cy - name_h / 2}, kNameSize,
                                             ui::FontWeight::Medium, theme.on_surface);
    }
}

} // namespace chat::app
