// A call between two kavu-chat windows that share one workspace document.
// Each window runs on a private Xvfb display of its own with its own
// PulseAudio daemon (a virtual microphone and speaker) and the networked
// media backend. Ben joins Ann's invite; both click the same voice
// channel. Neither is told the other's media ticket: each reads it from
// its copy of the shared document. A tone played into one microphone is
// heard on the other's speaker, in both directions.
#include "../ui/window_harness.h"
#include "sound_rig.h"

#include <iostream>

namespace {

using namespace chat::testing;
namespace rig = chat::media_rig;

const nlohmann::json* find_node(const nlohmann::json& node, std::string_view prefix) {
    if (node.is_object() && node.value("id", "").starts_with(prefix))
        return &node;
    auto children = node.find("children");
    if (children == node.end() || !children->is_array())
        return nullptr;
    for (const auto& c : *children)
        if (const nlohmann::json* found = find_node(c, prefix))
            return found;
    return nullptr;
}

constexpr double kHeard = 0.1; // a 0.5 tone arrives at about 0.5

// One person: a display, a sound server and a kavu-chat window.
struct Person {
    std::string name;
    fs::path home;
    std::string display;
    std::optional<Child> xvfb;
    std::unique_ptr<rig::SoundServer> sound;
    std::unique_ptr<WindowClicker> pointer;
    std::optional<Child> app;

    fs::path data() const { return home / "data"; }
    fs::path dump() const { return home / "a11y.json"; }
    std::optional<nlohmann::json> tree() const { return read_json_file(dump()); }

    // The display and the sound server; a reason when they did not come up.
    std::optional<std::string> prepare(const fs::path& dir, std::string who) {
        name = std::move(who);
        home = dir / name;
        fs::create_directories(data());
        std::optional<int> number = free_display();
        if (!number)
            return "no free display number";
        display = ":" + std::to_string(*number);
        xvfb.emplace(std::vector<std::string>{"/usr/bin/Xvfb", display, "-screen", "0", "1280x800x24",
                                              "-nolisten", "tcp"},
                     std::vector<std::string>{"PATH=/usr/bin:/bin"});
        bool up = wait_until([&] { return display_accepts(*number); }, 15s);
        if (!up || !xvfb->running())
            return "Xvfb did not start on " + display;
        pointer = std::make_unique<WindowClicker>(display, "Kavu Chat");
        if (!pointer->connected() || !pointer->has_xtest())
            return "no XTEST on " + display;
        sound = std::make_unique<rig::SoundServer>(name);
        if (!sound->ready())
            return "PulseAudio did not start for " + name;
        return std::nullopt;
    }

    fs::path log() const { return home / "window.log"; }
    // The window's standard error, kept for the failure message.
    void start(const fs::path& program, std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$KAVU_TEST_LOG\"", program.string()});
        // The sound server's environment sets a (disabled) session bus
        // address: a desktop session, so the window calls over the network.
        std::vector<std::string> env = sound->client_env();
        for (std::string e : std::vector<std::string>{
                 "DISPLAY=" + display, "HOME=" + home.string(), "USER=" + name, "HOSTNAME=" + name + "-host",
                 "KAVU_CHAT_DATA=" + data().string(), "KAVU_CHAT_ATTACH_DIR=" + home.string(),
                 "KAVU_SYNC_BIND=127.0.0.1", "KAVU_UI_A11Y_DUMP=" + dump().string(),
                 "XDG_DATA_HOME=" + (home / "xdg").string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                 "ASAN_OPTIONS=detect_leaks=0", "PATH=/usr/bin:/bin", "KAVU_LOG=debug",
                 "KAVU_TEST_LOG=" + log().string()})
            env.push_back(std::move(e));
        app.emplace(args, env);
    }

    // Waits for a node whose id starts with `prefix`; its tree.
    std::optional<nlohmann::json> wait_node(std::string_view prefix, std::chrono::seconds limit = 60s) {
        std::optional<nlohmann::json> t;
        bool found = wait_until(
            [&] {
                t = tree();
                return t && find_node(*t, prefix);
            },
            limit);
        return found ? t : std::nullopt;
    }
    bool click(std::string_view id) {
        auto t = tree();
        const nlohmann::json* n = t ? find_node(*t, id) : nullptr;
        if (!n || !n->contains("bounds"))
            return false;
        auto b = n->at("bounds").get<std::array<double, 4>>();
        return pointer->click((b[0] + b[2]) / 2, (b[1] + b[3]) / 2);
    }

    void stop() {
        app.reset();
        if (pointer)
            pointer->close();
        pointer.reset();
        sound.reset();
        xvfb.reset();
    }
};

