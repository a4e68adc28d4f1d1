#pragma once
// What the call media tests and the media benchmark need around the
// application: its processes, a private PulseAudio daemon per process with
// a virtual microphone and speaker, a tone played into the microphone and
// a listener on the speaker.
//
// Each daemon has a null sink "speaker" (48 kHz stereo; record it at
// "speaker.monitor"), a null sink "micfeed" that the test plays into, and a
// remapped source "mic" over "micfeed.monitor", which the process uses as
// its microphone.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace chat::media_rig {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline bool program_exists(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

// A child process with pipes to its stdin and stdout, ended with "quit",
// then SIGKILL.
class Child {
public:
    Child(std::vector<std::string> argv, std::vector<std::string> env = {}, bool quiet = false) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            if (quiet) {
                int null = open("/dev/null", O_WRONLY);
                dup2(null, 2);
            }
            close(in[1]);
            close(out[0]);
            for (std::string& e : env)
                putenv(e.data());
            std::vector<char*> args;
            for (std::string& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { end(); }
    void end() {
        if (m_pid <= 0)
            return;
        say("quit");
        close(m_in);
        bool done = false;
        for (int i = 0; i < 150 && !done; ++i) {
            done = waitpid(m_pid, nullptr, WNOHANG) == m_pid;
            if (!done)
                usleep(20'000);
        }
        if (!done) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_out);
        m_pid = -1;
    }
    pid_t pid() const { return m_pid; }
    void say(const std::string& line) {
        std::string l = line + "\n";
        [[maybe_unused]] ssize_t n = write(m_in, l.data(), l.size());
    }
    std::optional<std::string> line(std::chrono::milliseconds timeout = 20s) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            if (size_t nl = m_buffer.find('\n'); nl != std::string::npos) {
                std::string out = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return out;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buf[8192];
            ssize_t n = read(m_out, buf, sizeof buf);
            if (n <= 0)
                return std::nullopt;
            m_buffer.append(buf, static_cast<size_t>(n));
        }
    }
    // The next line that starts with `prefix`, without it.
    std::optional<std::string> line_starting(const std::string& prefix,
                                             std::chrono::milliseconds timeout = 20s) {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (!l)
                return std::nullopt;
            if (l->starts_with(prefix))
                return l->substr(prefix.size());
        }
        return std::nullopt;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    std::string m_buffer;
};

