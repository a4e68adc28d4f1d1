// The accessibility tree on the AT-SPI bus, spoken over GDBus directly.
//
// The worker thread finds the accessibility bus through the session bus
// (org.a11y.Bus), embeds the application in the registry's desktop and
// exports every node of the latest snapshot under
// /org/a11y/atspi/accessible/<number>, the application itself under .../root.
// Numbers stay with a node's id for the life of the process, so that a client
// holding an object keeps reaching the same control across frames. Events
// (focus, names, states, children, live announcements) come from comparing
// each new snapshot with the one before.
#include "desktop/accessibility_bridge.h"

#include <ui/session_bus.h>
#include <ui/wake.h>
#include <ui/widgets/semantic_actions.h>

#include <gio/gio.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace kavu::ui {

namespace {

using widget::SemanticAction;

// Each exported node's path is this prefix, "/" and its number; node_at parses the number back
// out.
constexpr const char* kPathPrefix = "/org/a11y/atspi/accessible";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
// The path AT-SPI uses for "no object": answered for out-of-range children and points outside a
// node, and desktop_path holds it until Embed answers.
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kCachePath = "/org/a11y/atspi/cache";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kApplication = "org.a11y.atspi.Application";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kAction = "org.a11y.atspi.Action";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
constexpr const char* kEventObject = "org.a11y.atspi.Event.Object";
// Milliseconds each bus call made while joining may take.
constexpr int kCallTimeoutMs = 3000;
// How long a query waits for the UI thread's first tree.
constexpr auto kFirstTreeWait = std::chrono::milliseconds(2000);

// The interfaces this bridge implements, as AT-SPI defines them (the parts
// a tree of labelled controls needs).
constexpr const char* kIntrospection = R"xml(<node>
<interface name="org.a11y.atspi.Accessible">
  <property name="Name" type="s" access="read"/>
  <property name="Description" type="s" access="read"/>
  <property name="Parent" type="(so)" access="read"/>
  <property name="ChildCount" type="i" access="read"/>
  <property name="Locale" type="s" access="read"/>
  <property name="AccessibleId" type="s" access="read"/>
  <method name="GetChildAtIndex"><arg direction="in" name="index" type="i"/><arg direction="out" type="(so)"/></method>
  <method name="GetChildren"><arg direction="out" type="a(so)"/></method>
  <method name="GetIndexInParent"><arg direction="out" type="i"/></method>
  <method name="GetRelationSet"><arg direction="out" type="a(ua(so))"/></method>
  <method name="GetRole"><arg direction="out" type="u"/></method>
  <method name="GetRoleName"><arg direction="out" type="s"/></method>
  <method name="GetLocalizedRoleName"><arg direction="out" type="s"/></method>
  <method name="GetState"><arg direction="out" type="au"/></method>
  <method name="GetAttributes"><arg direction="out" type="a{ss}"/></method>
  <method name="GetApplication"><arg direction="out" type="(so)"/></method>
  <method name="GetInterfaces"><arg direction="out" type="as"/></method>
</interface>
<interface name="org.a11y.atspi.Application">
  <property name="ToolkitName" type="s" access="read"/>
  <property name="Version" type="s" access="read"/>
  <property name="AtspiVersion" type="s" access="read"/>
  <property name="Id" type="i" access="readwrite"/>
  <method name="GetLocale"><arg direction="in" name="lctype" type="u"/><arg direction="out" type="s"/></method>
  <method name="GetApplicationBusAddress"><arg direction="out" type="s"/></method>
</interface>
<interface name="org.a11y.atspi.Component">
  <method name="Contains"><arg direction="in" name="x" type="i"/><arg direction="in" name="y" type="i"/><arg direction="in" name="coord_type" type="u"/><arg direction="out" type="b"/></method>
  <method name="GetAccessibleAtPoint"><arg direction="in" name="x" type="i"/><arg direction="in" name="y" type="i"/><arg direction="in" name="coord_type" type="u"/><arg direction="out" type="(so)"/></method>
  <method name="GetExtents"><arg direction="in" name="coord_type" type="u"/><arg direction="out" type="(iiii)"/></method>
  <method name="GetPosition"><arg direction="in" name="coord_type" type="u"/><arg direction="out" name="x" type="i"/><arg direction="out" name="y" type="i"/></method>
  <method name="GetSize"><arg direction="out" name="width" type="i"/><arg direction="out" name="height" type="i"/></method>
  <method name="GetLayer"><arg direction="out" type="u"/></method>
  <method name="GetMDIZOrder"><arg direction="out" type="n"/></method>
  <method name="GrabFocus"><arg direction="out" type="b"/></method>
  <method name="GetAlpha"><arg direction="out" type="d"/></method>
</interface>
<interface name="org.a11y.atspi.Action">
  <property name="NActions" type="i" access="read"/>
  <method name="GetDescription"><arg direction="in" name="index" type="i"/><arg direction="out" type="s"/></method>
  <method name="GetName"><arg direction="in" name="index" type="i"/><arg direction="out" type="s"/></method>
  <method name="GetLocalizedName"><arg direction="in" name="index" type="i"/><arg direction="out" type="s"/></method>
  <method name="GetKeyBinding"><arg direction="in" name="index" type="i"/><arg direction="out" type="s"/></method>
  <method name="GetActions"><arg direction="out" type="a(sss)"/></method>
  <method name="DoAction"><arg direction="in" name="index" type="i"/><arg direction="out" type="b"/></method>
</interface>
<interface name="org.a11y.atspi.Text">
  <property name="CharacterCount" type="i" access="read"/>
  <property name="CaretOffset" type="i" access="read"/>
  <method name="GetText"><arg direction="in" name="startOffset" type="i"/><arg direction="in" name="endOffset" type="i"/><arg direction="out" type="s"/></method>
  <method name="GetCharacterAtOffset"><arg direction="in" name="offset" type="i"/><arg direction="out" type="i"/></method>
  <method name="GetStringAtOffset"><arg direction="in" name="offset" type="i"/><arg direction="in" name="granularity" type="u"/><arg direction="out" type="s"/><arg direction="out" type="i"/><arg direction="out" type="i"/></method>
  <method name="GetNSelections"><arg direction="out" type="i"/></method>
  <method name="GetDefaultAttributes"><arg direction="out" type="a{ss}"/></method>
</interface>
<interface name="org.a11y.atspi.EditableText">
  <method name="SetTextContents"><arg direction="in" name="newContents" type="s"/><arg direction="out" type="b"/></method>
  <method name="InsertText"><arg direction="in" name="position" type="i"/><arg direction="in" name="text" type="s"/><arg direction="in" name="length" type="i"/><arg direction="out" type="b"/></method>
</interface>
<interface name="org.a11y.atspi.Cache">
  <method name="GetItems"><arg direction="out" type="a((so)(so)(so)iiassusau)"/></method>
</interface>
</node>)xml";

