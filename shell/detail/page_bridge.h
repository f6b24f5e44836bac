// The page bridge's state: the answer path of one call, the per-window bridge that hands
// native-to-page traffic to the page's pull, and the application's bridge core (key, grants,
// handler, listeners). Shared by the bridge's units; WebKit itself stays in their .cpp files.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/detail/outbox.h"
#include "shell/ipc.h"

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;

namespace shell::detail {

struct AppCore;
struct WindowImpl;
struct PendingCall;

inline constexpr std::string_view ipc_log_target = "shell::ipc";

// The context every value handed back to a page is made in: the one WebKit gave the newest
// message. WebKit drops the context of its messages after some idle seconds and makes another
// for the next message; answers built in any other context (an earlier message's, kept by a
// pull that waited, or one of our own) made the program die in WebKit's allocator a moment
// later. Main thread.
void note_message_context(JSCContext* context);
// Every answer follows a message, which noted its context first.
JSCContext* answer_context();

// The answer path of one call. Answers go to WebKit on the main thread.
struct CallReply {
    WebKitScriptMessageReply* reply;
    std::atomic<bool> answered{false};

    std::function<void(bool ok, std::string text)> sink; // native callers instead of a page

    explicit CallReply(WebKitScriptMessageReply* r);
    explicit CallReply(std::function<void(bool, std::string)> s) : reply(nullptr), sink(std::move(s)) {}
    ~CallReply();
    CallReply(const CallReply&) = delete;
    CallReply& operator=(const CallReply&) = delete;

    bool answer(bool ok, std::string text) {
        if (answered.exchange(true)) return false;
        finish(ok, std::move(text));
        return true;
    }

private:
    void release();
    void finish(bool ok, std::string text);
};

struct PageBridge : std::enable_shared_from_this<PageBridge> {
    std::weak_ptr<WindowImpl> window;
    std::string label;

    std::mutex mutex;
    std::string page; // the page now shown (its random id)
    Outbox outbox;
    bool pull_waiting = false;    // the page has a pull outstanding (mirrors `pull`)
    bool flush_posted = false;
    bool report_scheduled = false; // a drop report is due on the main thread
    std::map<std::uint32_t, std::string> page_listeners; // listener id -> event
    static constexpr std::size_t max_retired = 64;
    std::deque<std::string> retired; // pages that were replaced, oldest first

    // Main thread only.
    WebKitScriptMessageReply* pull = nullptr;
    // Calls in the order the page sent them, once one of them is read on a worker.
    std::deque<std::shared_ptr<PendingCall>> calls;

    std::shared_ptr<AppCore> app() const;

    ~PageBridge();

    // Makes `p` the page shown, unless it is one that was already replaced: a document that
    // was left (reloaded, navigated away, kept in the back/forward cache) can still post
    // messages, and taking those as a navigation would wipe the shown page's listeners and
    // queue. False for such a page. Main thread.
    bool set_page(const std::string& p);
    // Any thread.
    void push(const std::string& for_page, OutItem item);
    void push_event(std::uint32_t listener, std::string json);
    // Takes the page's new pull and hands it what is queued. Main thread.
    void take_pull(WebKitScriptMessageReply* reply);

private:
    void schedule_report(Outbox::Clock::time_point at);
    void report_drops();
    void log_drops(const std::vector<DropReport>& reports, const std::map<std::uint32_t, std::string>& listeners);
    void flush();
    void drop_pull();
};

struct IpcCore {
    std::string key = random_key();
    CommandGrants grants;
    CommandHandler handler;
    bool check_app_commands = true;
    std::mutex mutex;
    std::vector<std::weak_ptr<PageBridge>> bridges;
    std::map<std::uint64_t, std::pair<std::string, EventHandler>> native_listeners;
    std::uint64_t next_listener = 1;

    std::vector<std::shared_ptr<PageBridge>> live_bridges();

private:
    static std::string random_key();
};

// A JSON array of texts (the relay's message head), or nothing when the text is not one. Parsed
// where the call arguments are, so the JSON parser is compiled in one unit.
std::optional<std::vector<std::string>> parse_text_list(std::string_view text);

// The shell's own commands ("plugin:…"): events, window dragging, the notification grant.
bool is_shell_command(std::string_view name);
// Answers `call` (main thread).
void run_shell_command(PageBridge& bridge, const Call& call);

} // namespace shell::detail
