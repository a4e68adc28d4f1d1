#pragma once

#include "actions/chat_action.h"
#include "doc/schema.h"

#include <optional>
#include <string>

namespace chat::doc {

// Applies one action to the document. Never fails: an action whose target is
// missing, a message that fails its checks, or an action with an id, name,
// emoji or other text over its size limit leaves the document unchanged.
void apply_action(Document& doc, const ChatAction& action);

// The same, telling why the document did not change: nothing when the action
// changed it, else the reason ("no channel \"c_x\"", "text is 70000 bytes,
// over the limit of 65536", "message id \"m_1\" is taken", ...).
std::optional<std::string> apply_action_checked(Document& doc, const ChatAction& action);

// The checks a sent message must pass beyond its channel and id: text size,
// attachment name, blob reference and dimensions.
inline constexpr size_t kMaxMessageTextBytes = 65536;
bool is_acceptable_attachment(const Attachment& attachment);

} // namespace chat::doc