// AT-SPI's role numbers (AtspiRole).
enum Role : uint32_t {
    // Only the roles role_of produces, plus Application for the root; role_name names exactly
    // these.
    kRoleFrame = 23,
    kRoleImage = 27,
    kRoleLabel = 29,
    kRoleList = 31,
    kRoleListItem = 32,
    kRoleMenuItem = 35,
    kRolePanel = 39,
    kRolePopupMenu = 41,
    kRolePushButton = 43,
    kRoleText = 61,
    kRoleToggleButton = 62,
    kRoleApplication = 75,
    kRoleEntry = 79,
    kRoleHeading = 83,
};

// AT-SPI's state numbers (AtspiStateType).
enum State : uint32_t {
    // Each number is a bit position in GetState's pair of 32-bit words.
    kActive = 1,
    kChecked = 4,
    kDefunct = 6,
    kEditable = 7,
    kEnabled = 8,
    kFocusable = 11,
    kFocused = 12,
    kMultiLine = 17,
    kPressed = 20,
    kSelectable = 22,
    kSelected = 23,
    kSensitive = 24,
    kShowing = 25,
    kSingleLine = 26,
    kVisible = 30,
    kCheckable = 41,
};

// ListItem and SelectableItem share the list-item role; any kind without a case here, Link among
// them, reads as a panel.
uint32_t role_of(AccessKind kind) {
    switch (kind) {
    case AccessKind::Window:
        return kRoleFrame;
    case AccessKind::Group:
        return kRolePanel;
    case AccessKind::Heading:
        return kRoleHeading;
    case AccessKind::Label:
        return kRoleLabel;
    case AccessKind::Button:
        return kRolePushButton;
    case AccessKind::Toggle:
        return kRoleToggleButton;
    case AccessKind::List:
        return kRoleList;
    case AccessKind::ListItem:
    case AccessKind::SelectableItem:
        return kRoleListItem;
    case AccessKind::TextField:
        return kRoleEntry;
    case AccessKind::MultilineTextField:
        return kRoleText;
    case AccessKind::Menu:
        return kRolePopupMenu;
    case AccessKind::MenuItem:
        return kRoleMenuItem;
    case AccessKind::Image:
        return kRoleImage;
    }
    return kRolePanel;
}

// Serves both GetRoleName and GetLocalizedRoleName, so the localized name is the same untranslated
// word.
const char* role_name(uint32_t role) {
    switch (role) {
    case kRoleFrame:
        return "frame";
    case kRoleImage:
        return "image";
    case kRoleLabel:
        return "label";
    case kRoleList:
        return "list";
    case kRoleListItem:
        return "list item";
    case kRoleMenuItem:
        return "menu item";
    case kRolePopupMenu:
        return "popup menu";
    case kRolePushButton:
        return "push button";
    case kRoleText:
        return "text";
    case kRoleToggleButton:
        return "toggle button";
    case kRoleApplication:
        return "application";
    case kRoleEntry:
        return "entry";
    case kRoleHeading:
        return "heading";
    default:
        return "panel";
    }
}

// These kinds get EditableText, the editable and line states, focusability and GrabFocus.
bool is_text_field(AccessKind kind) {
    return kind == AccessKind::TextField || kind == AccessKind::MultilineTextField;
}

// Nodes whose label is their text: what a screen reader reads of a message.
bool has_text(AccessKind kind) {
    return kind == AccessKind::Label || kind == AccessKind::Heading || kind == AccessKind::ListItem ||
           kind == AccessKind::SelectableItem || kind == AccessKind::MenuItem;
}

// The actions the Action interface offers; text is set through EditableText.
std::vector<SemanticAction> actions_of(AccessKind kind) {
    // The order here is the action index of GetName and DoAction; it is recomputed from the kind
    // on each call, so indices stay consistent while the kind does.
    std::vector<SemanticAction> out;
    for (SemanticAction a : widget::semantic_actions_for(kind))
        if (a != SemanticAction::SetValue && a != SemanticAction::InsertText)
            out.push_back(a);
    return out;
}

// What the state flag means for a node of this kind.
std::optional<State> flag_state(AccessKind kind) {
    // A node's boolean `state` means checked for toggles and selected for items; for other kinds
    // it is reported nowhere.
    switch (kind) {
    case AccessKind::Toggle:
        return kChecked;
    case AccessKind::ListItem:
    case AccessKind::SelectableItem:
    case AccessKind::MenuItem:
        return kSelected;
    default:
        return std::nullopt;
    }
}

// flag_state yields only checked or selected, so from announce_changes the "focused" fallback is
// never reached.
const char* state_name(State state) {
    switch (state) {
    case kChecked:
        return "checked";
    case kSelected:
        return "selected";
    default:
        return "focused";
    }
}

// Characters (code points) of UTF-8 text, and the byte offset of one.
long char_count(const std::string& s) {
    // Code points, not bytes: "héllo" is six bytes and five characters; Text offsets are in these
    // units.
    return g_utf8_strlen(s.c_str(), static_cast<gssize>(s.size()));
}
// An end below 0 or past the text means the end, and start is clamped to [0, end], so start > end
// gives "". Example: "héllo", 1 to -1 gives "éllo".
std::string char_range(const std::string& s, long start, long end) {
    long count = char_count(s);
    if (end < 0 || end > count)
        end = count;
    start = std::clamp(start, 0L, end);
    const char* from = g_utf8_offset_to_pointer(s.c_str(), start);
    const char* to = g_utf8_offset_to_pointer(s.c_str(), end);
    return std::string(from, to);
}

// Queues `fn` once on the worker's context from any thread. g_source_attach takes its own
// reference, so dropping ours leaves the source alive until it runs; callers return
// G_SOURCE_REMOVE so it runs once.
void run_in(GMainContext* context, GSourceFunc fn, gpointer data) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, fn, data, nullptr);
    g_source_attach(source, context);
    g_source_unref(source);
}

// One node of a snapshot, flattened.
struct Flat {
    // Points into Snapshot::tree; valid while that snapshot is alive and unmoved, which the
    // shared_ptr holding it keeps.
    const AccessNode* node = nullptr;
    int parent = -1; // -1: the application is the parent
    int index = 0;   // among the parent's children
    // The identity matched across snapshots and turned into the path number.
    std::string key;
    // Indices into Snapshot::nodes.
    std::vector<int> children;
};

struct Snapshot {
    AccessNode tree;
    // The window's position on the screen and the factor bounds are divided by; used by extents.
    Point origin;
    double scale = 1;
    // Pre-order, so index 0 is the tree's root and a parent precedes its children.
    std::vector<Flat> nodes;
    // Key to index in nodes.
    std::unordered_map<std::string, int> by_key;
    // The first focused node in pre-order, or -1.
    int focused = -1;

