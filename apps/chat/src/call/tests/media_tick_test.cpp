// The application's side of the media transport: numbering and refusing
// outgoing packets, and filtering received ones before routing.
#include "call_fixture.h"

#include <gtest/gtest.h>

#include <limits>

namespace chat {
namespace {

using testing::FakeCallHost;

// A backend whose received packets the test writes; tickets are "node:" and
// the node's name.
class ScriptedMediaNet final : public MediaNet {
public:
    // These are the packets drain_received() hands out, oldest first; the tests append to it
    // through tick().
    std::vector<ReceivedMedia> inbox;
    std::vector<MediaPacket> sent;
    std::vector<std::string> connects;
    // Starts with all three kinds, so the stop tests can see a kind removed by unpublish().
    std::vector<MediaKind> published = {MediaKind::Microphone, MediaKind::Camera, MediaKind::ScreenShare};

    bool is_networked() const override { return true; }
    std::string ticket() const override { return "node:me"; }
    // Records every ticket, so the tests can see connects repeat on each tick.
    bool connect(std::string_view ticket) override {
        connects.emplace_back(ticket);
        return true;
    }
    void publish(MediaKind kind) override {
        if (std::find(published.begin(), published.end(), kind) == published.end())
            published.push_back(kind);
    }
    void unpublish(MediaKind kind) override { std::erase(published, kind); }
    void subscribe(std::string_view, MediaKind) override {}
    bool send(const MediaPacket& packet) override {
        sent.push_back(packet);
        return true;
    }
    std::vector<MediaPacket> drain() override { return {}; }
    // Hands out at most kMaxDrain packets from the front and keeps the rest for the next tick.
    // DrainsAtMost64PerTick expects 64 packets of a 100-packet burst on the first tick and 36 on
    // the second.
    std::vector<ReceivedMedia> drain_received() override {
        size_t n = std::min(inbox.size(), kMaxDrain);
        std::vector<ReceivedMedia> out(inbox.begin(), inbox.begin() + static_cast<ptrdiff_t>(n));
        inbox.erase(inbox.begin(), inbox.begin() + static_cast<ptrdiff_t>(n));
        return out;
    }
    // Only tickets starting with "node:" name a node: "node:n_u_ana" gives "n_u_ana". Any other
    // ticket gives no node, so no packet can be matched to its holder.
    std::optional<std::string> ticket_node(std::string_view ticket) const override {
        if (!ticket.starts_with("node:"))
            return std::nullopt;
        return std::string(ticket.substr(5));
    }
};

// Forwards the document, user, workspace and permissions to a FakeCallHost and records the media
// hooks the controller calls.
class RoutingHost final : public CallHost {
public:
    FakeCallHost inner;
    std::vector<MediaPacket> routed;
    std::vector<MediaKind> stopped;
    int resets = 0;

    void dispatch(const ChatAction& a, std::string_view l) override { inner.dispatch(a, l); }
    std::string local_user() const override { return inner.user; }
    const doc::Document& document() const override { return inner.doc; }
    std::string current_workspace() const override { return inner.workspace; }
    bool permitted(CallPermission p) const override { return inner.permitted(p); }
    void stop_screen_share() override { ++inner.share_stops; }
    void stop_media_source(MediaKind kind) override { stopped.push_back(kind); }
    void reset_call_media() override { ++resets; }
    void route_media(const MediaPacket& packet) override { routed.push_back(packet); }
};

struct MediaTick : ::testing::Test {
    RoutingHost host;
    ScriptedMediaNet* net = nullptr;
    std::unique_ptr<CallController> calls;

    // The local join comes first. The others are then dispatched through the host, so they land in
    // the same document the controller reads.
    void SetUp() override {
        auto scripted = std::make_unique<ScriptedMediaNet>();
        net = scripted.get();
        calls = std::make_unique<CallController>(host, std::move(scripted));
        doc::write_workspace(host.inner.doc, "w", "Team", "T", 0, 0);
        doc::write_channel(host.inner.doc, "v1", "w", "", "Lounge", "", true, 0);
        calls->join_call("v1");
        ASSERT_TRUE(calls->call().in_call);
        // Two others in the call, each with a ticket naming their node.
        for (const char* who : {"u_ana", "u_bo"}) {
            host.dispatch({ChatAction::JoinCall{.channel = "v1", .user = who}}, "");
            host.dispatch({ChatAction::SetCallTicket{
                              .channel = "v1", .user = who, .ticket = std::string("node:n_") + who}},
                          "");
        }
        // Someone reachable but not in the call.
        host.dispatch({ChatAction::JoinCall{.channel = "v1", .user = "u_noticket"}}, "");
    }

