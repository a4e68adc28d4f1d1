/*
 * Drives schedule() with one Playback through a table of packet arrivals and checks each returned
 * Slot and the lead left behind. The table covers a first packet with no clock, a restart when the
 * clock has passed the timeline, a lead that grows in steps after the sound ran out and stops at
 * its maximum, and a burst that is dropped once it is queued too far ahead.
 */
#include "audio/call_audio.h"

#include <gtest/gtest.h>

namespace chat::audio {
namespace {

constexpr uint64_t kMs = 1000;
// Every packet in the table holds 20 ms of sound, the CELT frame size the capture sends, so
// consecutive in-time packets are 20 ms apart on the timeline.
constexpr uint64_t kPacket = 20 * kMs;

// One sender's packets arriving at the given clock times (none: before the
// pipeline runs), each placed on the sender's timeline.
TEST(PlaybackSchedule, PacketsFollowTheTimelineAndTheLeadGrowsOnlyWhenSoundRanOutThroughJitter) {
    struct Step {
        const char* what;
        std::optional<uint64_t> now_ms;
        bool dropped;
        bool restart;
        uint64_t pts_ms;
        uint64_t lead_after_ms;
    };
    // Worked row: the previous packet starts at 160 ms and ends at 180 ms, and the clock is at 195
    // ms, so the sound ran out 15 ms earlier. The lead grows from 20 to 30 ms and the packet is
    // placed at 195 + 30 = 225 ms.
    const Step steps[] = {
        {"before the pipeline runs: from 0", std::nullopt, false, false, 0, 20},
        {"the clock starts past it: a new start, no jitter yet", 100, false, true, 120, 20},
        {"in time", 105, false, false, 140, 20},
        {"in time", 125, false, false, 160, 20},
        {"the sound ran out 15 ms ago: jitter, the lead grows", 195, false, true, 225, 30},
        {"in time", 200, false, false, 245, 30},
        {"closer to the clock than the lead, not run out: no growth", 240, false, true, 270, 30},
        {"a pause of two seconds: a new start, the lead stays", 2300, false, true, 2330, 30},
        {"jitter again", 2370, false, true, 2410, 40},
        {"and again", 2450, false, true, 2500, 50},
        {"and again", 2540, false, true, 2600, 60},
        {"and again: the lead stops growing", 2640, false, true, 2700, 60},
        {"a burst: queued ahead of the clock", 2641, false, false, 2720, 60},
        {"", 2641, false, false, 2740, 60},
        {"", 2641, false, false, 2760, 60},
        {"", 2641, false, false, 2780, 60},
        {"as far ahead as the bound", 2641, false, false, 2800, 60},
        {"beyond the bound: dropped", 2641, true, false, 0, 60},
    };
    // The table's expected times and leads are computed from these constant values, so changing
    // any of them means recomputing the rows.
    static_assert(kLeadMs == 20 && kLeadStepMs == 10 && kMaxLeadMs == 60 && kMaxQueuedMs == 160);
    Playback playback;
    for (const Step& step : steps) {
        std::optional<uint64_t> now;
        // An empty now_ms row leaves the clock empty, which stands for a pipeline that is not
        // running yet. Clock times are given in milliseconds and converted to microseconds here.
        if (step.now_ms)
            now = *step.now_ms * kMs;
        Slot slot = schedule(playback, now, kPacket);
        SCOPED_TRACE(step.what);
        EXPECT_EQ(slot.dropped, step.dropped);
        // A dropped slot carries no meaningful restart flag or time, so only the lead is checked
        // for it.
        if (!step.dropped) {
            EXPECT_EQ(slot.restart, step.restart);
            EXPECT_EQ(slot.pts_us, step.pts_ms * kMs);
        }
        EXPECT_EQ(playback.lead_us, step.lead_after_ms * kMs);
    }
}

} // namespace
} // namespace chat::audio
