// Two interactive ChatApps in one call, each with its own networked media
// backend, exchanging media over real QUIC on loopback through their
// synchronise hooks. They share one document (sharing documents between
// processes is the toolkit's).
#include "app/chat_app.h"
#include "doc/apply.h"
#include "doc/readers.h"
#include "media/peer_media_net.h"

#include <crdt/document.h>
#include <ui/app.h>

#include <gtest/gtest.h>

#include <thread>

namespace chat::app {
namespace {

using namespace std::chrono_literals;
namespace ui = kavu::ui;

std::unique_ptr<PeerMediaNet> loopback_net() {
    PeerMediaNet::Options options;
    options.bind_hosts = {"127.0.0.1"};
    auto net = PeerMediaNet::create(std::move(options));
    EXPECT_TRUE(net) << net.error_text();
    return net ? net.release_value() : nullptr;
}

MediaPacket packet(std::string id, uint64_t seq) {
    return {.kind = MediaKind::Microphone,
            .seq = seq,
            .timestamp = MediaTime::from_millis(1 + seq * 20),
            .id = std::move(id),
            .payload = std::vector<uint8_t>(160, 7)};
}

struct Member {
    std::unique_ptr<ChatApp> app = std::make_unique<ChatApp>();
    PeerMediaNet* net = nullptr;

    Member(std::string id, std::string name) {
        auto media = loopback_net();
        net = media.get();
        app->make_interactive(
            LocalIdentity{.id = std::move(id), .name = std::move(name), .initials = "X", .color_idx = 1},
            std::move(media));
    }
    uint64_t heard() const { return app->call().media_counters().routed[0]; }
};

class MediaCallTest : public ::testing::Test {
protected:
    crdt::Document doc;
    ui::HeadlessServices services;
    Member ana{"u_ana", "Ana"};
    Member bo{"u_bo", "Bo"};
    uint64_t clock_ms = 0;

    void sync(Member& m) {
        ui::SyncContext context{&doc, ui::Instant{}, services};
        m.app->sync(context);
    }
    // One pass of each application: a microphone packet each, then sync.
    void pass() {
        for (Member* m : {&ana, &bo}) {
            clock_ms += 20;
            m->app->call().publish_media(m->app->identity().id, MediaKind::Microphone,
                                         MediaTime::from_millis(clock_ms), std::vector<uint8_t>(160, 1));
            sync(*m);
        }
    }
    template <typename Pred> bool run_until(Pred pred, std::chrono::milliseconds limit = 10s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred() && std::chrono::steady_clock::now() < deadline) {
            pass();
            std::this_thread::sleep_for(2ms);
        }
        return pred();
    }
    void SetUp() override {
        ASSERT_TRUE(ana.net && bo.net);
        sync(ana);
        sync(bo);
        ana.app->call().join_call("c_lounge");
        bo.app->call().join_call("c_lounge");
        ASSERT_TRUE(ana.app->call().call().in_call);
        ASSERT_TRUE(bo.app->call().call().in_call);
    }
};

TEST_F(MediaCallTest, ParticipantsHearEachOtherOverQuic) {
    // The tickets in the document are the backends' own addresses.
    for (const CallParticipant& p : doc::call_participants(doc, "c_lounge")) {
        const Member& m = p.user == "u_ana" ? ana : bo;
        EXPECT_EQ(p.ticket, m.net->ticket());
    }
    ASSERT_TRUE(run_until([&] { return ana.heard() >= 20 && bo.heard() >= 20; }))
        << "ana heard " << ana.heard() << ", bo heard " << bo.heard();
    EXPECT_TRUE(ana.net->peer_connected(bo.net->ticket()));
    EXPECT_EQ(ana.app->call().media_counters().strangers, 0u);
    EXPECT_EQ(ana.app->call().media_counters().out_of_order, 0u);
}

TEST_F(MediaCallTest, NonParticipantsAndImpostorsAreDropped) {
    ASSERT_TRUE(run_until([&] { return ana.heard() >= 1; }));

    // Cy joins the call with a ticket of its own; Zed is reachable but has
    // no place in the call.
    auto cy = loopback_net();
    auto zed = loopback_net();
    ASSERT_TRUE(cy && zed);
    doc::apply_action(doc, {ChatAction::JoinCall{.channel = "c_lounge", .user = "u_cy"}});
    doc::apply_action(
        doc, {ChatAction::SetCallTicket{.channel = "c_lounge", .user = "u_cy", .ticket = cy->ticket()}});
    ASSERT_TRUE(cy->connect(ana.net->ticket()));
    ASSERT_TRUE(zed->connect(ana.net->ticket()));

    // From here only Ana synchronises and Bo sends nothing, so whatever Ana
    // hears comes from Cy or Zed.
    auto ana_until = [&](auto step, auto pred) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!pred() && std::chrono::steady_clock::now() < deadline) {
            step();
            sync(ana);
            std::this_thread::sleep_for(2ms);
        }
        return pred();
    };
    auto settle = std::chrono::steady_clock::now() + 300ms;
    ana_until([] {}, [&] { return std::chrono::steady_clock::now() >= settle; });

    const auto& counters = ana.app->call().media_counters();
    uint64_t strangers = counters.strangers;
    uint64_t heard = ana.heard();
    uint64_t seq = 1000;
    // Cy writes Bo's id into its packets; Zed writes Cy's and Bo's.
    ASSERT_TRUE(ana_until(
        [&] {
            cy->send(packet("u_bo", ++seq));
            zed->send(packet("u_cy", ++seq));
            zed->send(packet("u_bo", ++seq));
        },
        [&] { return counters.strangers >= strangers + 30; }));
    EXPECT_EQ(ana.heard(), heard);
    // Cy as itself is heard.
    ASSERT_TRUE(
        ana_until([&] { cy->send(packet("u_cy", ++seq)); }, [&] { return ana.heard() >= heard + 5; }));
}

TEST_F(MediaCallTest, AParticipantThatRestartsIsReachedAtItsNewTicket) {
    ASSERT_TRUE(run_until([&] { return ana.heard() >= 3 && bo.heard() >= 3; }));
    // Bo's process ends; a new one (new identity, new ticket) joins again.
    bo = Member("u_bo", "Bo");
    ASSERT_TRUE(bo.net);
    sync(bo);
    bo.app->call().join_call("c_lounge");
    uint64_t ana_heard = ana.heard();
    ASSERT_TRUE(run_until([&] { return bo.heard() >= 3 && ana.heard() >= ana_heard + 3; }));
    EXPECT_TRUE(ana.net->peer_connected(bo.net->ticket()));
}

} // namespace
} // namespace chat::app
