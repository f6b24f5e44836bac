/*
 * Asks the PulseAudio server which sinks exist, which of them are being played to and which is the
 * default, then picks the sink worth following. Each query sends its request under the loop lock
 * and waits without it, while a callback turns the server's entries into channel items for the
 * waiting thread. Stop requests, a deadline and a limit per reply bound the waits, and a query
 * that fails or runs out of time yields an empty or partial answer. The choice itself is made by
 * choose_active_sink(), which needs no server.
 */
#include "audio_actual/sink_choice.h"

#include "log/log.h"
#include "runtime/callback.h"
#include "runtime/channel.h"

#include <algorithm>
#include <memory>

#include <unistd.h>

namespace audio_actual {

using namespace std::chrono_literals;
using audio_utils::OperationPtr;
using audio_utils::PulseConnection;

namespace {

// Longest single wait on a channel, so a stop request is noticed within about 50 ms even when no
// reply comes.
constexpr auto kListPoll = 50ms;

// The reply side of one request: an item, or nothing for the end of the list. Lives as long as
// the connection (kept), so a late reply finds it; a send after the caller left fails quietly.
template <class T> struct Reply {
    qrt::Sender<std::optional<T>> tx;
    void send(std::optional<T> item) {
        if (tx.valid()) (void)tx.try_send(std::move(item));
    }
    // Resetting the sender also ends the wait if the marker could not be sent, and turns later
    // sends into no-ops.
    void finish() {
        send(std::nullopt);
        tx.reset();
    }
};

template <class T> struct Request {
    Reply<T>* reply = nullptr;
    qrt::Receiver<std::optional<T>> rx;
};

template <class T> Request<T> make_request(PulseConnection& conn) {
    auto [tx, rx] = qrt::unbounded_channel<std::optional<T>>();
    auto reply = std::make_shared<Reply<T>>();
    reply->tx = std::move(tx);
    // The connection takes ownership of the reply and the request keeps a plain pointer to it,
    // which the callback receives as userdata.
    return {conn.keep(std::move(reply)), std::move(rx)};
}

// An absent stop function counts as no stop request; give_up_at is a fixed point in time, so
// several queries can share one deadline.
bool cut_short(const SinkQueryBounds& bounds) {
    return (bounds.stop && bounds.stop()) || std::chrono::steady_clock::now() >= bounds.give_up_at;
}

// Items until the end marker, the sender's end, 2 s, or the caller's bounds.
template <class T> std::vector<T> receive_list(qrt::Receiver<std::optional<T>>& rx, const SinkQueryBounds& bounds) {
    std::vector<T> items;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // Leaving here returns the items received so far; the caller cannot tell a cut list from a
        // complete one.
        if (now - start >= sink_reply_limit || cut_short(bounds)) break;
        auto got = rx.recv_until(std::min(now + kListPoll, bounds.give_up_at));
        if (got) {
            // The outer value says that something arrived, the inner one whether it is an item or
            // the end marker.
            if (!*got) break;
            items.push_back(std::move(**got));
        } else if (got.error() == qrt::RecvError::closed) {
            break;
        }
    }
    return items;
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    qrt::guarded("sink choice: sink", [&] {
        auto* reply = static_cast<Reply<SinkCandidate>*>(userdata);
        // PulseAudio passes a positive eol at the end of the list and a negative one on error;
        // both finish the reply, and info must not be read then.
        if (eol != 0) return reply->finish();
        if (!info || !info->name) return;
        // The strings are copied because the server's record is valid only during the callback. A
        // sink that names no monitor source gets its own name plus monitor_suffix.
        SinkCandidate sink{info->name,
                           info->monitor_source_name ? std::string(info->monitor_source_name)
                                                     : std::string(info->name) + std::string(monitor_suffix),
                           info->index};
        reply->send(std::move(sink));
    });
}

struct SinkInputReply : Reply<std::uint32_t> {
    std::string own_pid;
};

void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    qrt::guarded("sink choice: sink input", [&] {
        auto* reply = static_cast<SinkInputReply*>(userdata);
        if (eol != 0) return reply->finish();
        if (!info) return;
        auto pid = audio_utils::proplist_get(info->proplist, std::string(process_id_property).c_str());
        // Sends one index per counted stream, so a sink with two streams appears twice; this is
        // harmless because the list is only searched for membership.
        if (sink_input_counts(pid, info->corked != 0, reply->own_pid)) reply->send(info->sink);
    });
}

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    qrt::guarded("sink choice: server info", [&] {
        auto* reply = static_cast<Reply<std::string>*>(userdata);
        if (info && info->default_sink_name) reply->send(std::string(info->default_sink_name));
        reply->tx.reset(); // no default named: the caller sees the end at once
    });
}