// The call records of `channel` in a saved document, by user: their tickets.
std::map<std::string, std::string> tickets(const fs::path& ctl, const fs::path& data,
                                           const std::string& channel) {
    std::map<std::string, std::string> out;
    auto text = run_output({ctl.string(), "read", (data / "workspace.kdoc").string()});
    if (!text)
        return out;
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded() || !json.contains("participants") || !json["participants"].contains(channel))
        return out;
    for (const auto& r : json["participants"][channel])
        if (r.is_object() && r.contains("ticket") && r["ticket"].is_string())
            out[r.value("user", "")] = r["ticket"].get<std::string>();
    return out;
}

class WindowCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/Xvfb"))
            GTEST_SKIP() << "Xvfb is not installed";
        if (auto why = rig::sound_unavailable())
            GTEST_SKIP() << "no sound stack: " << *why;
        m_app = find_built("kavu-chat");
        m_ctl = find_built(fs::path("src") / "ctl" / "kavu-chat-ctl");
        if (!m_app || !m_ctl)
            GTEST_SKIP() << "kavu-chat or kavu-chat-ctl is not built next to this test";
        m_dir = fs::temp_directory_path() / ("kavu-window-call-" + std::to_string(getpid()));
        fs::remove_all(m_dir);
        for (Person* p : {&m_ann, &m_ben})
            if (auto why = p->prepare(m_dir, p == &m_ann ? "ann" : "ben"))
                GTEST_SKIP() << *why;
    }
    void TearDown() override {
        m_ben.stop();
        m_ann.stop();
        // What the windows said, when something went wrong.
        if (HasFailure())
            for (const Person* p : {&m_ann, &m_ben}) {
                std::ifstream log(p->log());
                std::cout << "--- " << p->name << "'s window:\n" << log.rdbuf() << "\n";
            }
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    std::optional<fs::path> m_app, m_ctl;
    fs::path m_dir;
    Person m_ann, m_ben;
};

TEST_F(WindowCallTest, EachWindowReadsTheOthersTicketFromTheSharedDocumentAndHearsThem) {
    m_ann.start(*m_app, {});
    std::optional<nlohmann::json> ann = m_ann.wait_node("chat.voice-channel:", 90s);
    ASSERT_TRUE(ann) << "Ann's window did not come up";
    std::string voice_node = find_node(*ann, "chat.voice-channel:")->value("id", "");
    std::string voice = voice_node.substr(std::string("chat.voice-channel:").size());

    std::string ticket;
    ASSERT_TRUE(wait_until(
        [&] {
            return run_to_end({m_ctl->string(), "invite", m_ann.data().string()}, "", &ticket) == 0 &&
                   ticket.starts_with("kavu-chat:");
        },
        30s))
        << "no invite from Ann's running window";
    while (!ticket.empty() && (ticket.back() == '\n' || ticket.back() == '\r'))
        ticket.pop_back();
    m_ben.start(*m_app, {"--join", ticket});
    // Ben's window opens on Ann's workspace, with her voice channel.
    ASSERT_TRUE(m_ben.wait_node(voice_node, 90s)) << "Ben never saw Ann's voice channel";
    ASSERT_TRUE(
        wait_until([&] { return m_ann.pointer->window_origin() && m_ben.pointer->window_origin(); }, 30s));

    // Both click it: each is in the call, with the floating card.
    for (Person* p : {&m_ann, &m_ben}) {
        ASSERT_TRUE(p->click(voice_node)) << p->name;
        ASSERT_TRUE(p->wait_node("chat.call-leave", 30s)) << p->name << " did not join the call";
    }
    // Each copy of the document carries both tickets, written by their own
    // windows and brought over by the sync.
    std::map<std::string, std::string> at_ann, at_ben;
    ASSERT_TRUE(wait_until(
        [&] {
            at_ann = tickets(*m_ctl, m_ann.data(), voice);
            at_ben = tickets(*m_ctl, m_ben.data(), voice);
            return at_ann.size() == 2 && at_ann == at_ben;
        },
        30s))
        << "the call's tickets did not meet: Ann has " << at_ann.size() << ", Ben " << at_ben.size();
    EXPECT_NE(at_ann.begin()->second, std::next(at_ann.begin())->second);

    // Sound goes both ways: Ann's tone on Ben's speaker, Ben's on Ann's.
    struct Direction {
        Person& from;
        Person& to;
        int hz;
    };
    for (const Direction& d : {Direction{m_ann, m_ben, 1000}, Direction{m_ben, m_ann, 1300}}) {
        rig::Listener ears(*d.to.sound);
        ASSERT_TRUE(ears.ok());
        auto start = rig::Clock::now();
        rig::Tone tone(*d.from.sound, d.hz);
        ASSERT_TRUE(tone.ok());
        auto heard = ears.wait_for(d.hz, kHeard, 30s);
        ASSERT_TRUE(heard) << d.to.name << " never heard " << d.from.name << "'s tone";
        std::cout << d.from.name << " heard by " << d.to.name << " after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(*heard - start).count() << " ms\n";
    }
}

} // namespace
