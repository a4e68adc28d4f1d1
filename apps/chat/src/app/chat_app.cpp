/*
 * Implements the chat application object that the toolkit drives. Construction sets up the image
 * store, call, audio, video and attachment services with a demonstration selection, and
 * make_interactive turns it into a live session with a real identity and an empty selection.
 * Document changes go through dispatch, which wraps a ChatAction with a context naming the
 * affected resource and hands it to the action host; published resources come from the chat
 * resource builders plus the sharing resource. Each frame merges presence with the sync peers
 * before drawing, and events, menus and the redraw and sync scheduling are answered from shared
 * state such as m_flags.redraw.
 */
#include "app/chat_app.h"

#include "app/frame/frame.h"
#include "app/frame/message_list.h"
#include "app/frame/message_rows.h"
#include "app/interaction/interaction.h"

#include "actions/action_json.h"
#include "actions/action_presentation.h"
#include "actions/action_specs.h"
#include "actions/text.h"
#include "media/sim_media_net.h"

#include <blobstore/blob_store.h>
#include <spdlog/spdlog.h>
#include <ui/log.h>
#include <ui/scene.h>
#include <ui/text_renderer.h>

#include <charconv>
#include <chrono>
#include <ctime>

namespace chat::app {

using kavu::actions::ActionContext;
using kavu::actions::OperationType;
namespace ui = kavu::ui;

namespace {

// Addresses with this prefix name stored blobs; the rest of the address is the key.
constexpr std::string_view kBlobScheme = "kavu-blob://";

// Images are loaded by address: stored blobs by key, files of the
// attachment picker by path, the demo pictures drawn on request.
std::optional<std::vector<uint8_t>> load_image(const std::string& address) {
    // rfind at position 0 is a prefix test. Any address that matches neither prefix is asked of
    // the demo pictures.
    if (address.rfind(kBlobScheme, 0) == 0)
        return blobstore::get(std::string_view(address).substr(kBlobScheme.size()));
    if (address.rfind(attachments::kListedFileScheme, 0) == 0)
        return attachments::read_listed_file(address.substr(attachments::kListedFileScheme.size()));
    return demo_image_bytes(address);
}

ActionContext app_defaults() {
    return ActionContext{.app_id = "org.kavu.Chat", .app_name = "Chat"};
}

} // namespace

// Parses the key as a decimal index. Trailing characters, a negative value or one at or above
// kMenuItemCount gives nothing. Example: "3" gives item 3, while "3a" and "-1" give nothing.
std::optional<MenuItem> menu_item_for_key(std::string_view key) {
    int code = -1;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), code);
    if (ec != std::errc() || end != key.data() + key.size() || code < 0 || code >= kMenuItemCount)
        return std::nullopt;
    return static_cast<MenuItem>(code);
}

std::string_view menu_item_label(MenuItem item) {
    switch (item) {
    case MenuItem::Rename:
        return "Rename";
    case MenuItem::Delete:
        return "Delete";
    case MenuItem::MoveUp:
        return "Move up";
    case MenuItem::MoveDown:
        return "Move down";
    case MenuItem::NewTextChannel:
        return "New text channel";
    case MenuItem::NewVoiceChannel:
        return "New voice channel";
    case MenuItem::NewCategory:
        return "New category";
    case MenuItem::CollapseExpand:
        return "Collapse / expand";
    case MenuItem::ArchiveUnarchive:
        return "Archive / unarchive";
    case MenuItem::EditMessage:
        return "Edit message";
    case MenuItem::PinUnpin:
        return "Pin / unpin";
    case MenuItem::DeleteMessage:
        return "Delete message";
    case MenuItem::AddReaction:
        return "Add reaction";
    case MenuItem::ReplyInThread:
        return "Reply in thread";
    case MenuItem::CopyText:
        return "Copy text";
    case MenuItem::OpenAttachment:
        return "Open";
    case MenuItem::SaveAttachment:
        return "Save as…";
    case MenuItem::InvitePeople:
        return "Invite people…";
    }
    // Reached only for a value outside the enumeration.
    return "";
}

