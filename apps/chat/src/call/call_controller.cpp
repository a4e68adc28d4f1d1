/*
 * Runs the local side of a call: joining, leaving, the stage controls and the per-tick media
 * exchange, writing every document change through dispatch() together with a presentation label.
 * join_call and start_call set the local record through enter_call and then write the
 * participant's record, ticket and state; leave_call and run_pending_leave undo this through
 * drop_call. Outgoing media is numbered by publish_media from one counter shared by all kinds.
 * Incoming media is handled by media_tick, which reconnects to participants, runs capture, then
 * filters received packets by sender node and order before routing them. Screen-share publication
 * and a pending leave are only flagged here and carried out by the run_pending_* stages.
 */
#include "call/call_controller.h"

#include "actions/action_presentation.h"
#include "actions/fresh_id.h"
#include "doc/readers.h"

#include <algorithm>
#include <cassert>
#include <limits>

namespace chat {

namespace {

constexpr std::string_view kNewVoiceChannelName = "Voice";

// Returns the first channel with this id, whatever its kind; callers check the kind themselves.
std::optional<ChannelEntry> find_channel(const doc::Document& doc, std::string_view id) {
    for (ChannelEntry& channel : doc::list_channels(doc)) {
        if (channel.id == id)
            return std::move(channel);
    }
    return std::nullopt;
}

// The workspace's voice channels as the sidebar lists them: category by
// category in category order, then those in no (existing) category.
// Archived channels are not offered.
std::vector<std::string> voice_channels_in_sidebar_order(const doc::Document& doc,
                                                         std::string_view workspace) {
    std::vector<ChannelEntry> channels = doc::list_channels(doc);
    std::vector<CategoryEntry> categories = doc::list_categories(doc);
    std::erase_if(categories, [&](const CategoryEntry& c) { return c.workspace != workspace; });
    std::erase_if(channels,
                  [&](const ChannelEntry& c) { return c.workspace != workspace || !c.voice || c.archived; });

    // Within a category, channels keep the order list_channels gives. With categories [A, B] and
    // channels x in B, y in none, z in A, the result is z, x, y.
    std::vector<std::string> out;
    for (const CategoryEntry& category : categories) {
        for (const ChannelEntry& channel : channels) {
            if (channel.category == category.id)
                out.push_back(channel.id);
        }
    }
    // A channel whose category id matches none of this workspace's categories, including an empty
    // id, is placed after all categorised channels.
    for (const ChannelEntry& channel : channels) {
        bool placed = std::any_of(categories.begin(), categories.end(),
                                  [&](const CategoryEntry& c) { return c.id == channel.category; });
        if (!placed)
            out.push_back(channel.id);
    }
    return out;
}

} // namespace

CallController::CallController(CallHost& host, std::unique_ptr<MediaNet> media)
    : m_host(host), m_media(std::move(media)) {
    // The controller dereferences m_media everywhere without checking it, so a media backend is
    // required. This assert enforces that only in debug builds.
    assert(m_media);
}

void CallController::dispatch(ChatAction action) {
    std::string label = present_action(action).label;
    m_host.dispatch(action, label);
}

void CallController::join_call(std::string_view channel) {
    if (!m_host.permitted(CallPermission::Microphone))
        return;
    // Only a voice channel of the document hosts a call; anything else would
    // leave a participant record under a channel nobody can see.
    std::optional<ChannelEntry> entry = find_channel(m_host.document(), channel);
    if (!entry || !entry->voice)
        return;

    std::string user = m_host.local_user();
    // Both flags are computed before enter_call, which overwrites the channel and clears sharing.
    bool switching = m_call.in_call && m_call.channel != channel;
    bool rejoin_while_sharing = m_call.in_call && !switching && m_call.sharing;
    if (switching) {
        // LeaveCall must name the old channel, so it is sent before enter_call replaces
        // m_call.channel. Clearing m_announced lets announce_call queue a CallStarted for the new
        // channel.
        dispatch({ChatAction::LeaveCall{.channel = m_call.channel, .user = user}});
        m_announced = false;
    }

    enter_call(channel);
    // A rejoin of the same channel writes JoinCall, the ticket and the state again, so a changed
    // media ticket reaches the document.
    dispatch({ChatAction::JoinCall{.channel = m_call.channel, .user = user}});
    dispatch(
        {ChatAction::SetCallTicket{.channel = m_call.channel, .user = user, .ticket = m_media->ticket()}});
    publish_call_state();
    // A rejoin keeps the document record, sharing flag included; the share
    // itself has just stopped, so the record must say so.
    if (rejoin_while_sharing)
        publish_screen_share();
    m_media->publish(MediaKind::Microphone);
    connect_peers();
    announce_call();
    m_host.play_tone(CallTone::Join);
    m_redraw = true;
}

// Resets only per-call flags; muted and audio_only carry over from the previous call. Clearing
// m_capture_pending makes screen_capture_answered ignore a late answer to a request made before
// this call began.
void CallController::enter_call(std::string_view channel) {
    if (m_call.sharing)
        m_host.stop_screen_share();
    m_call.in_call = true;
    m_call.channel = std::string(channel);
    m_call.expanded = false;
    m_call.deafened = false;
    m_call.sharing = false;
    m_capture_pending = false;
    m_capture_for_resume = false;
    m_host.reset_call_stage();
}

// Unlike enter_call, this neither stops a running capture nor resets the stage; leave_call resets
// the stage itself, and run_pending_leave does neither.
void CallController::drop_call() {
    m_call.in_call = false;
    m_call.expanded = false;
    m_call.sharing = false;
    m_capture_pending = false;
    m_capture_for_resume = false;
    m_announced = false;
}

void CallController::leave_call() {
    if (!m_call.in_call)
        return;
    dispatch({ChatAction::LeaveCall{.channel = m_call.channel, .user = m_host.local_user()}});
    m_media->unpublish(MediaKind::Microphone);
    drop_call();
    m_host.reset_call_stage();
    m_host.play_tone(CallTone::Leave);
    m_redraw = true;
}

void CallController::publish_call_state() {
    if (!m_call.in_call)
        return;
    // Talking is derived as not muted, so a muted participant is never reported as talking.
    dispatch({ChatAction::SetCallState{.channel = m_call.channel,
                                       .user = m_host.local_user(),
                                       .talking = !m_call.muted,
                                       .muted = m_call.muted,
                                       .deafened = m_call.deafened,
                                       .audio_only = m_call.audio_only}});
}

void CallController::publish_screen_share() {
    if (!m_call.in_call)
        return;
    dispatch({ChatAction::SetScreenShare{
        .channel = m_call.channel, .user = m_host.local_user(), .sharing = m_call.sharing}});
}

void CallController::toggle_mute() {
    if (!m_host.permitted(CallPermission::Microphone))
        return;
    // The flag flips even outside a call, where publish_call_state writes nothing; the next join
    // then publishes it.
    m_call.muted = !m_call.muted;
    // Hearing nothing while speaking is never wanted: opening the
    // microphone also opens the speakers.
    if (!m_call.muted)
        m_call.deafened = false;
    publish_call_state();
}

void CallController::toggle_deafen() {
    if (!m_host.permitted(CallPermission::Microphone))
        return;
    m_call.deafened = !m_call.deafened;
    // Deafening forces mute, but undeafening leaves the microphone muted; only unmuting undoes
    // both.
    if (m_call.deafened)
        m_call.muted = true;
    publish_call_state();
}

void CallController::toggle_audio_only() {
    if (!m_host.permitted(CallPermission::Camera))
        return;
    m_call.audio_only = !m_call.audio_only;
    publish_call_state();
}

void CallController::toggle_screen_share() {
    if (!m_call.in_call)
        return;
    // Stopping needs no permission and takes effect at once. Starting is asynchronous: sharing
    // becomes true only when screen_capture_answered receives a success.
    if (m_call.sharing) {
        m_host.stop_screen_share();
        m_call.sharing = false;
        publish_screen_share();
        m_redraw = true;
        return;
    }
    // A request already awaiting its answer blocks a second one, so the desktop dialog is not
    // opened twice.
    if (!m_host.permitted(CallPermission::ScreenCapture) || m_capture_pending)
        return;
    kavu::Result<void> started = m_host.start_screen_capture();
    if (!started) {
        m_media_status = started.error_text();
        m_redraw = true;
        return;
    }
    m_capture_pending = true;
    // A toggle-started request is not part of a resume, so a refused answer just leaves sharing
    // off.
    m_capture_for_resume = false;
}

void CallController::toggle_expanded() {
    m_call.expanded = !m_call.expanded;
    m_redraw = true;
}

void CallController::toggle_participants() {
    m_call.participants_open = !m_call.participants_open;
}

void CallController::leave_from_stage() {
    if (m_call.in_call)
        leave_call();
}

void CallController::start_call() {
    if (!m_host.permitted(CallPermission::Microphone))
        return;
    if (m_call.in_call) {
        toggle_expanded();
        return;
    }
    std::string workspace = m_host.current_workspace();
    const doc::Document& doc = m_host.document();
    std::vector<WorkspaceEntry> workspaces = doc::list_workspaces(doc);
    // A current workspace id that is absent from the document, for example a deleted workspace,
    // starts nothing.
    if (std::none_of(workspaces.begin(), workspaces.end(),
                     [&](const WorkspaceEntry& w) { return w.id == workspace; }))
        return;

    std::vector<std::string> voice = voice_channels_in_sidebar_order(doc, workspace);
    if (!voice.empty()) {
        join_call(voice.front());
        return;
    }
    // The new channel goes into the workspace's first category, where the
    // sidebar shows it; a workspace without categories gets it uncategorised.
    std::string category;
    // The first category in list_categories order for this workspace is used. When there is none,
    // category stays empty and the channel is uncategorised.
    for (const CategoryEntry& c : doc::list_categories(doc)) {
        if (c.workspace == workspace) {
            category = c.id;
            break;
        }
    }
    std::string id = fresh_id("c_");
    dispatch({ChatAction::CreateChannel{.workspace = workspace,
                                        .category = category,
                                        .id = id,
                                        .name = std::string(kNewVoiceChannelName),
                                        .kind = ChannelKind::Voice}});
    // join_call looks this id up in the document and returns silently if it is absent, so the join
    // only happens if the dispatched CreateChannel is already visible there.
    join_call(id);
}

void CallController::connect_peers() {
    if (m_call.in_call)
        connect_participants();
}

// Skips the local user and records without a ticket. A peer enters the node map only when its
// ticket resolves to a node, and media_tick treats packets from anyone missing from the map as
// strangers.
std::map<std::string, std::string, std::less<>> CallController::connect_participants() {
    std::map<std::string, std::string, std::less<>> nodes;
    std::string user = m_host.local_user();
    for (const CallParticipant& p : doc::call_participants(m_host.document(), m_call.channel)) {
        if (p.user == user || !p.ticket)
            continue;
        m_media->connect(*p.ticket);
        m_media->subscribe(p.user, MediaKind::Microphone);
        if (auto node = m_media->ticket_node(*p.ticket))
            nodes[p.user] = std::move(*node);
    }
    return nodes;
}

bool CallController::publish_media(std::string_view id, MediaKind kind, MediaTime timestamp,
                                   std::vector<uint8_t> payload) {
    // An oversized frame stops only its own kind. Screen share goes through drop_screen_share, so
    // the document learns of it at the next run_pending_publication; other kinds stop at their
    // source.
    if (payload.size() > kMaxMediaPayloadBytes) {
        m_media_status = std::string(media_kind_name(kind)) + " stopped: encoded frame (" +
                         std::to_string(payload.size()) + " bytes) exceeds Chat's " +
                         std::to_string(kMaxMediaPayloadBytes) + " byte media limit";
        m_media->unpublish(kind);
        if (kind == MediaKind::ScreenShare)
            drop_screen_share();
        else
            m_host.stop_media_source(kind);
        m_redraw = true;
        return false;
    }
    // The check comes before the increment, so the maximum value is never sent and m_sequence
    // never wraps. Only media_tick outside a call resets it to 0, which is why leaving and
    // rejoining restarts the stream.
    if (m_sequence == std::numeric_limits<uint64_t>::max()) {
        m_media_status = "Media stopped: stream sequence limit reached. Leave and rejoin to restart it.";
        for (MediaKind k : {MediaKind::Microphone, MediaKind::Camera, MediaKind::ScreenShare})
            m_media->unpublish(k);
        drop_screen_share();
        m_redraw = true;
        return false;
    }
    MediaPacket packet{.kind = kind,
                       .seq = m_sequence++,
                       .timestamp = timestamp,
                       .id = std::string(id),
                       .payload = std::move(payload)};
    m_media->send(packet);
    return true;
}

bool CallController::accept_in_order(const MediaPacket& packet) {
    auto key = std::make_pair(packet.id, packet.kind);
    // A packet numbered 0 with a zero timestamp is taken as a sender's fresh start and accepted
    // even after higher numbers. Otherwise, with a last seq of 41 for this sender and kind, 41 is
    // refused and 42 accepted. Gaps are allowed, since one counter numbers every kind.
    bool restart = packet.seq == 0 && packet.timestamp == MediaTime{};
    auto it = m_last_seq.find(key);
    if (!restart && it != m_last_seq.end() && packet.seq <= it->second)
        return false;
    m_last_seq[std::move(key)] = packet.seq;
    return true;
}

void CallController::media_tick() {
    if (!m_call.in_call) {
        // Outside a call all media state is forgotten, so the next call starts numbering at 0 and
        // holds no ordering history from earlier peers.
        m_host.reset_call_media();
        m_last_seq.clear();
        m_participant_nodes.clear();
        m_sequence = 0;
        m_media_status.reset();
        return;
    }
    std::map<std::string, std::string, std::less<>> nodes = connect_participants();
    // A participant now on another node is a new process, whose numbering
    // starts again: forget where its old one had got to.
    for (const auto& [who, node] : nodes) {
        auto known = m_participant_nodes.find(who);
        if (known != m_participant_nodes.end() && known->second != node)
            std::erase_if(m_last_seq, [&](const auto& entry) { return entry.first.first == who; });
    }
    // Replaced wholesale, so participants without a resolvable ticket this tick drop out of the
    // comparison.
    m_participant_nodes = nodes;
    // Capture: microphone, camera and screen, published through
    // publish_media().
    m_host.capture_media();

    std::string user = m_host.local_user();
    for (ReceivedMedia& received : m_media->drain_received()) {
        const MediaPacket& packet = received.packet;
        if (packet.id == user) {
            ++m_media_counters.own;
            continue;
        }
        // Only a participant's own node may speak for that participant.
        auto sender = nodes.find(packet.id);
        // The packet's claimed id must map to the node it actually arrived from. A packet carrying
        // one participant's id but sent from another's node counts as a stranger.
        if (sender == nodes.end() || sender->second != received.node) {
            ++m_media_counters.strangers;
            continue;
        }
        if (!accept_in_order(packet)) {
            ++m_media_counters.out_of_order;
            continue;
        }
        // The kind indexes the counter array directly, which assumes its value is below
        // kMediaKindCount.
        ++m_media_counters.routed[static_cast<size_t>(packet.kind)];
        m_host.route_media(packet);
    }
}

// Does nothing when not sharing, so the repeated calls from publish_media queue at most one
// publication.
void CallController::drop_screen_share() {
    if (!m_call.sharing)
        return;
    m_host.stop_screen_share();
    m_call.sharing = false;
    m_publish_pending = true;
}

void CallController::run_pending_publication() {
    if (!m_publish_pending)
        return;
    m_publish_pending = false;
    publish_screen_share();
    m_redraw = true;
}

void CallController::run_pending_leave() {
    // The flag is cleared even when no call is running, so a stale request never fires in a later
    // call.
    if (!std::exchange(m_pending_leave, false))
        return;
    if (!m_call.in_call)
        return;
    dispatch({ChatAction::LeaveCall{.channel = m_call.channel, .user = m_host.local_user()}});
    // Unlike leave_call, this withdraws all three kinds, plays no tone and leaves the stage
    // untouched.
    for (MediaKind kind : {MediaKind::Microphone, MediaKind::Camera, MediaKind::ScreenShare})
        m_media->unpublish(kind);
    drop_call();
    m_redraw = true;
}

} // namespace chat