    // Keys are ids; a node without one (or repeating one) is named by its
    // place under its parent.
    void flatten() {
        // Must run before any lookup; take_pending calls it on the worker thread once per new
        // snapshot.
        nodes.clear();
        by_key.clear();
        add(tree, -1, 0, "");
    }

private:
    int add(const AccessNode& node, int parent, int index, const std::string& parent_key) {
        // Example: a root without id is "/0"; its third child without id is "/0/2"; a node
        // repeating id "send" at index 4 under "/0" becomes "/0/4:send". Only earlier nodes are
        // checked, so the first holder keeps the bare id.
        std::string key = node.id.empty() ? parent_key + "/" + std::to_string(index) : node.id;
        if (by_key.contains(key))
            key = parent_key + "/" + std::to_string(index) + ":" + node.id;
        int me = static_cast<int>(nodes.size());
        nodes.push_back(Flat{.node = &node, .parent = parent, .index = index, .key = key});
        by_key[key] = me;
        // Later focused nodes are ignored.
        if (node.focused && focused < 0)
            focused = me;
        for (size_t i = 0; i < node.children.size(); ++i) {
            int child = add(node.children[i], me, static_cast<int>(i), key);
            // Indexes nodes[me] afresh after the recursion, since adding children may reallocate
            // the vector and would leave a reference taken earlier dangling.
            nodes[me].children.push_back(child);
        }
        return me;
    }
};

// The empty a{sv} that closes every event signal's body.
GVariant* empty_properties() {
    return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
}

} // namespace

// State of the bridge thread. The atomics are read from any thread, the fields under `mutex` are
// the hand-over between UI and worker, and the rest is touched only on the worker thread.
struct AccessibilityBridge::Worker {
    std::string app_name;
    // A private main context, so the bus callbacks run on the worker thread rather than in the
    // UI's loop.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    // Cancels the calls made while joining the bus when the window closes.
    GCancellable* cancellable = g_cancellable_new();
    std::thread thread;
    // Set once a client shows interest; the UI side polls it through wanted() and take_requests.
    std::atomic<bool> wanted{false};
    std::atomic<bool> active{true}; // the window has the desktop's focus

    std::mutex mutex;
    std::condition_variable changed;
    // The newest tree from the UI thread; a publish before the worker took the last one replaces
    // it, so clients only see the latest.
    std::shared_ptr<Snapshot> pending;
    // Actions clients asked for, drained by take_requests on the UI thread.
    std::vector<AccessRequest> requests;
    bool settled = false; // on the bus, or known to have none
    bool registered = false;

    // Owned by the worker thread.
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* info = nullptr;
    guint subtree = 0;
    guint cache_object = 0;
    guint listener_signal = 0;
    std::string unique_name;
    std::string desktop_name;
    // Until Embed answers, the root's Parent is the null object.
    std::string desktop_path = kNullPath;
    int32_t app_id = 0;
    std::shared_ptr<Snapshot> current;
    // numbers and keys map both ways and are never erased, so a key keeps its number, and thus its
    // path, for the life of the process.
    std::unordered_map<std::string, uint64_t> numbers;
    std::unordered_map<uint64_t, std::string> keys;
    uint64_t next_number = 1;

    // The context is made the thread default before connect so the async call and signal
    // subscription made there dispatch into this loop. settled is set even when connect gave up,
    // releasing wait_registered. After the loop quits, the bus objects are torn down and whatever
    // is still queued is dispatched without blocking before the context is popped.
    void run() {
        g_main_context_push_thread_default(context);
        connect();
        {
            std::lock_guard lock(mutex);
            settled = true;
            changed.notify_all();
        }
        g_main_loop_run(loop);
        if (bus) {
            if (listener_signal)
                g_dbus_connection_signal_unsubscribe(bus, listener_signal);
            if (subtree)
                g_dbus_connection_unregister_subtree(bus, subtree);
            if (cache_object)
                g_dbus_connection_unregister_object(bus, cache_object);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        if (info)
            g_dbus_node_info_unref(info);
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
    }

    // ---- Joining the accessibility bus ----

    GDBusConnection* open(const std::string& address) {
        // The flags authenticate and say hello to the bus, which gives the connection a unique
        // name. exit_on_close is off so a dropped bus does not end the process. The cancellable
        // lets the destructor abort a connect in progress. The caller owns the returned reference;
        // null on failure.
        GError* error = nullptr;
        GDBusConnection* c = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable, &error);
        if (!c) {
            spdlog::debug("accessibility: cannot connect to {}: {}", address, error->message);
            g_error_free(error);
            return nullptr;
        }
        g_dbus_connection_set_exit_on_close(c, FALSE);
        return c;
    }