// A private PulseAudio daemon in a directory of its own.
class SoundServer {
public:
    explicit SoundServer(const std::string& name) {
        m_dir = std::filesystem::temp_directory_path() /
                ("kavu-sound-" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(s_count++));
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir / "run");
        std::filesystem::create_directories(m_dir / "config");
        chmod((m_dir / "run").c_str(), 0700);
        std::string d = m_dir.string();
        m_socket = d + "/run/native";
        m_pid = fork();
        if (m_pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            setenv("HOME", d.c_str(), 1);
            setenv("XDG_RUNTIME_DIR", (d + "/run").c_str(), 1);
            setenv("XDG_CONFIG_HOME", (d + "/config").c_str(), 1);
            setenv("XDG_STATE_HOME", (d + "/config").c_str(), 1);
            unsetenv("PULSE_SERVER");
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            std::string native = "module-native-protocol-unix auth-anonymous=1 socket=" + m_socket;
            execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--use-pid-file=no",
                   "--exit-idle-time=-1", "--realtime=no", "--high-priority=no", "--disallow-exit",
                   "--disallow-module-loading=no", "--log-target=stderr", "-L", native.c_str(), "-L",
                   "module-null-sink sink_name=speaker rate=48000 channels=2", "-L",
                   "module-null-sink sink_name=micfeed rate=48000 channels=1", "-L",
                   "module-remap-source source_name=mic master=micfeed.monitor channels=1", "-L",
                   "module-always-sink", static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200 && !ready(); ++i)
            usleep(25'000);
    }
    ~SoundServer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            bool done = false;
            for (int i = 0; i < 100 && !done; ++i) {
                done = waitpid(m_pid, nullptr, WNOHANG) == m_pid;
                if (!done)
                    usleep(20'000);
            }
            if (!done) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    bool ready() const {
        struct stat st;
        return m_pid > 0 && stat(m_socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }
    std::string server() const { return "unix:" + m_socket; }
    // The environment of a process that uses this daemon's speaker and mic.
    // Its runtime directory is the daemon's, so it meets no PipeWire or
    // session bus of the machine either.
    std::vector<std::string> client_env() const {
        return {"PULSE_SERVER=" + server(), "PULSE_SINK=speaker", "PULSE_SOURCE=mic",
                "XDG_RUNTIME_DIR=" + (m_dir / "run").string(), "DBUS_SESSION_BUS_ADDRESS=disabled:"};
    }

private:
    static inline int s_count = 0;
    std::filesystem::path m_dir;
    std::string m_socket;
    pid_t m_pid = -1;
};

// Why the machine cannot run sound tests, or nothing.
inline std::optional<std::string> sound_unavailable() {
    if (!program_exists("pulseaudio"))
        return "pulseaudio is not installed (scripts/setup installs it)";
    if (!gst_init_check(nullptr, nullptr, nullptr))
        return "GStreamer cannot be initialised";
    for (const char* element : {"pulsesrc", "pulsesink", "opusenc", "opusdec", "audiotestsrc"}) {
        GstElementFactory* factory = gst_element_factory_find(element);
        if (!factory)
            return std::string("GStreamer element ") + element + " is missing (scripts/setup installs it)";
        gst_object_unref(factory);
    }
    return std::nullopt;
}

// A tone played into a daemon's microphone feed until destroyed.
class Tone {
public:
    // `wave` replaces the sine of `hz` (for example clicks: "wave=ticks ...").
    Tone(const SoundServer& server, int hz, double volume = 0.5, std::string wave = {}) {
        if (wave.empty())
            wave = "wave=sine freq=" + std::to_string(hz);
        std::string launch =
            "audiotestsrc is-live=true " + wave + " volume=" + std::to_string(volume) +
            " ! audioconvert ! audioresample ! pulsesink buffer-time=40000 latency-time=10000 "
            "server=" +
            server.server() + " device=micfeed";
        m_pipeline = gst_parse_launch(launch.c_str(), nullptr);
        if (m_pipeline)
            gst_element_set_state(m_pipeline, GST_STATE_PLAYING);
    }
    ~Tone() {
        if (m_pipeline) {
            gst_element_set_state(m_pipeline, GST_STATE_NULL);
            gst_object_unref(m_pipeline);
        }
    }
    bool ok() const { return m_pipeline != nullptr; }

private:
    GstElement* m_pipeline = nullptr;
};

// Records a daemon's speaker (its monitor) as mono 48 kHz floats, each
// 10 ms block stamped with the time it was pulled.
class Listener {
public:
    static constexpr int kRate = 48000;

    explicit Listener(const SoundServer& server, const std::string& device = "speaker.monitor") {
        std::string launch = "pulsesrc buffer-time=20000 latency-time=10000 server=" + server.server() +
                             " device=" + device +
                             " ! audioconvert ! audioresample ! "
                             "audio/x-raw,format=F32LE,channels=1,rate=48000 ! appsink name=sink sync=false "
                             "max-buffers=2000 drop=false";
        m_pipeline = gst_parse_launch(launch.c_str(), nullptr);
        if (!m_pipeline)
            return;
        m_sink = gst_bin_get_by_name(GST_BIN(m_pipeline), "sink");
        g_object_set(m_sink, "emit-signals", FALSE, nullptr);
        gst_element_set_state(m_pipeline, GST_STATE_PLAYING);
        m_thread = std::thread([this] { run(); });
    }
    ~Listener() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_pipeline) {
            gst_element_set_state(m_pipeline, GST_STATE_NULL);
            gst_object_unref(m_sink);
            gst_object_unref(m_pipeline);
        }
    }
    bool ok() const { return m_pipeline != nullptr; }

