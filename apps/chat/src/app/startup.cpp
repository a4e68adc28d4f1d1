#include "app/startup.h"

#include "actions/action_specs.h"
#include "app/chat_app.h"
#include "app/identity.h"
#include "media/peer_media_net.h"
#include "media/sim_media_net.h"

#include <blobstore/blob_store.h>
#include <blobstore/fs_blob_store.h>
#include <crdt/file.h>
#include <ui/capture.h>
#include <ui/log.h>
#include <ui/wake.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

namespace chat::app {

namespace ui = kavu::ui;

namespace {

constexpr std::string_view kAppDir = "kavu-chat";

// The home directory: HOME, else the password database.
std::optional<std::filesystem::path> home_dir(const EnvLookup& env) {
    if (auto home = env("HOME"); home && !home->empty())
        return std::filesystem::path(*home);
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

} // namespace

std::unique_ptr<MediaNet> choose_media_net(const EnvLookup& env) {
    if (env("DBUS_SESSION_BUS_ADDRESS") || env("WAYLAND_DISPLAY")) {
        auto net = PeerMediaNet::create();
        if (net)
            return net.release_value();
        ui::log::warn("media: peer-to-peer endpoint unavailable, calls stay local: " + net.error_text());
    }
    return std::make_unique<SimMediaNet>();
}

EnvLookup process_env() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
}

std::optional<std::filesystem::path> resolve_data_dir(const EnvLookup& env) {
    if (auto dir = env("KAVU_CHAT_DATA"))
        return std::filesystem::path(*dir);
    // XDG: an absolute XDG_DATA_HOME, else ~/.local/share.
    if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
        return std::filesystem::path(*xdg) / kAppDir;
    if (auto home = home_dir(env))
        return *home / ".local/share" / kAppDir;
    return std::nullopt;
}

std::string document_file_name() {
    return "workspace." + std::string(crdt::kFileExtension);
}

void install_blob_store() {
    blobstore::BlobLimits limits{.max_blob_bytes = 33'554'432,
                                 .max_total_bytes = 268'435'456,
                                 .max_blobs = 8'192,
                                 .max_image_side = 16'384};
    blobstore::set_store(
        std::make_shared<blobstore::FsBlobStore>(blobstore::FsBlobStore::default_root(), limits));
}

namespace {

// The member started by --join before the launch, for the application.
std::unique_ptr<sync::SyncNode>& joined_member() {
    static std::unique_ptr<sync::SyncNode> member;
    return member;
}

// The data directory an interactive run shares through a sync member; none
// with KAVU_CHAT_SYNC=off.
std::optional<std::filesystem::path> sync_member_dir() {
    if (process_env()("KAVU_CHAT_SYNC") == std::optional<std::string>("off"))
        return std::nullopt;
    return resolve_data_dir(process_env());
}

// The sync member of an interactive run on a data directory. A member that
// cannot start is logged and the run goes on unshared.
std::unique_ptr<sync::SyncNode> start_sync_member(const std::optional<std::filesystem::path>& dir,
                                                  const LocalIdentity& identity, crdt::Document replica) {
    if (!dir)
        return nullptr;
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    // The application's persisted document is the one writer of the file
    // in this process.
    auto member = sync::SyncNode::start({.data_dir = *dir,
                                         .user_id = identity.id,
                                         .user_name = identity.name,
                                         .host_keeps_file = true,
                                         .replica = std::move(replica)});
    if (!member) {
        ui::log::warn("sync: the document is not shared in this run: " + member.error_text());
        return nullptr;
    }
    return member.release_value();
}

} // namespace

kavu::Result<void> join_before_launch(std::string_view ticket, std::chrono::milliseconds limit) {
    auto dir = resolve_data_dir(process_env());
    if (!dir)
        return kavu::make_error("no data directory (set KAVU_CHAT_DATA or HOME)");
    if (auto parsed = sync::Ticket::parse(ticket); !parsed)
        return parsed.error();
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    LocalIdentity identity = read_local_identity(dir, IdentitySources::system());
    auto member =
        sync::SyncNode::start({.data_dir = *dir, .user_id = identity.id, .user_name = identity.name});
    if (!member)
        return member.error();
    if (auto joined = (*member)->join(ticket); !joined)
        return joined;
    if (!(*member)->wait_first_sync(limit))
        ui::log::warn("sync: the inviter was not reached yet; the window opens on this document and "
                      "joins when the inviter is back");
    joined_member() = member.release_value();
    return {};
}

std::unique_ptr<ui::App> make_interactive_app() {
    auto app = std::make_unique<ChatApp>();
    std::optional<std::filesystem::path> dir = resolve_data_dir(process_env());
    LocalIdentity identity = read_local_identity(dir, IdentitySources::system());
    // A screen the person asked the desktop to remember is shared again
    // without its dialog.
    if (dir)
        ui::capture::remember_choices_in(*dir / "screen-cast.token");
    if (joined_member()) {
        app->attach_sync(std::move(joined_member()));
    } else {
        // The member's replica is a fork of the document the window opens
        // (what was loaded is shared, not loaded twice); the member starts
        // on a thread of its own, so that the first frame does not wait.
        if (auto member_dir = sync_member_dir())
            app->start_sync_with_replica([dir = std::move(member_dir), identity](crdt::Document replica) {
                auto member = start_sync_member(dir, identity, std::move(replica));
                ui::wake_window_loop();
                return member;
            });
    }
    app->make_interactive(std::move(identity), choose_media_net(process_env()));
    return app;
}

void register_actions(ui::App& app) {
    // The toolkit hands the application back; its decoders live on ChatApp.
    if (auto* chat = dynamic_cast<ChatApp*>(&app))
        register_chat_actions(chat->action_registry());
}

kavu::Result<std::unique_ptr<ui::PersistedDocument>> open_document(std::string_view app_id,
                                                                   const ui::persist::Options& options) {
    auto dir = resolve_data_dir(process_env());
    if (!dir)
        return ui::persist::open(app_id, options);
    return ui::persist::open_migrating(app_id, options, *dir / document_file_name());
}

ui::LaunchDescription launch_description() {
    ui::LaunchDescription description;
    description.app_id = std::string(kAppId);
    description.window_title = std::string(kAppTitle);
    for (std::string_view name : kScenarioNames)
        description.scenario_names.emplace_back(name);
    description.make_app = make_interactive_app;
    description.register_actions = register_actions;
    description.default_window_size = [] { return ui::Size{kDefaultWidth, kDefaultHeight}; };
    description.allow_close = [] { return true; };
    description.open_document = open_document;
    description.default_size = {kDefaultWidth, kDefaultHeight};
    return description;
}

} // namespace chat::app
