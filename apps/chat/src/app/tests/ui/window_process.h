/*
 * Runs kavu-chat and its X server as child processes and watches them from the test. Child owns
 * one forked process until it is dropped; find_built and find_kavu_chat locate the binary from the
 * test's own place; wait_until repeats a check such as read_dump of the accessibility file, and
 * child picks a node out of the tree it returns.
 */
#pragma once

// Running real processes for the window tests: kavu-chat under a private
// Xvfb display, its accessibility dump, and waiting for either.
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
#include <string_view>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace chat::app::window_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process, ended (terminated, then killed) when dropped.
class Child {
public:
    // The environment given replaces the child's whole environment, and argv[0] must be a full
    // path, since execve does not search PATH; a failed exec ends the child with status 127.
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
        // About two seconds of 20 ms polls for the SIGTERM to take effect, then SIGKILL and a
        // blocking reap.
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

// A program built into the same tree as this test, by its path under the
// build directory ("apps/chat/kavu-chat").
inline std::optional<fs::path> find_built(const fs::path& relative) {
    std::error_code ec;
    fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    // Walks parent directories upward, stopping below the root; the first directory holding
    // relative wins, and a failed read_symlink ends the search at once.
    for (; !ec && !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        fs::path candidate = dir / relative;
        if (fs::exists(candidate))
            return candidate;
    }
    return std::nullopt;
}

// A display number no other X server holds.
inline std::optional<int> free_display() {
    // Numbers 97 to 399 are tried in order; nullopt when all are taken.
    for (int n = 97; n < 400; ++n) {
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
    // A final check past the deadline still counts.
    return ready();
}

inline std::optional<nlohmann::json> read_dump(const fs::path& path) {
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    // Parse errors and non-object values both yield nullopt, so a partly written dump reads as not
    // yet ready.
    auto json = nlohmann::json::parse(text.str(), nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    return json;
}

// Searches direct children only, by exact id.
inline const nlohmann::json* child(const nlohmann::json& node, std::string_view id) {
    auto children = node.find("children");
    if (children == node.end() || !children->is_array())
        return nullptr;
    for (const auto& c : *children)
        if (c.value("id", "") == id)
            return &c;
    return nullptr;
}

inline std::optional<fs::path> find_kavu_chat() {
    return find_built(fs::path("apps") / "chat" / "kavu-chat");
}

} // namespace chat::app::window_testing
