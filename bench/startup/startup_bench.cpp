// Starts the real application on generated workspace documents and prints
// one "name value" pair a line:
//
//   startup_bench [--keep DIR]
//
// For each document (an empty data directory, where the application seeds
// the home content itself as on a first run; the demonstration content plus
// 10,000 and 100,000 messages of about 100 characters spread over its text
// channels, written by kavu-chat-ctl) the application runs on SDL's
// offscreen video driver with KAVU_LOG=debug:
//   first_frame_ms_<n>  from starting the process to its first presented
//                       frame (the application logs that moment on the
//                       system's monotonic clock)
//   anon_mb_<n>         anonymous resident memory (RssAnon) once the
//                       process has settled: its CPU time stopped growing
// --keep DIR keeps the generated documents in DIR and reuses them.

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "startup_bench: %s\n", what.c_str());
    std::exit(1);
}

double monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (std::string& s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Runs kavu-chat-ctl with `input` on its standard input, output discarded.
void run_ctl(std::vector<std::string> args, const std::string& input) {
    args.insert(args.begin(), KAVU_CHAT_CTL_BIN);
    int in[2];
    if (pipe(in) != 0)
        fail("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        close(in[0]);
        close(in[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        auto argv = c_strings(args);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    size_t done = 0;
    while (done < input.size()) {
        ssize_t n = write(in[1], input.data() + done, input.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("kavu-chat-ctl " + args[1] + " failed");
}

std::string sentence(std::mt19937_64& rng) {
    static const char* words[] = {
        "the",    "build",  "is",    "green",  "again",  "after",   "merge",  "of",    "branch", "we",
        "should", "ship",   "notes", "today",  "review", "this",    "please", "call",  "at",     "noon",
        "budget", "design", "looks", "good",   "thanks", "fixing",  "flaky",  "tests", "deploy", "staging",
        "lunch",  "anyone", "new",   "ticket", "filed",  "against", "audio",  "video", "lag",    "calls"};
    std::string s;
    while (s.size() < 95) {
        if (!s.empty())
            s.push_back(' ');
        s += words[rng() % std::size(words)];
    }
    return s;
}

// The demonstration content plus `messages` messages over its text channels.
void make_document(const fs::path& file, int messages) {
    run_ctl({"seed", file.string(), "--demo"}, "");
    static const char* channels[] = {"c_general", "c_crit",       "c_frontend", "c_random",
                                     "c_kernel",  "c_compositor", "c_fssync",   "c_releases"};
    static const char* authors[] = {"u_me", "u_lena", "u_theo", "u_nika", "u_oskar"};
    std::mt19937_64 rng(7);
    // Several batches: one apply per batch keeps each run's memory modest.
    constexpr int kBatch = 20000;
    for (int from = 0; from < messages; from += kBatch) {
        std::string lines;
        for (int i = from; i < std::min(messages, from + kBatch); ++i) {
            char line[512];
            std::snprintf(
                line, sizeof line,
                "{\"SendMessage\":{\"channel\":\"%s\",\"id\":\"m_bench_%d\",\"author\":\"%s\",\"ts\":%lld,"
                "\"text\":\"%s\"}}\n",
                channels[static_cast<size_t>(i) % std::size(channels)], i,
                authors[rng() % std::size(authors)], 1700000000LL + 30LL * i, sentence(rng).c_str());
            lines += line;
        }
        run_ctl({"apply", file.string()}, lines);
    }
}

struct Sample {
    double first_frame_ms = 0;
    double anon_mb = 0;
};

// The process's CPU time in clock ticks, or -1 once it is gone.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return -1;
    size_t close = line.rfind(')');
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long total = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15)
            total += std::atol(field.c_str());
    return total;
}

double anon_mb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("RssAnon:", 0) == 0)
            return std::atof(line.c_str() + 8) / 1024.0;
    return -1;
}

Sample run_app(const fs::path& data_dir) {
    int err[2];
    if (pipe(err) != 0)
        fail("pipe");
    double started = monotonic_ms();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        close(err[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        setenv("KAVU_CHAT_DATA", data_dir.c_str(), 1);
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        setenv("KAVU_LOG", "debug", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        execl(KAVU_CHAT_BIN, KAVU_CHAT_BIN, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(err[1]);
    Sample sample;
    std::string log;
    const std::string marker = "first frame presented: monotonic ";
    double deadline = started + 120000;
    bool framed = false;
    while (!framed && monotonic_ms() < deadline) {
        pollfd p{err[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buffer[4096];
        ssize_t n = read(err[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        log.append(buffer, static_cast<size_t>(n));
        if (size_t at = log.find(marker);
            at != std::string::npos && log.find(" ms", at + marker.size()) != std::string::npos) {
            sample.first_frame_ms = std::atof(log.c_str() + at + marker.size()) - started;
            framed = true;
        }
    }
    // Drain the log from here on so that the application never blocks on it.
    std::thread drain([fd = err[0]] {
        char buffer[4096];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
    });
    if (framed) {
        // Settled: no CPU time used over half a second (at most a minute).
        long last = cpu_ticks(pid);
        int still = 0;
        double settle_deadline = monotonic_ms() + 60000;
        while (still < 5 && monotonic_ms() < settle_deadline) {
            std::this_thread::sleep_for(100ms);
            long now = cpu_ticks(pid);
            still = now == last ? still + 1 : 0;
            last = now;
        }
        sample.anon_mb = anon_mb(pid);
    }
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    drain.join();
    close(err[0]);
    if (!framed)
        fail("the application showed no first frame; its log:\n" + log);
    return sample;
}

} // namespace

int main(int argc, char** argv) {
    fs::path root;
    bool keep = false;
    if (argc == 3 && std::strcmp(argv[1], "--keep") == 0) {
        root = argv[2];
        keep = true;
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: startup_bench [--keep DIR]\n");
        return 2;
    } else {
        char tmpl[] = "/tmp/startup_bench_XXXXXX";
        if (!mkdtemp(tmpl))
            fail("cannot make a temporary directory");
        root = tmpl;
    }
    struct Case {
        const char* name;
        int messages; // -1: an empty data directory
    };
    const Case cases[] = {{"0", -1}, {"10k", 10000}, {"100k", 100000}};
    for (const Case& c : cases) {
        fs::path dir = root / c.name;
        fs::path doc = dir / "workspace.kdoc";
        if (c.messages >= 0 && !(keep && fs::exists(doc))) {
            fs::create_directories(dir);
            fs::remove(doc);
            make_document(doc, c.messages);
        }
        if (c.messages < 0) {
            // A first run each time: the application seeds the home content.
            fs::remove_all(dir);
            fs::create_directories(dir);
        }
        // The sample run works on a copy: the application may write to it.
        fs::path run_dir = root / (std::string(c.name) + "-run");
        fs::remove_all(run_dir);
        fs::create_directories(run_dir);
        if (fs::exists(doc))
            fs::copy_file(doc, run_dir / "workspace.kdoc");
        Sample s = run_app(run_dir);
        fs::remove_all(run_dir);
        std::printf("first_frame_ms_%s %.1f\n", c.name, s.first_frame_ms);
        std::printf("anon_mb_%s %.1f\n", c.name, s.anon_mb);
        std::fflush(stdout);
    }
    if (!keep)
        fs::remove_all(root);
    return 0;
}
