#pragma once

#include "app/frame/hit_target.h"

#include <optional>
#include <string>
#include <string_view>

namespace chat::app {

// The stable name of a target in the accessibility tree ("chat.send",
// "chat.channel:c_1"). Targets that never get a node (MessageMenu,
// CallDragHandle, Dismiss) are named "chat.control:" and their debug form.
std::string semantic_id(const HitTarget& target);

// The debug form of a target: its kind's name and its payload fields,
// e.g. MessageMenu("m_1").
std::string debug_form(const HitTarget& target);
std::string_view hit_kind_name(HitKind kind);

// Parses a semantic id back into its target; anchors are not part of an id
// and come back as the origin. Nothing for an id that names no target.
std::optional<HitTarget> parse_semantic_id(std::string_view id);

} // namespace chat::app
