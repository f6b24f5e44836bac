// Delivery to pages: answers to calls and the native-to-page queue handed to each page's pull.
#include "shell/detail/page_bridge.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <random>

#include "shell/detail/app_core.h"
#include "log/log.h"
#include "runtime/callback.h"
#include "runtime/main_loop.h"

namespace shell::detail {

namespace {
JSCContext* g_message_context = nullptr;
} // namespace

// Holds one reference to the latest context. The new one is referenced before the old one is
// released, and answer_context lends the pointer without adding a reference.
void note_message_context(JSCContext* context) {
    if (context == g_message_context) return;
    JSCContext* previous = g_message_context;
    g_message_context = JSC_CONTEXT(g_object_ref(context));
    if (previous) g_object_unref(previous);
}

JSCContext* answer_context() { return g_message_context; }

// ---- call answers ---------------------------------------------------------------------

CallReply::CallReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}

// Whoever flips `answered` first delivers the answer. If nobody did, the last owner sends the
// dropped-call text here; otherwise only a reply that is still held needs releasing.
CallReply::~CallReply() {
    if (!answered.exchange(true)) finish(false, std::string(dropped_call_text));
    else release();
}

void CallReply::release() {
    if (!reply) return;
    // The pointer is copied out because the posted closure may run after this object is gone.
    WebKitScriptMessageReply* r = reply;
    reply = nullptr;
    auto drop = [r] { webkit_script_message_reply_unref(r); };
    if (qrt::is_main_thread()) drop();
    else qrt::post(drop);
}

