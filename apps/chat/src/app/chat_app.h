#pragma once

#include "actions/navigation.h"
#include "actions/perform.h"
#include "actions/resources.h"
#include "actions/view_state.h"
#include "app/identity.h"
#include "app/interface_state.h"
#include "app/people.h"
#include "attachments/attachment_jobs.h"
#include "attachments/export_jobs.h"
#include "audio/call_audio.h"
#include "call/call_controller.h"
#include "call/call_host.h"
#include "media/call_video.h"
#include "render_call/call_picture.h"
#include "sync/sync_node.h"

#include <kavu_actions/action_host.h>
#include <kavu_actions/action_registry.h>
#include <ui/app.h>
#include <ui/capture.h>
#include <ui/continuity.h>
#include <ui/desktop_notifier.h>
#include <ui/floating_surface_provider.h>
#include <ui/image_store.h>
#include <ui/permission.h>
#include <ui/video_player.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace chat::app {

inline constexpr std::string_view kAppId = "org.kavu.chat";
inline constexpr std::string_view kAppTitle = "Kavu Chat";
// The operations of sharing the document: {"open": "invite"|"join"} and
// {"join": TICKET}.
inline constexpr std::string_view kSharingKind = "chat.sharing";
// The continuity layer's messages for calls are addressed here. Kinds:
// "handoff" (the payload is a call continuation to take over), "resume"
// (the continuation stored by restore_call) and "leave".
inline constexpr std::string_view kContinuityNamespace = "kavu.chat";

// Run switches, each set once or flipped by a single path.
struct RunFlags {
    bool live = false;      // an interactive run, never changes after start
    bool starter = false;   // seed the home content instead of the demo (not live)
    bool migrated = false;  // the attachment path migration ran this run
    bool redraw = false;    // a redraw was requested
    bool animating = false; // a flap or panel animation runs
};