bool menu_item_writes(MenuItem item) {
    // These six items may run even when writing is not permitted (see activate_context_menu_item);
    // every other item counts as a write.
    return item != MenuItem::AddReaction && item != MenuItem::ReplyInThread && item != MenuItem::CopyText &&
           item != MenuItem::OpenAttachment && item != MenuItem::SaveAttachment &&
           item != MenuItem::InvitePeople;
}

// The call controller starts on a simulated media net, which make_interactive replaces when it is
// given a real one. The decoder is registered here so that encoded actions can be dispatched.
ChatApp::ChatApp()
    : m_actions(app_defaults()), m_images(ui::ImageStore::create(load_image)),
      m_call(
          std::make_unique<CallController>(static_cast<CallHost&>(*this), std::make_unique<SimMediaNet>())),
      m_audio(std::make_unique<audio::CallAudio>()), m_video(std::make_unique<video::CallVideo>()),
      m_preview(std::make_unique<ui::VideoPlayer>()),
      m_attachments(std::make_unique<attachments::AttachmentJobs>()),
      m_exports(std::make_unique<attachments::ExportJobs>()) {
    register_chat_actions(m_registry);
    // The demonstration selection: the design conversation with its thread.
    m_selection.workspace = "ws_acme";
    m_selection.context_workspace = "ws_acme";
    m_selection.channel = "c_crit";
    m_selection.thread = "m_concept";
    m_nav.thread_shown = true;
}

ChatApp::~ChatApp() {
    // Quitting while in a call leaves it, so that the others stop listing
    // this person in it. The toolkit drops the application before it saves
    // the document for the last time.
    if (m_flags.live && m_doc && m_call && m_call->call().in_call) {
        m_call->set_pending_leave();
        m_call->run_pending_leave();
    }
}

// A null media keeps the existing call controller. The demonstration selection is cleared, so a
// live session starts with nothing selected and no thread shown.
void ChatApp::make_interactive(LocalIdentity identity, std::unique_ptr<MediaNet> media) {
    m_flags.live = true;
    m_identity = std::move(identity);
    m_notifier = std::make_unique<ui::DesktopNotifier>("Kavu Chat", std::string(kAppId));
    if (media)
        m_call = std::make_unique<CallController>(static_cast<CallHost&>(*this), std::move(media));
    m_selection.workspace.clear();
    m_selection.context_workspace.clear();
    m_selection.channel.clear();
    m_selection.thread.reset();
    m_nav.thread_shown = false;
}

// ---- Dispatch ----

int64_t ChatApp::day_reference() const {
    // A demonstration run without a clock uses a fixed reference, so day labels do not depend on
    // when it runs; live or clocked runs use the current time.
    return m_flags.live || m_clock ? interface_now() : kDayLabelReference;
}

int64_t ChatApp::interface_now() const {
    // An injected clock wins; otherwise wall time, with a fixed value in place of a negative
    // reading.
    if (m_clock)
        return m_clock();
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A clock set before the epoch still gives new messages a sane time.
    return secs < 0 ? 1782477600 : secs;
}

void ChatApp::dispatch(const ChatAction& action) {
    dispatch_labelled(action, present_action(action).label);
}

void ChatApp::dispatch(const ChatAction& action, std::string_view label) {
    dispatch_labelled(action, std::string(label));
}

// Without a document the action is dropped with a warning. The given label replaces the presented
// one, but the resource kind, id and display name still come from present_action.
void ChatApp::dispatch_labelled(const ChatAction& action, std::string label) {
    if (!m_doc) {
        ui::log::warn("action dispatch failed: no workspace document is open");
        return;
    }
    ActionPresentation shown = present_action(action);
    ActionContext context{.label = std::move(label),
                          .resource_kind = shown.resource_kind,
                          .resource_id = shown.resource_id,
                          .resource_name = resource_display_name(shown.resource_kind, shown.resource_id),
                          .time = interface_now()};
    // The host records the checkpoint and logs a failure; the interface
    // carries on either way.
    (void)m_actions.dispatch_with_context(*m_doc, kActionKind, ApplicableChatAction(action), context);
}