// Does not test `answered` itself, so a caller must have won that flag first, as the destructor
// does. A sink runs at once on the calling thread, while a WebKit reply is always answered on the
// main thread.
void CallReply::finish(bool ok, std::string text) {
    if (sink) {
        auto s = std::move(sink);
        sink = nullptr;
        s(ok, std::move(text));
        return;
    }
    WebKitScriptMessageReply* r = reply;
    // Clearing the member hands the reference to `deliver`, so a later release() finds nothing and
    // the reply is unreferenced once.
    reply = nullptr;
    if (!r) return;
    auto deliver = [r, ok, text = std::move(text)] {
        if (ok) {
            // The bytes borrow `text` without copying it, which holds because the closure owns the
            // string until the answer has been returned.
            GBytes* bytes = g_bytes_new_static(text.data(), text.size());
            JSCValue* value = jsc_value_new_string_from_bytes(answer_context(), bytes);
            g_bytes_unref(bytes);
            webkit_script_message_reply_return_value(r, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(r, text.c_str());
        }
        webkit_script_message_reply_unref(r);
    };
    if (qrt::is_main_thread()) deliver();
    else qrt::post(std::move(deliver));
}

// ---- the per-window queue -------------------------------------------------------------

std::shared_ptr<AppCore> PageBridge::app() const {
    // Null when either the window or its application is already gone.
    auto w = window.lock();
    return w ? w->app.lock() : nullptr;
}

PageBridge::~PageBridge() {
    // The window went away: what its page lost since the last line is told now.
    qrt::guarded("page outbox report", [&] { log_drops(outbox.take_final_drop_reports(), page_listeners); });
    WebKitScriptMessageReply* r = pull;
    if (!r) return;
    auto drop = [r] { webkit_script_message_reply_unref(r); };
    if (qrt::is_main_thread()) drop();
    else qrt::post(drop);
}

// Gives true when `p` is, or now becomes, the current page, and false when it was retired, so a
// late message from a replaced page cannot bring it back. Only the latest `max_retired` pages are
// remembered. Main thread, since it may end the pull.
bool PageBridge::set_page(const std::string& p) {
    {
        std::lock_guard lock(mutex);
        if (page == p) return true;
        if (std::find(retired.begin(), retired.end(), p) != retired.end()) return false;
        if (!page.empty()) {
            retired.push_back(std::move(page));
            if (retired.size() > max_retired) retired.pop_front();
        }
        page = p;
        outbox.clear();
        page_listeners.clear();
    }
    // drop_pull takes the same mutex, so it runs after the block above has released it.
    drop_pull();
    return true;
}

// The page is compared under the lock that also guards the queue. An item for an old page is
// therefore either queued before set_page clears the outbox or refused afterwards, and never
// reaches the new page.
void PageBridge::push(const std::string& for_page, OutItem item) {
    bool schedule_flush = false;
    std::optional<Outbox::Clock::time_point> report_at;
    {
        std::lock_guard lock(mutex);
        if (for_page != page) return; // the page went away
        outbox.push(std::move(item));
        // At most one flush is pending: three pushes before it runs post one closure and leave as
        // one batch. With no pull waiting nothing is posted, and take_pull collects the items
        // later.
        if (pull_waiting && !flush_posted) flush_posted = schedule_flush = true;
        if (!report_scheduled && (report_at = outbox.next_report_at())) report_scheduled = true;
    }
    if (schedule_flush) {
        qrt::post([weak = weak_from_this()] {
            if (auto b = weak.lock()) b->flush();
        });
    }
    if (report_at) schedule_report(*report_at);
}

// Any thread.
void PageBridge::schedule_report(Outbox::Clock::time_point at) {
    auto now = Outbox::Clock::now();
    // Rounds up so the timer is not set short: 0.4 ms left waits 1 ms.
    auto wait = at <= now ? std::chrono::milliseconds(0) : std::chrono::ceil<std::chrono::milliseconds>(at - now);
    qrt::post_after(wait, [weak = weak_from_this()] {
        if (auto b = weak.lock()) b->report_drops();
    });
}

// If the page changes between reading it and the push, push sees the mismatch and drops the event,
// whose listener belonged to the former page.
void PageBridge::push_event(std::uint32_t listener, std::string json) {
    std::string current;
    {
        std::lock_guard lock(mutex);
        current = page;
    }
    push(current, OutItem{OutItem::Kind::event, listener, false, std::move(json)});
}

// Logs the drops counted since the last report, one line per stream. Main thread.
void PageBridge::report_drops() {
    std::vector<DropReport> reports;
    std::map<std::uint32_t, std::string> listeners;
    std::optional<Outbox::Clock::time_point> again;
    {
        std::lock_guard lock(mutex);
        reports = outbox.take_drop_reports(Outbox::Clock::now());
        // Copied so that the log lines are written without holding the lock.
        if (!reports.empty()) listeners = page_listeners;
        again = outbox.next_report_at(); // the timer came early
        // Stays set while another timer follows; otherwise it is cleared so that the next push can
        // schedule one.
        report_scheduled = again.has_value();
    }
    log_drops(reports, listeners);
    if (again) schedule_report(*again);
}

// Takes the mutex for the total, so callers must not hold it. The total is read once, and every
// line of one batch shows the same figure.
void PageBridge::log_drops(const std::vector<DropReport>& reports,
                           const std::map<std::uint32_t, std::string>& listeners) {
    std::uint64_t total = 0;
    if (!reports.empty()) {
        std::lock_guard lock(mutex);
        total = outbox.dropped_total();
    }
    for (const auto& r : reports) {
        if (r.kind == OutItem::Kind::channel) {
            qlog::warn(ipc_log_target, log_outbox_dropped,
                       {{"window", label}, {"channel", r.id}, {"dropped", r.count}, {"total", total}});
        } else {
            // A listener missing from the map is still logged by its id, with an empty event name.
            auto it = listeners.find(r.id);
            qlog::warn(ipc_log_target, log_outbox_dropped,
                       {{"window", label},
                        {"event", it == listeners.end() ? std::string() : it->second},
                        {"listener", r.id},
                        {"dropped", r.count},
                        {"total", total}});
        }
    }
}

// Hands every queued item to the page's outstanding pull. Main thread.
void PageBridge::flush() {
    std::vector<OutItem> items;
    {
        std::lock_guard lock(mutex);
        // Cleared before the early return; a flush that found nothing to do would otherwise keep
        // push from ever posting another.
        flush_posted = false;
        if (!pull || outbox.empty()) return;
        items = outbox.take();
        // Changed under the same lock as the take, so an item pushed while the batch is being
        // built waits for the next pull.
        pull_waiting = false;
    }
    JSCContext* ctx = answer_context();
    GPtrArray* array = g_ptr_array_new_with_free_func(g_object_unref);
    for (auto& item : items) {
        JSCValue* data;
        if (item.bytes) {
            // One encoding pass straight into the reply string.
            gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(item.data.data()), item.data.size());
            data = jsc_value_new_string(ctx, text);
            g_free(text);
        } else {
            GBytes* text = g_bytes_new(item.data.data(), item.data.size());
            data = jsc_value_new_string_from_bytes(ctx, text);
            g_bytes_unref(text);
        }
        // On the wire: 0 a channel's JSON, 2 a channel's bytes, 1 an event.
        int kind = item.kind == OutItem::Kind::event ? 1 : item.bytes ? 2 : 0;
        // Each item becomes [kind, id, text]: JSON {"a":1} on channel 7 gives [0, 7, '{"a":1}'].
        // The arrays own the references added to them, and freeing an array drops these once the
        // JavaScript array exists.
        GPtrArray* triple = g_ptr_array_new_with_free_func(g_object_unref);
        g_ptr_array_add(triple, jsc_value_new_number(ctx, kind));
        g_ptr_array_add(triple, jsc_value_new_number(ctx, item.id));
        g_ptr_array_add(triple, data);
        g_ptr_array_add(array, jsc_value_new_array_from_garray(ctx, triple));
        g_ptr_array_unref(triple);
    }
    JSCValue* value = jsc_value_new_array_from_garray(ctx, array);
    g_ptr_array_unref(array);
    WebKitScriptMessageReply* r = pull;
    pull = nullptr;
    webkit_script_message_reply_return_value(r, value);
    webkit_script_message_reply_unref(r);
    g_object_unref(value);
}

