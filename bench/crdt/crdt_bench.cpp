// Timed workloads of the document engine, one figure per line:
// "name value", the unit at the end of the name.
//
//   crdt_bench [editing-trace.json [trace|chat]]
//
// (a) the editing trace applied to one text object, in one transaction and
//     with a commit per edit, then save, load and the first read of the
//     text; (b) a chat document of 20 channels and 100,000 messages, one
//     commit per message, then save; a fresh process (this program again,
//     with --load-chat) loads the saved file, reports the memory the loaded
//     document holds, reads one channel into plain records, sends a message
//     (commit and append) and makes the whole history for a peer.

#include <crdt/document.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using crdt::Document;
using crdt::ObjId;
using crdt::ObjType;

// Wall time, and the CPU time of this thread over the same span: the machine
// is shared, so CPU time is the steadier figure of the two.
struct Timer {
    Clock::time_point wall = Clock::now();
    double cpu = thread_cpu_ms();

    static double thread_cpu_ms() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
    }
};

struct Span {
    double wall_ms;
    double cpu_ms;
};

Span ms_since(const Timer& t) {
    return {std::chrono::duration<double, std::milli>(Clock::now() - t.wall).count(),
            Timer::thread_cpu_ms() - t.cpu};
}

// Names carry their unit: "chat_load_ms 71.20".
void figure(const std::string& name, double value) {
    std::printf("%s %.2f\n", name.c_str(), value);
}
void figure(const std::string& name, Span span) {
    std::printf("%s_ms %.2f\n", name.c_str(), span.wall_ms);
    std::printf("%s_cpu_ms %.2f\n", name.c_str(), span.cpu_ms);
}
void figure(const std::string& name, size_t value) {
    std::printf("%s %zu\n", name.c_str(), value);
}

// Resident memory of this process, in bytes.
size_t resident_bytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    unsigned long size = 0;
    unsigned long resident = 0;
    if (std::fscanf(f, "%lu %lu", &size, &resident) != 2)
        resident = 0;
    std::fclose(f);
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

struct Edit {
    size_t pos;
    size_t del;
    std::string insert;
};

struct Trace {
    std::string end;
    std::vector<Edit> edits;
};

bool read_trace(const std::string& path, Trace& out) {
    std::ifstream in(path);
    if (!in)
        return false;
    auto json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded())
        return false;
    out.end = json.at("endContent").get<std::string>();
    for (const auto& t : json.at("txns"))
        out.edits.push_back({t.at(0).get<size_t>(), t.at(1).get<size_t>(), t.at(2).get<std::string>()});
    return true;
}

void fail(const char* what) {
    std::fprintf(stderr, "crdt_bench: %s\n", what);
    std::exit(1);
}

void trace_workload(const Trace& trace, bool commit_each, const char* label) {
    Document doc;
    auto text = doc.put_object(ObjId::root(), "text", ObjType::Text);
    if (!text)
        fail("put text");
    doc.commit();
    Timer start;
    for (const Edit& e : trace.edits) {
        if (!doc.splice_text(*text, e.pos, e.del, e.insert).ok())
            fail("splice");
        if (commit_each)
            doc.commit();
    }
    doc.commit();
    Span apply_ms = ms_since(start);
    if (doc.text(*text) != trace.end)
        fail("final text differs from the trace's end");
    start = Timer();
    auto bytes = doc.save();
    Span save_ms = ms_since(start);
    start = Timer();
    auto loaded = Document::load(bytes);
    Span load_ms = ms_since(start);
    // A load reads the stored state's root only: the text is read when it
    // is first asked for.
    start = Timer();
    bool same = loaded && loaded->text(*text) == trace.end;
    Span first_read_ms = ms_since(start);
    if (!same)
        fail("loaded text differs");
    std::string name = std::string("trace_") + label;
    figure(name + "_apply", apply_ms);
    figure(name + "_save", save_ms);
    figure(name + "_saved_bytes", bytes.size());
    figure(name + "_load", load_ms);
    figure(name + "_first_read", first_read_ms);
    // The headline figure: loading the trace saved as one change.
    if (!commit_each)
        figure("trace_load_ms", load_ms.wall_ms);
}

// ---- Chat ----

struct Reaction {
    std::string emoji;
    std::string user;
};

