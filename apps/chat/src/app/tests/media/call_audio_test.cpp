// Call sound through the real stack: each participant is a process with its
// own PulseAudio daemon (a virtual microphone and speaker), its own
// ChatApp and networked media backend, in one call over QUIC on loopback.
// A tone played into one participant's microphone is looked for in the
// others' speakers.
#include "audio/call_audio.h"
#include "desktop_session.h"
#include "media/gst_pipeline.h"
#include "sound_rig.h"

#include <gtest/gtest.h>

#include <memory>

namespace chat {
namespace {

using namespace std::chrono_literals;
using namespace media_rig;

struct Stats {
    int capturing = 0;
    size_t playbacks = 0;
    uint64_t heard = 0;
    uint64_t dropped = 0;
    uint64_t sent = 0;
    int sharing = 0;
};

// A participant: its sound server and its application process.
struct Participant {
    std::string id;
    std::unique_ptr<SoundServer> sound;
    std::unique_ptr<Child> app;
    std::string ticket;

    // `more_env` is added to (and overrides) the sound server's environment.
    explicit Participant(std::string user, std::vector<std::string> more_env = {}) : id(std::move(user)) {
        sound = std::make_unique<SoundServer>(id);
        if (!sound->ready())
            return;
        std::vector<std::string> env = sound->client_env();
        env.insert(env.end(), more_env.begin(), more_env.end());
        app = std::make_unique<Child>(std::vector<std::string>{CALL_PEER, id}, std::move(env));
        ticket = app->line_starting("ticket ").value_or("");
    }
    bool ok() const { return sound->ready() && app && !ticket.empty(); }
    Stats stats() {
        app->say("stats");
        Stats s;
        if (auto l = app->line_starting("stats "))
            std::sscanf(l->c_str(), "capturing=%d playbacks=%zu heard=%llu dropped=%llu sent=%llu sharing=%d",
                        &s.capturing, &s.playbacks, reinterpret_cast<unsigned long long*>(&s.heard),
                        reinterpret_cast<unsigned long long*>(&s.dropped),
                        reinterpret_cast<unsigned long long*>(&s.sent), &s.sharing);
        return s;
    }
    std::string frames() {
        app->say("frames");
        return app->line_starting("frames ").value_or("");
    }
    // Asks for the frames until `wanted` appears in the answer.
    bool frames_show(const std::string& wanted, std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (frames().find(wanted) != std::string::npos)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
};

void meet(std::vector<Participant*> all) {
    for (Participant* a : all)
        for (Participant* b : all)
            if (a != b)
                a->app->say("peer " + b->id + " " + b->ticket);
    for (Participant* a : all)
        a->app->say("join");
}

class CallSoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = sound_unavailable())
            GTEST_SKIP() << "no sound stack: " << *why;
    }
};

constexpr double kHeard = 0.1;    // a 0.5 tone arrives at about 0.5
constexpr double kPresent = 0.04; // heard at least part of the time
constexpr double kSilent = 0.01;

TEST_F(CallSoundTest, AToneIntoOneMicrophoneIsHeardOnlyWhileItMaySendAndTheOtherListens) {
    Participant ana("u_ana"), bo("u_bo");
    ASSERT_TRUE(ana.ok() && bo.ok());
    Listener bo_ears(*bo.sound);
    ASSERT_TRUE(bo_ears.ok());
    meet({&ana, &bo});

    Tone tone(*ana.sound, 1000);
    ASSERT_TRUE(tone.ok());
    ASSERT_TRUE(bo_ears.wait_for(1000, kHeard, 15s)) << "Bo never heard Ana's tone";
    EXPECT_EQ(ana.stats().capturing, 1);
    EXPECT_EQ(bo.stats().playbacks, 1u);

    // Muted, Ana's microphone is released and nothing reaches Bo.
    ana.app->say("mute");
    auto muted = Clock::now();
    std::this_thread::sleep_for(1200ms);
    EXPECT_LT(bo_ears.level(1000, muted + 500ms, Clock::now()), kSilent);
    EXPECT_EQ(ana.stats().capturing, 0);

    ana.app->say("mute");
    ASSERT_TRUE(bo_ears.wait_for(1000, kHeard, 10s)) << "Bo did not hear Ana again after she unmuted";

    // Deafened, Bo hears nothing although Ana still sends. A loaded machine
    // may hand the listener sound played before the change late, so the
    // check starts once the tone has stopped arriving.
    bo.app->say("deafen");
    ASSERT_TRUE(bo_ears.wait_for_silence(1000, kSilent, 5s)) << "Bo still hears Ana after deafening";
    auto quiet = Clock::now();
    uint64_t sent = ana.stats().sent;
    std::this_thread::sleep_for(700ms);
    EXPECT_LT(bo_ears.level(1000, quiet, Clock::now()), kSilent);
    EXPECT_GT(ana.stats().sent, sent) << "Ana still speaks";
}