std::vector<SinkCandidate> list_sinks(PulseConnection& conn, const SinkQueryBounds& bounds) {
    auto request = make_request<SinkCandidate>(conn);
    {
        // The lock covers only the sending. Callbacks run on the loop thread with this lock held,
        // so waiting for the list under it would keep the replies from arriving.
        auto guard = conn.lock();
        OperationPtr op(pa_context_get_sink_info_list(conn.context(), on_sink, request.reply));
        if (!op) return {}; // refused: nothing will come
    }
    return receive_list(request.rx, bounds);
}

std::vector<std::uint32_t> list_playing_sinks(PulseConnection& conn, const SinkQueryBounds& bounds) {
    auto [tx, rx] = qrt::unbounded_channel<std::optional<std::uint32_t>>();
    auto reply = std::make_shared<SinkInputReply>();
    reply->tx = std::move(tx);
    // Set before the request goes out, since the callback reads it on the loop thread. It lives in
    // the reply so that a late callback still finds it.
    reply->own_pid = own_process_id();
    auto* raw = conn.keep(std::move(reply));
    {
        auto guard = conn.lock();
        OperationPtr op(pa_context_get_sink_input_info_list(conn.context(), on_sink_input, raw));
        if (!op) return {};
    }
    return receive_list(rx, bounds);
}

} // namespace

std::string own_process_id() { return std::to_string(static_cast<long long>(::getpid())); }

bool sink_input_counts(const std::optional<std::string>& process_id, bool corked, std::string_view own_pid) {
    if (corked) return false;
    // Own playback does not count, while a stream without a process id does. With own id "4242",
    // an uncorked stream from "4242" gives false, and one from "777" or with no id gives true.
    return !process_id || *process_id != own_pid;
}

// Candidates keep the order of `sinks`, not of `playing`. With sinks A, B, C at indexes 0, 1, 2
// and playing {2, 1}, default C returns C with `followed` false; default A, or none, returns B
// with `followed` true. If no listed sink is playing, the result is empty even when a default
// exists.
std::optional<SinkCandidate> choose_active_sink(const std::vector<SinkCandidate>& sinks,
                                                const std::vector<std::uint32_t>& playing,
                                                const std::optional<std::string>& default_sink, bool* followed) {
    if (followed) *followed = false;
    std::vector<const SinkCandidate*> candidates;
    for (const auto& sink : sinks)
        if (std::find(playing.begin(), playing.end(), sink.index) != playing.end()) candidates.push_back(&sink);
    if (candidates.empty()) return std::nullopt;
    if (default_sink)
        for (const auto* c : candidates)
            if (c->name == *default_sink) return *c;
    if (followed) *followed = true;
    return *candidates.front();
}

// Blocks for three queries in turn, each with its own reply limit, so it must not run on the loop
// thread that delivers the replies. The answers are taken at different moments; a playing index
// that matches no listed sink is simply ignored. Without a default name the first playing sink is
// chosen.
std::optional<SinkCandidate> follow_active_sink(PulseConnection& conn, const SinkQueryBounds& bounds) {
    const auto sinks = list_sinks(conn, bounds);
    const auto playing = list_playing_sinks(conn, bounds);
    const auto default_sink = query_default_sink_name(conn, bounds);
    bool followed = false;
    auto chosen = choose_active_sink(sinks, playing, default_sink, &followed);
    if (chosen && followed)
        qlog::info(speaker_log_target, ev_following_active_sink, {{"dovrane.audio.device", chosen->name}});
    return chosen;
}

std::optional<std::string> query_default_sink_name(PulseConnection& conn, const SinkQueryBounds& bounds) {
    auto request = make_request<std::string>(conn);
    {
        auto guard = conn.lock();
        OperationPtr op(pa_context_get_server_info(conn.context(), on_server_info, request.reply));
        if (!op) return std::nullopt;
    }
    // The earlier of the reply limit and the caller's deadline; the waits below are cut to it, so
    // the last one may be shorter than 50 ms.
    const auto limit = std::min(std::chrono::steady_clock::now() + sink_reply_limit, bounds.give_up_at);
    for (;;) {
        if (cut_short(bounds)) return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        if (now >= limit) return std::nullopt;
        auto got = request.rx.recv_until(std::min(now + kListPoll, limit));
        if (got) return std::move(*got);
        // Closed without an item means the server named no default. Any other error is a wait that
        // ran out, and the loop checks the bounds again.
        if (got.error() == qrt::RecvError::closed) return std::nullopt;
    }
}

} // namespace audio_actual
