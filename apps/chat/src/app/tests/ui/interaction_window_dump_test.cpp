// The accessibility dump of a real window: kavu-chat runs under a private
// Xvfb display and writes its tree to the file KAVU_UI_A11Y_DUMP names.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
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

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process, ended (terminated, then killed) when dropped.
class Child {
public:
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

std::optional<fs::path> find_kavu_chat() {
    std::error_code ec;
    fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !ec && !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        fs::path candidate = dir / "apps" / "chat" / "kavu-chat";
        if (fs::exists(candidate))
            return candidate;
    }
    return std::nullopt;
}

// A display number no other X server holds.
std::optional<int> free_display() {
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
    return ready();
}

std::optional<nlohmann::json> read_dump(const fs::path& path) {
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

const nlohmann::json* child(const nlohmann::json& node, std::string_view id) {
    auto children = node.find("children");
    if (children == node.end() || !children->is_array())
        return nullptr;
    for (const auto& c : *children)
        if (c.value("id", "") == id)
            return &c;
    return nullptr;
}

TEST(WindowAccessibilityDump, LiveWindowWritesTheChatTree) {
    if (!fs::exists("/usr/bin/Xvfb"))
        GTEST_SKIP() << "Xvfb is not installed";
    std::optional<fs::path> app = find_kavu_chat();
    if (!app)
        GTEST_SKIP() << "kavu-chat is not built next to this test";
    std::optional<int> display = free_display();
    ASSERT_TRUE(display);

    fs::path dir = fs::temp_directory_path() / ("kavu-a11y-" + std::to_string(getpid()));
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "files");
    fs::path dump = dir / "a11y.json";
    std::string name = ":" + std::to_string(*display);

    Child xvfb({"/usr/bin/Xvfb", name, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
               {"PATH=/usr/bin:/bin"});
    bool up = wait_until([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(*display)); }, 15s);
    if (!up || !xvfb.running()) {
        fs::remove_all(dir);
        GTEST_SKIP() << "Xvfb did not start on " << name;
    }

    std::vector<std::string> env = {"DISPLAY=" + name,
                                    "HOME=" + dir.string(),
                                    "USER=tester",
                                    "KAVU_CHAT_DATA=" + (dir / "data").string(),
                                    "KAVU_CHAT_ATTACH_DIR=" + (dir / "files").string(),
                                    "KAVU_UI_A11Y_DUMP=" + dump.string(),
                                    "XDG_DATA_HOME=" + (dir / "xdg").string(),
                                    "SDL_AUDIODRIVER=dummy",
                                    "ASAN_OPTIONS=detect_leaks=0",
                                    "PATH=/usr/bin:/bin"};
    Child chat({app->string()}, env);
    std::optional<nlohmann::json> tree;
    bool written = wait_until(
        [&] {
            tree = read_dump(dump);
            return tree && child(*tree, "conversation-heading") && child(*tree, "message-list");
        },
        60s);
    bool was_running = chat.running();
    chat.stop();
    xvfb.stop();
    fs::remove_all(dir);
    ASSERT_TRUE(written) << "no accessibility dump (kavu-chat running: " << was_running << ")";

    EXPECT_EQ(tree->value("label", ""), "Chat");
    EXPECT_EQ(tree->value("description", ""), "Channels in the current Kavu workspace");
    // A fresh data directory holds the home workspace with its general channel.
    EXPECT_EQ(child(*tree, "conversation-heading")->value("label", ""), "# general");
    EXPECT_EQ(child(*tree, "message-list")->value("label", ""), "Messages");
    // Every interface node carries a label and its place in the window.
    for (const auto& node : tree->at("children")) {
        std::string id = node.value("id", "");
        if (!id.starts_with("chat."))
            continue;
        EXPECT_FALSE(node.value("label", "").empty()) << id;
        ASSERT_TRUE(node.at("bounds").is_array()) << id;
        EXPECT_LT(node.at("bounds")[0].get<double>(), node.at("bounds")[2].get<double>()) << id;
    }
}

} // namespace