    // The accessibility bus's address, from the session bus's org.a11y.Bus.
    std::optional<std::string> a11y_address() {
        // Uses a throwaway session connection, closed before returning; an empty reply counts as
        // no bus.
        std::optional<std::string> session = session_bus_address();
        if (!session)
            return std::nullopt;
        GDBusConnection* c = open(*session);
        if (!c)
            return std::nullopt;
        std::optional<std::string> address;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            c, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable, &error);
        if (reply) {
            const gchar* text = nullptr;
            g_variant_get(reply, "(&s)", &text);
            if (text && *text)
                address = text;
            g_variant_unref(reply);
        } else {
            spdlog::debug("accessibility: no accessibility bus: {}", error->message);
            g_error_free(error);
        }
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
        return address;
    }

    // Every early return leaves registered false. The subtree and cache objects are registered
    // before Embed, so they exist by the time the registry learns the application's name.
    void connect() {
        // The desktop's switch for turning the bridge off.
        if (const char* off = std::getenv("NO_AT_BRIDGE"); off && std::string_view(off) == "1")
            return;
        std::optional<std::string> address = a11y_address();
        if (!address)
            return;
        bus = open(*address);
        if (!bus)
            return;
        // The name every (so) reference of this application carries.
        unique_name = g_dbus_connection_get_unique_name(bus);
        GError* error = nullptr;
        info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
        if (!info) {
            spdlog::warn("accessibility: {}", error->message);
            g_error_free(error);
            return;
        }
        // The vtable is static since GLib keeps the pointer for the registration's life. Because
        // enumerate lists nothing, DISPATCH_TO_UNENUMERATED_NODES is what lets any path below the
        // prefix reach introspect and dispatch.
        static const GDBusSubtreeVTable subtree_vtable = {enumerate, introspect, dispatch, {}};
        subtree = g_dbus_connection_register_subtree(bus, kPathPrefix, &subtree_vtable,
                                                     G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES,
                                                     this, nullptr, nullptr);
        static const GDBusInterfaceVTable cache_vtable = {on_cache_call, nullptr, nullptr, {}};
        cache_object = g_dbus_connection_register_object(
            bus, kCachePath, g_dbus_node_info_lookup_interface(info, "org.a11y.atspi.Cache"), &cache_vtable,
            this, nullptr, nullptr);
        // An assistive technology that listens for events wants the tree
        // even before it asks for anything.
        listener_signal = g_dbus_connection_signal_subscribe(
            bus, kRegistry, kRegistry, "EventListenerRegistered", "/org/a11y/atspi/registry", nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_listener_registered, this, nullptr);
        // Asynchronous: the reply is handled by on_registered_events once the loop runs.
        g_dbus_connection_call(bus, kRegistry, "/org/a11y/atspi/registry", kRegistry, "GetRegisteredEvents",
                               nullptr, G_VARIANT_TYPE("(a(ss))"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                               nullptr, on_registered_events, this);
        GError* embed_error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, kRegistry, kRootPath, "org.a11y.atspi.Socket", "Embed",
            g_variant_new("((so))", unique_name.c_str(), kRootPath), G_VARIANT_TYPE("((so))"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable, &embed_error);
        if (!reply) {
            spdlog::debug("accessibility: the registry did not take the application: {}",
                          embed_error->message);
            g_error_free(embed_error);
            return;
        }
        const gchar* name = nullptr;
        const gchar* path = nullptr;
        // The &s and &o strings borrow from the reply, so they are copied into std::string before
        // it is unreferenced.
        g_variant_get(reply, "((&s&o))", &name, &path);
        desktop_name = name;
        desktop_path = path;
        g_variant_unref(reply);
        // Under the mutex because wait_registered reads registered there.
        std::lock_guard lock(mutex);
        registered = true;
    }

    // exchange makes only the first false-to-true change wake the window loop; later calls do
    // nothing.
    void want() {
        if (!wanted.exchange(true))
            wake_window_loop();
    }

    static void on_listener_registered(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                       const gchar*, GVariant*, gpointer data) {
        static_cast<Worker*>(data)->want();
    }

    // Errors are ignored; the reply's first child is the list of events already listened for, and
    // any entry makes the tree wanted.
    static void on_registered_events(GObject* source, GAsyncResult* result, gpointer data) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (!reply)
            return;
        GVariant* events = g_variant_get_child_value(reply, 0);
        if (g_variant_n_children(events) > 0)
            static_cast<Worker*>(data)->want();
        g_variant_unref(events);
        g_variant_unref(reply);
    }

    // Returns an empty item list.
    static void on_cache_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant*, GDBusMethodInvocation* invocation, gpointer) {
        // Clients then ask each object for what they need.
        g_dbus_method_invocation_return_value(
            invocation,
            g_variant_new("(@a((so)(so)(so)iiassusau))",
                          g_variant_new_array(G_VARIANT_TYPE("((so)(so)(so)iiassusau)"), nullptr, 0)));
    }

    // ---- Snapshots ----

    // Takes the tree the UI thread handed over, if any, and tells clients
    // what changed.
    void take_pending() {
        // Runs on the worker thread. The pending pointer is moved out under the lock, but
        // flattening happens outside it. No events for the first snapshot (nothing to compare
        // with) or while there is no bus.
        std::shared_ptr<Snapshot> next;
        {
            std::lock_guard lock(mutex);
            next = std::move(pending);
        }
        if (!next)
            return;
        next->flatten();
        std::shared_ptr<Snapshot> previous = std::move(current);
        current = std::move(next);
        if (previous && bus)
            announce_changes(*previous, *current);
    }

    // The first query waits for the UI thread's first tree.
    const Snapshot* snapshot() {
        // Blocks the worker thread, so every bus call waits up to kFirstTreeWait for the first
        // tree; want() makes the UI start publishing. After a timeout, current may still be null
        // and callers fall back to an empty snapshot.
        take_pending();
        if (!current) {
            want();
            std::unique_lock lock(mutex);
            changed.wait_for(lock, kFirstTreeWait, [&] { return pending != nullptr; });
            lock.unlock();
            take_pending();
        }
        return current.get();
    }

    // The first sighting of a key takes the next number: keys "/0" and "send" seen in that order
    // get 1 and 2, and "/0" returning after vanishing gets 1 again.
    uint64_t number_of(const std::string& key) {
        auto [it, added] = numbers.try_emplace(key, next_number);
        if (added) {
            keys[next_number] = key;
            ++next_number;
        }
        return it->second;
    }

    // -1, the application, maps to the root path.
    std::string path_of(const Snapshot& s, int node) {
        if (node < 0)
            return kRootPath;
        return std::string(kPathPrefix) + "/" + std::to_string(number_of(s.nodes[node].key));
    }

    // A floating (so) reference, consumed by whatever variant it is put into.
    GVariant* ref(const Snapshot& s, int node) {
        return g_variant_new("(so)", unique_name.c_str(), path_of(s, node).c_str());
    }

    // The node an object path names: -1 for the application, nothing when
    // the node is gone.
    std::optional<int> node_at(const Snapshot* s, const gchar* object_path) {
        // Example: ".../accessible/12" parses to 12, then to its key, then to that key's index in
        // `s`. Trailing characters, unknown numbers and keys absent from this snapshot all give
        // nothing; the root path answers even with no snapshot.
        std::string_view path = object_path;
        std::string_view prefix = kPathPrefix;
        if (path == kRootPath)
            return -1;
        if (!s || !path.starts_with(prefix) || path.size() <= prefix.size() + 1)
            return std::nullopt;
        std::string number(path.substr(prefix.size() + 1));
        char* end = nullptr;
        uint64_t n = std::strtoull(number.c_str(), &end, 10);
        if (!end || *end != 0)
            return std::nullopt;
        auto key = keys.find(n);
        if (key == keys.end())
            return std::nullopt;
        auto found = s->by_key.find(key->second);
        if (found == s->by_key.end())
            return std::nullopt;
        return found->second;
    }

    // The body is (siiv a{sv}); `data` is floating and consumed here, and a null destination
    // broadcasts the signal.
    void emit(const Snapshot& s, int node, const char* interface, const char* member, const char* detail,
              int32_t detail1, int32_t detail2, GVariant* data) {
        std::string path = path_of(s, node);
        g_dbus_connection_emit_signal(
            bus, nullptr, path.c_str(), interface, member,
            g_variant_new("(siiv@a{sv})", detail, detail1, detail2, data, empty_properties()), nullptr);
    }

    // Focus events go first, in order: the old node loses focus (only if it still exists), then
    // the new one gains it and gets a Focus event. Then every node present in both snapshots is
    // compared for name, description, flag state and children; new nodes get no property events,
    // since their parent's ChildrenChanged reports them.
    void announce_changes(const Snapshot& before, const Snapshot& after) {
        // Keyboard focus.
        std::string old_focus = before.focused >= 0 ? before.nodes[before.focused].key : std::string();
        std::string new_focus = after.focused >= 0 ? after.nodes[after.focused].key : std::string();
        if (old_focus != new_focus) {
            if (auto it = after.by_key.find(old_focus); !old_focus.empty() && it != after.by_key.end())
                emit(after, it->second, kEventObject, "StateChanged", "focused", 0, 0,
                     g_variant_new_int32(0));
            if (after.focused >= 0) {
                emit(after, after.focused, kEventObject, "StateChanged", "focused", 1, 0,
                     g_variant_new_int32(0));
                emit(after, after.focused, "org.a11y.atspi.Event.Focus", "Focus", "", 0, 0,
                     g_variant_new_int32(0));
            }
        }
        for (int i = 0; i < static_cast<int>(after.nodes.size()); ++i) {
            const Flat& now = after.nodes[i];
            auto was = before.by_key.find(now.key);
            if (was == before.by_key.end())
                continue;
            const Flat& then = before.nodes[was->second];
            if (now.node->label != then.node->label)
                emit(after, i, kEventObject, "PropertyChange", "accessible-name", 0, 0,
                     g_variant_new_string(now.node->label.c_str()));
            if (now.node->description != then.node->description)
                emit(after, i, kEventObject, "PropertyChange", "accessible-description", 0, 0,
                     g_variant_new_string(now.node->description.c_str()));
            if (auto flag = flag_state(now.node->kind); flag && now.node->state != then.node->state)
                emit(after, i, kEventObject, "StateChanged", state_name(*flag), now.node->state ? 1 : 0, 0,
                     g_variant_new_int32(0));
            announce_children(before, then, after, i);
        }
    }

    // Removals are reported with the path built from the old snapshot; since paths come from keys,
    // it is the path clients knew.
    void announce_children(const Snapshot& before, const Flat& then, const Snapshot& after, int node) {
        const Flat& now = after.nodes[node];
        std::unordered_set<std::string> old_keys;
        for (int c : then.children)
            old_keys.insert(before.nodes[c].key);
        std::unordered_set<std::string> new_keys;
        for (int c : now.children)
            new_keys.insert(after.nodes[c].key);
        for (int c : then.children) {
            const Flat& gone = before.nodes[c];
            if (!new_keys.contains(gone.key))
                emit(after, node, kEventObject, "ChildrenChanged", "remove", gone.index, 0,
                     g_variant_new("(so)", unique_name.c_str(), path_of(before, c).c_str()));
        }
        // Collects the trailing run of new children after the last kept one; every new child still
        // gets an "add" event.
        std::vector<int> added;
        bool kept = false;
        for (int c : now.children) {
            if (old_keys.contains(after.nodes[c].key)) {
                kept = true;
                added.clear(); // only what arrives after the kept ones is news
                continue;
            }
            emit(after, node, kEventObject, "ChildrenChanged", "add", after.nodes[c].index, 0, ref(after, c));
            added.push_back(c);
        }
        // A live region reads out what was appended to it; a list that was
        // replaced as a whole (another conversation opened) is not news.
        if (now.node->live == AccessLive::Off || added.empty() || (!kept && added.size() > 1))
            return;
        // Politeness 1 for polite, 2 for assertive, as detail1.
        int politeness = now.node->live == AccessLive::Polite ? 1 : 2;
        for (int c : added)
            emit(after, node, kEventObject, "Announcement", "", politeness, 0,
                 g_variant_new_string(after.nodes[c].node->label.c_str()));
    }

    // Tells clients that the window was activated or deactivated.
    void announce_active() {
        // Takes the pending tree first so the events name the current window; node 0 is the tree's
        // root.
        take_pending();
        if (!bus || !current || current->nodes.empty())
            return;
        bool now = active.load();
        GVariant* name = g_variant_new_string(current->nodes[0].node->label.c_str());
        emit(*current, 0, "org.a11y.atspi.Event.Window", now ? "Activate" : "Deactivate", "", 0, 0, name);
        emit(*current, 0, kEventObject, "StateChanged", "active", now ? 1 : 0, 0, g_variant_new_int32(0));
    }

    // ---- Exported objects ----

    std::vector<const char*> interfaces_of(const Snapshot* s, int node) {
        // The application root offers Accessible and Application; every other node Accessible and
        // Component plus what its kind adds. GetInterfaces and introspection both use this order.
        if (node < 0)
            return {kAccessible, kApplication};
        std::vector<const char*> out{kAccessible, kComponent};
        AccessKind kind = s->nodes[node].node->kind;
        if (!actions_of(kind).empty())
            out.push_back(kAction);
        if (has_text(kind))
            out.push_back(kText);
        if (is_text_field(kind))
            out.push_back(kEditableText);
        return out;
    }

    // An empty NULL-terminated array; GLib frees it.
    static gchar** enumerate(GDBusConnection*, const gchar*, const gchar*, gpointer) {
        // Objects come and go with the frames; they are reached by path.
        return g_new0(gchar*, 1);
    }

    // Returns a NULL-terminated array of referenced infos for GLib to free. An unknown node still
    // gets Accessible, so a stale path can answer GetState; a null node (the prefix itself) gets
    // none.
    static GDBusInterfaceInfo** introspect(GDBusConnection*, const gchar*, const gchar* object_path,
                                           const gchar* node, gpointer data) {
        auto* self = static_cast<Worker*>(data);
        if (!node)
            return nullptr;
        // GLib hands over the subtree's path when introspecting and the
        // object's own path when dispatching a call.
        std::string path = object_path;
        // Example: object_path ".../accessible" with node "5" becomes ".../accessible/5"; a path
        // already ending in "/5" is kept.
        if (!std::string_view(path).ends_with("/" + std::string(node)))
            path += "/" + std::string(node);
        std::optional<int> at = self->node_at(self->current.get(), path.c_str());
        // Waits for a snapshot only when the first lookup failed.
        if (!at && self->snapshot())
            at = self->node_at(self->current.get(), path.c_str());
        std::vector<const char*> names =
            at ? self->interfaces_of(self->current.get(), *at) : std::vector<const char*>{kAccessible};
        GPtrArray* infos = g_ptr_array_new();
        for (const char* name : names)
            g_ptr_array_add(infos,
                            g_dbus_interface_info_ref(g_dbus_node_info_lookup_interface(self->info, name)));
        g_ptr_array_add(infos, nullptr);
        return reinterpret_cast<GDBusInterfaceInfo**>(g_ptr_array_free(infos, FALSE));
    }

    // Every node shares one vtable; the Worker is the user data, and the object path tells nodes
    // apart.
    static const GDBusInterfaceVTable* dispatch(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                const gchar*, gpointer* out_data, gpointer data) {
        static const GDBusInterfaceVTable vtable = {on_call, on_get, on_set, {}};
        *out_data = data;
        return &vtable;
    }

    // Only Application.Id is writable; on_get reads it back.
    static gboolean on_set(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                           const gchar* property, GVariant* value, GError** error, gpointer data) {
        auto* self = static_cast<Worker*>(data);
        if (std::string_view(interface) == kApplication && std::string_view(property) == "Id" &&
            g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
            self->app_id = g_variant_get_int32(value);
            return TRUE;
        }
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "read-only property");
        return FALSE;
    }

    // Application properties are answered before the snapshot lookup, so they never wait for a
    // tree. kNone lets the root path answer while there is no tree.
    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar* object_path, const gchar* interface,
                            const gchar* property, GError** error, gpointer data) {
        auto* self = static_cast<Worker*>(data);
        std::string_view iface = interface;
        std::string_view name = property;
        if (iface == kApplication) {
            if (name == "ToolkitName")
                return g_variant_new_string("Kavu");
            if (name == "Version")
                return g_variant_new_string("1.0");
            if (name == "AtspiVersion")
                return g_variant_new_string("2.1");
            if (name == "Id")
                return g_variant_new_int32(self->app_id);
        }
        static const Snapshot kNone;
        const Snapshot* s = self->snapshot();
        if (!s)
            s = &kNone;
        std::optional<int> node = self->node_at(s, object_path);
        if (!node) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "the object is gone");
            return nullptr;
        }
        const AccessNode* n = *node >= 0 ? s->nodes[*node].node : nullptr;
        if (iface == kAccessible) {
            if (name == "Name")
                return g_variant_new_string(n ? n->label.c_str() : self->app_name.c_str());
            if (name == "Description")
                return g_variant_new_string(n ? n->description.c_str() : "");
            if (name == "Parent") {
                if (!n)
                    return g_variant_new("(so)", self->desktop_name.c_str(), self->desktop_path.c_str());
                return self->ref(*s, s->nodes[*node].parent);
            }
            if (name == "ChildCount")
                return g_variant_new_int32(n                  ? static_cast<int32_t>(n->children.size())
                                           : s->nodes.empty() ? 0
                                                              : 1);
            if (name == "Locale")
                return g_variant_new_string("");
            if (name == "AccessibleId")
                return g_variant_new_string(n ? n->id.c_str() : "");
        } else if (n && iface == kAction && name == "NActions") {
            return g_variant_new_int32(static_cast<int32_t>(actions_of(n->kind).size()));
        } else if (n && iface == kText) {
            if (name == "CharacterCount")
                return g_variant_new_int32(static_cast<int32_t>(char_count(n->label)));
            if (name == "CaretOffset")
                return g_variant_new_int32(0);
        }
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
        return nullptr;
    }

    // Every node, the root included, is enabled and sensitive. Example: a toggle with state true,
    // non-empty bounds, focus and some action gives enabled, sensitive, visible, showing,
    // focusable, focused, checkable, checked and pressed.
    std::vector<uint32_t> states_of(const Snapshot& s, int node) {
        std::vector<uint32_t> states{kEnabled, kSensitive};
        if (node < 0)
            return states;
        const AccessNode& n = *s.nodes[node].node;
        if (!n.bounds.is_empty())
            states.insert(states.end(), {kVisible, kShowing});
        if (n.kind == AccessKind::Window && active.load())
            states.push_back(kActive);
        if (!actions_of(n.kind).empty() || is_text_field(n.kind))
            states.push_back(kFocusable);
        if (n.focused)
            states.push_back(kFocused);
        if (is_text_field(n.kind))
            states.insert(states.end(),
                          {kEditable, n.kind == AccessKind::MultilineTextField ? kMultiLine : kSingleLine});
        if (n.kind == AccessKind::Toggle) {
            states.push_back(kCheckable);
            if (n.state)
                states.insert(states.end(), {kChecked, kPressed});
        } else if (auto flag = flag_state(n.kind)) {
            states.push_back(kSelectable);
            if (n.state)
                states.push_back(*flag);
        }
        return states;
    }

    // Bounds in pixels of the window to the coordinates a client asked for:
    // 0 the screen, 1 the window, 2 the parent.
    Rect extents(const Snapshot& s, int node, uint32_t coord_type) {
        const Flat& f = s.nodes[node];
        double scale = s.scale > 0 ? s.scale : 1;
        Rect r{f.node->bounds.x0 / scale, f.node->bounds.y0 / scale, f.node->bounds.x1 / scale,
               f.node->bounds.y1 / scale};
        if (coord_type == 0)
            return r.translated(s.origin);
        if (coord_type == 2 && f.parent >= 0) {
            const Rect& p = s.nodes[f.parent].node->bounds;
            return r.translated(Point{-p.x0 / scale, -p.y0 / scale});
        }
        return r;
    }

    // Children are tried last first, so where siblings overlap the later one wins; the search
    // descends until no child holds the point. Parent-relative requests are compared in window
    // coordinates at every level.
    int node_at_point(const Snapshot& s, int node, Point p, uint32_t coord_type) {
        for (auto it = s.nodes[node].children.rbegin(); it != s.nodes[node].children.rend(); ++it) {
            Rect r = extents(s, *it, coord_type == 2 ? 1 : coord_type);
            if (r.contains(p))
                return node_at_point(s, *it, p, coord_type);
        }
        return node;
    }

    // Copies the id and bounds, since the node pointer dies with the snapshot. Unlike want(), this
    // wakes the window loop on every request.
    void request(const Snapshot& s, int node, AccessRequest::Kind kind, std::string text = {}) {
        const AccessNode& n = *s.nodes[node].node;
        {
            std::lock_guard lock(mutex);
            requests.push_back(
                AccessRequest{.kind = kind, .node_id = n.id, .bounds = n.bounds, .text = std::move(text)});
        }
        wanted.store(true);
        wake_window_loop();
    }

    // Application methods are answered without a snapshot. The root (node -1) answers only
    // Accessible calls; other interfaces on it, and unknown methods, fall to the UNKNOWN_METHOD
    // error.
    static void on_call(GDBusConnection*, const gchar*, const gchar* object_path, const gchar* interface,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer data) {
        auto* self = static_cast<Worker*>(data);
        std::string_view iface = interface;
        std::string_view name = method;
        if (iface == kApplication) {
            if (name == "GetLocale")
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", ""));
            else // no peer-to-peer connection: everything goes through the bus
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", ""));
            return;
        }
        static const Snapshot kNone;
        const Snapshot* s = self->snapshot();
        if (!s)
            s = &kNone;
        std::optional<int> node = self->node_at(s, object_path);
        if (!node) {
            // A vanished object still answers GetState, marked defunct, so a client holding it
            // learns it is gone instead of getting an error.
            if (iface == kAccessible && name == "GetState") {
                GVariantBuilder b;
                g_variant_builder_init(&b, G_VARIANT_TYPE("au"));
                // kDefunct is below 32, so its bit lives in the first word; the second stays zero.
                g_variant_builder_add(&b, "u", 1u << kDefunct);
                g_variant_builder_add(&b, "u", 0u);
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(au)", &b));
                return;
            }
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT,
                                                  "the object is gone");
            return;
        }
        GVariant* reply = iface == kAccessible     ? self->accessible_call(*s, *node, name, params)
                          : *node < 0              ? nullptr
                          : iface == kComponent    ? self->component_call(*s, *node, name, params)
                          : iface == kAction       ? self->action_call(*s, *node, name, params)
                          : iface == kText         ? self->text_call(*s, *node, name, params)
                          : iface == kEditableText ? self->editable_call(*s, *node, name, params)
                                                   : nullptr;
        if (reply)
            g_dbus_method_invocation_return_value(invocation, reply);
        else
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "%s.%s is not offered here", interface, method);
    }

    GVariant* accessible_call(const Snapshot& s, int node, std::string_view name, GVariant* params) {
        // For the application, the children are node 0 alone when a tree exists.
        const AccessNode* n = node >= 0 ? s.nodes[node].node : nullptr;
        std::vector<int> children = n                 ? s.nodes[node].children
                                    : s.nodes.empty() ? std::vector<int>{}
                                                      : std::vector<int>{0};
        if (name == "GetChildAtIndex") {
            int32_t index = 0;
            g_variant_get(params, "(i)", &index);
            // An index out of range gives the null object rather than an error.
            if (index < 0 || index >= static_cast<int32_t>(children.size()))
                return g_variant_new("((so))", unique_name.c_str(), kNullPath);
            return g_variant_new("(@(so))", ref(s, children[index]));
        }
        if (name == "GetChildren") {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("a(so)"));
            for (int c : children)
                g_variant_builder_add_value(&b, ref(s, c));
            return g_variant_new("(a(so))", &b);
        }
        if (name == "GetIndexInParent")
            return g_variant_new("(i)", n ? s.nodes[node].index : -1);
        if (name == "GetRelationSet")
            return g_variant_new("(@a(ua(so)))", g_variant_new_array(G_VARIANT_TYPE("(ua(so))"), nullptr, 0));
        uint32_t role = n ? role_of(n->kind) : kRoleApplication;
        if (name == "GetRole")
            return g_variant_new("(u)", role);
        if (name == "GetRoleName" || name == "GetLocalizedRoleName")
            return g_variant_new("(s)", role_name(role));
        if (name == "GetState") {
            uint32_t words[2] = {0, 0};
            for (uint32_t st : states_of(s, node))
                words[st / 32] |= 1u << (st % 32);
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("au"));
            g_variant_builder_add(&b, "u", words[0]);
            g_variant_builder_add(&b, "u", words[1]);
            return g_variant_new("(au)", &b);
        }
        if (name == "GetAttributes") {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
            if (n && !n->id.empty())
                g_variant_builder_add(&b, "{ss}", "id", n->id.c_str());
            // A live node describes itself with the live, container-live and container-relevant
            // attributes.
            if (n && n->live != AccessLive::Off) {
                const char* politeness = n->live == AccessLive::Polite ? "polite" : "assertive";
                g_variant_builder_add(&b, "{ss}", "live", politeness);
                g_variant_builder_add(&b, "{ss}", "container-live", politeness);
                g_variant_builder_add(&b, "{ss}", "container-relevant", "additions");
            }
            if (!n)
                g_variant_builder_add(&b, "{ss}", "toolkit", "Kavu");
            return g_variant_new("(a{ss})", &b);
        }
        if (name == "GetApplication")
            return g_variant_new("((so))", unique_name.c_str(), kRootPath);
        if (name == "GetInterfaces") {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
            for (const char* i : interfaces_of(&s, node))
                g_variant_builder_add(&b, "s", i);
            return g_variant_new("(as)", &b);
        }
        return nullptr;
    }

    GVariant* component_call(const Snapshot& s, int node, std::string_view name, GVariant* params) {
        // Both read (x, y, coord_type). GetAccessibleAtPoint gives the null object when the point
        // is outside this node.
        if (name == "Contains" || name == "GetAccessibleAtPoint") {
            int32_t x = 0, y = 0;
            uint32_t coord_type = 0;
            g_variant_get(params, "(iiu)", &x, &y, &coord_type);
            Point p{static_cast<double>(x), static_cast<double>(y)};
            if (name == "Contains")
                return g_variant_new("(b)", extents(s, node, coord_type).contains(p));
            if (!extents(s, node, coord_type).contains(p))
                return g_variant_new("((so))", unique_name.c_str(), kNullPath);
            return g_variant_new("(@(so))", ref(s, node_at_point(s, node, p, coord_type)));
        }
        if (name == "GetExtents" || name == "GetPosition") {
            uint32_t coord_type = 0;
            g_variant_get(params, "(u)", &coord_type);
            Rect r = extents(s, node, coord_type);
            if (name == "GetPosition")
                return g_variant_new("(ii)", static_cast<int32_t>(r.x0), static_cast<int32_t>(r.y0));
            // Doubles are truncated toward zero.
            return g_variant_new("((iiii))", static_cast<int32_t>(r.x0), static_cast<int32_t>(r.y0),
                                 static_cast<int32_t>(r.width()), static_cast<int32_t>(r.height()));
        }
        if (name == "GetSize") {
            // Width and height do not depend on coordinates, which only translate.
            Rect r = extents(s, node, 1);
            return g_variant_new("(ii)", static_cast<int32_t>(r.width()), static_cast<int32_t>(r.height()));
        }
        if (name == "GetLayer")
            return g_variant_new("(u)", s.nodes[node].parent < 0 ? 7u : 3u); // window, widget
        if (name == "GetMDIZOrder")
            return g_variant_new("(n)", static_cast<int16_t>(0));
        if (name == "GetAlpha")
            return g_variant_new("(d)", 1.0);
        if (name == "GrabFocus") {
            // Text fields take the focus the way a person gives it to them.
            bool field = is_text_field(s.nodes[node].node->kind);
            if (field)
                request(s, node, AccessRequest::Kind::Focus);
            return g_variant_new("(b)", field);
        }
        return nullptr;
    }

    // GetName and GetLocalizedName give the same untranslated name, GetDescription the name too,
    // and GetKeyBinding "".
    GVariant* action_call(const Snapshot& s, int node, std::string_view name, GVariant* params) {
        std::vector<SemanticAction> actions = actions_of(s.nodes[node].node->kind);
        if (name == "GetActions") {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("a(sss)"));
            for (SemanticAction a : actions) {
                std::string n(widget::semantic_action_name(a));
                g_variant_builder_add(&b, "(sss)", n.c_str(), n.c_str(), "");
            }
            return g_variant_new("(a(sss))", &b);
        }
        int32_t index = -1;
        g_variant_get(params, "(i)", &index);
        bool valid = index >= 0 && index < static_cast<int32_t>(actions.size());
        if (name == "DoAction") {
            if (!valid)
                return g_variant_new("(b)", FALSE);
            // A Focus action asks for focus, any other a click. TRUE means the request was queued,
            // not that it took effect.
            request(s, node,
                    actions[index] == SemanticAction::Focus ? AccessRequest::Kind::Focus
                                                            : AccessRequest::Kind::Click);
            return g_variant_new("(b)", TRUE);
        }
        std::string text = valid ? std::string(widget::semantic_action_name(actions[index])) : std::string();
        if (name == "GetKeyBinding" || name == "GetDescription")
            return g_variant_new("(s)", name == "GetKeyBinding" ? "" : text.c_str());
        if (name == "GetName" || name == "GetLocalizedName")
            return g_variant_new("(s)", text.c_str());
        return nullptr;
    }

    // Offsets count code points of the label. Example: GetText(2, -1) on "héllo" gives "llo".
    GVariant* text_call(const Snapshot& s, int node, std::string_view name, GVariant* params) {
        const std::string& text = s.nodes[node].node->label;
        if (name == "GetText") {
            int32_t start = 0, end = -1;
            g_variant_get(params, "(ii)", &start, &end);
            return g_variant_new("(s)", char_range(text, start, end).c_str());
        }
        if (name == "GetCharacterAtOffset") {
            int32_t offset = 0;
            g_variant_get(params, "(i)", &offset);
            std::string c = char_range(text, offset, offset + 1);
            // The character's code point, or 0 past the end.
            return g_variant_new("(i)", c.empty() ? 0 : static_cast<int32_t>(g_utf8_get_char(c.c_str())));
        }
        if (name == "GetStringAtOffset") {
            int32_t offset = 0;
            uint32_t granularity = 0;
            g_variant_get(params, "(iu)", &offset, &granularity);
            long count = char_count(text);
            // An offset equal to the count is past the last character.
            if (offset < 0 || offset >= count)
                return g_variant_new("(sii)", "", -1, -1);
            // Characters one by one; words, sentences, lines and paragraphs
            // as the whole label, which is one line.
            if (granularity == 0)
                return g_variant_new("(sii)", char_range(text, offset, offset + 1).c_str(), offset,
                                     offset + 1);
            return g_variant_new("(sii)", text.c_str(), 0, static_cast<int32_t>(count));
        }
        if (name == "GetNSelections")
            return g_variant_new("(i)", 0);
        if (name == "GetDefaultAttributes")
            return g_variant_new("(@a{ss})", g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0));
        return nullptr;
    }

    // Both answer TRUE as soon as the request is queued. InsertText's request carries the text
    // alone; a length below its character count trims it, so "hello" with length 3 sends "hel",
    // and a negative length keeps all.
    GVariant* editable_call(const Snapshot& s, int node, std::string_view name, GVariant* params) {
        const gchar* text = nullptr;
        if (name == "SetTextContents") {
            g_variant_get(params, "(&s)", &text);
            request(s, node, AccessRequest::Kind::SetText, text);
            return g_variant_new("(b)", TRUE);
        }
        if (name == "InsertText") {
            int32_t position = 0, length = 0;
            g_variant_get(params, "(i&si)", &position, &text, &length);
            std::string inserted = text;
            if (length >= 0 && length < char_count(inserted))
                inserted = char_range(inserted, 0, length);
            request(s, node, AccessRequest::Kind::InsertText, std::move(inserted));
            return g_variant_new("(b)", TRUE);
        }
        return nullptr;
    }
};

