/*
 * Runs the chat document command-line tool. `run` picks a handler from the first argument, and
 * each handler parses its own arguments and returns the exit status: 0 on success, 1 on failure, 2
 * on a usage error. The writing commands, apply and seed, load the file through `open_document`,
 * change the in-memory document, then write it back through `save_document` on the same
 * shared-file object. read collects the reader functions' results into one JSON object. serve
 * keeps a sync member online and uses `BlobFollower` to request the blobs that messages name.
 * invite builds a ticket from the files of a member that is already running.
 */
#include "ctl/ctl.h"

#include "actions/action_json.h"
#include "actions/action_presentation.h"
#include "ctl/view_json.h"
#include "doc/apply.h"
#include "doc/readers.h"
#include "doc/seed.h"
#include "sync/sync_node.h"

#include <blobstore/blob_store.h>
#include <blobstore/fs_blob_store.h>
#include <crdt/file.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <signal.h>

namespace chat::ctl {

namespace {

constexpr const char* kUsage =
    "usage: kavu-chat-ctl apply FILE [--repair]      apply ChatAction JSON lines from standard input\n"
    "       kavu-chat-ctl seed FILE (--home ID NAME INITIALS | --demo) [--repair]\n"
    "       kavu-chat-ctl read FILE [--person ID] [--channel ID] [--draft KEY]\n"
    "       kavu-chat-ctl decode-operation KIND      decode one payload from standard input\n"
    "       kavu-chat-ctl serve DATA_DIR [--join TICKET] run a member without a window until stopped\n"
    "       kavu-chat-ctl invite DATA_DIR             print an invite ticket for the member running there\n"
    "--repair: write to a damaged file anyway; it is kept as FILE.damaged-TIME first\n";

// Every argument error in this file ends here, so status 2 always means a usage error and 1 means
// a real failure.
int usage(std::ostream& err) {
    err << kUsage;
    return 2;
}

// Wall-clock time, used only as the timestamp of each commit; serve measures its intervals with
// steady_clock instead.
int64_t now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Create lets a missing file start an empty document (apply, seed); Fail makes a missing file an
// error (read).
enum class IfMissing { Create, Fail };

// The document file as this run found it. Other processes (the app, other
// runs, agents) may write the same file; the shared file merges their
// changes before this run writes.
struct OpenedDocument {
    // The same SharedFile object that loaded the document is later the one that syncs it in
    // save_document, so it lives as long as the run.
    std::unique_ptr<crdt::SharedFile> file;
    crdt::Document doc;
    // Set when the load reported a truncated tail, meaning only a prefix of the file was read.
    bool damaged = false;
};

// Loads the document file, or starts a new document when there is none and
// the command may create one. A file that exists but does not load is never
// replaced; a damaged one (only a prefix loads) is written to only with
// --repair (`repair`), after a copy of it was kept.
std::optional<OpenedDocument> open_document(const std::filesystem::path& path, IfMissing if_missing,
                                            bool repair, bool for_writing, std::ostream& err) {
    // The file object is made before the existence check, so a new document can later be saved
    // through it.
    OpenedDocument opened{.file = std::make_unique<crdt::SharedFile>(path)};
    std::error_code ec;
    // Using the error_code overload means an access error is reported and the run stops, instead
    // of the path being treated as missing and a new document being started.
    bool exists = std::filesystem::exists(path, ec);
    if (ec) {
        err << "kavu-chat-ctl: cannot access " << path.string() << ": " << ec.message() << "\n";
        return std::nullopt;
    }
    if (!exists) {
        if (if_missing == IfMissing::Fail) {
            err << "kavu-chat-ctl: " << path.string() << ": no such document\n";
            return std::nullopt;
        }
        // No file yet: the document stays default-constructed, and nothing is written until the
        // command saves.
        return opened;
    }
    auto loaded = opened.file->load();
    if (!loaded) {
        err << "kavu-chat-ctl: cannot load " << path.string() << ": " << loaded.error_text() << "\n";
        return std::nullopt;
    }
    // For example, a file with its last byte cut off loads up to valid_bytes and sets
    // truncated_tail.
    if (loaded->report.truncated_tail) {
        opened.damaged = true;
        std::string what = path.string() + " is damaged after byte " +
                           std::to_string(loaded->report.valid_bytes) + " (" + loaded->report.tail_error +
                           ")";
        // read passes for_writing = false, so it only gets the warning below; apply and seed stop
        // here unless --repair was given.
        if (for_writing && !repair) {
            err << "kavu-chat-ctl: " << what
                << "; nothing was written. Run again with --repair to keep a copy of it and write what "
                   "loads, "
                   "or open it in Kavu Chat, which does the same.\n";
            return std::nullopt;
        }
        err << "kavu-chat-ctl: warning: " << what << "; only the changes before it were read\n";
    }
    opened.doc = std::move(loaded->doc);
    return opened;
}

bool save_document(OpenedDocument& opened, bool repair, std::ostream& err) {
    // Refuse leaves a damaged file untouched; KeepCopy is what --repair asks for, and it is
    // reported below when a copy was made.
    auto on_damage = repair ? crdt::SharedFile::OnDamage::KeepCopy : crdt::SharedFile::OnDamage::Refuse;
    opened.file->set_compaction(crdt::kCompactBeforeExit);
    // This is the run's only write. Going by the struct comment above, the shared file merges in
    // what other writers stored since the load before this run's changes are written.
    auto saved = opened.file->sync(opened.doc, on_damage, crdt::SharedFile::Wait::Yes);
    if (!saved) {
        err << "kavu-chat-ctl: cannot save " << opened.file->path().string() << ": " << saved.error_text()
            << "\n";
        return false;
    }
    // damaged_copy is set only when a copy was actually kept.
    if (saved->damaged_copy)
        err << "kavu-chat-ctl: the damaged file was kept as " << saved->damaged_copy->string() << "\n";
    return true;
}

bool is_blank(const std::string& line) {
    // An empty line also counts as blank, since find_first_not_of returns npos. The "\r" makes
    // CRLF input's empty lines blank too.
    return line.find_first_not_of(" \t\r") == std::string::npos;
}

// Takes a trailing "--repair" off the arguments.
bool take_repair_flag(std::vector<std::string>& args) {
    // Only the last argument is checked. For example, "apply --repair FILE" keeps three arguments
    // and fails the size check as a usage error.
    if (!args.empty() && args.back() == "--repair") {
        args.pop_back();
        return true;
    }
    return false;
}

int run_apply(std::vector<std::string> args, std::istream& in, std::ostream& err) {
    bool repair = take_repair_flag(args);
    if (args.size() != 2)
        return usage(err);
    std::filesystem::path path = args[1];
    auto opened = open_document(path, IfMissing::Create, repair, true, err);
    if (!opened)
        return 1;
    crdt::Document& doc = opened->doc;
    bool failed = false;
    std::string line;
    for (size_t number = 1; std::getline(in, line); ++number) {
        if (is_blank(line))
            continue;
        // A line that is not a valid action is reported and skipped; the remaining lines are still
        // applied.
        auto action = decode_json<ChatAction>(line);
        if (!action) {
            err << "line " << number << ": " << action.error_text() << "\n";
            failed = true;
            continue;
        }
        // A returned value is the refusal reason; an empty result means the action was applied.
        if (auto refused = doc::apply_action_checked(doc, *action)) {
            // Whatever the refused action wrote before it gave up (an empty
            // container) is dropped with it.
            doc.rollback();
            err << "line " << number << ": " << present_action(*action).label
                << " changed nothing: " << *refused << "\n";
            failed = true;
            continue;
        }
        // Each accepted line is committed on its own, with its presentation label, so a later
        // line's rollback does not drop it.
        doc.commit(now_seconds(), present_action(*action).label);
    }
    // The accepted lines are saved even when some lines failed; the run then still exits with 1.
    if (!save_document(*opened, repair, err))
        return 1;
    return failed ? 1 : 0;
}

int run_seed(std::vector<std::string> args, std::ostream& err) {
    bool repair = take_repair_flag(args);
    // These counts are taken after --repair is removed: "seed FILE --home ID NAME INITIALS" has 6
    // arguments and "seed FILE --demo" has 3.
    bool home = args.size() == 6 && args[2] == "--home";
    bool demo = args.size() == 3 && args[2] == "--demo";
    if (!home && !demo)
        return usage(err);
    std::filesystem::path path = args[1];
    auto opened = open_document(path, IfMissing::Create, repair, true, err);
    if (!opened)
        return 1;
    if (home)
        doc::seed_home(opened->doc, args[3], args[4], args[5]);
    else
        doc::seed_demo(opened->doc);
    opened->doc.commit(now_seconds(), "Seed starting content");
    return save_document(*opened, repair, err) ? 0 : 1;
}

int run_read(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() < 2)
        return usage(err);
    // The person whose unread counts are reported unless --person names another.
    std::string person = "u_me";
    std::optional<std::string> channel;
    std::optional<std::string> draft;
    // Options are read in pairs; an option without a value or an unknown option is a usage error.
    // A repeated option keeps its last value.
    for (size_t i = 2; i < args.size(); i += 2) {
        if (i + 1 >= args.size())
            return usage(err);
        if (args[i] == "--person")
            person = args[i + 1];
        else if (args[i] == "--channel")
            channel = args[i + 1];
        else if (args[i] == "--draft")
            draft = args[i + 1];
        else
            return usage(err);
    }
    // A missing file fails here. A damaged file is only warned about, and read never saves.
    auto opened = open_document(args[1], IfMissing::Fail, false, false, err);
    if (!opened)
        return 1;
    crdt::Document* doc = &opened->doc;