TEST_F(CallSoundTest, TwoPeopleSpeakingAtOnceAreBothHeardWithoutGrowingDelay) {
    Participant ana("u_ana"), bo("u_bo"), cy("u_cy");
    ASSERT_TRUE(ana.ok() && bo.ok() && cy.ok());
    Listener cy_ears(*cy.sound);
    ASSERT_TRUE(cy_ears.ok());
    meet({&ana, &bo, &cy});

    auto ana_tone = std::make_unique<Tone>(*ana.sound, 700);
    auto bo_tone = std::make_unique<Tone>(*bo.sound, 1300);
    ASSERT_TRUE(cy_ears.wait_for(700, kHeard, 15s)) << "Cy never heard Ana";
    ASSERT_TRUE(cy_ears.wait_for(1300, kHeard, 10s)) << "Cy never heard Bo";
    // Both keep talking; both stay audible, each through its own playback.
    // Presence is measured over two seconds, so that a short break-up does
    // not count; and on a loaded machine, where the sound servers and the
    // processes themselves stall now and then, the two must be heard
    // together in some two seconds within the next ten: one of them going
    // away for good still fails.
    std::this_thread::sleep_for(3s);
    double ana_heard = 0, bo_heard = 0;
    for (auto deadline = Clock::now() + 10s;; std::this_thread::sleep_for(100ms)) {
        ana_heard = cy_ears.level_since(700, 2s);
        bo_heard = cy_ears.level_since(1300, 2s);
        if ((ana_heard > kPresent && bo_heard > kPresent) || Clock::now() > deadline)
            break;
    }
    Stats cy_stats = cy.stats();
    EXPECT_GT(ana_heard, kPresent) << "Ana; dropped " << cy_stats.dropped;
    EXPECT_GT(bo_heard, kPresent) << "Bo; dropped " << cy_stats.dropped;
    EXPECT_EQ(cy_stats.playbacks, 2u);

    // When they stop, Cy's speaker falls silent within two seconds (a
    // shared timeline would by now be at least three seconds behind, one
    // for every second of talking at once): nothing has queued up behind
    // the live sound. The margin is for a loaded machine, where the sound
    // servers themselves lag.
    ana_tone.reset();
    bo_tone.reset();
    auto stopped = Clock::now();
    std::this_thread::sleep_for(2500ms);
    EXPECT_LT(cy_ears.level(700, stopped + 2000ms, stopped + 2500ms), kSilent);
    EXPECT_LT(cy_ears.level(1300, stopped + 2000ms, stopped + 2500ms), kSilent);
}

TEST_F(CallSoundTest, CameraAndScreenArriveAsPicturesOfTheirSize) {
    Participant ana("u_ana"), bo("u_bo");
    ASSERT_TRUE(ana.ok() && bo.ok());
    meet({&ana, &bo});

    // Without PipeWire the camera source is GStreamer's test picture.
    EXPECT_TRUE(bo.frames_show("camera=u_ana:640x480,", 30s)) << bo.frames();
    EXPECT_TRUE(ana.frames_show("preview=640x480", 5s)) << ana.frames();

    // Audio only: Ana's camera is released and no picture is made for her
    // preview any more.
    ana.app->say("audio-only");
    ana.app->say("share-pattern");
    ana.app->say("share");
    EXPECT_TRUE(bo.frames_show("screen=u_ana:1280x960,", 30s)) << bo.frames();
    EXPECT_EQ(ana.stats().sharing, 1);

    // Stopping the share, then a request the desktop refuses: sharing stays
    // off.
    ana.app->say("share");
    ana.app->say("share-refused");
    ana.app->say("share");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ana.stats().sharing, 0);
}