// The thread starts at once and holds a plain pointer to the Worker; the destructor joins it
// before the unique_ptr frees the Worker.
AccessibilityBridge::AccessibilityBridge(std::string app_name) : m_worker(std::make_unique<Worker>()) {
    m_worker->app_name = std::move(app_name);
    m_worker->thread = std::thread([worker = m_worker.get()] { worker->run(); });
}

// Cancels blocking calls in connect, wakes waiters, queues a quit on the worker's context (it runs
// once the loop starts, even if connect is still going), joins, and only then frees the loop,
// context and cancellable the thread used.
AccessibilityBridge::~AccessibilityBridge() {
    g_cancellable_cancel(m_worker->cancellable);
    {
        // A query waiting for a tree gives up now.
        std::lock_guard lock(m_worker->mutex);
        m_worker->changed.notify_all();
    }
    run_in(
        m_worker->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        m_worker->loop);
    m_worker->thread.join();
    g_main_loop_unref(m_worker->loop);
    g_main_context_unref(m_worker->context);
    g_object_unref(m_worker->cancellable);
}

bool AccessibilityBridge::wanted() const {
    // Relaxed: a flag poll that guards no data; requests themselves are read under the mutex.
    return m_worker->wanted.load(std::memory_order_relaxed);
}

void AccessibilityBridge::publish(const AccessNode& tree, Point origin, double scale) {
    // An unchanged tree, origin and scale costs one comparison and no hand-over.
    if (m_published && tree == m_last && origin == m_origin && scale == m_scale)
        return;
    m_last = tree;
    m_origin = origin;
    m_scale = scale;
    m_published = true;
    // The worker gets its own copy of the tree, so the caller's tree may change afterwards.
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->tree = tree;
    snapshot->origin = origin;
    snapshot->scale = scale;
    {
        std::lock_guard lock(m_worker->mutex);
        m_worker->pending = std::move(snapshot);
        m_worker->changed.notify_all();
    }
    // Several publishes before the worker runs queue several idles; the first takes the latest
    // tree and the rest find nothing pending.
    run_in(
        m_worker->context,
        [](gpointer data) -> gboolean {
            static_cast<Worker*>(data)->take_pending();
            return G_SOURCE_REMOVE;
        },
        m_worker.get());
}

void AccessibilityBridge::set_window_active(bool active) {
    // exchange records the new state even when nothing is announced; events go out only on a
    // change while the tree is wanted.
    if (m_worker->active.exchange(active) == active || !wanted())
        return;
    run_in(
        m_worker->context,
        [](gpointer data) -> gboolean {
            static_cast<Worker*>(data)->announce_active();
            return G_SOURCE_REMOVE;
        },
        m_worker.get());
}

std::vector<AccessRequest> AccessibilityBridge::take_requests() {
    // Requests come from clients, and a client's first call makes the tree
    // wanted: until then the loop does not even take the lock.
    if (!wanted())
        return {};
    std::lock_guard lock(m_worker->mutex);
    // Hands over the whole queue and leaves it empty.
    return std::exchange(m_worker->requests, {});
}

// Returns as soon as the worker has settled; true only when Embed succeeded, false after a timeout
// or when there is no bus.
bool AccessibilityBridge::wait_registered(int timeout_ms) {
    std::unique_lock lock(m_worker->mutex);
    m_worker->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return m_worker->settled; });
    return m_worker->registered;
}

} // namespace kavu::ui
