// One interactive ChatApp with a networked media backend on loopback, in a
// process of its own so that it can have its own sound server (the
// environment's PULSE_SERVER). Driven over stdin and stdout by the call
// media tests and the media benchmark. Prints "ticket <ticket>", then
// answers one command a line:
//   peer <user> <ticket>  writes that participant into its copy of the call
//   join                  joins the call in "c_lounge"
//   mute | deafen | audio-only | share  flips that control
//   stats                 prints "stats capturing=<0|1> playbacks=<n>
//                         heard=<n> dropped=<n> sent=<n> sharing=<0|1>"
//   frames                prints "frames preview=<w>x<h> camera=<id>:<w>x<h>,...
//                         screen=<id>:<w>x<h>,..."
//   share-pattern         answers screen-capture requests at once with a
//                         moving test picture instead of a PipeWire node
//   share-refused         answers them with a refusal
//   remember-screen PATH  keeps the desktop's screen-cast restore token in
//                         PATH, as the app does in its data directory
//   quit                  (or end of input) exits
// Its document is its own; sharing documents is the toolkit's, so the test
// copies the call's participants by hand. It synchronises every 5 ms and
// exits by itself after 120 seconds.
#include "app/chat_app.h"
#include "doc/apply.h"
#include "media/peer_media_net.h"

#include <crdt/document.h>
#include <ui/app.h>
#include <ui/capture.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

using namespace chat;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    std::string id = argc > 1 ? argv[1] : "u_peer";
    PeerMediaNet::Options options;
    options.bind_hosts = {"127.0.0.1"};
    auto net = PeerMediaNet::create(std::move(options));
    if (!net) {
        std::printf("error %s\n", net.error_text().c_str());
        return 1;
    }
    std::string ticket = (*net)->ticket();
    crdt::Document doc;
    kavu::ui::HeadlessServices services;
    auto app = std::make_unique<app::ChatApp>();
    app->make_interactive(app::LocalIdentity{.id = id, .name = id, .initials = "P", .color_idx = 1},
                          net.release_value());
    auto sync = [&] {
        kavu::ui::SyncContext context{&doc, Clock::now(), services};
        app->sync(context);
    };
    sync();
    std::printf("ticket %s\n", ticket.c_str());
    std::fflush(stdout);

    std::string pending;
    auto end = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < end) {
        pollfd in{0, POLLIN, 0};
        if (poll(&in, 1, 5) > 0) {
            char buf[8192];
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0)
                break;
            pending.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                CallController& call = app->call();
                if (line == "quit") {
                    end = Clock::now();
                } else if (line.starts_with("peer ")) {
                    std::istringstream words(line.substr(5));
                    std::string user;
                    words >> user;
                    std::string peer_ticket = line.substr(5 + user.size() + 1);
                    doc::apply_action(doc, {ChatAction::JoinCall{.channel = "c_lounge", .user = user}});
                    doc::apply_action(doc, {ChatAction::SetCallTicket{
                                               .channel = "c_lounge", .user = user, .ticket = peer_ticket}});
                } else if (line == "join") {
                    call.join_call("c_lounge");
                } else if (line == "mute") {
                    call.toggle_mute();
                } else if (line == "deafen") {
                    call.toggle_deafen();
                } else if (line == "audio-only") {
                    call.toggle_audio_only();
                } else if (line == "share") {
                    call.toggle_screen_share();
                } else if (line == "share-pattern") {
                    app->set_screen_capture_requester([] {
                        auto channel = std::make_shared<kavu::ui::capture::ScreenCaptureChannel>();
                        channel->send(uint32_t{0});
                        return channel;
                    });
                    app->set_screen_launch([](uint32_t) {
                        return std::string(
                            "videotestsrc is-live=true pattern=ball ! video/x-raw,framerate=30/1 ! "
                            "videoconvert ! videoscale ! video/x-raw,format=RGBA,width=1280,"
                            "height=960 ! appsink name=sink sync=false max-buffers=2 drop=true");
                    });
                } else if (line.starts_with("remember-screen ")) {
                    kavu::ui::capture::remember_choices_in(line.substr(16));
                } else if (line == "share-refused") {
                    app->set_screen_capture_requester([] {
                        auto channel = std::make_shared<kavu::ui::capture::ScreenCaptureChannel>();
                        channel->send(std::string("screen sharing was refused"));
                        return channel;
                    });
                } else if (line == "frames") {
                    auto size = [](const std::shared_ptr<const kavu::ui::Image>& image) {
                        return image ? std::to_string(image->width) + "x" + std::to_string(image->height)
                                     : std::string("none");
                    };
                    const render_call::CallFrames& frames = app->call_frames();
                    std::string out = "frames preview=" + size(frames.local_preview) + " camera=";
                    for (const auto& [who, image] : frames.camera)
                        out += who + ":" + size(image) + ",";
                    out += " screen=";
                    for (const auto& [who, image] : frames.screen)
                        out += who + ":" + size(image) + ",";
                    std::printf("%s\n", out.c_str());
                    std::fflush(stdout);
                } else if (line == "stats") {
                    const audio::CallAudio& audio = app->call_audio();
                    std::printf(
                        "stats capturing=%d playbacks=%zu heard=%llu dropped=%llu sent=%llu sharing=%d\n",
                        audio.capturing() ? 1 : 0, audio.playback_count(),
                        static_cast<unsigned long long>(call.media_counters().routed[0]),
                        static_cast<unsigned long long>(audio.dropped_packets()),
                        static_cast<unsigned long long>(call.media_sequence()), call.call().sharing ? 1 : 0);
                    std::fflush(stdout);
                }
            }
        }
        sync();
    }
    app.reset();
    return 0;
}
