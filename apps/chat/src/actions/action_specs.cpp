/*
 * Bridges chat actions and operations to the generic action registry. ApplicableChatAction wraps
 * one ChatAction so the registry can apply it to a document, and register_chat_actions installs
 * the decoder that turns a kActionKind JSON payload back into that wrapper. The payload_json
 * overloads encode a value with encode_json and parse it again, so every spec carries exactly the
 * JSON the decoder reads. action_spec and operation_spec build the published ActionSpec entries:
 * actions are marked destructive where is_destructive says so, and operations are classed as
 * Effect or View.
 */
#include "actions/action_specs.h"

#include "actions/action_json.h"
#include "actions/action_presentation.h"
#include "doc/apply.h"

#include <base/fatal.h>

namespace chat {

using kavu::actions::ActionSpec;
using kavu::actions::OperationType;

std::string ApplicableChatAction::debug_string() const {
    return encode_json(m_action);
}

// apply_action_checked returns a reason only when the action left the document unchanged. That
// reason becomes the error, prefixed with the action's presented label; any other outcome counts
// as success.
kavu::Result<void> ApplicableChatAction::apply(crdt::Document& doc) const {
    // An action that leaves the document as it was is not a change: the
    // caller hears why instead of a success.
    if (std::optional<std::string> unchanged = doc::apply_action_checked(doc, m_action))
        return kavu::make_error(present_action(m_action).label + " changed nothing: " + *unchanged);
    return {};
}

void register_chat_actions(kavu::actions::ActionRegistry& registry) {
    registry.register_decoder(
        std::string(kActionKind),
        [](std::string_view payload) -> kavu::Result<std::unique_ptr<kavu::actions::ApplicableAction>> {
            // A payload that does not decode hands its decode error back to the registry instead
            // of a wrapper.
            auto decoded = decode_json<ChatAction>(payload);
            if (!decoded)
                return decoded.error();
            return std::unique_ptr<kavu::actions::ApplicableAction>(
                std::make_unique<ApplicableChatAction>(decoded.release_value()));
        });
}

nlohmann::json payload_json(const ChatAction& action) {
    // The parse runs with exceptions off (no callback, false), so bad JSON yields a discarded
    // value, which is fatal here rather than returned.
    auto parsed = nlohmann::json::parse(encode_json(action), nullptr, false);
    if (parsed.is_discarded())
        kavu::fatal("encode chat action");
    return parsed;
}

nlohmann::json payload_json(const ChatOperation& operation) {
    auto parsed = nlohmann::json::parse(encode_json(operation), nullptr, false);
    if (parsed.is_discarded())
        kavu::fatal("ChatOperation is always serializable");
    return parsed;
}

ActionSpec action_spec(std::string id, std::string label, const ChatAction& action) {
    ActionSpec spec =
        ActionSpec::action(std::move(id), std::move(label), std::string(kActionKind), payload_json(action));
    if (is_destructive(action))
        spec.destructive();
    return spec;
}

OperationType declared_type(const ChatOperation& operation) {
    // Only attachment import is declared an Effect; every other operation variant is a View.
    return std::holds_alternative<ChatOperation::ImportAttachment>(operation.value) ? OperationType::Effect
                                                                                    : OperationType::View;
}

ActionSpec operation_spec(std::string id, std::string label, const ChatOperation& operation) {
    return ActionSpec::operation(std::move(id), std::move(label), std::string(kOperationKind),
                                 declared_type(operation), payload_json(operation));
}

} // namespace chat
