// Calls from pages and the channels they hand native code: what pages receive goes through
// page_json/page_text, answers through the call's one reply.
#include "shell/ipc.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "shell/detail/page_bridge.h"
#include "text/utf8.h"

namespace shell {

// ---- what pages receive ---------------------------------------------------------------

std::string page_json(const Json& value) {
    // Writes compact JSON on one line and leaves non-ASCII text unescaped. The `replace` handler
    // turns invalid UTF-8 into U+FFFD, where the library's default would throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string page_text(std::string_view text) { return qtext::lossy_utf8(text); }

// ---- channels -------------------------------------------------------------------------

std::optional<std::uint32_t> parse_channel_ref(std::string_view text) {
    // After the prefix comes a decimal number with at most one plus sign: "7", "+7" and "007" give
    // 7, while "++7", "-7" and an empty rest are refused.
    if (!text.starts_with(channel_prefix)) return std::nullopt;
    std::string_view digits = text.substr(channel_prefix.size());
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Requiring the parse to reach the end refuses "7x", and the error code refuses values past 32
    // bits such as 4294967296.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

void Channel::send(const Json& message) const {
    using detail::OutItem;
    // The channel holds its bridge weakly, so a message sent after the bridge is gone is dropped
    // silently. The page goes along to say which page it is meant for.
    if (auto b = m_bridge.lock()) b->push(m_page, OutItem{OutItem::Kind::channel, m_id, false, page_json(message)});
}

void Channel::send_bytes(std::string bytes) const {
    using detail::OutItem;
    if (auto b = m_bridge.lock()) b->push(m_page, OutItem{OutItem::Kind::channel, m_id, true, std::move(bytes)});
}

bool Channel::connected() const {
    auto b = m_bridge.lock();
    if (!b) return false;
    std::lock_guard lock(b->mutex);
    // The bridge can outlive a page, so the channel's page must still be the current one. The
    // result is a snapshot that may be outdated once the lock is released.
    return b->page == m_page && !b->window.expired();
}

// ---- calls ----------------------------------------------------------------------------

Call::Call(std::string command, std::variant<Json, std::string> payload, std::string window_label, std::string url,
           AppHandle app, std::shared_ptr<detail::CallReply> reply, std::weak_ptr<detail::PageBridge> bridge,
           std::string page)
    : m_command(std::move(command)),
      m_payload(std::make_shared<const std::variant<Json, std::string>>(std::move(payload))),
      m_label(std::move(window_label)), m_url(std::move(url)), m_app(std::move(app)), m_reply(std::move(reply)),
      m_bridge(std::move(bridge)), m_page(std::move(page)) {}

Call Call::native(std::string command, std::variant<Json, std::string> payload, std::string window_label,
                  std::string url, AppHandle app, std::function<void(bool ok, std::string text)> answer) {
    // With no bridge or page, the call's outcome goes to `answer` rather than to a page.
    return Call(std::move(command), std::move(payload), std::move(window_label), std::move(url), std::move(app),
                std::make_shared<detail::CallReply>(std::move(answer)), {}, {});
}

// The payload is shared and constant, so copies of a call read the same data. A null payload
// counts as having no bytes.
bool Call::has_bytes() const { return m_payload && std::holds_alternative<std::string>(*m_payload); }

const Json& Call::json() const {
    static const Json empty = Json::object();
    // A byte payload reads as an empty object, so callers need no check before looking up keys.
    // The reference is valid while some copy of the call holds the payload.
    return m_payload && !has_bytes() ? std::get<Json>(*m_payload) : empty;
}

const std::string& Call::bytes() const {
    static const std::string empty;
    return has_bytes() ? std::get<std::string>(*m_payload) : empty;
}

void Call::resolve(const Json& value) const {
    if (m_reply) m_reply->answer(true, page_json(value));
}

void Call::reject(std::string_view text) const {
    if (m_reply) m_reply->answer(false, page_text(text));
}

// A call without a reply counts as answered, since nothing can be sent for it any more.
bool Call::answered() const { return !m_reply || m_reply->answered.load(); }

} // namespace shell
