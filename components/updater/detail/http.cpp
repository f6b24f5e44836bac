/*
 * Runs one blocking GET with a fresh libcurl handle and collects the body in memory. http_get
 * hands the address of a Transfer on its stack to both callbacks: on_data bounds and appends the
 * body, on_progress turns the cancel token into an abort. Either can end the transfer early, and
 * http_get then picks the error text that names the cause. The HTTP status is passed on unjudged,
 * so a 404 is a successful answer here.
 */
#include "updater/detail/http.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "runtime/callback.h"
#include "updater/updater.h"

namespace qupdate::detail {

namespace {

constexpr long connect_timeout_s = 30;
// A transfer slower than 1 byte/s for this long is given up.
constexpr long stall_limit_s = 60;
constexpr long max_redirects = 5;
// Announced lengths above 1 GiB are not reserved up front; such a body grows as it arrives.
constexpr curl_off_t max_reserved = curl_off_t{1} << 30;

struct Transfer {
    const HttpGet* request;
    HttpAnswer* answer;
    CURL* curl;
    std::optional<std::string> refused; // why the body was cut short
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // Stays below 0 when the server announces no length; 0 is treated as unknown too.
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // One allocation of the announced size: a package grown by doubling would briefly need
    // about twice its size.
    if (t->answer->body.empty() && length > 0 && length <= max_reserved)
        t->answer->body.reserve(static_cast<std::size_t>(length));
    // Whatever the peer sends, memory stays bounded: returning less than `n` ends the transfer.
    const std::uint64_t after = t->answer->body.size() + n;
    // With 100 bytes announced and 90 held, a piece of 10 passes and one of 11 is refused.
    if (length > 0 && after > static_cast<std::uint64_t>(length)) {
        t->refused = std::string(err_longer_than_announced);
        return 0;
    }
    const std::uint64_t limit = t->request->max_size_without_length;
    if (length <= 0 && limit > 0 && after > limit) {
        t->refused = std::string(err_too_large_without_length);
        return 0;
    }
    t->answer->body.append(data, n);
    if (t->request->on_chunk)
        qrt::guarded("update download progress",
                     [&] { t->request->on_chunk(n, length > 0 ? static_cast<std::uint64_t>(length) : 0); });
    return n;
}

// libcurl calls this during the transfer, also while no data arrives; a nonzero result aborts it
// with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->request->cancel && t->request->cancel->is_cancelled() ? 1 : 0;
}

bool init_curl() {
    // The static runs the global start once, even with concurrent first calls; a failure is
    // remembered and not retried.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

} // namespace

qrt::Expected<HttpAnswer, std::string> http_get(const HttpGet& request) {
    if (!init_curl()) return qrt::unexpected(std::string("the HTTP library could not start"));
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return qrt::unexpected(std::string("the HTTP library could not start"));
    HttpAnswer answer;
    Transfer transfer{&request, &answer, curl.get(), std::nullopt};
    std::string accept = "Accept: " + request.accept;
    std::string agent = "quelto-desktop/" + std::string(QUPDATE_AGENT_VERSION);
    // libcurl keeps only the pointer to this list, so it must live until the transfer ends.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, accept.c_str()),
                                                                        &curl_slist_free_all);
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, connect_timeout_s);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall_limit_s);
    // Keeps libcurl from using signals for time-outs; they would act on the whole process, not
    // just the calling thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    // The progress callback runs only with NOPROGRESS off; without this line cancelling would do
    // nothing.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) {
        if (code == CURLE_ABORTED_BY_CALLBACK) return qrt::unexpected(std::string(transfer_cancelled));
        // A refusal by on_data reaches libcurl as a write error, so the stored reason must win
        // over libcurl's message.
        if (transfer.refused) return qrt::unexpected(std::move(*transfer.refused));
        std::string text = error[0] ? error : curl_easy_strerror(code);
        return qrt::unexpected("the update server could not be reached: " + text);
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

} // namespace qupdate::detail
