/*
 * Turns an accessibility tree into readable forms: a word for each node kind, a depth-first lookup
 * by id, and an indented JSON dump of the whole tree for inspection. The dump is built recursively
 * by to_json and serialised once by access_tree_json.
 */
#include <ui/access_node.h>

#include <nlohmann/json.hpp>

namespace kavu::ui {

// The words are the "kind" values of the JSON dump; the return after the switch covers values
// outside the enumerators.
std::string_view access_kind_name(AccessKind kind) {
    switch (kind) {
    case AccessKind::Window:
        return "window";
    case AccessKind::Group:
        return "group";
    case AccessKind::Heading:
        return "heading";
    case AccessKind::Label:
        return "label";
    case AccessKind::Button:
        return "button";
    case AccessKind::Toggle:
        return "toggle";
    case AccessKind::List:
        return "list";
    case AccessKind::ListItem:
        return "list item";
    case AccessKind::SelectableItem:
        return "selectable item";
    case AccessKind::TextField:
        return "text field";
    case AccessKind::MultilineTextField:
        return "multi-line text field";
    case AccessKind::Menu:
        return "menu";
    case AccessKind::MenuItem:
        return "menu item";
    case AccessKind::Image:
        return "image";
    case AccessKind::Link:
        return "link";
    }
    return "group";
}

// Pre-order search: a node is tested before its children, so with repeated ids the first in
// document order wins. Recursion depth equals tree depth.
const AccessNode* AccessNode::find(std::string_view node_id) const {
    if (id == node_id)
        return this;
    for (const auto& child : children) {
        if (const auto* found = child.find(node_id))
            return found;
    }
    return nullptr;
}

namespace {
// ordered_json keeps keys in insertion order, so dumps of equal trees are identical; "focused" and
// "live" are written only when set, and "children" is always written, as an empty array for a
// leaf.
nlohmann::ordered_json to_json(const AccessNode& node) {
    nlohmann::ordered_json j;
    j["id"] = node.id;
    j["label"] = node.label;
    j["description"] = node.description;
    j["bounds"] = {node.bounds.x0, node.bounds.y0, node.bounds.x1, node.bounds.y1};
    j["kind"] = access_kind_name(node.kind);
    j["state"] = node.state;
    if (node.focused)
        j["focused"] = true;
    if (node.live != AccessLive::Off)
        j["live"] = node.live == AccessLive::Polite ? "polite" : "assertive";
    auto children = nlohmann::ordered_json::array();
    for (const auto& child : node.children)
        children.push_back(to_json(child));
    j["children"] = std::move(children);
    return j;
}
} // namespace

std::string access_tree_json(const AccessNode& root) {
    // Labels come from user content; invalid UTF-8 is replaced rather than
    // failing the dump.
    return to_json(root).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

} // namespace kavu::ui
