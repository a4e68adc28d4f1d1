// The kavu-chat entry point: installs the blob store, describes the
// application to the toolkit and hands over; the toolkit chooses between a
// window and a screenshot run and calls back through the hooks.
#include "app/startup.h"
#include "shots/shot_runner.h"

#include <ui/launch.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // `--join TICKET` is the application's own; the rest is the toolkit's.
    std::vector<char*> rest;
    std::string ticket;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--join") == 0 && i + 1 < argc) {
            ticket = argv[++i];
            continue;
        }
        if (i > 0 && std::strncmp(argv[i], "--join=", 7) == 0) {
            ticket = argv[i] + 7;
            continue;
        }
        rest.push_back(argv[i]);
    }
    if (!ticket.empty()) {
        if (auto joined = chat::app::join_before_launch(ticket, std::chrono::seconds(20)); !joined) {
            std::fprintf(stderr, "kavu-chat: cannot join: %s\n", joined.error_text().c_str());
            return 1;
        }
    }
    argc = static_cast<int>(rest.size());
    rest.push_back(nullptr);
    argv = rest.data();
    chat::app::install_blob_store();
    kavu::ui::LaunchDescription description = chat::shots::launch_description();
    kavu::ui::launch::run_or_exit(description, argc, argv);
}
