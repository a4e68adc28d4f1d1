/*
 * Exercises the start-up decisions that rest on the environment: where the data directory is, what
 * the launch description offers, which app type registering actions yields, and which media
 * backend is chosen. `env_of` turns a map into an `EnvLookup`, so `resolve_data_dir` and
 * `choose_media_net` run against a fake environment without touching the process. Only the
 * `Startup` test changes the real environment, and only around `make_interactive_app`.
 */
#include "app/startup.h"

#include <crdt/file.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <unistd.h>

namespace chat::app {
namespace {

namespace ui = kavu::ui;

// The lambda owns its copy of the map, so the lookup outlives the argument. A name missing from
// the map yields nullopt while a name set to "" yields an empty string, and the second
// data-directory case depends on that difference.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
}

TEST(DataDir, FirstSourceWins) {
    struct Case {
        std::map<std::string, std::string> env;
        std::filesystem::path expected;
    };
    // Priority runs `KAVU_CHAT_DATA`, then an absolute `XDG_DATA_HOME` plus "kavu-chat", then
    // `HOME` plus ".local/share/kavu-chat". A relative `XDG_DATA_HOME` falls through to `HOME`,
    // while an empty `KAVU_CHAT_DATA` still wins with an empty path.
    const Case cases[] = {
        {{{"KAVU_CHAT_DATA", "/data/chat"}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/a"}}, "/data/chat"},
        {{{"KAVU_CHAT_DATA", ""}, {"HOME", "/home/a"}}, ""},
        {{{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/a"}}, "/xdg/kavu-chat"},
        {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/a"}}, "/home/a/.local/share/kavu-chat"},
        {{{"HOME", "/home/a"}}, "/home/a/.local/share/kavu-chat"},
    };
    for (const Case& c : cases) {
        auto dir = resolve_data_dir(env_of(c.env));
        ASSERT_TRUE(dir);
        EXPECT_EQ(*dir, c.expected);
    }
    // Set but empty: the document file by its bare name, in the working directory.
    EXPECT_EQ((*resolve_data_dir(env_of({{"KAVU_CHAT_DATA", ""}})) / document_file_name()).string(),
              "workspace." + std::string(crdt::kFileExtension));
}

TEST(Launch, DescriptionCarriesTheHooks) {
    ui::LaunchDescription d = launch_description();
    EXPECT_EQ(d.app_id, "org.kavu.chat");
    // The count and three fixed positions pin the scenario order, so adding or reordering
    // scenarios means updating these lines.
    ASSERT_EQ(d.scenario_names.size(), 21u);
    EXPECT_EQ(d.scenario_names.front(), "narrow");
    EXPECT_EQ(d.scenario_names[5], "thread-narrow");
    EXPECT_EQ(d.scenario_names.back(), "floating-call-returned");
    // The shot hook comes with the scenarios (shots/).
    ASSERT_TRUE(d.make_app && d.register_actions && d.default_window_size && d.allow_close &&
                d.open_document);
    EXPECT_EQ(d.default_window_size(), (ui::Size{1280, 800}));
    EXPECT_TRUE(d.allow_close());
}

TEST(Startup, RegisteringActionsGivesTheChatDecoder) {
    // The identity reads and may write the "peer-id" file: keep it out of
    // the user's own data directory.
    auto dir = std::filesystem::temp_directory_path() / ("kavu-chat-data-" + std::to_string(::getpid()));
    ::setenv("KAVU_CHAT_DATA", dir.c_str(), 1);
    // The variable is set only while the app is constructed, so the data directory is read at
    // construction and the unset does not affect it afterwards.
    auto app = make_interactive_app();
    ::unsetenv("KAVU_CHAT_DATA");
    register_actions(*app);
    EXPECT_EQ(app->type_name(), "chat::app::ChatApp");
    // The sync member starts on a thread of its own in this directory.
    app.reset();
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace chat::app

namespace chat::app {
namespace {

TEST(MediaBackend, ADesktopSessionGetsThePeerToPeerBackend) {
    struct Case {
        std::map<std::string, std::string> env;
        bool networked;
    };
    const Case cases[] = {
        {{}, false},
        {{{"HOME", "/home/a"}}, false},
        {{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}}, true},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
    };
    for (const Case& c : cases) {
        // Only a session-bus or display variable selects the networked backend; `HOME` alone, or
        // nothing, gives the local simulated one.
        std::unique_ptr<MediaNet> net = choose_media_net(env_of(c.env));
        ASSERT_TRUE(net);
        EXPECT_EQ(net->is_networked(), c.networked);
        // `rfind` with position 0 matches only at the start, so this is a prefix check.
        if (c.networked)
            EXPECT_EQ(net->ticket().rfind(R"({"addrs":[{"Ip":")", 0), 0u) << net->ticket();
        else
            EXPECT_EQ(net->ticket(), "sim://local");
    }
}

} // namespace
} // namespace chat::app