// The application's root object. The toolkit owns it and calls its hooks on
// the UI thread; everything it shows is read from the workspace document
// into the view state by the refresh, and every change leaves as a
// ChatAction through dispatch().
//
// Not movable: the call controls keep a reference to it as their host.
// The floating call card is its floating surface; the call continues
// elsewhere through the continuity layer.
class ChatApp final : public kavu::ui::App,
                      public kavu::ui::FloatingSurfaceProvider,
                      public kavu::ui::ContinuityReceiver,
                      public kavu::ui::CallContinuity,
                      private CallHost {
public:
    // The screenshot variant: the demo selection, the default identity and
    // the inert media backend.
    ChatApp();
    ~ChatApp() override;
    ChatApp(const ChatApp&) = delete;
    ChatApp& operator=(const ChatApp&) = delete;

    // Turns this into the interactive variant: live, the system identity,
    // the process's media backend, nothing selected.
    void make_interactive(LocalIdentity identity, std::unique_ptr<MediaNet> media);

    // ---- Toolkit hooks ----
    std::string_view type_name() const override { return "chat::app::ChatApp"; }
    void sync(kavu::ui::SyncContext& context) override;
    // A node for the floating call's area while in a call; its rectangle
    // places the card.
    void build_layout(kavu::ui::LayoutBuilder& builder) override;
    void apply_layout(const kavu::ui::LayoutResult& layout) override;
    void draw(kavu::ui::Scene& scene, const kavu::ui::FrameContext& frame) override;
    bool handle_event(const kavu::ui::Event& event, kavu::ui::EventContext& context) override;
    std::vector<std::string> operation_kinds() const override {
        return {std::string(kOperationKindName), std::string(kSharingKind)};
    }
    std::string display_name() const override { return "ChatApp"; }
    // "Kavu Chat", after the current conversation and its workspace when
    // one is open.
    std::string window_title() const override;
    kavu::ui::Rect window_rect() const override { return m_ui.window; }
    bool menu_shown() const override;
    bool activate_context_menu_item(std::string_view item_id) override;
    std::optional<nlohmann::json> resource_tree() override;
    std::optional<nlohmann::json> resource_by_address(std::string_view address) override;
    std::optional<std::vector<crdt::ChangeHash>> change_checkpoint() override;
    kavu::Result<nlohmann::json> perform_operation(kavu::actions::OperationType type, std::string_view kind,
                                                   const nlohmann::json& payload) override;
    // Any published action by its address: operations go through perform()
    // with the caller's type, chat actions are decoded by the registry and
    // dispatched under the action's own label and its resource.
    kavu::Result<nlohmann::json> perform_resource_action(std::string_view address, std::string_view action_id,
                                                         kavu::actions::OperationType type,
                                                         const kavu::actions::ActionArgs& args) override;
    std::optional<kavu::ui::AccessNode> accessibility_tree() override;
    std::optional<kavu::ui::Rect> focus_rect(int group, size_t index) const override;
    bool move_focus(int group, size_t index) override;
    std::optional<nlohmann::json> navigation_tree() override;
    bool dragging() const override;
    bool needs_another_frame() const override;
    // While in a call: often enough for the call's media to keep pace.
    std::optional<std::chrono::milliseconds> sync_interval() const override;
    std::optional<kavu::ui::Rect> menu_rect() const override;
    bool take_redraw_request() override;
    void draw_with_presence(kavu::ui::Scene& scene, const kavu::ui::FrameContext& frame,
                            const kavu::ui::PresenceCtx& presence) override;

    // ---- The floating call card as the toolkit's floating surface ----
    kavu::ui::FloatingSurfaceProvider* floating_surface_provider() override { return this; }
    std::vector<kavu::ui::FloatingSurface> floating_surfaces() override;
    void draw_floating_surface(std::string_view key, kavu::ui::Scene& scene,
                               const kavu::ui::FrameContext& frame) override;
    bool reattach_floating_surface(std::string_view key) override;
    bool detach_floating_surface(std::string_view key, kavu::ui::Rect rect) override;

    // ---- The call and the continuity layer ----
    kavu::ui::ContinuityReceiver* continuity_receiver() override { return this; }
    kavu::ui::CallContinuity* call_continuity() override { return this; }
    std::string_view continuity_namespace() const override { return kContinuityNamespace; }
    // Takes a hand-off, a resume or a leave for the next synchronisation.
    bool receive_continuity(const kavu::ui::ContinuityMessage& message) override;
    std::optional<std::string> call_snapshot() const override { return m_call->continuation_snapshot(); }
    bool restore_call(std::string_view snapshot) override { return m_call->restore_continuation(snapshot); }
    // "call-started" and "call-state-changed" carry the call's snapshot,
    // "call-resume-failed" the reason.
    std::optional<kavu::ui::ContinuityEvent> take_continuity_event() override;

    // ---- Operations and actions ----
    PerformResult perform(kavu::actions::OperationType type, std::string_view kind, std::string_view payload);
    // Dispatches under the action's own label and resource; a failure is
    // logged and otherwise ignored.
    void dispatch(const ChatAction& action);
    kavu::actions::ActionRegistry& action_registry() { return m_registry; }
    const kavu::actions::ActionHost& action_host() const { return m_actions; }
    // Everything the published resources are built from.
    ResourceContext resource_context() const;

    // ---- Refresh ----
    void refresh();
    void mark_current_channel_read();
    std::string person_name(std::string_view id) const;
    std::vector<MentionCandidate> mention_candidates() const;

    // ---- Selection paths of the interface ----
    void select_inbox();
    void select_current_context();
    void select_channel(std::string_view channel);
    void select_voice_channel(std::string_view channel);

    // ---- Interface actions ----
    bool writing_permitted() const;
    // Sends the focused composer's stored draft.
    void send_from_composer();
    void start_edit(std::string_view message);
    void save_edit();
    void start_rename(RenameTarget target);
    // A key for the rename field; a submit commits the rename.
    void rename_key(const kavu::ui::Event& event, kavu::ui::EventContext& context);
    void commit_rename();
    void toggle_reaction(std::string_view message, std::string_view emoji);
    void create_channel(std::string_view workspace, std::string_view category, ChannelKind kind);
    void create_category(std::string_view workspace);
    void open_context_menu(MenuSubject subject, kavu::ui::Point at);
    void carry_out_menu_item(const MenuSubject& subject, MenuItem item);
    // Stores a composer's text as the draft of what it writes to.
    void store_draft(bool thread_composer, std::string_view text);

    // ---- State, for the frame and for tests ----
    const ViewState& view() const { return m_view; }
    const Selection& selection() const { return m_selection; }
    Selection& selection() { return m_selection; }
    const NavigationFlags& navigation() const { return m_nav; }
    NavigationFlags& navigation() { return m_nav; }
    Composers& composers() { return m_composers; }
    const Composers& composers() const { return m_composers; }
    InterfaceState& interface_state() { return m_ui; }
    const InterfaceState& interface_state() const { return m_ui; }
    const LocalIdentity& identity() const { return m_identity; }
    const PresenceNames& presence() const { return m_presence; }
    // The member that shares the document with other people (invites,
    // joins, presence); none when this run shares nothing.
    // Changes committed here reach it directly, and what it receives from
    // the others is applied to the document straight away.
    void attach_sync(std::unique_ptr<sync::SyncNode> member);
    // A member that starts on a thread of its own (it loads its replica of
    // the document there), so that the window opens without waiting for
    // it: the first synchronisation after it started attaches it. Until
    // then this run shares nothing.
    void attach_sync_when_started(std::future<std::unique_ptr<sync::SyncNode>> starting);
    // The same, with the member's replica forked from this run's document
    // once it is open (sharing what was loaded rather than loading the file
    // a second time): `start` runs on a thread of its own.
    using SyncStarter = std::function<std::unique_ptr<sync::SyncNode>(crdt::Document replica)>;
    void start_sync_with_replica(SyncStarter start) { m_sync_starter = std::move(start); }
    bool sync_starting() const { return m_sync_starting.valid() || m_sync_starter != nullptr; }
    sync::SyncNode* sync_member() const { return m_sync.get(); }

    // ---- Sharing the document ----
    // "Invite people…": the invite dialog with the member's ticket, which is
    // copied to the clipboard. False (and a notice) when this run shares
    // nothing.
    bool open_invite_dialog();
    // "Join a workspace…": the dialog the ticket is pasted into.
    bool open_join_dialog();
    void copy_invite();
    // Joins with the join dialog's ticket; the dialog shows how it went and
    // closes once the inviter's workspaces arrived.
    void submit_join();
    // Joins with a ticket; an error for a malformed one or without sharing.
    kavu::Result<void> join_workspace(std::string_view ticket);
    void close_sharing_dialog();
    // The people connected right now through the sync member, by person id
    // (sorted, without the local person).
    const std::vector<std::string>& connected_people() const { return m_connected; }
    // An attachment's blob this member lacks and is asking the others for.
    bool fetching_blob(std::string_view key) const { return m_sync && m_sync->fetching_blob(key); }
    RunFlags& flags() { return m_flags; }
    const RunFlags& flags() const { return m_flags; }
    CallController& call() { return *m_call; }
    const CallController& call() const { return *m_call; }
    kavu::ui::PermissionContext& permissions() { return m_permissions; }
    const kavu::ui::PermissionContext& permissions() const { return m_permissions; }
    kavu::ui::ImageStore& images() { return *m_images; }
    crdt::Document* current_document() { return m_doc; }
    const crdt::Document* current_document() const { return m_doc; }
    // The latest call video per sender, for the stage and the card.
    render_call::CallFrames& call_frames() { return m_call_frames; }
    const render_call::CallFrames& call_frames() const { return m_call_frames; }
    // The instant the message list's day labels count from: the interface
    // clock in an interactive run or when a clock is set, else the fixed
    // reference day of the screenshots.
    int64_t day_reference() const;
    // The call's sound: capture, playback per sender, cues.
    const audio::CallAudio& call_audio() const { return *m_audio; }
    // The call's video: camera, screen, decoders per sender.
    const video::CallVideo& call_video() const { return *m_video; }
    // Stage 3 of the synchronisation: the screen-capture request's answer.
    void poll_screen_share();
    bool screen_capture_pending() const { return m_capture_request != nullptr; }
    // Where screen-capture requests go instead of the desktop portal, and
    // the pipeline a node is captured with instead of PipeWire (tests and
    // benchmarks).
    void set_screen_capture_requester(
        std::function<std::shared_ptr<kavu::ui::capture::ScreenCaptureChannel>()> requester) {
        m_capture_requester = std::move(requester);
    }
    void set_screen_launch(std::function<std::string(uint32_t)> launch) {
        m_screen_launch = std::move(launch);
    }
    // Seconds since the epoch for the interface's own actions. Unset: the
    // system clock.
    void set_clock(std::function<int64_t()> clock) { m_clock = std::move(clock); }
    // Where imports start instead of the attachment jobs; false refuses.
    // Unset: import_attachment().
    void set_import_starter(std::function<bool(const std::string&, const std::string&)> start) {
        m_start_import = std::move(start);
    }

    // ---- Attachments ----
    // Starts importing a file into a conversation (a picker row, the
    // ImportAttachment operation); false when it is refused.
    bool import_attachment(const std::string& channel, const std::string& path);
    // Sharing files needs both reading files and writing messages.
    bool attachments_permitted() const;
    // A file dropped on the window: imported into the current conversation
    // like a picked one, under the same limits.
    bool drop_file(const std::string& path);
    attachments::AttachmentJobs& attachments() { return *m_attachments; }
    const attachments::AttachmentJobs& attachments() const { return *m_attachments; }
    // Replaces the listing and import work (tests and benchmarks); drops
    // whatever is pending.
    void set_attachment_work(attachments::AttachmentJobs::Work work);
    // "Save as…" and "Open" on the attachment of a message: the stored bytes
    // go where the person chooses (or into the download directory), or to
    // the desktop's default application. False when the message has no
    // attachment or another export is under way.
    bool save_attachment(const std::string& message);
    bool open_attachment(const std::string& message);
    const attachments::ExportJobs& exports() const { return *m_exports; }
    void set_export_work(attachments::ExportJobs::Work work);
    // Shows a short status line over the conversation.
    void show_notice(std::string text);

    // ---- Links in messages ----
    // Hands an address of a message's link to the desktop's default handler
    // (the OpenURI portal, else xdg-open); the app itself fetches nothing.
    // Only http, https and mailto addresses go out.
    void open_link(const std::string& address);
    // Where opened links go instead (tests).
    void set_link_opener(std::function<void(const std::string&)> opener) {
        m_link_opener = std::move(opener);
    }
    // Puts text on the clipboard; false without a window's services.
    bool copy_to_clipboard(std::string text);

    // ---- Notifications ----
    // Where desktop notifications go; interactive runs make their own.
    void set_notifier(std::unique_ptr<kavu::ui::DesktopNotifier> notifier) {
        m_notifier = std::move(notifier);
    }
    bool window_focused() const { return m_window_focused; }

private:
    static constexpr std::string_view kOperationKindName = "chat.operation";

    // CallHost
    void dispatch(const ChatAction& action, std::string_view label) override;
    std::string local_user() const override { return m_identity.id; }
    const doc::Document& document() const override;
    std::string current_workspace() const override { return m_selection.workspace; }
    bool permitted(CallPermission permission) const override;
    void reset_call_stage() override;
    void play_tone(CallTone tone) override;
    void capture_media() override;
    void stop_media_source(MediaKind kind) override;
    void reset_call_media() override;
    void route_media(const MediaPacket& packet) override;
    kavu::Result<void> start_screen_capture() override;
    void stop_screen_share() override;

    void seed();
    // Stage 8b of the synchronisation: changes to and from the sync member,
    // who is connected, and a join under way.
    void exchange_with_member();
    void follow_join();
    // Asks the peers for the blobs of the shown messages that are missing
    // here; pictures whose blob arrived load again.
    void fetch_missing_blobs();
    // Marks the people connected now as present and the others as away.
    void apply_connected_presence();
    // The actions of sharing as resources: "invite" on every workspace, and
    // the sharing resource with "invite" and "join".
    void add_sharing_actions(kavu::actions::Resource& resource) const;
    std::optional<kavu::actions::Resource> sharing_resource() const;
    kavu::Result<nlohmann::json> perform_sharing(const nlohmann::json& payload);
    // The resource at an address, with the sharing actions of this run.
    std::optional<kavu::actions::Resource> published_resource(std::string_view address) const;
    void dispatch_labelled(const ChatAction& action, std::string label);
    std::string first_channel_in_sidebar_order(std::string_view workspace) const;
    void refresh_composers();
    int64_t interface_now() const;
    void close_thread();
    void reset_message_list();
    void close_popups_for_edit();
    // Stage 7 of the synchronisation: listing and import results.
    void collect_attachment_results();
    void post_attachment(const attachments::ImportPost& post);
    bool start_export(const std::string& message, attachments::ExportRequest::Kind kind);
    void collect_export_results();
    // New messages from others that mention the local person or continue a
    // thread they take part in raise a notification while the window is in
    // the background (or shows another conversation).
    void notify_new_messages();
    bool deserves_notification(const ChannelEntry& channel, const MessageView& message,
                               const std::vector<MessageView>& conversation) const;
    void open_activated_notifications(kavu::ui::WindowServices& services);

    LocalIdentity m_identity;
    ViewState m_view;
    PresenceNames m_presence;
    Selection m_selection;
    NavigationFlags m_nav;
    Composers m_composers;
    InterfaceState m_ui;
    RunFlags m_flags;

    kavu::actions::ActionRegistry m_registry;
    kavu::actions::ActionHost m_actions;
    std::unique_ptr<kavu::ui::ImageStore> m_images;
    kavu::ui::PermissionContext m_permissions = kavu::ui::PermissionContext::permissive();
    std::unique_ptr<CallController> m_call;
    render_call::CallFrames m_call_frames;
    std::unique_ptr<audio::CallAudio> m_audio;
    std::unique_ptr<video::CallVideo> m_video;
    std::unique_ptr<kavu::ui::VideoPlayer> m_preview;
    std::shared_ptr<kavu::ui::capture::ScreenCaptureChannel> m_capture_request;
    std::function<std::shared_ptr<kavu::ui::capture::ScreenCaptureChannel>()> m_capture_requester;
    std::function<std::string(uint32_t)> m_screen_launch;
    // The desktop's session of the screen being shared; dropping it ends
    // the portal's stream.
    std::shared_ptr<kavu::ui::capture::ScreenCastSession> m_screen_session;
    std::unique_ptr<attachments::AttachmentJobs> m_attachments;
    std::unique_ptr<attachments::ExportJobs> m_exports;
    // Copies saved for opening, by blob key: opened again, they are reused.
    std::map<std::string, std::filesystem::path> m_opened_copies;

    std::unique_ptr<kavu::ui::DesktopNotifier> m_notifier;
    bool m_window_focused = true;
    // What the notifications have looked at in each conversation: its
    // revision, and its newest messages (time and the ids at that time).
    struct NotifyMark {
        uint64_t revision = 0;
        int64_t newest = 0;
        std::vector<std::string> at_newest;
    };
    std::map<std::string, NotifyMark, std::less<>> m_notify_marks;
    bool m_notify_started = false;
    std::unique_ptr<sync::SyncNode> m_sync;
    std::future<std::unique_ptr<sync::SyncNode>> m_sync_starting;
    SyncStarter m_sync_starter;
    // The document's clock when its changes last went to the member.
    std::optional<std::map<crdt::ActorId, uint64_t>> m_pushed_clock;
    // Set by the member's network thread when a peer's changes arrived.
    std::shared_ptr<std::atomic<bool>> m_member_news = std::make_shared<std::atomic<bool>>(true);
    std::vector<std::string> m_connected;
    // Set by the member when a blob asked of the peers arrived; the keys
    // already asked for.
    std::shared_ptr<std::atomic<bool>> m_blob_news = std::make_shared<std::atomic<bool>>(false);
    std::set<std::string, std::less<>> m_wanted_blobs;

    // What the last refresh read from: the document's revision, the
    // selection it resolved and the local person. A refresh with the same
    // inputs would read the same view, so it only brings the composers up
    // to date; the same holds for the read marking of the current channel.
    struct ReadInputs {
        uint64_t revision = 0;
        std::string workspace;
        std::string context_workspace;
        std::string channel;
        std::string identity;
        bool operator==(const ReadInputs&) const = default;
    };
    std::optional<ReadInputs> m_refreshed;
    std::optional<ReadInputs> m_read_marked;
    // Channel walks kept between refreshes while their channel is unchanged.
    doc::ChannelFigures m_figures;
    doc::MessageReadState m_message_reads;

    // The document of the last synchronisation; hooks between two
    // synchronisations act on it. The toolkit keeps it alive while it calls.
    crdt::Document* m_doc = nullptr;
    // The window's services as of the last synchronisation or event (the
    // clipboard); the toolkit keeps them alive while it calls.
    kavu::ui::WindowServices* m_services = nullptr;
    std::function<void(const std::string&)> m_link_opener;
    std::function<int64_t()> m_clock;
    std::function<bool(const std::string&, const std::string&)> m_start_import;
    // The message last sent from the main composer until a frame drew it
    // (its drawing is logged at debug level, for benchmarks).
    std::optional<std::string> m_sent_undrawn;
};

} // namespace chat::app