    // A generic lambda, so the same code turns any list of reader records into a JSON array
    // through their to_json.
    auto array_of = [](const auto& records) {
        OrderedJson array = OrderedJson::array();
        for (const auto& r : records)
            array.push_back(to_json(r));
        return array;
    };
    auto channels = doc::list_channels(*doc);
    OrderedJson participants = OrderedJson::object();
    // Unread counts are filled in before `channels` is serialized below. Only voice channels get a
    // participants entry, keyed by channel id, and a voice channel with nobody in it gets an empty
    // array.
    for (ChannelEntry& c : channels) {
        c.unread = doc::unread_count(*doc, c.id, person);
        if (c.voice)
            participants[c.id] = array_of(doc::call_participants(*doc, c.id));
    }
    OrderedJson result = OrderedJson::object();
    result["workspaces"] = array_of(doc::list_workspaces(*doc));
    result["categories"] = array_of(doc::list_categories(*doc));
    result["channels"] = array_of(channels);
    result["people"] = array_of(doc::list_people(*doc));
    result["participants"] = std::move(participants);
    // Without --channel the messages and top_level_count keys are left out entirely, not set to
    // null.
    if (channel) {
        result["messages"] = array_of(doc::read_messages(*doc, *channel));
        result["top_level_count"] = doc::top_level_count(*doc, *channel);
    }
    if (draft) {
        auto text = doc::draft_text(*doc, *draft);
        // With --draft the key is always present: a string, or null when there is no draft text.
        result["draft"] = text ? OrderedJson(*text) : OrderedJson(nullptr);
    }
    out << dump_compact(result) << "\n";
    return 0;
}

int run_decode_operation(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                         std::ostream& err) {
    if (args.size() != 2)
        return usage(err);
    // The whole of standard input, any trailing newline included, is the payload.
    std::string payload{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto decoded = decode_operation(args[1], payload);
    // There are three outcomes. A payload that is not a chat operation is reported on stdout with
    // status 0; a decode error is printed on stdout with status 1; a decoded operation is printed
    // as JSON again.
    if (!decoded) {
        out << "not a chat operation\n";
        return 0;
    }
    if (!decoded->ok()) {
        out << decoded->error_text() << "\n";
        return 1;
    }
    out << encode_json(**decoded) << "\n";
    return 0;
}

// Asks the member's peers for every blob a message names that the blob
// store lacks, as the app does for the messages it shows. A channel's
// messages are read again only when they changed.
class BlobFollower {
public:
    // Gathers blob keys while inside node.read, then requests them after that callback has
    // returned.
    void follow(sync::SyncNode& node) {
        std::vector<std::string> named;
        node.read([&](crdt::Document& doc) {
            for (const ChannelEntry& channel : doc::list_channels(doc)) {
                uint64_t revision = doc::channel_revision(doc, channel.id);
                // try_emplace stores the revision when a channel is first seen, so `fresh` forces
                // a first read. After that, a channel is skipped while its revision is unchanged.
                auto [seen, fresh] = m_read.try_emplace(channel.id, revision);
                if (!fresh && seen->second == revision)
                    continue;
                seen->second = revision;
                for (const MessageView& m : doc::read_messages(doc, channel.id))
                    if (m.attachment)
                        named.push_back(m.attachment->blob());
            }
        });
        // Outside the member's lock: a blob the store has is not asked for.
        for (const std::string& key : named)
            node.want_blob(key);
    }

private:
    // Maps each channel id to the revision its messages were last read at. std::less<> allows
    // lookups without building a std::string.
    std::map<std::string, uint64_t, std::less<>> m_read;
};

// A member without a window: syncs the data directory's document with its
// peers, keeps the blobs its messages name (fetched from the peers, checked
// against their keys) and serves them, stays online until SIGINT or
// SIGTERM. Prints its invite ticket on the first line of standard output
// once it listens.
int run_serve(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // The accepted forms are "serve DIR" and "serve DIR --join TICKET".
    if (args.size() != 2 && !(args.size() == 4 && args[2] == "--join"))
        return usage(err);
    // The member's threads inherit the mask; the signals are taken below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // The signals are blocked before the member starts so its threads inherit the mask.
    // sigtimedwait below then takes them synchronously, with no handler involved.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::error_code ec;
    std::filesystem::create_directories(args[1], ec);
    // The blobs live where the app of this user keeps them, with its limits.
    blobstore::set_store(std::make_shared<blobstore::FsBlobStore>(blobstore::FsBlobStore::default_root(),
                                                                  blobstore::BlobLimits{}));
    auto node = sync::SyncNode::start({.data_dir = args[1]});
    if (!node) {
        err << "kavu-chat-ctl: " << node.error_text() << "\n";
        return 1;
    }
    if (args.size() == 4) {
        if (auto joined = (*node)->join(args[3]); !joined) {
            err << "kavu-chat-ctl: " << joined.error_text() << "\n";
            return 1;
        }
    }
    // std::endl flushes, so a process reading this output gets the ticket as soon as it is
    // printed.
    out << (*node)->ticket().to_text() << std::endl;
    // Peers' changes may name blobs: look at once. Changes written to the
    // file here (kavu-chat-ctl apply) are looked at every few seconds.
    auto changed = std::make_shared<std::atomic<bool>>(true);
    (*node)->set_on_applied([changed] { changed->store(true); });
    BlobFollower blobs;
    auto looked = std::chrono::steady_clock::now();
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        // exchange(false) consumes the flag. The two-second check catches changes that reach the
        // document without the callback firing.
        if (changed->exchange(false) || now - looked >= std::chrono::seconds(2)) {
            blobs.follow(**node);
            looked = now;
        }
        // A 100 ms timeout bounds how long both a stop signal and a raised flag wait. On timeout
        // sigtimedwait returns -1, which matches neither signal.
        timespec wait{.tv_sec = 0, .tv_nsec = 100'000'000};
        int signal = sigtimedwait(&stop_signals, nullptr, &wait);
        if (signal == SIGINT || signal == SIGTERM)
            break;
    }
    (*node)->set_on_applied({});
    return 0;
}

int run_invite(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() != 2)
        return usage(err);
    // invite only reads the member's files; running_addr fails when no member is running in that
    // directory.
    sync::MemberFiles files(args[1]);
    auto addr = files.running_addr();
    if (!addr) {
        err << "kavu-chat-ctl: " << addr.error_text() << "\n";
        return 1;
    }
    auto state = files.load_state();
    // A missing state and an empty secret list get different messages. The ticket uses the first
    // secret.
    if (!state || state->secrets.empty()) {
        err << "kavu-chat-ctl: " << (state ? "the member has no document secret yet" : state.error_text())
            << "\n";
        return 1;
    }
    out << sync::Ticket{.addr = addr.release_value(), .secret = state->secrets.front()}.to_text() << "\n";
    return 0;
}

} // namespace

// Handlers receive the full argument list, command included, so args[1] is the FILE or DATA_DIR.
// Help goes to stdout with status 0; anything unknown is a usage error.
int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
    if (args.empty())
        return usage(err);
    const std::string& command = args[0];
    if (command == "apply")
        return run_apply(args, in, err);
    if (command == "seed")
        return run_seed(args, err);
    if (command == "read")
        return run_read(args, out, err);
    if (command == "decode-operation")
        return run_decode_operation(args, in, out, err);
    if (command == "serve")
        return run_serve(args, out, err);
    if (command == "invite")
        return run_invite(args, out, err);
    if (command == "--help" || command == "-h") {
        out << kUsage;
        return 0;
    }
    return usage(err);
}

} // namespace chat::ctl
