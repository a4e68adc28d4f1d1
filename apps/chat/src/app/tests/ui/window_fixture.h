/*
 * Starts, polls and ends the real processes a window test needs. Child forks and execs a program
 * with an exact environment and reaps it when dropped; find_built and its two wrappers locate
 * binaries by climbing from the test's own executable; run_to_end drives a short-lived tool
 * through pipes; free_display picks an X display number; wait_until polls a condition, such as
 * read_dump on the window's accessibility file followed by child to look up a node.
 */
#pragma once

// Real processes for window tests: a private Xvfb display, kavu-chat and
// kavu-chat-ctl from the build tree, and the accessibility dump the window
// writes.

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace window_fixture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process, ended (terminated, then killed) when dropped.
class Child {
public:
    // argv[0] must be a path, since execve does not search PATH, and env becomes the child's whole
    // environment. If exec fails the child exits with 127; if fork fails m_pid is -1, so running()
    // reports false and stop() does nothing.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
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
        // Quiet children: their output is not the test's.
        if (FILE* null = std::fopen("/dev/null", "w")) {
            dup2(fileno(null), STDOUT_FILENO);
            dup2(fileno(null), STDERR_FILENO);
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
        // waitpid with WNOHANG returns the pid only once the child has ended; m_pid is then
        // cleared so later calls return false without waiting again.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        return true;
    }
    void stop() {
        if (!running())
            return;
        kill(m_pid, SIGTERM);
        // Up to 100 polls 20 ms apart, about two seconds, before SIGKILL and a blocking waitpid
        // that reaps the child.
        for (int i = 0; i < 100 && running(); ++i)
            std::this_thread::sleep_for(20ms);
        if (running()) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

// A program of the build tree, found from this test's own place in it.
inline std::optional<fs::path> find_built(const fs::path& relative) {
    std::error_code ec;
    // Tries dir/relative at each level from the executable's directory upward, never at the root
    // itself; a failed read_symlink leaves ec set, so nothing is tried. From
    // /b/apps/chat/src/app/tests/ui/t, apps/chat/kavu-chat is found as /b/apps/chat/kavu-chat.
    fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !ec && !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        fs::path candidate = dir / relative;
        if (fs::exists(candidate))
            return candidate;
    }
    return std::nullopt;
}

inline std::optional<fs::path> find_kavu_chat() {
    return find_built(fs::path("apps") / "chat" / "kavu-chat");
}

inline std::optional<fs::path> find_kavu_chat_ctl() {
    return find_built(fs::path("apps") / "chat" / "src" / "ctl" / "kavu-chat-ctl");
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
    // Input is fed on its own thread while this one drains stdout, so a child blocked on a full
    // output pipe cannot stall the writer. Closing in[1] gives the child end of input.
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
inline std::optional<int> free_display() {
    // Takes the first number from 97 to 399 that has neither an X socket nor a lock file.
    for (int n = 97; n < 400; ++n) {
        if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
            !fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
            return n;
    }
    return std::nullopt;
}

template <typename Ready> inline bool wait_until(Ready ready, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last check after the deadline, so a condition that became true during the final 50 ms
    // sleep still counts.
    return ready();
}

inline std::optional<nlohmann::json> read_dump(const fs::path& path) {
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    // Bad text is marked discarded instead of throwing, so a missing, half-written or non-object
    // file gives nullopt and a poller simply tries again.
    auto json = nlohmann::json::parse(text.str(), nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    return json;
}

// Looks one level down only and returns the first direct child whose "id" equals id.
inline const nlohmann::json* child(const nlohmann::json& node, std::string_view id) {
    auto children = node.find("children");
    if (children == node.end() || !children->is_array())
        return nullptr;
    for (const auto& c : *children)
        if (c.value("id", "") == id)
            return &c;
    return nullptr;
}

} // namespace window_fixture
