// Times full frames of the chat interface: the synchronise hook, layout,
// drawing into a recorded scene and rasterising it, at 1280x800 over the demo
// content. `--messages N` first adds N messages to the open channel and
// scrolls to the newest one; with `--formatted` every other one of them holds
// links, code, a code block, emphasis or a quote. Frames after a new message are timed apart
// (median_frame_after_change_ms). Prints one "name value" line per figure; the
// last line is "median_frame_ms <value>".
#include "app/chat_app.h"
#include "doc/writers.h"
#include "render/cairo_renderer.h"

#include <ui/shot_frame.h>
#include <ui/theme.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace ui = kavu::ui;

// Defaults give 300 timed frames at 1280x800 over the demo content alone; parse can change the
// message count, the frame count and the formatted flag, while width and height stay fixed.
struct Options {
    int messages = 0;
    int frames = 300;
    bool formatted = false;
    uint32_t width = 1280;
    uint32_t height = 800;
};

// Walks the arguments once. An unknown flag, a missing number or a rejected value prints the usage
// line and returns false, which main turns into exit status 2.
bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        // Consumes the next argument as a number and advances i past it. It returns false when no
        // argument follows or when std::atoi yields a negative value, so "--messages -3" is a
        // usage error.
        auto number = [&](int& out) {
            if (i + 1 >= argc)
                return false;
            out = std::atoi(argv[++i]);
            return out >= 0;
        };
        int value = 0;
        if (std::strcmp(argv[i], "--messages") == 0 && number(value)) {
            options.messages = value;
        } else if (std::strcmp(argv[i], "--frames") == 0 && number(value) && value > 0) {
            options.frames = value;
        } else if (std::strcmp(argv[i], "--formatted") == 0) {
            options.formatted = true;
        } else {
            std::fprintf(stderr, "usage: frame_bench [--messages N] [--formatted] [--frames N]\n");
            return false;
        }
    }
    return true;
}