std::optional<std::vector<crdt::ChangeHash>> ChatApp::change_checkpoint() {
    return m_actions.take_checkpoint();
}

// ---- CallHost ----

const doc::Document& ChatApp::document() const {
    // A static empty document gives callers a reference even when no document is open.
    static const crdt::Document kEmpty;
    return m_doc ? *m_doc : kEmpty;
}

bool ChatApp::permitted(CallPermission permission) const {
    // Each call permission maps to one toolkit permission; any other value is refused.
    switch (permission) {
    case CallPermission::Microphone:
        return m_permissions.check(ui::Permission::RecordAudio);
    case CallPermission::Camera:
        return m_permissions.check(ui::Permission::RecordVideo);
    case CallPermission::ScreenCapture:
        return m_permissions.check(ui::Permission::CaptureScreen);
    }
    return false;
}

// ---- Resources and operations ----

ResourceContext ChatApp::resource_context() const {
    // The clock is left empty, so actions built from this context take their times from the wall
    // clock through clock_now, not from m_clock.
    return ResourceContext{.view = m_view,
                           .doc = m_doc,
                           .current_workspace = m_selection.workspace,
                           .current_channel = m_selection.channel,
                           .local_person = m_identity.id,
                           .mention_people = mention_candidates(),
                           .clock = {}};
}

std::optional<nlohmann::json> ChatApp::resource_tree() {
    // Each chat root gets its sharing actions before serialisation; the sharing resource, when
    // there is one, is appended as a root of its own.
    nlohmann::json roots = nlohmann::json::array();
    for (auto& r : chat::resource_tree(resource_context())) {
        add_sharing_actions(r);
        roots.push_back(resource_json(r));
    }
    if (auto sharing = sharing_resource())
        roots.push_back(resource_json(*sharing));
    return roots;
}

std::optional<kavu::actions::Resource> ChatApp::published_resource(std::string_view address) const {
    // Chat addresses are tried first. Only when none matches is the sharing resource compared by
    // its encoded address, and it is then returned without extra sharing actions.
    auto r = chat::resource_by_address(resource_context(), address);
    if (!r) {
        auto sharing = sharing_resource();
        if (sharing && sharing->address().encode() == address)
            return sharing;
        return std::nullopt;
    }
    add_sharing_actions(*r);
    return r;
}

std::optional<nlohmann::json> ChatApp::resource_by_address(std::string_view address) {
    auto r = published_resource(address);
    if (!r)
        return std::nullopt;
    return resource_json(*r);
}

PerformResult ChatApp::perform(OperationType type, std::string_view kind, std::string_view payload) {
    // Imports go through m_start_import when it is set and through import_attachment otherwise.
    auto start_import = [this](const std::string& channel, const std::string& path) {
        return m_start_import ? m_start_import(channel, path) : import_attachment(channel, path);
    };
    PerformContext context{.view = m_view, .doc = m_doc, .start_import = start_import};
    NavigationTarget target{m_selection, m_nav};
    PerformResult result = chat::perform_operation(type, kind, payload, context, target);
    // Failed and NotHandled results come back untouched. Only Done changes the interface: it may
    // open the right panel, drops thread focus when no thread is shown, and requests a redraw.
    if (result.status != PerformStatus::Done)
        return result;
    if (target.open_right_panel)
        m_ui.frame.right.override_open = true;
    if (!m_nav.thread_shown)
        m_composers.thread_focus = false;
    // The next synchronisation refreshes the view from the new selection.
    m_flags.redraw = true;
    return result;
}

kavu::Result<nlohmann::json> ChatApp::perform_operation(OperationType type, std::string_view kind,
                                                        const nlohmann::json& payload) {
    if (kind == kSharingKind) {
        // Sharing opens dialogs and connects to other members: an Effect.
        if (type != OperationType::Effect)
            return kavu::make_error("sharing requires an Effect operation");
        return perform_sharing(payload);
    }
    // A string payload is passed on as its text and any other JSON is dumped, so both reach
    // perform as text.
    std::string text = payload.is_string() ? payload.get<std::string>() : payload.dump();
    PerformResult result = perform(type, kind, text);
    switch (result.status) {
    case PerformStatus::Done:
        return nlohmann::json{{"status", "done"}};
    case PerformStatus::Failed:
        return kavu::make_error(result.message);
    case PerformStatus::NotHandled:
        break;
    }
    // Operations the chat does not handle fall back to the base App.
    return App::perform_operation(type, kind, payload);
}

