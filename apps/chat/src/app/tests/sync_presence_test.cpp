// The members connected through the document's sync member are present in
// the window: their names come from their hellos.
#include "app/chat_app.h"

#include <ui/presence.h>
#include <ui/scene.h>

#include <gtest/gtest.h>

#include <thread>

namespace chat::app {
namespace {

namespace ui = kavu::ui;
using namespace std::chrono_literals;

// On failure the EXPECT records the error text and nullptr is returned, so callers must check the
// pointer as well.
std::unique_ptr<sync::SyncNode> member(const std::string& user, const std::string& name,
                                       const std::string& secret) {
    auto node = sync::SyncNode::start_in_memory(
        {.bind_hosts = {"127.0.0.1"}, .user_id = user, .user_name = name}, crdt::Document(), secret);
    EXPECT_TRUE(node) << node.error_text();
    return node ? node.release_value() : nullptr;
}

TEST(SyncPresence, ConnectedMembersArePresentUntilTheyLeave) {
    auto mine = member("u_me", "Me", sync::new_secret());
    // Bob has an empty secret and joins through the text form of the other node's `ticket()`.
    auto bob = member("u_bob", "Bob Builder", "");
    ASSERT_TRUE(mine && bob);
    ASSERT_TRUE(bob->join(mine->ticket().to_text()));

    ChatApp app;
    app.attach_sync(std::move(mine));
    crdt::Document doc;
    ui::HeadlessServices services;
    ui::SyncContext context{&doc, ui::Instant{}, services};
    app.sync(context);
    ui::Scene scene;
    ui::Theme theme;
    ui::FrameContext frame{theme, ui::Rect{0, 0, 800, 600}, ui::Instant{}, services};
    // Polls up to 500 draws 20 ms apart, about 10 s, because hellos arrive on the node's own
    // thread. It returns true at the first draw where the name matches.
    auto shown_as = [&](const std::string& name) {
        for (int i = 0; i < 500; ++i) {
            app.draw_with_presence(scene, frame, ui::PresenceCtx{});
            if (app.person_name("u_bob") == name)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    EXPECT_TRUE(shown_as("Bob Builder"));
    // Destroying Bob's node disconnects him from the other member.
    bob.reset();
    // Once Bob is no longer present, `person_name` falls back to the bare user id.
    EXPECT_TRUE(shown_as("u_bob")) << "a member that left is no longer present";
}

} // namespace
} // namespace chat::app