struct Message {
    std::string id;
    std::string author;
    int64_t ts = 0;
    std::string text;
    std::vector<Reaction> reactions;
};

constexpr int kChannels = 20;
constexpr int kMessages = 100000;

std::string hex_id(std::mt19937_64& rng) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; ++i)
        s.push_back(digits[rng() & 15]);
    return s;
}

std::string sentence(std::mt19937_64& rng) {
    static const std::vector<std::string> words{
        "the",    "build",  "is",      "green",   "again", "after",  "merge", "of",      "branch", "we",
        "should", "ship",   "release", "notes",   "today", "review", "this",  "please",  "call",   "at",
        "noon",   "about",  "budget",  "design",  "looks", "good",   "to",    "me",      "thanks", "for",
        "fixing", "flaky",  "tests",   "deploy",  "went",  "fine",   "on",    "staging", "lunch",  "anyone",
        "new",    "ticket", "filed",   "against", "audio", "video",  "lag",   "in",      "calls",  "✓"};
    std::string s;
    while (s.size() < 80) {
        if (!s.empty())
            s.push_back(' ');
        s += words[rng() % words.size()];
    }
    return s;
}

// Reads a message with the borrowed reads (peek, text_view), as the
// application's readers do.
Message read_message(const Document& doc, const ObjId& m) {
    Message out;
    auto str = [&](const ObjId& map, const char* key) {
        auto v = doc.peek(map, key);
        return std::string(v ? v->str().value_or(std::string_view()) : std::string_view());
    };
    out.id = str(m, "id");
    out.author = str(m, "author");
    if (auto ts = doc.peek(m, "ts"))
        out.ts = ts->int64().value_or(0);
    if (auto t = doc.peek(m, "text"); t && t->is(ObjType::Text))
        out.text = doc.text_view(t->id);
    if (auto rx = doc.peek(m, "reactions"); rx && rx->is(ObjType::List)) {
        ObjId list = rx->id;
        size_t n = doc.length(list);
        for (size_t i = 0; i < n; ++i) {
            auto e = doc.peek(list, i);
            if (e && e->is(ObjType::Map))
                out.reactions.push_back({str(e->id, "emoji"), str(e->id, "user")});
        }
    }
    return out;
}

// The same with the owning reads (get, text), which copy every value.
Message read_message_owned(const Document& doc, const ObjId& m) {
    Message out;
    auto str = [&](const ObjId& map, const char* key) {
        auto v = doc.get(map, key);
        return v && v->str() ? *v->str() : std::string();
    };
    out.id = str(m, "id");
    out.author = str(m, "author");
    if (auto ts = doc.get(m, "ts"); ts && std::holds_alternative<int64_t>(ts->scalar))
        out.ts = std::get<int64_t>(ts->scalar);
    if (auto t = doc.get(m, "text"); t && t->is(ObjType::Text))
        out.text = doc.text(t->id);
    if (auto rx = doc.get(m, "reactions"); rx && rx->is(ObjType::List)) {
        size_t n = doc.length(rx->id);
        for (size_t i = 0; i < n; ++i) {
            auto e = doc.get(rx->id, i);
            if (e && e->is(ObjType::Map))
                out.reactions.push_back({str(e->id, "emoji"), str(e->id, "user")});
        }
    }
    return out;
}

template <typename Read>
std::vector<Message> read_channel(const Document& doc, const ObjId& list, Read read) {
    std::vector<Message> out;
    size_t n = doc.length(list);
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        auto m = doc.peek(list, i);
        if (m && m->is(ObjType::Map))
            out.push_back(read(doc, m->id));
    }
    return out;
}