kavu::Result<nlohmann::json> ChatApp::perform_resource_action(std::string_view address,
                                                              std::string_view action_id, OperationType type,
                                                              const kavu::actions::ActionArgs& args) {
    // The action is looked up on the resource as it is published now, so only actions the resource
    // currently offers can run.
    std::optional<kavu::actions::Resource> resource = published_resource(address);
    if (!resource)
        return kavu::make_error("no resource at " + std::string(address));
    const auto& specs = resource->actions();
    auto spec = std::find_if(specs.begin(), specs.end(), [&](const auto& s) { return s.id() == action_id; });
    if (spec == specs.end())
        return kavu::make_error(std::string(address) + " has no \"" + std::string(action_id) + "\" action");
    kavu::actions::EncodedAction encoded = spec->encode(args);
    // Operations keep the caller's type. Document actions must be of the chat kind, must not run
    // as a Query and need an open document.
    if (spec->operation_type())
        return perform_operation(type, encoded.kind, nlohmann::json(encoded.payload));
    if (encoded.kind != kActionKind)
        return kavu::make_error("unsupported action kind \"" + encoded.kind + "\"");
    // A query only answers; it never changes the document.
    if (type == OperationType::Query)
        return kavu::make_error("\"" + spec->label() + "\" changes the workspace and cannot run as a Query");
    if (!m_doc)
        return kavu::make_error("no workspace document is open");
    const kavu::actions::ActionAddress& at = resource->address();
    // Unlike dispatch_labelled, the context names the resource by its published title, and a
    // failure is returned to the caller instead of only being logged.
    ActionContext context{.label = spec->label(),
                          .resource_kind = at.kind,
                          .resource_id = at.id,
                          .resource_name = resource->title(),
                          .time = interface_now()};
    auto dispatched = m_actions.dispatch_encoded(*m_doc, m_registry, encoded, context);
    if (!dispatched)
        return kavu::make_error(dispatched.error_text());
    m_flags.redraw = true;
    return nlohmann::json{{"status", "done"}};
}

// ---- Frame ----

void ChatApp::draw(ui::Scene& scene, const ui::FrameContext& frame) {
    draw_frame(*this, scene, frame);
}

void ChatApp::draw_with_presence(ui::Scene& scene, const ui::FrameContext& frame,
                                 const ui::PresenceCtx& given) {
    // The members connected through the document's sync member are present
    // too; the toolkit does not know them.
    ui::PresenceCtx presence = given;
    // A sync peer is added only if it has a user id, is not the local person and is not already
    // listed; a peer without a name is shown by its id.
    if (m_sync) {
        std::vector<ui::PresenceParticipant> people = given.participants();
        for (const sync::PeerView& peer : m_sync->connected())
            if (!peer.user.empty() && peer.user != m_identity.id && !given.lists(peer.user))
                people.push_back({peer.user, peer.name.empty() ? peer.user : peer.name});
        presence = ui::PresenceCtx(given.self_id(), given.self_name() ? given.self_name() : m_identity.name,
                                   std::move(people));
    }
    m_identity.adopt_presence(presence.self_id(), presence.self_name());
    // Names and colours of people no longer present are dropped. A present participant whose
    // trimmed name is empty is skipped, so any name recorded for them earlier stays.
    std::erase_if(m_presence.names, [&](const auto& e) { return !presence.lists(e.first); });
    std::erase_if(m_presence.colors, [&](const auto& e) { return !presence.lists(e.first); });
    for (const ui::PresenceParticipant& p : presence.participants()) {
        std::string_view name = trim(p.name);
        if (name.empty())
            continue;
        m_presence.names[p.id] = std::string(name);
        m_presence.colors[p.id] = presence.color_for(p.id);
    }
    draw(scene, frame);
    // From a key press to the message on screen, for anyone looking into a
    // slow send (KAVU_LOG=debug): when the frame that shows it was drawn, on
    // the system's monotonic clock (comparable across processes).
    if (m_sent_undrawn) {
        // m_sent_undrawn is cleared once its row has a non-empty rectangle, so each sent message
        // is logged only once.
        for (const auto& [id, rect] : m_ui.frame.message_rows) {
            if (id != *m_sent_undrawn || rect.is_empty())
                continue;
            timespec mono{};
            clock_gettime(CLOCK_MONOTONIC, &mono);
            spdlog::debug("sent message drawn: {} monotonic {:.1f} ms", id,
                          double(mono.tv_sec) * 1e3 + double(mono.tv_nsec) / 1e6);
            m_sent_undrawn.reset();
            break;
        }
    }
}

