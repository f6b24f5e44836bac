/*
 * Asks a PulseAudio server for its sources and its default source, and turns the callback answers
 * into a plain list. Each request gives its callback a sender; the callback runs on the
 * connection's loop thread and pushes into a channel that the calling thread drains under a time
 * limit. Filtering and labelling happen afterwards on the caller's side, so the loop thread just
 * copies strings. A reply that comes too late leaves the list short or the default empty, and is
 * not reported as an error.
 */
#include "audio_device/pulse_sources.h"
#include "text/ascii.h"

#include "audio_device/names.h"
#include "runtime/callback.h"
#include "runtime/channel.h"
#include "text/white_space.h"

#include <algorithm>
#include <memory>

namespace audio_device {

namespace {

using namespace std::chrono_literals;

struct PulseSourceRecord {
    std::string name;
    std::string description; // empty when the server gives none
    bool is_monitor = false;
};

struct SourceListCall {
    qrt::Sender<std::optional<PulseSourceRecord>> sender;
};

struct DefaultSourceCall {
    qrt::Sender<std::optional<std::string>> sender;
};

// PulseAudio calls this once per source with eol 0, then once more with a nonzero eol: positive at
// the end, negative on error. Both become nullopt, so the receiver cannot tell a failed listing
// from a finished one. The strings in info are valid just during the call, hence the copies.
void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    qrt::guarded("source list: source", [&] {
        auto& call = *static_cast<SourceListCall*>(userdata);
        if (eol != 0) { // end of the list, or an error in its place
            (void)call.sender.try_send(std::nullopt);
            return;
        }
        if (!info || !info->name) return;
        (void)call.sender.try_send(PulseSourceRecord{info->name, info->description ? info->description : "",
                                                     info->monitor_of_sink != PA_INVALID_INDEX});
    });
}

void on_server(pa_context*, const pa_server_info* info, void* userdata) {
    qrt::guarded("source list: server info", [&] {
        auto& call = *static_cast<DefaultSourceCall*>(userdata);
        std::optional<std::string> name;
        // A missing default is still sent, as nullopt, so the waiting side wakes at once instead
        // of using up its time limit.
        if (info && info->default_source_name) name = info->default_source_name;
        (void)call.sender.try_send(std::move(name));
    });
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

} // namespace

bool is_excluded_input(std::optional<std::string_view> name, std::string_view description) {
    if (name && name->size() == 4 && qtext::ascii_lower(*name) == "null") return true;
    const auto lowered = qtext::ascii_lower(description);
    if (lowered.find(".monitor") != std::string::npos) return true;
    if (lowered.find("monitor of ") != std::string::npos) return true;
    return lowered.rfind("discard all samples", 0) == 0;
}

PulseSourceList list_pulse_sources(audio_utils::PulseConnection& conn) {
    PulseSourceList result;

    std::vector<PulseSourceRecord> records;
    {
        auto [tx, rx] = qrt::unbounded_channel<std::optional<PulseSourceRecord>>();
        // The connection holds the call object, because a late reply may still use this pointer
        // after the wait below has given up.
        auto* call = conn.keep(std::make_shared<SourceListCall>());
        call->sender = std::move(tx);
        {
            // The lock covers the request alone. Holding it while waiting would keep the loop
            // thread from delivering the reply.
            auto guard = conn.lock();
            audio_utils::OperationPtr(pa_context_get_source_info_list(conn.context(), on_source, call));
        }
        const auto start = std::chrono::steady_clock::now();
        // The 2 s budget is for the whole listing, checked between waits of at most 50 ms. When it
        // runs out, the records received so far are used.
        while (std::chrono::steady_clock::now() - start < 2s) {
            auto item = rx.recv_until(std::chrono::steady_clock::now() + 50ms);
            if (!item) {
                if (item.error() == qrt::RecvError::timeout) continue;
                break; // closed
            }
            if (!*item) break; // end of the list
            records.push_back(std::move(**item));
        }
        // Dropping the receiver discards whatever comes later.
    }

    {
        auto [tx, rx] = qrt::unbounded_channel<std::optional<std::string>>();
        auto* call = conn.keep(std::make_shared<DefaultSourceCall>());
        call->sender = std::move(tx);
        {
            auto guard = conn.lock();
            audio_utils::OperationPtr(pa_context_get_server_info(conn.context(), on_server, call));
        }
        if (auto item = rx.recv_until(std::chrono::steady_clock::now() + 2s)) result.default_source = *item;
    }

    for (auto& record : records) {
        if (record.is_monitor || ends_with(record.name, ".monitor")) continue;
        // Trimming just decides whether the description is blank: " " falls back to the name,
        // while "  Padded Mic" keeps its leading spaces.
        std::string label =
            qtext::trim_white_space(record.description).empty() ? record.name : record.description;
        if (is_excluded_input(std::nullopt, label)) continue;
        // The first source with a label wins. default_source is not filtered, so it can name a
        // source that was dropped here.
        if (std::any_of(result.sources.begin(), result.sources.end(),
                        [&](const PulseSourceInfo& s) { return s.description == label; }))
            continue;
        result.sources.push_back({record.name, std::move(label)});
    }
    return result;
}

std::optional<PulseSourceList> query_pulse_sources() {
    auto conn = audio_utils::PulseConnection::create(std::string(names::kMicListClient));
    if (!conn) return std::nullopt;
    if (conn->connect() != 0 || conn->start() != 0) return std::nullopt;
    if (conn->wait_ready({.limit = 5s, .poll = 10ms}) != audio_utils::WaitOutcome::ready)
        return std::nullopt;
    auto list = list_pulse_sources(*conn);
    conn->close();
    return list;
}

} // namespace audio_device