// A channel's first read, as the application's reader does it: from the
// stored records while nobody read the channel (its messages stay unread),
// a message the records cannot answer alone read as usual; once the
// channel was read, by the borrowed reads.
std::vector<Message> first_read(const Document& doc, const ObjId& list) {
    static constexpr std::string_view kKeys[] = {"id", "author", "ts", "text", "reactions"};
    static constexpr std::string_view kReactionKeys[] = {"emoji", "user"};
    auto str = [](const std::optional<crdt::ValueRef>& v) {
        return std::string(v ? v->str().value_or(std::string_view()) : std::string_view());
    };
    std::vector<Message> out;
    std::vector<std::pair<size_t, size_t>> later;
    bool scanned = doc.scan_stored(list, kKeys, [&](const Document::StoredElement& m) {
        if (out.empty())
            out.reserve(m.list_length());
        Message msg;
        msg.id = str(m.value(0));
        msg.author = str(m.value(1));
        if (auto ts = m.value(2))
            msg.ts = ts->int64().value_or(0);
        std::optional<std::string_view> text;
        if (auto t = m.value(3); t && t->is(ObjType::Text))
            text = m.text(3);
        bool whole = text && m.scan(4, kReactionKeys, [&](const Document::StoredElement& r) {
            msg.reactions.push_back({str(r.value(0)), str(r.value(1))});
            return true;
        });
        if (whole)
            msg.text = *text;
        else
            later.emplace_back(out.size(), m.index());
        out.push_back(std::move(msg));
        return true;
    });
    if (!scanned)
        return read_channel(doc, list, read_message);
    for (auto [at, index] : later)
        if (auto m = doc.peek(list, index); m && m->is(ObjType::Map))
            out[at] = read_message(doc, m->id);
    return out;
}

void chat_workload() {
    std::mt19937_64 rng(42);
    Document doc;
    auto root = ObjId::root();
    auto messages = *doc.put_object(root, "messages", ObjType::Map);
    std::vector<ObjId> channels;
    std::vector<std::string> channel_ids;
    for (int c = 0; c < kChannels; ++c) {
        channel_ids.push_back("c_" + hex_id(rng));
        channels.push_back(*doc.put_object(messages, channel_ids.back(), ObjType::List));
    }
    std::vector<std::string> users;
    for (int u = 0; u < 50; ++u)
        users.push_back("u_" + hex_id(rng));
    static const char* emoji[] = {"👍", "🎉", "❤️", "😂", "👀"};
    doc.commit();

    auto must = [](bool ok, const char* what) {
        if (!ok)
            fail(what);
    };
    Timer start;
    for (int i = 0; i < kMessages; ++i) {
        ObjId list = channels[static_cast<size_t>(i % kChannels)];
        auto m = doc.insert_object(list, doc.length(list), ObjType::Map);
        must(m.ok(), "insert msg");
        must(doc.put(*m, "id", "m_" + hex_id(rng)).ok(), "id");
        must(doc.put(*m, "author", users[rng() % users.size()]).ok(), "author");
        must(doc.put(*m, "ts", int64_t{1700000000} + i * 7).ok(), "ts");
        auto t = doc.put_object(*m, "text", ObjType::Text);
        must(t.ok(), "text");
        must(doc.splice_text(*t, 0, 0, sentence(rng)).ok(), "splice");
        auto rx = doc.put_object(*m, "reactions", ObjType::List);
        must(rx.ok(), "rx");
        int nrx = 1 + static_cast<int>(rng() % 2);
        for (int r = 0; r < nrx; ++r) {
            auto e = doc.insert_object(*rx, static_cast<size_t>(r), ObjType::Map);
            must(e.ok(), "rxentry");
            must(doc.put(*e, "emoji", std::string(emoji[rng() % 5])).ok(), "emoji");
            must(doc.put(*e, "user", users[rng() % users.size()]).ok(), "user");
        }
        doc.commit(int64_t{1700000000} + i * 7);
    }
    Span build_ms = ms_since(start);
    start = Timer();
    auto bytes = doc.save();
    Span save_ms = ms_since(start);
    figure("chat_build", build_ms);
    figure("chat_save", save_ms);
    figure("chat_saved_bytes", bytes.size());
    figure("chat_saved_mb", double(bytes.size()) / 1e6);

    // Load and read in a fresh process, as an application starting on the
    // file would.
    char path[] = "/tmp/crdt_bench_chat_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        fail("write the chat document");
    close(fd);
    std::fflush(stdout);
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        fail("cannot find this program");
    std::string command = "'" + std::string(self) + "' --load-chat " + path + " " + channel_ids[7];
    int status = std::system(command.c_str());
    // CRDT_BENCH_KEEP=1 keeps the file, for profiling the load alone.
    if (std::getenv("CRDT_BENCH_KEEP"))
        std::fprintf(stderr, "crdt_bench: kept %s (channel %s)\n", path, channel_ids[7].c_str());
    else
        unlink(path);
    if (status != 0)
        fail("loading the chat document in a fresh process failed");
}