// N messages in the open channel: several authors, texts of varied length,
// some with a mention and some with reactions, a minute apart.
void add_messages(crdt::Document& doc, const std::string& channel, int count, bool formatted) {
    static constexpr std::array<const char*, 5> kAuthors = {"u_lena", "u_theo", "u_nika", "u_oskar", "u_me"};
    static constexpr std::array<const char*, 6> kTexts = {
        "Pushed the new build, take a look when you have a minute.",
        "ok",
        "I think the spacing in the second column is off by a few pixels; the cards also feel heavier "
        "than the rest of the page. Could we try the lighter border from the settings screen?",
        "Lunch?",
        "Numbers from last night: 42 runs, 3 flaky, all green after the retry. Logs are in the usual place.",
        "Agreed 👍",
    };
    static constexpr std::array<const char*, 6> kFormatted = {
        "The fix is in https://git.example.com/kavu/chat/pull/1234 (see *the second commit*).",
        "Try `cmake --build build/test --target chat_app` and then `ctest -R rich`.",
        "Stack trace from last night:\n```\n#0  0x00007f3a in frame_draw (app=0x55d0) at frame.cpp:212\n"
        "#1  0x00007f3b in main_loop () at main.cpp:88\n#2  0x00007f3c in main () at main.cpp:12\n```\n"
        "Looks like _the same_ crash as before.",
        "> We should ship it on Friday\nAgreed, but ~not~ **before** the tests pass: www.example.org/ci",
        "Shell:\n```sh\nfor f in *.png; do convert \"$f\" -resize 50% \"small_$f\"; done\n```",
        "**Reminder:** the design review moved to mailto:team@example.com, _thanks_ 🎉",
    };
    // Fixed starting timestamp in seconds. Message i is stamped i*60 later, so ten messages span
    // nine minutes.
    int64_t ts = 1782400000;
    for (int i = 0; i < count; ++i) {
        chat::doc::MessageRecord record;
        // Authors rotate through the five ids, so message 7 is written by the third one.
        record.author = kAuthors[static_cast<size_t>(i) % kAuthors.size()];
        record.ts = ts + i * 60;
        // The formatted branch is tried first, so with --formatted an odd index that is also a
        // multiple of 25 (25, 75, ...) gets formatted text and no mention. Odd index i uses entry
        // (i/2) % 6, so indices 1, 3 and 13 pick entries 0, 1 and 0.
        if (formatted && i % 2 == 1) {
            record.text = kFormatted[static_cast<size_t>(i / 2) % kFormatted.size()];
        } else if (i % 25 == 0) {
            record.text =
                "@Lena Moss can you check this one? " + std::string(kTexts[static_cast<size_t>(i / 25) % 6]);
            // The mention spans the first ten characters, which are the @-name that starts the
            // prefixed text.
            record.mentions.push_back({.user = "u_lena", .start = 0, .len = 10});
        } else {
            record.text = kTexts[static_cast<size_t>(i) % kTexts.size()];
        }
        // Index 0 gets both reactions plus a mention. After it, 15, 30 and 45 get the first
        // reaction, 40 and 80 the second, and 120 gets both.
        if (i % 15 == 0)
            record.reactions.push_back({.emoji = "👍", .users = {"u_me", "u_theo"}});
        if (i % 40 == 0)
            record.reactions.push_back({.emoji = "🎉", .users = {"u_nika"}});
        // Ids are unique per index, so no appended message shares another's id.
        chat::doc::append_message(doc, channel, "m_bench_" + std::to_string(i), record);
    }
    // One commit covers the whole batch rather than one per message.
    doc.commit();
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes the values by copy so that sorting leaves the caller's order alone. It rounds p*(n-1) to
// an index: with 300 frames, 0.5 gives 150, 0.9 gives 269.6 truncated to 269, and 1.0 gives 299,
// the maximum.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options))
        return 2;

    auto app = std::make_unique<chat::app::ChatApp>();
    ui::ShotFrame frame = ui::ShotFrame::create(options.width, options.height, ui::Theme::dark());
    // The first sync comes before add_messages writes into frame.document().
    frame.sync(*app);
    if (options.messages > 0) {
        add_messages(frame.document(), app->selection().channel, options.messages, options.formatted);
        // Syncing again lets the app take in the new messages before the scroll state is set to
        // the newest end.
        frame.sync(*app);
        chat::app::MessageListState& list = app->interface_state().list;
        list.scroll_offset = 0;
        list.at_bottom = true;
    }
    (void)app->images().block_until_idle(std::chrono::seconds(3));

    ui::CairoRenderer renderer;
    // Holds four bytes per pixel, sized in size_t before multiplying: 1280*800*4 = 4,096,000
    // bytes, which matches the row stride of width*4 passed to render_into.
    std::vector<uint8_t> pixels(size_t{options.width} * options.height * 4);
    // Raster times are captured by reference and filled inside one_frame, whereas sync and draw
    // times go through the pointers.
    std::vector<double> rasters;
    // Times one frame in three stages: sync, then layout plus draw into a scene, then rasterising
    // over the theme's surface colour. It returns the whole span in ms. Null pointers skip
    // recording the stages; sync_ms and draw_ms must be null or non-null together, because draw_ms
    // is dereferenced whenever sync_ms is set.
    auto one_frame = [&](std::vector<double>* sync_ms, std::vector<double>* draw_ms) {
        Clock::time_point start = Clock::now();
        frame.sync(*app);
        Clock::time_point synced = Clock::now();
        (void)frame.layout(*app);
        ui::Scene scene = frame.draw(*app);
        Clock::time_point drawn = Clock::now();
        renderer.render_into(scene, pixels.data(), static_cast<int>(options.width),
                             static_cast<int>(options.height), static_cast<int>(options.width * 4), 1.0,
                             frame.theme().surface);
        Clock::time_point rastered = Clock::now();
        if (sync_ms) {
            sync_ms->push_back(ms(synced - start));
            draw_ms->push_back(ms(drawn - synced));
            rasters.push_back(ms(rastered - drawn));
        }
        return ms(rastered - start);
    };
    // Runs twenty untimed frames that record nothing, so first-use costs stay out of the figures.
    for (int i = 0; i < 20; ++i)
        one_frame(nullptr, nullptr);

    std::vector<double> frames, syncs, draws;
    for (int i = 0; i < options.frames; ++i)
        frames.push_back(one_frame(&syncs, &draws));

    // Frames that follow a change: one more message arrives in the open
    // channel before each, so everything read from the document is read again.
    std::vector<double> changed;
    // Thirty frames, so the median taken below is index 15 of the sorted times.
    for (int i = 0; i < 30; ++i) {
        chat::doc::MessageRecord record;
        record.author = "u_theo";
        record.ts = 1790000000 + i;
        record.text = "One more thing before the call.";
        chat::doc::append_message(frame.document(), app->selection().channel,
                                  "m_bench_late_" + std::to_string(i), record);
        // Committing before each frame gives the following sync a fresh change to read.
        frame.document().commit();
        // Null pointers keep these frames out of the per-stage medians; only their totals are
        // kept.
        changed.push_back(one_frame(nullptr, nullptr));
    }

    std::printf("messages %d\n", options.messages);
    std::printf("formatted %d\n", options.formatted ? 1 : 0);
    std::printf("frames %d\n", options.frames);
    std::printf("median_sync_ms %.3f\n", percentile(syncs, 0.5));
    std::printf("median_layout_draw_ms %.3f\n", percentile(draws, 0.5));
    std::printf("median_raster_ms %.3f\n", percentile(rasters, 0.5));
    std::printf("p90_frame_ms %.3f\n", percentile(frames, 0.9));
    std::printf("max_frame_ms %.3f\n", percentile(frames, 1.0));
    std::printf("median_frame_after_change_ms %.3f\n", percentile(changed, 0.5));
    // Printed last, as the header promises for this figure.
    std::printf("median_frame_ms %.3f\n", percentile(frames, 0.5));
    return 0;
}
