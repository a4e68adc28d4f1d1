// Frames of the chat interface while a 32 MiB file is imported: the import
// job (read, hash, store, read back, compare) runs on its worker thread and
// the frames go on as the window loop runs them, one every 16 ms, each with
// the synchronise hook (which collects and posts the result), layout,
// drawing and rasterising at 1280x800. Prints one "name value" line per
// figure; `--imports N` sets how many imports are timed (default 5).
#include "app/chat_app.h"
#include "render/cairo_renderer.h"

#include <blobstore/fs_blob_store.h>
#include <ui/shot_frame.h>
#include <ui/theme.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <time.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace ui = kavu::ui;

constexpr size_t kFileBytes = 33'554'432;
constexpr auto kFrameInterval = std::chrono::milliseconds(16);

// Processor time of the calling thread, which a busy machine does not inflate.
double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

void write_file(const fs::path& path, uint8_t seed) {
    std::vector<uint8_t> bytes(kFileBytes);
    uint32_t x = seed + 1u;
    for (uint8_t& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

int main(int argc, char** argv) {
    int imports = 5;
    if (argc == 3 && std::strcmp(argv[1], "--imports") == 0 && std::atoi(argv[2]) > 0) {
        imports = std::atoi(argv[2]);
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: attach_bench [--imports N]\n");
        return 2;
    }

    std::string pattern = (fs::temp_directory_path() / "kavu-attach-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("attach_bench: mkdtemp");
        return 1;
    }
    fs::path dir = pattern;
    fs::create_directories(dir / "files");
    blobstore::set_store(std::make_shared<blobstore::FsBlobStore>(dir / "blobs", blobstore::BlobLimits{}));

    auto app = std::make_unique<chat::app::ChatApp>();
    chat::attachments::AttachmentJobs::Work work;
    work.directory = [files = dir / "files"] { return files.string(); };
    app->set_attachment_work(work);
    ui::ShotFrame frame = ui::ShotFrame::create(1280, 800, ui::Theme::dark());
    frame.sync(*app);
    (void)app->images().block_until_idle(std::chrono::seconds(3));

    ui::CairoRenderer renderer;
    std::vector<uint8_t> pixels(size_t{1280} * 800 * 4);
    std::vector<double> cpu;
    auto one_frame = [&] {
        double cpu_start = thread_cpu_ms();
        Clock::time_point start = Clock::now();
        frame.sync(*app);
        (void)frame.layout(*app);
        ui::Scene scene = frame.draw(*app);
        renderer.render_into(scene, pixels.data(), 1280, 800, 1280 * 4, 1.0, frame.theme().surface);
        cpu.push_back(thread_cpu_ms() - cpu_start);
        return ms(Clock::now() - start);
    };
    for (int i = 0; i < 20; ++i)
        one_frame();
    cpu.clear();

    std::vector<double> frames;
    std::vector<double> import_times;
    std::vector<double> posting; // the frame that collects the result and posts
    int failed = 0;
    for (int n = 0; n < imports; ++n) {
        // Different bytes each time, so that every import stores a new blob.
        fs::path file = dir / "files" / ("big-" + std::to_string(n) + ".bin");
        write_file(file, static_cast<uint8_t>(n));
        std::string channel = app->selection().channel;
        Clock::time_point started = Clock::now();
        if (!app->import_attachment(channel, file.string())) {
            std::fprintf(stderr, "attach_bench: import %d refused\n", n);
            return 1;
        }
        Clock::time_point next = started;
        while (app->attachments().busy()) {
            std::this_thread::sleep_until(next);
            next += kFrameInterval;
            frames.push_back(one_frame());
        }
        posting.push_back(frames.back());
        import_times.push_back(ms(Clock::now() - started));
        if (app->interface_state().popups.attach.status != "Attachment shared") {
            std::fprintf(stderr, "attach_bench: %s\n", app->interface_state().popups.attach.status.c_str());
            ++failed;
        }
        fs::remove(file);
    }
    blobstore::set_store(nullptr);
    app.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);

    std::printf("imports %d\n", imports);
    std::printf("failed_imports %d\n", failed);
    std::printf("file_bytes %zu\n", kFileBytes);
    std::printf("median_import_ms %.1f\n", percentile(import_times, 0.5));
    std::printf("frames_during_import %zu\n", frames.size());
    std::printf("median_frame_during_import_ms %.3f\n", percentile(frames, 0.5));
    std::printf("p99_frame_during_import_ms %.3f\n", percentile(frames, 0.99));
    std::printf("max_frame_posting_ms %.3f\n", percentile(posting, 1.0));
    std::printf("max_frame_cpu_during_import_ms %.3f\n", percentile(cpu, 1.0));
    std::printf("max_frame_during_import_ms %.3f\n", percentile(frames, 1.0));
    return failed == 0 ? 0 : 1;
}