// Screen sharing through the desktop: Ana's request goes to the real
// ScreenCast portal of a headless GNOME desktop, which answers with a
// PipeWire stream of its virtual monitor; Bo decodes it. The person chose
// the monitor before and asked the desktop to remember it, so the portal
// answers without its dialog; its answer carries the token for the next
// request, which the app keeps.
TEST_F(CallSoundTest, AScreenSharedThroughTheDesktopPortalArrivesAndIsRememberedForTheNextShare) {
    if (auto why = DesktopSession::unavailable())
        GTEST_SKIP() << "no headless desktop: " << *why;
    DesktopSession desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.failure();
    std::optional<std::string> token = desktop.remember_first_monitor();
    ASSERT_TRUE(token) << desktop.failure();
    std::filesystem::path token_file =
        std::filesystem::temp_directory_path() / ("kavu-screen-token-" + std::to_string(getpid()));
    std::ofstream(token_file) << *token << "\n";

    Participant ana("u_ana", desktop.portal_client_env()), bo("u_bo");
    ASSERT_TRUE(ana.ok() && bo.ok());
    ana.app->say("remember-screen " + token_file.string());
    meet({&ana, &bo});
    ana.app->say("audio-only");
    ana.app->say("share");
    // The monitor is 1280x720; the screen stream has its own fixed size.
    EXPECT_TRUE(bo.frames_show("screen=u_ana:1280x960,", 30s)) << bo.frames();
    EXPECT_EQ(ana.stats().sharing, 1);
    auto read_token = [&] {
        std::ifstream in(token_file);
        std::string t;
        in >> t;
        return t;
    };
    EXPECT_FALSE(read_token().empty());

    // Stop, then share again: the remembered monitor is shared at once
    // (a token the portal did not know would have opened its dialog and
    // left sharing off).
    ana.app->say("share");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ana.stats().sharing, 0);
    ana.app->say("share");
    bool sharing = false;
    for (auto deadline = Clock::now() + 15s; Clock::now() < deadline && !sharing;) {
        sharing = ana.stats().sharing == 1;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(sharing);
    std::error_code ignored;
    std::filesystem::remove(token_file, ignored);
}

// The application's own pieces, in this process, against a private daemon.
// One daemon serves every case: GStreamer's sound server elements keep
// their connection per process.
class CallAudioTest : public CallSoundTest {
protected:
    static void SetUpTestSuite() {
        if (sound_unavailable())
            return;
        server = new SoundServer("local");
        setenv("PULSE_SERVER", server->server().c_str(), 1);
        setenv("PULSE_SINK", "speaker", 1);
        setenv("PULSE_SOURCE", "mic", 1);
    }
    static void TearDownTestSuite() {
        // Playbacks left by a case start and stop on GStreamer's threads;
        // they meet the daemon they were made for, not a closed socket.
        gst::settle(5s);
        delete server;
        server = nullptr;
        unsetenv("PULSE_SERVER");
        unsetenv("PULSE_SINK");
        unsetenv("PULSE_SOURCE");
    }
    void SetUp() override {
        CallSoundTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(server && server->ready());
    }
    static inline SoundServer* server = nullptr;
};