bool ChatApp::handle_event(const ui::Event& event, ui::EventContext& context) {
    // A floating card handed back during this event starts its glide now.
    m_ui.call_overlay.now = context.now;
    m_services = &context.services;
    // A file drop is consumed here. A focus change is recorded and still passed on to
    // handle_app_event.
    if (const auto* dropped = std::get_if<ui::FileDropped>(&event))
        return drop_file(dropped->path);
    if (const auto* focus = std::get_if<ui::FocusChange>(&event))
        m_window_focused = focus->focused;
    return handle_app_event(*this, event, context);
}

bool ChatApp::menu_shown() const {
    // The menu counts as shown only while it is open and has a subject.
    return m_ui.menu.is_open() && m_ui.menu_subject.has_value();
}

std::optional<ui::Rect> ChatApp::menu_rect() const {
    if (!menu_shown())
        return std::nullopt;
    return m_ui.menu.rect();
}

bool ChatApp::activate_context_menu_item(std::string_view item_id) {
    // Only item ids with the context-menu prefix are handled, and only while there is a subject.
    if (item_id.rfind(ui::ContextMenu::kItemIdPrefix, 0) != 0 || !m_ui.menu_subject)
        return false;
    auto response = m_ui.menu.perform_semantic_action(item_id);
    if (!response || !response->chosen)
        return false;
    // The subject is copied before the menu may reset it. A writing item runs only when writing is
    // permitted; true is returned once a choice was made, even if the item did not run.
    MenuSubject subject = *m_ui.menu_subject;
    std::optional<MenuItem> item = menu_item_for_key(m_ui.menu.items().at(*response->chosen).key);
    if (!response->stays_open) {
        m_ui.menu.close();
        m_ui.menu_subject.reset();
    }
    if (item && (writing_permitted() || !menu_item_writes(*item)))
        carry_out_menu_item(subject, *item);
    m_flags.redraw = true;
    return true;
}

bool ChatApp::dragging() const {
    return m_ui.floating_call.is_dragging();
}

bool ChatApp::needs_another_frame() const {
    // Attachment work is collected by the synchronisation, which runs with
    // every frame; a notice goes by itself after a while. A picture that
    // finished loading after the last frame asked for it still needs a
    // frame that draws it.
    return m_flags.animating || m_ui.floating_call.is_handoff_animating(m_ui.call_overlay.now) ||
           m_ui.tooltips.is_pending() || !m_images->is_idle() || m_images->take_settled() ||
           m_attachments->busy() || m_exports->busy() || !m_ui.notice.text.empty();
}

std::optional<std::chrono::milliseconds> ChatApp::sync_interval() const {
    // Each synchronisation's media tick captures, sends and receives the
    // call's packets (20 ms of sound each); between frames it still has to
    // run, or the call falls silent while nothing moves on screen.
    if (m_call->call().in_call)
        return std::chrono::milliseconds(10);
    return std::nullopt;
}

bool ChatApp::take_redraw_request() {
    // The call's request is taken first so that it is consumed every time, even when
    // m_flags.redraw alone would already answer true.
    bool call_redraw = m_call->take_redraw_request();
    return std::exchange(m_flags.redraw, false) || call_redraw;
}

} // namespace chat::app