std::vector<uint8_t> file_bytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The second half of the chat workload, in a fresh process: load the file,
// measure what the document holds, read one channel.
void chat_load(const char* path, const std::string& channel_id) {
    std::vector<uint8_t> bytes = file_bytes(path);
    if (bytes.empty())
        fail("cannot read the chat document");
    size_t before = resident_bytes();
    Timer start;
    auto loaded = Document::load(bytes);
    Span load_ms = ms_since(start);
    if (!loaded)
        fail("load chat");
    // The file's bytes are the caller's: what stays is the document's.
    std::vector<uint8_t>().swap(bytes);
    size_t after = resident_bytes();
    size_t held = after > before ? after - before : 0;
    auto root = ObjId::root();

    // Read one channel of the loaded document, as a UI frame would; then
    // again (warm), and with the owning reads.
    start = Timer();
    auto ch = loaded->get(loaded->get(root, "messages")->id, channel_id);
    std::vector<Message> read = first_read(*loaded, ch->id);
    Span read_ms = ms_since(start);
    int rereads = std::getenv("CRDT_BENCH_REREAD") ? std::atoi(std::getenv("CRDT_BENCH_REREAD")) : 0;
    for (int k = 0; k < rereads; ++k) {
        start = Timer();
        auto again = read_channel(*loaded, ch->id, read_message);
        figure("chat_reread_channel", ms_since(start));
        start = Timer();
        auto owned = read_channel(*loaded, ch->id, read_message_owned);
        figure("chat_reread_channel_owned", ms_since(start));
        if (owned.size() != read.size() || owned.back().text != read.back().text)
            fail("owned and borrowed reads differ");
    }
    if (read.size() != kMessages / kChannels || read.front().text.empty() || read.back().reactions.empty())
        fail("channel read back wrong");

    // What follows a read in an application: a message sent (one change,
    // appended to the file), then a peer asking for the whole history,
    // which reads the log kept packed since the load.
    start = Timer();
    auto m = loaded->insert_object(ch->id, loaded->length(ch->id), ObjType::Map);
    if (!m || !loaded->put(*m, "id", std::string("m_sent")).ok())
        fail("send after load");
    loaded->commit(1800000000);
    auto appended = loaded->save_incremental();
    Span send_ms = ms_since(start);
    start = Timer();
    auto history = loaded->changes_since(std::span<const crdt::ChangeHash>{});
    Span history_ms = ms_since(start);
    size_t with_history = resident_bytes();

    // The same first read message by message, from a second load.
    auto again = Document::load(file_bytes(path));
    if (!again)
        fail("load chat again");
    start = Timer();
    ch = again->get(again->get(root, "messages")->id, channel_id);
    auto by_message = read_channel(*again, ch->id, read_message);
    Span by_message_ms = ms_since(start);
    if (by_message.size() != read.size() || by_message.back().text != read.back().text ||
        by_message.front().reactions.size() != read.front().reactions.size())
        fail("channel read message by message differs");

    figure("chat_load", load_ms);
    figure("chat_resident_mb", double(held) / 1e6);
    figure("chat_read_channel", read_ms);
    figure("chat_read_channel_by_message", by_message_ms);
    figure("chat_channel_messages", read.size());
    figure("chat_send_after_load", send_ms);
    figure("chat_send_appended_bytes", appended.size());
    figure("chat_history_after_load", history_ms);
    figure("chat_history_bytes", history.size());
    figure("chat_resident_with_history_mb", double(with_history > before ? with_history - before : 0) / 1e6);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--load-chat") {
        chat_load(argv[2], argv[3]);
        return 0;
    }
    std::string path;
    if (argc > 1) {
        path = argv[1];
    } else {
        const char* shared = std::getenv("KAVU_SHARED_DIR");
        path = std::string(shared ? shared : KAVU_SOURCE_DIR "/../shared") + "/bench/editing-trace.json";
    }
    std::string only = argc > 2 ? argv[2] : "";
    if (only.empty() || only == "trace") {
        Trace trace;
        if (!read_trace(path, trace))
            fail(("cannot read the editing trace " + path).c_str());
        figure("trace_edits", trace.edits.size());
        trace_workload(trace, false, "one_txn");
        trace_workload(trace, true, "per_edit");
    }
    if (only.empty() || only == "chat")
        chat_workload();
    return 0;
}
