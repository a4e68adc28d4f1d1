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
// and, with 100,000 messages, on a private X server (Xvfb) with SDL's X11
// driver and a keyboard through XTEST:
//   send_to_drawn_ms_100k   from pressing Return in the composer to the frame
//                           that draws the sent message (the application logs
//                           that moment), the median of five sends
//   send_file_rewrites_100k how often the document file was replaced (a new
//                           file) rather than appended to over those sends
// --keep DIR keeps the generated documents in DIR and reuses them.

#include <algorithm>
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
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Xlib last: its macros (None, Bool, Status) would clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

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

// The application on a data directory, its standard error read as it
// comes. `display`: an X display (SDL's X11 driver), else SDL's offscreen
// driver.
class AppRun {
public:
    AppRun(const fs::path& data_dir, const std::string& display) {
        int err[2];
        if (pipe(err) != 0)
            fail("pipe");
        started = monotonic_ms();
        m_pid = fork();
        if (m_pid == 0) {
            dup2(err[1], STDERR_FILENO);
            close(err[0]);
            close(err[1]);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            setenv("KAVU_CHAT_DATA", data_dir.c_str(), 1);
            if (display.empty()) {
                setenv("SDL_VIDEODRIVER", "offscreen", 1);
            } else {
                setenv("SDL_VIDEODRIVER", "x11", 1);
                setenv("DISPLAY", display.c_str(), 1);
            }
            setenv("KAVU_LOG", "debug", 1);
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            execl(KAVU_CHAT_BIN, KAVU_CHAT_BIN, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(err[1]);
        m_err = err[0];
    }
    ~AppRun() { stop(); }
    AppRun(const AppRun&) = delete;
    AppRun& operator=(const AppRun&) = delete;

    pid_t pid() const { return m_pid; }
    const std::string& log() const { return m_log; }

    // The number after `marker` in a log line that appears from `from` on,
    // and where that line ends; none by the deadline.
    std::optional<std::pair<double, size_t>> wait_for(const std::string& marker, size_t from,
                                                      double deadline) {
        for (;;) {
            if (size_t at = m_log.find(marker, from); at != std::string::npos) {
                if (size_t end = m_log.find('\n', at); end != std::string::npos)
                    return std::pair{std::atof(m_log.c_str() + at + marker.size()), end};
            }
            if (monotonic_ms() >= deadline)
                return std::nullopt;
            pollfd p{m_err, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char buffer[4096];
            ssize_t n = read(m_err, buffer, sizeof buffer);
            if (n <= 0)
                return std::nullopt;
            m_log.append(buffer, static_cast<size_t>(n));
        }
    }

    // Settled: no CPU time used over half a second (at most a minute). The
    // log is read meanwhile so that the application never blocks on it.
    void settle() {
        long last = cpu_ticks(m_pid);
        int still = 0;
        double settle_deadline = monotonic_ms() + 60000;
        while (still < 5 && monotonic_ms() < settle_deadline) {
            (void)wait_for("\x01", m_log.size(), monotonic_ms() + 100);
            long now = cpu_ticks(m_pid);
            still = now == last ? still + 1 : 0;
            last = now;
        }
    }

    void stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            for (int i = 0; i < 100 && m_pid > 0; ++i) {
                if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
                    m_pid = -1;
                else
                    (void)wait_for("\x01", m_log.size(), monotonic_ms() + 50);
            }
            if (m_pid > 0) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
                m_pid = -1;
            }
        }
        if (m_err >= 0)
            close(m_err);
        m_err = -1;
    }

    double started = 0;

private:
    pid_t m_pid = -1;
    int m_err = -1;
    std::string m_log;
};

const std::string kFirstFrame = "first frame presented: monotonic ";

Sample run_app(const fs::path& data_dir) {
    AppRun app(data_dir, "");
    Sample sample;
    auto framed = app.wait_for(kFirstFrame, 0, app.started + 120000);
    if (!framed)
        fail("the application showed no first frame; its log:\n" + app.log());
    sample.first_frame_ms = framed->first - app.started;
    app.settle();
    sample.anon_mb = anon_mb(app.pid());
    return sample;
}

// ---- Sending through a real keyboard ----