    // The amplitude of `hz` (0 to 1 for a full-scale sine) in what was
    // recorded from `from` to `to`: the mean of its amplitude in each block,
    // so that a jump in phase (a timeline that starts again) does not cancel
    // the tone out.
    double level(double hz, Clock::time_point from, Clock::time_point to) {
        std::lock_guard lock(m_mutex);
        double sum = 0;
        size_t blocks = 0;
        for (const Block& block : m_blocks) {
            if (block.at < from || block.at > to || block.samples.empty())
                continue;
            double re = 0, im = 0;
            for (size_t i = 0; i < block.samples.size(); ++i) {
                double phase = 2 * M_PI * hz * static_cast<double>(i) / kRate;
                re += block.samples[i] * std::cos(phase);
                im += block.samples[i] * std::sin(phase);
            }
            sum += 2 * std::sqrt(re * re + im * im) / static_cast<double>(block.samples.size());
            ++blocks;
        }
        return blocks == 0 ? 0 : sum / static_cast<double>(blocks);
    }
    double level_since(double hz, Clock::duration window) {
        auto now = Clock::now();
        return level(hz, now - window, now);
    }
    // Waits until `hz` rises above `threshold` in a sliding 200 ms window;
    // the time it first did, or nothing.
    std::optional<Clock::time_point> wait_for(double hz, double threshold, std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            if (level_since(hz, 200ms) > threshold)
                return Clock::now();
        }
        return std::nullopt;
    }
    // Waits until `hz` stays below `threshold` over a sliding 300 ms window;
    // whether it did within `limit`.
    bool wait_for_silence(double hz, double threshold, std::chrono::milliseconds limit) {
        auto start = Clock::now();
        auto deadline = start + limit;
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            if (Clock::now() - start >= 300ms && level_since(hz, 300ms) < threshold)
                return true;
        }
        return false;
    }
    // Onsets: the pull times of blocks whose peak crosses `threshold` after
    // at least `quiet` of blocks below it.
    std::vector<Clock::time_point> onsets(double threshold, std::chrono::milliseconds quiet) {
        std::lock_guard lock(m_mutex);
        std::vector<Clock::time_point> out;
        std::optional<Clock::time_point> last_loud;
        for (const Block& block : m_blocks) {
            float peak = 0;
            for (float s : block.samples)
                peak = std::max(peak, std::fabs(s));
            if (peak < threshold)
                continue;
            if (!last_loud || block.at - *last_loud > quiet)
                out.push_back(block.at);
            last_loud = block.at;
        }
        return out;
    }

private:
    struct Block {
        Clock::time_point at;
        uint64_t first = 0; // index of the first sample since the start
        std::vector<float> samples;
    };
    void run() {
        uint64_t total = 0;
        while (!m_stop) {
            GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(m_sink), 20 * GST_MSECOND);
            if (!sample)
                continue;
            auto at = Clock::now();
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            GstMapInfo map;
            if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                Block block{at, total, {}};
                size_t count = map.size / sizeof(float);
                block.samples.resize(count);
                std::memcpy(block.samples.data(), map.data, count * sizeof(float));
                total += count;
                gst_buffer_unmap(buffer, &map);
                std::lock_guard lock(m_mutex);
                m_blocks.push_back(std::move(block));
                // A minute at most.
                if (m_blocks.size() > 6000)
                    m_blocks.erase(m_blocks.begin(), m_blocks.begin() + 1000);
            }
            gst_sample_unref(sample);
        }
    }

    GstElement* m_pipeline = nullptr;
    GstElement* m_sink = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<Block> m_blocks;
};

} // namespace chat::media_rig
