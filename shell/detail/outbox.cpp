/*
 * Queues messages per stream and hands them out merged in push order. push() trims the stream it
 * adds to and counts what it drops, take() empties the queue but keeps streams with drops to
 * report, and the report calls read and reset those counts. The size, byte and unreported totals
 * mirror sums over the streams, so code that changes a stream must adjust them too.
 */
#include "shell/detail/outbox.h"

#include <algorithm>
#include <iterator>

namespace shell::detail {

void Outbox::push(OutItem item) {
    Stream& stream = m_streams[{item.kind, item.id}];
    // Read before the move below, which may leave the item's data empty.
    std::size_t size = item.data.size();
    stream.items.emplace_back(m_next_seq++, std::move(item));
    stream.bytes += size;
    m_bytes += size;
    ++m_size;
    // With limits of 256 items and 2 MiB, the 257th small item drops the first, while a single 3
    // MiB item stays, being the only one.
    while (stream.items.size() > 1 && (stream.items.size() > m_limits.items || stream.bytes > m_limits.bytes)) {
        std::size_t oldest = stream.items.front().second.data.size();
        stream.items.pop_front();
        stream.bytes -= oldest;
        m_bytes -= oldest;
        --m_size;
        ++stream.unreported;
        ++m_unreported_total;
        ++m_dropped_total;
    }
}

std::vector<OutItem> Outbox::take() {
    std::vector<std::pair<std::uint64_t, OutItem>> all;
    all.reserve(m_size);
    for (auto it = m_streams.begin(); it != m_streams.end();) {
        auto& items = it->second.items;
        std::move(items.begin(), items.end(), std::back_inserter(all));
        items.clear();
        it->second.bytes = 0;
        // A stream with drops to report stays until they are reported.
        it = it->second.unreported ? std::next(it) : m_streams.erase(it);
    }
    // The map is ordered by kind and id, so the sequence numbers restore the push order across
    // streams.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<OutItem> out;
    out.reserve(all.size());
    for (auto& [_, item] : all) out.push_back(std::move(item));
    m_size = 0;
    m_bytes = 0;
    return out;
}

// Drops that push() counted earlier stay reportable, since take() keeps their streams.
void Outbox::clear() { take(); }

std::optional<Outbox::Clock::time_point> Outbox::next_report_at() const {
    if (m_unreported_total == 0) return std::nullopt;
    // The earliest time there is, so a first report is due at once.
    if (!m_last_report) return Clock::time_point::min();
    return *m_last_report + drop_report_interval;
}

std::vector<DropReport> Outbox::take_drop_reports(Clock::time_point now) {
    auto due = next_report_at();
    if (!due || now < *due) return {};
    m_last_report = now;
    return collect_reports();
}

std::vector<DropReport> Outbox::take_final_drop_reports() { return collect_reports(); }

std::vector<DropReport> Outbox::collect_reports() {
    std::vector<DropReport> reports;
    for (auto it = m_streams.begin(); it != m_streams.end();) {
        Stream& stream = it->second;
        if (stream.unreported) reports.push_back({it->first.first, it->first.second, stream.unreported});
        stream.unreported = 0;
        it = stream.items.empty() ? m_streams.erase(it) : std::next(it);
    }
    m_unreported_total = 0;
    return reports;
}

} // namespace shell::detail