TEST_F(CallAudioTest, EachSenderGetsItsOwnPlaybackOnItsFirstAudiblePacket) {
    audio::CallAudio audio;
    std::vector<uint8_t> packet(40, 0xF8);
    struct Case {
        std::string sender;
        std::vector<uint8_t> payload;
        bool deafened;
        size_t playbacks_after;
    };
    const Case cases[] = {
        {"u_ana", packet, true, 0},                              // deafened: dropped, no playback
        {"u_ana", {}, false, 0},                                 // nothing to hear: no playback
        {"u_ana", packet, false, 1},                             // the first audible packet
        {"u_ana", packet, false, 1}, {"u_bo", packet, false, 2}, // a second sender, its own playback
        {"u_bo", {}, false, 2},
    };
    for (const Case& c : cases) {
        audio.receive(c.sender, c.payload, c.deafened);
        EXPECT_EQ(audio.playback_count(), c.playbacks_after) << c.sender << " " << c.payload.size();
    }
    // Each timeline advanced by its own packets only, by the 20 ms each of
    // them holds (a full-band CELT frame), from where it started.
    const audio::Playback* ana = audio.playback("u_ana");
    const audio::Playback* bo = audio.playback("u_bo");
    ASSERT_TRUE(ana && bo);
    EXPECT_NE(ana, bo);
    EXPECT_GE(ana->next_us, 2 * audio::kPacketMs * 1000);
    EXPECT_LE(bo->next_us, (audio::kMaxLeadMs + audio::kMaxQueuedMs + audio::kPacketMs) * 1000);

    // Leaving the call drops them; the next call starts again at 0.
    audio.reset();
    EXPECT_EQ(audio.playback_count(), 0u);
}

TEST_F(CallAudioTest, AStalledSenderCannotQueueMoreThanTheBound) {
    std::optional<audio::Playback> playback = audio::start_playback();
    ASSERT_TRUE(playback);
    std::vector<uint8_t> packet(40, 0xF8);
    size_t dropped = 0;
    // A burst of five seconds of sound arriving at once.
    for (int i = 0; i < 250; ++i)
        dropped += audio::push_audio(*playback, packet) == audio::Pushed::Dropped;
    EXPECT_GT(dropped, 200u);
    EXPECT_EQ(audio::push_audio(*playback, {}), audio::Pushed::Nothing);
}

TEST_F(CallAudioTest, CuesUseTheirToneAndStopAfter260Ms) {
    EXPECT_EQ(audio::cue_launch(audio::kJoinCueHz),
              "audiotestsrc num-buffers=8 freq=523 volume=0.3 ! audioconvert ! autoaudiosink");
    EXPECT_EQ(audio::cue_launch(audio::kLeaveCueHz),
              "audiotestsrc num-buffers=8 freq=784 volume=0.3 ! audioconvert ! autoaudiosink");
    audio::CallAudio audio;
    EXPECT_EQ(audio.last_cue(), audio::Cue::None);
    audio.play_cue(false);
    EXPECT_EQ(audio.last_cue(), audio::Cue::Join);
    EXPECT_TRUE(audio.cue_sounding());
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(audio.cue_sounding());
    audio.play_cue(true);
    EXPECT_EQ(audio.last_cue(), audio::Cue::Leave);
}

TEST_F(CallAudioTest, APipelineThatNeverPlaysIsReportedFailedWithoutBlocking) {
    // A live source that is never allowed to produce: its sink cannot
    // preroll, so playing is never reached.
    auto pipeline = gst::Pipeline::parse("appsrc is-live=false ! fakesink");
    ASSERT_TRUE(pipeline);
    auto before = Clock::now();
    pipeline->start();
    EXPECT_LT(Clock::now() - before, 100ms);
    EXPECT_EQ(pipeline->health(), gst::Pipeline::Health::Starting);
    std::this_thread::sleep_for(gst::Pipeline::kStartLimit + 300ms);
    EXPECT_EQ(pipeline->health(), gst::Pipeline::Health::Failed);
    EXPECT_FALSE(gst::Pipeline::parse("no-such-element ! fakesink"));
    EXPECT_FALSE(gst::Pipeline::parse("fakesink")) << "a lone element is not a pipeline";
}

TEST(GstPipelineTest, SettleWaitsForTheStateChangesOnGStreamersThreads) {
    auto pipeline = gst::Pipeline::parse("audiotestsrc is-live=true ! fakesink");
    if (!pipeline)
        GTEST_SKIP() << "GStreamer or its base plugins are missing";
    pipeline->start();
    ASSERT_TRUE(gst::settle(5s));
    GstState current = GST_STATE_NULL;
    gst_element_get_state(pipeline->pipeline(), &current, nullptr, 0);
    EXPECT_NE(current, GST_STATE_NULL) << "settle returned before the start had run";
    pipeline.reset();
    EXPECT_TRUE(gst::settle(5s)) << "the stop the destructor queued was not waited for";
}

} // namespace
} // namespace chat
