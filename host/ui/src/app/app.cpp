/*
 * Gives App its default behaviour: the three tree queries answer nothing and perform_operation
 * refuses every kind, so an application that overrides none of them offers no resources.
 * perform_resource_action joins the two halves: it asks resource_by_address for the resource,
 * picks the action by id, checks its kind against operation_kinds and hands the payload to
 * perform_operation, which a derived application overrides.
 */
#include <ui/app.h>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace kavu::ui {

std::optional<nlohmann::json> App::resource_tree() {
    return std::nullopt;
}

std::optional<nlohmann::json> App::resource_by_address(std::string_view) {
    return std::nullopt;
}

std::optional<nlohmann::json> App::navigation_tree() {
    return std::nullopt;
}

kavu::Result<nlohmann::json> App::perform_operation(kavu::actions::OperationType, std::string_view kind,
                                                    const nlohmann::json&) {
    return kavu::make_error("unsupported operation kind \"" + std::string(kind) + "\"");
}

namespace {

// The string under `key`, or "" when it is absent or not a string, so a non-string id never
// matches and a non-string kind counts as empty.
std::string text_field(const nlohmann::json& node, const char* key) {
    auto it = node.find(key);
    return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

// Each failed step gives its own error. Example: address "a" with
// {"actions":[{"id":"open","kind":"k","payload":{}}]} and action_id "open" calls
// perform_operation(type, "k", {}) when "k" is among operation_kinds. The first action with a
// matching id decides; later ones with the same id are never tried. The args are not passed on.
kavu::Result<nlohmann::json> App::perform_resource_action(std::string_view address,
                                                          std::string_view action_id,
                                                          kavu::actions::OperationType type,
                                                          const kavu::actions::ActionArgs&) {
    std::optional<nlohmann::json> resource = resource_by_address(address);
    if (!resource || !resource->is_object())
        return kavu::make_error("no resource at " + std::string(address));
    auto actions = resource->find("actions");
    if (actions == resource->end() || !actions->is_array())
        return kavu::make_error(std::string(address) + " offers no actions");
    for (const auto& action : *actions) {
        if (!action.is_object() || text_field(action, "id") != action_id)
            continue;
        std::string kind = text_field(action, "kind");
        auto payload = action.find("payload");
        // An action declared without a kind or with a null or missing payload is reported as not
        // performable rather than skipped.
        if (kind.empty() || payload == action.end() || payload->is_null())
            return kavu::make_error("action \"" + std::string(action_id) + "\" of " + std::string(address) +
                                    " cannot be carried out here");
        std::vector<std::string> kinds = operation_kinds();
        if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
            return kavu::make_error("unsupported action kind \"" + kind + "\"");
        return perform_operation(type, kind, *payload);
    }
    return kavu::make_error(std::string(address) + " has no \"" + std::string(action_id) + "\" action");
}

} // namespace kavu::ui
