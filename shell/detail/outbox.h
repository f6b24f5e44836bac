// The queue of native-to-page messages of one web view, bounded per stream.
//
// A page takes its messages by pulling; a page that stops pulling (a busy or hung web
// process) must not make the program grow without limit. Each stream (one channel, or one
// listener of the page) keeps at most its own limits and loses its oldest messages first, so
// a flood on one stream never evicts another's messages. Drops are counted per stream for a
// rate-limited report. Not thread-safe: the page bridge holds it under its lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shell::detail {

struct OutItem {
    enum class Kind : std::uint8_t { channel, event };
    Kind kind = Kind::channel;
    std::uint32_t id = 0; // the channel's number, or the page's listener id
    bool bytes = false;   // raw bytes (the page gets them as a Uint8Array) rather than JSON text
    std::string data;
};

struct OutboxLimits {
    std::size_t items = 0;
    std::size_t bytes = 0;
};

// Per stream. A recording streams 7,680-byte frames every 120 ms (64 KB/s): 256 of them are
// 2 MB, about 30 s of audio, so a page that stalls for seconds (a long script, a busy
// machine) loses nothing, while a page that never pulls again costs at most 2 MiB per
// stream. Events are small and rare; 256 of them are far more than a page falls behind by.
inline constexpr OutboxLimits default_outbox_limits{256, 2 * 1024 * 1024};
// Drops are reported at most this often per outbox.
inline constexpr std::chrono::seconds drop_report_interval{1};

struct DropReport {
    OutItem::Kind kind;
    std::uint32_t id;
    std::uint64_t count; // dropped since the stream's last report
};

class Outbox {
public:
    using Clock = std::chrono::steady_clock;

    explicit Outbox(OutboxLimits limits = default_outbox_limits) : m_limits(limits) {}

    // Queues the item behind everything queued. While its stream is over a limit, the
    // stream's oldest item is dropped; the item just queued always stays.
    void push(OutItem item);
    // Every queued item, in the order pushed; the queue is left empty.
    std::vector<OutItem> take();
    // Drops everything queued without counting it (the page went away).
    void clear();

    bool empty() const { return m_size == 0; }
    std::size_t size() const { return m_size; }
    std::size_t queued_bytes() const { return m_bytes; }
    std::uint64_t dropped_total() const { return m_dropped_total; }

    // When drops not yet reported may be reported: at once after a quiet interval, else one
    // interval after the last report. Nothing when no drop waits.
    std::optional<Clock::time_point> next_report_at() const;
    // The drops not yet reported, per stream, when `now` has reached next_report_at();
    // otherwise nothing. They count as reported at `now`.
    std::vector<DropReport> take_drop_reports(Clock::time_point now);
    // Every drop not yet reported, whenever it is due (the outbox's last report).
    std::vector<DropReport> take_final_drop_reports();

private:
    using Key = std::pair<OutItem::Kind, std::uint32_t>;
    std::vector<DropReport> collect_reports();
    struct Stream {
        std::deque<std::pair<std::uint64_t, OutItem>> items; // with their push sequence number
        std::size_t bytes = 0;
        std::uint64_t unreported = 0;
    };

    OutboxLimits m_limits;
    std::map<Key, Stream> m_streams;
    std::uint64_t m_next_seq = 0;
    std::size_t m_size = 0;
    std::size_t m_bytes = 0;
    std::uint64_t m_dropped_total = 0;
    std::uint64_t m_unreported_total = 0;
    std::optional<Clock::time_point> m_last_report;
};

} // namespace shell::detail
