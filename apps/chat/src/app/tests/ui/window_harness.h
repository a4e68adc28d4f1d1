#pragma once

// Real processes for window tests: a private Xvfb display, kavu-chat and
// kavu-chat-ctl from this build, the accessibility dump the window writes,
// and pointer clicks through the XTEST extension.
//
// Xlib defines macros (None, Bool, True, ...) that clash with gtest's names:
// include gtest first; they are undefined again at the end of this header.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace chat::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process, ended (terminated, then killed) when dropped. Its output
// goes to `log` when given, else nowhere.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const fs::path& log = {}) {
        m_pid = fork();
        if (m_pid != 0)
            return;
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (FILE* out = std::fopen(log.empty() ? "/dev/null" : log.c_str(), "a")) {
            dup2(fileno(out), STDOUT_FILENO);
            dup2(fileno(out), STDERR_FILENO);
        }
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool running() {
        if (m_pid <= 0)
            return false;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            m_status = status;
            return false;
        }
        return true;
    }
    // SIGTERM, as a desktop session ending or a user quitting would send;
    // waits up to `grace` for the process to finish on its own.
    void stop(std::chrono::milliseconds grace = 2000ms) {
        if (!running())
            return;
        kill(m_pid, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + grace;
        while (running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        if (running()) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    // The exit status once the process ended on its own.
    std::optional<int> exit_code() const {
        if (m_pid > 0 || !m_status || !WIFEXITED(*m_status))
            return std::nullopt;
        return WEXITSTATUS(*m_status);
    }
    // How the process stands, for a failure message: "running", "exited
    // with N" or "killed by signal N".
    std::string state() {
        if (running())
            return "running";
        if (!m_status)
            return "not started";
        if (WIFSIGNALED(*m_status))
            return "killed by signal " + std::to_string(WTERMSIG(*m_status));
        return "exited with " + std::to_string(WEXITSTATUS(*m_status));
    }

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// A program built next to this test, under <build>/apps/chat/<relative>.
inline std::optional<fs::path> find_built(const fs::path& relative) {
    std::error_code ec;
    fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !ec && !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        fs::path candidate = dir / "apps" / "chat" / relative;
        if (fs::exists(candidate))
            return candidate;
    }
    return std::nullopt;
}

// A display number no other X server holds. The search starts at a place
// of this process's own, so that window tests running side by side do not
// race for the same number.
inline std::optional<int> free_display() {
    for (int i = 0; i < 300; ++i) {
        int n = 100 + (static_cast<int>(getpid()) + i) % 300;
        if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
            !fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
            return n;
    }
    return std::nullopt;
}

template <typename Ready> bool wait_until(Ready ready, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return ready();
}

// Whether the X server of display `n` takes connections. Its socket file
// appears when the server binds it, a moment before it listens; a client
// started in between is refused and ends.
inline bool display_accepts(int n) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "/tmp/.X11-unix/X%d", n);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool accepted = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return accepted;
}

// The last `bytes` of a child's log, to say why a window did not come up.
inline std::string log_tail(const fs::path& path, size_t bytes = 4000) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "(no log)";
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    return all.size() > bytes ? "..." + all.substr(all.size() - bytes) : all;
}

inline std::optional<nlohmann::json> read_json_file(const fs::path& path) {
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto json = nlohmann::json::parse(text.str(), nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    return json;
}

inline const nlohmann::json* child_node(const nlohmann::json& node, std::string_view id) {
    auto children = node.find("children");
    if (children == node.end() || !children->is_array())
        return nullptr;
    for (const auto& c : *children)
        if (c.value("id", "") == id)
            return &c;
    return nullptr;
}

// Runs a program to its end and returns what it printed.
inline std::optional<std::string> run_output(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return std::nullopt;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    std::string out;
    std::array<char, 4096> buffer;
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer.data(), buffer.size())) > 0)
        out.append(buffer.data(), static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}

// Runs a program to its end with `input` on its standard input and its
// standard output captured; its exit status (-1 when it did not exit).
inline int run_to_end(const std::vector<std::string>& argv, const std::string& input,
                      std::string* output = nullptr) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(in[0]);
        ::close(in[1]);
        ::close(out[0]);
        ::close(out[1]);
        if (FILE* null = std::fopen("/dev/null", "w"))
            ::dup2(fileno(null), STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::thread writer([&] {
        size_t done = 0;
        while (done < input.size()) {
            ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ::close(in[1]);
    });
    std::string captured;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        captured.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    writer.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (output)
        *output = std::move(captured);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A display number no other X server holds.
// A connection to the test's X server that clicks into the window whose
// title ends with `title`, at window coordinates.
class WindowClicker {
public:
    WindowClicker(const std::string& display, std::string title) : m_title(std::move(title)) {
        m_display = XOpenDisplay(display.c_str());
    }
    ~WindowClicker() { close(); }
    // Closes the connection; Xlib ends the process when its server goes
    // away under an open one.
    void close() {
        if (m_display)
            XCloseDisplay(m_display);
        m_display = nullptr;
    }
    WindowClicker(const WindowClicker&) = delete;
    WindowClicker& operator=(const WindowClicker&) = delete;

    bool connected() const { return m_display != nullptr; }
    bool has_xtest() const {
        int event, error, major, minor;
        return m_display && XTestQueryExtension(m_display, &event, &error, &major, &minor);
    }
    // The window's top left corner on the screen, once it is shown.
    std::optional<std::pair<int, int>> window_origin() {
        if (!m_display)
            return std::nullopt;
        Window root = DefaultRootWindow(m_display);
        std::optional<Window> found = find(root);
        if (!found)
            return std::nullopt;
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(m_display, *found, root, 0, 0, &x, &y, &child);
        return std::pair{x, y};
    }
    bool click(double x, double y) {
        auto origin = window_origin();
        if (!origin)
            return false;
        int sx = origin->first + static_cast<int>(x);
        int sy = origin->second + static_cast<int>(y);
        XTestFakeMotionEvent(m_display, -1, sx, sy, CurrentTime);
        XSync(m_display, False);
        std::this_thread::sleep_for(60ms);
        XTestFakeButtonEvent(m_display, 1, True, CurrentTime);
        XSync(m_display, False);
        std::this_thread::sleep_for(40ms);
        XTestFakeButtonEvent(m_display, 1, False, CurrentTime);
        XSync(m_display, False);
        return true;
    }

private:
    std::optional<Window> find(Window window) {
        char* name = nullptr;
        if (XFetchName(m_display, window, &name) && name) {
            // The title names the conversation first and the program last.
            bool match = std::string_view(name).ends_with(m_title);
            XFree(name);
            XWindowAttributes attributes;
            if (match && XGetWindowAttributes(m_display, window, &attributes) &&
                attributes.map_state == IsViewable)
                return window;
        }
        Window root, parent;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(m_display, window, &root, &parent, &children, &count))
            return std::nullopt;
        std::optional<Window> found;
        for (unsigned int i = 0; i < count && !found; ++i)
            found = find(children[i]);
        if (children)
            XFree(children);
        return found;
    }

    Display* m_display = nullptr;
    std::string m_title;
};

} // namespace chat::testing

#undef None
#undef Bool
#undef Status
#undef True
#undef False
#undef Success