// A private X server (Xvfb), stopped when dropped.
class XServer {
public:
    XServer() {
        for (int i = 0; i < 200 && m_display.empty(); ++i) {
            int n = 400 + (static_cast<int>(getpid()) + i) % 200;
            if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
                fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            m_display = ":" + std::to_string(n);
            m_socket = "/tmp/.X11-unix/X" + std::to_string(n);
        }
        if (m_display.empty())
            fail("no free X display number");
        m_pid = fork();
        if (m_pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execlp("Xvfb", "Xvfb", m_display.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        double deadline = monotonic_ms() + 10000;
        while (!accepts() && monotonic_ms() < deadline)
            std::this_thread::sleep_for(20ms);
        if (!accepts())
            fail("Xvfb did not start");
    }
    ~XServer() {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    const std::string& display() const { return m_display; }

private:
    // The socket file appears when the server binds it, a moment before it
    // listens: until a connection is taken, a client would be refused.
    bool accepts() const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", m_socket.c_str());
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        bool accepted = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        close(fd);
        return accepted;
    }

    std::string m_display;
    std::string m_socket;
    pid_t m_pid = -1;
};

// The application's window: the mapped window whose title ends in the
// application's name.
std::optional<Window> app_window(Display* display, Window window) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        std::string_view title = name;
        bool match = title.ends_with("Kavu Chat");
        XFree(name);
        XWindowAttributes attributes{};
        if (match && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable)
            return window;
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count))
        return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i)
        found = app_window(display, children[i]);
    if (children)
        XFree(children);
    return found;
}

void press(Display* display, KeySym sym) {
    KeyCode code = XKeysymToKeycode(display, sym);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
}

struct SendSample {
    double median_ms = 0;
    int file_replaced = 0; // times the document file was replaced instead of appended to
};

// Types a message into the composer, presses Return and times the key
// press to the application's log of the frame that drew the message;
// `rounds` times. Meanwhile watches whether the document file is replaced
// (a new inode) or only grows.
SendSample run_sends(const fs::path& data_dir, int rounds) {
    XServer x;
    AppRun app(data_dir, x.display());
    if (!app.wait_for(kFirstFrame, 0, app.started + 120000))
        fail("the application showed no first frame; its log:\n" + app.log());
    app.settle();
    Display* display = XOpenDisplay(x.display().c_str());
    if (!display)
        fail("cannot open the X display");
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor))
        fail("the X server has no XTEST");
    std::optional<Window> window;
    double deadline = monotonic_ms() + 10000;
    while (!(window = app_window(display, DefaultRootWindow(display))) && monotonic_ms() < deadline)
        std::this_thread::sleep_for(50ms);
    if (!window)
        fail("the application's window did not appear");
    // No window manager: the keyboard goes where the focus is set.
    XSetInputFocus(display, *window, RevertToParent, CurrentTime);
    XSync(display, False);

    fs::path doc = data_dir / "workspace.kdoc";
    auto inode = [&]() -> ino_t {
        struct stat st {};
        return ::stat(doc.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    SendSample sample;
    ino_t last_inode = inode();
    auto watch = [&] {
        ino_t now = inode();
        if (now != 0 && now != last_inode)
            ++sample.file_replaced;
        if (now != 0)
            last_inode = now;
    };
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        for (char c : std::string("bench message ") + char('a' + round)) {
            press(display, c == ' ' ? XK_space : XStringToKeysym(std::string(1, c).c_str()));
            std::this_thread::sleep_for(5ms);
        }
        app.settle();
        watch();
        size_t from = app.log().size();
        double pressed = monotonic_ms();
        press(display, XK_Return);
        auto drawn = app.wait_for("sent message drawn: ", from, pressed + 30000);
        if (!drawn)
            fail("the sent message was not drawn; the log:\n" + app.log().substr(from));
        const std::string& log = app.log();
        size_t mono = log.find("monotonic ", from);
        if (mono == std::string::npos)
            fail("unexpected log line");
        times.push_back(std::atof(log.c_str() + mono + 10) - pressed);
        // The document is saved shortly after a change, and settles.
        app.settle();
        watch();
    }
    XCloseDisplay(display);
    app.stop();
    watch();
    std::sort(times.begin(), times.end());
    sample.median_ms = times[times.size() / 2];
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
        std::printf("first_frame_ms_%s %.1f\n", c.name, s.first_frame_ms);
        std::printf("anon_mb_%s %.1f\n", c.name, s.anon_mb);
        std::fflush(stdout);
        if (c.messages == 100000) {
            // Sending on the same copy, with a keyboard on a private X server.
            SendSample send = run_sends(run_dir, 5);
            std::printf("send_to_drawn_ms_%s %.1f\n", c.name, send.median_ms);
            std::printf("send_file_rewrites_%s %d\n", c.name, send.file_replaced);
            std::fflush(stdout);
        }
        fs::remove_all(run_dir);
    }
    if (!keep)
        fs::remove_all(root);
    return 0;
}