// Main thread. The older pull is ended first because there is one slot, and the reply is
// referenced to outlive the message handler. The flush at the end delivers items queued while no
// pull was waiting; without it they would sit until another push.
void PageBridge::take_pull(WebKitScriptMessageReply* reply) {
    drop_pull();
    pull = webkit_script_message_reply_ref(reply);
    {
        std::lock_guard lock(mutex);
        pull_waiting = true;
    }
    flush();
}

// Ends the outstanding pull with `false`, which stops that pull loop: it belongs to a
// page that was replaced (or to an older loop of the same page).
void PageBridge::drop_pull() {
    if (!pull) return;
    {
        std::lock_guard lock(mutex);
        // Keeps push from posting flushes for a pull that is about to end.
        pull_waiting = false;
    }
    JSCValue* stop = jsc_value_new_boolean(answer_context(), FALSE);
    webkit_script_message_reply_return_value(pull, stop);
    g_object_unref(stop);
    webkit_script_message_reply_unref(pull);
    pull = nullptr;
}

// ---- the application's bridge ---------------------------------------------------------

std::string IpcCore::random_key() {
    std::random_device rd;
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    // Each draw supplies one hex digit, for example 29 % 16 = 13 gives "d", so the key holds 32
    // digits of 4 bits.
    for (int i = 0; i < 32; ++i) key += digits[rd() % 16];
    return key;
}

// Returns owning pointers, so callers can use the bridges after the lock is released. Expired
// entries are pruned on the way.
std::vector<std::shared_ptr<PageBridge>> IpcCore::live_bridges() {
    std::vector<std::shared_ptr<PageBridge>> out;
    std::lock_guard lock(mutex);
    std::erase_if(bridges, [](const auto& w) { return w.expired(); });
    for (auto& w : bridges)
        if (auto b = w.lock()) out.push_back(b);
    return out;
}

} // namespace shell::detail
