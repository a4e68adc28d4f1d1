#include "app/chat_app.h"

#include <nlohmann/json.hpp>

namespace chat::app {

std::optional<nlohmann::json> ChatApp::navigation_tree() {
    return std::nullopt;
}

} // namespace chat::app
