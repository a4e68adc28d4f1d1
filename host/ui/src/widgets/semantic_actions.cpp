/*
 * Lists the semantic actions that each accessibility node kind supports, converts actions to and
 * from their string names through one fixed table, and walks an accessibility tree to collect, for
 * each node that has an id, the actions it can take.
 */
#include <ui/widgets/semantic_actions.h>

#include <array>
#include <utility>

namespace kavu::ui::widget {

namespace {

// The single table that both name lookups scan, so a name and its action always round-trip.
constexpr std::array<std::pair<SemanticAction, std::string_view>, 5> kNames{{
    {SemanticAction::Click, "click"},
    {SemanticAction::Toggle, "toggle"},
    {SemanticAction::Focus, "focus"},
    {SemanticAction::SetValue, "set-value"},
    {SemanticAction::InsertText, "insert-text"},
}};

// Pre-order and depth-first. A node with no id or no actions adds no binding, but its children are
// still visited.
void collect(const AccessNode& node, std::vector<SemanticBinding>& out) {
    std::vector<SemanticAction> actions = semantic_actions_for(node.kind);
    if (!actions.empty() && !node.id.empty())
        out.push_back(SemanticBinding{.node_id = node.id, .actions = std::move(actions)});
    for (const AccessNode& child : node.children)
        collect(child, out);
}

} // namespace

// An action missing from the table gives an empty view.
std::string_view semantic_action_name(SemanticAction action) {
    for (const auto& [a, name] : kNames)
        if (a == action)
            return name;
    return {};
}

// Matching is exact and case-sensitive. An unknown name gives nullopt.
std::optional<SemanticAction> parse_semantic_action(std::string_view name) {
    for (const auto& [a, n] : kNames)
        if (n == name)
            return a;
    return std::nullopt;
}

// Kinds that can be pressed offer Click. Toggles offer Toggle and then Click. Both text field
// kinds offer Focus, SetValue and InsertText. Container and display kinds offer nothing.
std::vector<SemanticAction> semantic_actions_for(AccessKind kind) {
    switch (kind) {
    case AccessKind::Button:
    case AccessKind::Link:
    case AccessKind::MenuItem:
    case AccessKind::ListItem:
    case AccessKind::SelectableItem:
        return {SemanticAction::Click};
    case AccessKind::Toggle:
        return {SemanticAction::Toggle, SemanticAction::Click};
    case AccessKind::TextField:
    case AccessKind::MultilineTextField:
        return {SemanticAction::Focus, SemanticAction::SetValue, SemanticAction::InsertText};
    case AccessKind::Window:
    case AccessKind::Group:
    case AccessKind::Heading:
    case AccessKind::Label:
    case AccessKind::List:
    case AccessKind::Menu:
    case AccessKind::Image:
        return {};
    }
    // Reached only for a value outside the listed enumerators, which gets no actions.
    return {};
}

std::vector<SemanticBinding> semantic_action_bindings(const AccessNode& root) {
    std::vector<SemanticBinding> out;
    collect(root, out);
    return out;
}

} // namespace kavu::ui::widget