    // Builds a received packet as if it came from node, carrying id and seq. By default it is a
    // microphone packet at 20 ms with a one-byte payload.
    static ReceivedMedia from(std::string node, std::string id, uint64_t seq,
                              MediaKind kind = MediaKind::Microphone, uint64_t ms = 20) {
        return {{.kind = kind,
                 .seq = seq,
                 .timestamp = MediaTime::from_millis(ms),
                 .id = std::move(id),
                 .payload = {1}},
                std::move(node)};
    }
    // Queues packets, clears what was routed, runs one media_tick() and returns the (id, seq) of
    // each routed packet, in order.
    std::vector<std::pair<std::string, uint64_t>> tick(std::vector<ReceivedMedia> packets) {
        net->inbox.insert(net->inbox.end(), packets.begin(), packets.end());
        host.routed.clear();
        calls->media_tick();
        std::vector<std::pair<std::string, uint64_t>> out;
        for (const MediaPacket& p : host.routed)
            out.emplace_back(p.id, p.seq);
        return out;
    }
    using Routed = std::vector<std::pair<std::string, uint64_t>>;
};

// Connects are not remembered between ticks: two ticks connect each ticketed participant twice, in
// document order. u_noticket, having no ticket, is never connected.
TEST_F(MediaTick, ConnectsToEveryParticipantWithATicketOnEveryTick) {
    net->connects.clear();
    calls->media_tick();
    calls->media_tick();
    EXPECT_EQ(net->connects,
              (std::vector<std::string>{"node:n_u_ana", "node:n_u_bo", "node:n_u_ana", "node:n_u_bo"}));
}

// The cases share one controller, so sequence state carries from case to case. The "5, 7, 6" case
// leaves Ana's microphone at 7, so the microphone 6 that follows is late while a camera 6 passes.
// Bo's spoofed packet was dropped before any numbering, so his 1 passes, and Ana's 8 beats 7. In
// the restart case the microphone's 0 at time 0 resets that kind, so 1 passes, while the camera's
// 2 is still below 6 and only its 7 passes.
TEST_F(MediaTick, FiltersOwnStrangersSpoofersAndOutOfOrderPackets) {
    const std::string ana = "n_u_ana", bo = "n_u_bo";
    struct Case {
        const char* name;
        std::vector<ReceivedMedia> in;
        Routed routed;
    };
    const Case cases[] = {
        {"own id", {from(ana, "u_me", 1)}, {}},
        {"a node that is no participant's", {from("n_stranger", "u_ana", 1)}, {}},
        {"a participant writing another's id", {from(bo, "u_ana", 2)}, {}},
        {"an id of someone outside the call", {from(ana, "u_zed", 1)}, {}},
        {"a participant without a ticket", {from("", "u_noticket", 1)}, {}},
        {"5, 7, 6: 6 is late",
         {from(ana, "u_ana", 5), from(ana, "u_ana", 7), from(ana, "u_ana", 6)},
         {{"u_ana", 5}, {"u_ana", 7}}},
        {"another kind keeps its own order",
         {from(ana, "u_ana", 6, MediaKind::Camera), from(ana, "u_ana", 6)},
         {{"u_ana", 6}}},
        {"senders are filtered apart",
         {from(bo, "u_bo", 1), from(ana, "u_ana", 8)},
         {{"u_bo", 1}, {"u_ana", 8}}},
        // A rejoined sender restarts at seq 0 with timestamp 0: that kind
        // starts over, the others stay filtered until they pass their old seq.
        {"restart resets only its kind",
         {from(ana, "u_ana", 0, MediaKind::Microphone, 0), from(ana, "u_ana", 1),
          from(ana, "u_ana", 2, MediaKind::Camera), from(ana, "u_ana", 7, MediaKind::Camera)},
         {{"u_ana", 0}, {"u_ana", 1}, {"u_ana", 7}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tick(c.in), c.routed) << c.name;
    // Totals over all cases: one own packet; four strangers (unknown node, spoofed id, outside id,
    // no ticket); three late packets (the microphone's 6 twice and the camera's 2).
    const auto& counters = calls->media_counters();
    EXPECT_EQ(counters.own, 1u);
    EXPECT_EQ(counters.strangers, 4u);
    EXPECT_EQ(counters.out_of_order, 3u);
}

TEST_F(MediaTick, AParticipantOnANewNodeStartsItsNumberingAfresh) {
    // 900 from Ana's node passes and the 3 after it is late. Once her ticket names n_ana2, packets
    // from the old node are dropped and numbering restarts for the new node, so 1 and 2 pass.
    EXPECT_EQ(tick({from("n_u_ana", "u_ana", 900), from("n_u_ana", "u_ana", 3)}), (Routed{{"u_ana", 900}}));
    // Ana's process restarts: new ticket, new node, numbering from 1.
    host.dispatch({ChatAction::SetCallTicket{.channel = "v1", .user = "u_ana", .ticket = "node:n_ana2"}}, "");
    EXPECT_EQ(tick({from("n_u_ana", "u_ana", 901), from("n_ana2", "u_ana", 1), from("n_ana2", "u_ana", 2)}),
              (Routed{{"u_ana", 1}, {"u_ana", 2}}));
}

TEST_F(MediaTick, DrainsAtMost64PerTickAndNothingOutsideACall) {
    std::vector<ReceivedMedia> burst;
    for (uint64_t i = 1; i <= 100; ++i)
        burst.push_back(from("n_u_ana", "u_ana", i));
    EXPECT_EQ(tick(burst).size(), 64u);
    EXPECT_EQ(tick({}).size(), 36u);

    // One packet is published so the counter has moved before leaving. After the leave, the tick
    // routes nothing, leaves the backend's queue untouched, resets the sequence to 0 and calls
    // reset_call_media() once.
    calls->publish_media("u_me", MediaKind::Microphone, {}, {1});
    calls->leave_call();
    net->inbox = {from("n_u_ana", "u_ana", 500)};
    host.routed.clear();
    calls->media_tick();
    EXPECT_TRUE(host.routed.empty());
    EXPECT_EQ(net->inbox.size(), 1u); // waits in the backend's queue
    EXPECT_EQ(calls->media_sequence(), 0u);
    EXPECT_EQ(host.resets, 1);
}

// Camera and microphone packets share one counter (0, 1, 2), and a payload of exactly
// kMaxMediaPayloadBytes is still sent.
TEST_F(MediaTick, PublishNumbersEveryKindFromOneCounter) {
    EXPECT_TRUE(calls->publish_media("u_me", MediaKind::Microphone, MediaTime::from_millis(20), {1, 2}));
    EXPECT_TRUE(calls->publish_media("u_me", MediaKind::Camera, MediaTime::from_millis(33), {3}));
    EXPECT_TRUE(calls->publish_media("u_me", MediaKind::Microphone, MediaTime::from_millis(40),
                                     std::vector<uint8_t>(kMaxMediaPayloadBytes, 0)));
    ASSERT_EQ(net->sent.size(), 3u);
    EXPECT_EQ(net->sent[0].seq, 0u);
    EXPECT_EQ(net->sent[1].seq, 1u);
    EXPECT_EQ(net->sent[1].kind, MediaKind::Camera);
    EXPECT_EQ(net->sent[2].seq, 2u);
    EXPECT_EQ(net->sent[0].id, "u_me");
}

// A payload one byte over the limit is refused. The controller sets a status naming the source and
// both sizes, unpublishes that kind from the backend and asks the host to stop the source. No
// packet is sent and no sequence number is used.
TEST_F(MediaTick, OversizedPayloadStopsThatSource) {
    struct Case {
        MediaKind kind;
        const char* status;
    };
    for (const Case& c :
         {Case{MediaKind::Camera, "Camera stopped: encoded frame (2097153 bytes) exceeds Chat's "
                                  "2097152 byte media limit"},
          Case{MediaKind::Microphone, "Microphone stopped: encoded frame (2097153 bytes) exceeds "
                                      "Chat's 2097152 byte media limit"}}) {
        EXPECT_FALSE(
            calls->publish_media("u_me", c.kind, {}, std::vector<uint8_t>(kMaxMediaPayloadBytes + 1)));
        EXPECT_EQ(calls->media_status(), c.status);
        EXPECT_EQ(std::count(net->published.begin(), net->published.end(), c.kind), 0);
        EXPECT_EQ(host.stopped.back(), c.kind);
    }
    EXPECT_TRUE(net->sent.empty());
    EXPECT_EQ(calls->media_sequence(), 0u);

    // With no request open, screen_capture_answered() starts no share, yet an oversized screen
    // packet still reports its own status.
    calls->screen_capture_answered({}); // no request pending: nothing starts
    EXPECT_FALSE(calls->publish_media("u_me", MediaKind::ScreenShare, {},
                                      std::vector<uint8_t>(kMaxMediaPayloadBytes + 1)));
    EXPECT_EQ(calls->media_status(),
              "Screen sharing stopped: encoded frame (2097153 bytes) exceeds Chat's 2097152 "
              "byte media limit");
}

// Starting from max - 1, one packet goes out with that number and the next is refused, so the
// maximum value is never sent. All kinds are unpublished, and the status asks for a rejoin.
TEST_F(MediaTick, ExhaustedSequenceStopsAllMedia) {
    calls->set_media_sequence(std::numeric_limits<uint64_t>::max() - 1);
    EXPECT_TRUE(calls->publish_media("u_me", MediaKind::Microphone, {}, {1}));
    EXPECT_EQ(net->sent.back().seq, std::numeric_limits<uint64_t>::max() - 1);
    EXPECT_FALSE(calls->publish_media("u_me", MediaKind::Microphone, {}, {1}));
    EXPECT_EQ(calls->media_status(),
              "Media stopped: stream sequence limit reached. Leave and rejoin to restart it.");
    EXPECT_TRUE(net->published.empty());
    EXPECT_EQ(net->sent.size(), 1u);

    // Leaving clears the status and the counter; rejoining starts at 0.
    calls->leave_call();
    calls->media_tick();
    EXPECT_FALSE(calls->media_status());
    calls->join_call("v1");
    EXPECT_TRUE(calls->publish_media("u_me", MediaKind::Microphone, {}, {1}));
    EXPECT_EQ(net->sent.back().seq, 0u);
}

} // namespace
} // namespace chat
