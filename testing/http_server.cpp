/*
 * Runs a libsoup server on its own thread and turns each request into a plain HttpRequest. The
 * dispatch function fills that in, gets the answer from respond(), writes it to the message, and
 * then records the request and wakes waiters. Handlers and recorded requests are shared with test
 * threads under m_mutex, while the SoupServer itself is used only on its own thread. The
 * constructor waits until that thread reports that it listens or why it can't, and the destructor
 * asks the loop to quit before joining.
 */
#include "testing/http_server.h"

#include <libsoup/soup.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <iostream>

#include "testing/rig.h"

namespace testkit {

struct HttpServer::Impl {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    SoupServer* server = nullptr;
    std::thread thread;
};

namespace {
// Bridges libsoup's C callback to the std::function passed as user data; the cast must name
// exactly the type that the constructor allocates.
void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* respond = static_cast<std::function<void(SoupServerMessage*, const char*)>*>(data);
    (*respond)(msg, path);
}
} // namespace

HttpServer::HttpServer(Options options) : m_options(std::move(options)), m_impl(std::make_unique<Impl>()) {
    std::promise<std::string> started;
    auto ready = started.get_future();
    // On the heap because it must outlive the constructor. Once the handler is added, the server
    // owns it and deletes it through the destroy callback; before that, an early exit has to
    // delete it.
    auto* dispatch = new std::function<void(SoupServerMessage*, const char*)>(
        [this](SoupServerMessage* msg, const char* path) {
            HttpRequest request;
            request.time = std::chrono::steady_clock::now();
            request.method = soup_server_message_get_method(msg);
            request.path = path ? path : "/";
            GUri* uri = soup_server_message_get_uri(msg);
            if (const char* q = g_uri_get_query(uri)) request.query = q;
            SoupMessageHeadersIter iter;
            const char *name, *value;
            soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(msg));
            while (soup_message_headers_iter_next(&iter, &name, &value)) {
                char* lower = g_ascii_strdown(name, -1);
                // Lower-case names make HttpRequest::header work whatever case the client sent. If
                // a name is repeated, the last value replaces the earlier ones.
                request.headers[lower] = value;
                g_free(lower);
            }
            SoupMessageBody* body = soup_server_message_get_request_body(msg);
            if (body && body->length > 0) {
                GBytes* bytes = soup_message_body_flatten(body);
                gsize size = 0;
                const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                // Assigned with its length, so a binary body keeps its zero bytes.
                request.body.assign(data, size);
                g_bytes_unref(bytes);
            }
            HttpResponse response = respond(request);
            // Set before the content type, so `content_type` wins over a Content-Type among these
            // headers.
            for (const auto& [k, v] : response.headers)
                soup_message_headers_replace(soup_server_message_get_response_headers(msg), k.c_str(), v.c_str());
            soup_server_message_set_status(msg, static_cast<guint>(response.status), nullptr);
            if (response.chunked) {
                SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
                soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
                soup_message_headers_set_content_type(headers, response.content_type.c_str(), nullptr);
                SoupMessageBody* out = soup_server_message_get_response_body(msg);
                // The bytes must be copied, as `response` is gone when this function returns and
                // libsoup sends the body after that. Completing the body marks the end of the
                // chunks.
                soup_message_body_append(out, SOUP_MEMORY_COPY, response.body.data(), response.body.size());
                soup_message_body_complete(out);
            } else {
                soup_server_message_set_response(msg, response.content_type.c_str(), SOUP_MEMORY_COPY,
                                                 response.body.data(), response.body.size());
            }
            {
                std::lock_guard lock(m_mutex);
                // Recorded only after the handler has run, because the request is moved away here.
                // A waiting test can therefore wake before the client has received the response.
                m_requests.push_back(std::move(request));
            }
            m_cv.notify_all();
        });

    m_impl->context = g_main_context_new();
    m_impl->loop = g_main_loop_new(m_impl->context, FALSE);
    m_impl->thread = std::thread([this, dispatch, &started] {
        // Must come before the server is created, so that its sockets attach to this thread's
        // context and not to the process's default one. Each way out of the thread pops it again.
        g_main_context_push_thread_default(m_impl->context);
        GError* error = nullptr;
        GTlsCertificate* cert = nullptr;
        if (!m_options.cert_file.empty()) {
            cert = g_tls_certificate_new_from_files(m_options.cert_file.c_str(), m_options.key_file.c_str(), &error);
            if (!cert) {
                started.set_value(std::string("certificate: ") + error->message);
                g_error_free(error);
                g_main_context_pop_thread_default(m_impl->context);
                delete dispatch;
                return;
            }
        }
        m_impl->server = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "tls-certificate", cert, nullptr));
        if (cert) g_object_unref(cert);
        soup_server_add_handler(m_impl->server, nullptr, on_request, dispatch,
                                [](gpointer p) { delete static_cast<std::function<void(SoupServerMessage*, const char*)>*>(p); });
        GInetAddress* address = g_inet_address_new_from_string(m_options.address.c_str());
        GSocketAddress* socket_address = g_inet_socket_address_new(address, static_cast<guint16>(m_options.port));
        g_object_unref(address);
        // A fixed port may still be held for a while by another process: wait for it.
        const bool fixed_port = m_options.port > 0 && m_options.port < 1024;
        const auto asked = std::chrono::steady_clock::now();
        const auto give_up = asked + m_options.port_wait;
        gboolean ok = FALSE;
        while (true) {
            ok = soup_server_listen(m_impl->server, socket_address,
                                    cert ? SOUP_SERVER_LISTEN_HTTPS : static_cast<SoupServerListenOptions>(0), &error);
            // Retries only for a port from 1 to 1023 that is in use, and only until `port_wait`
            // has passed. Port 443 held elsewhere is tried about every 100 ms; port 8443, or any
            // other error, fails on the first attempt.
            if (ok || !fixed_port || !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE) ||
                std::chrono::steady_clock::now() >= give_up)
                break;
            // A GError must be null again before it is passed to the next call.
            g_clear_error(&error);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (auto waited = std::chrono::steady_clock::now() - asked; ok && waited > std::chrono::seconds(1))
            std::cout << "test HTTP server: waited "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms for port "
                      << m_options.port << " to be free" << std::endl;
        g_object_unref(socket_address);
        if (!ok) {
            started.set_value(std::string("listen: ") + error->message);
            g_error_free(error);
            g_object_unref(m_impl->server);
            m_impl->server = nullptr;
            g_main_context_pop_thread_default(m_impl->context);
            return;
        }
        GSList* uris = soup_server_get_uris(m_impl->server);
        // With port 0 the system has chosen the number, so it is read back from the server. It is
        // stored before `started` is set, so the constructor's thread sees it without a lock.
        if (uris) m_port = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        started.set_value({});
        g_main_loop_run(m_impl->loop);
        soup_server_disconnect(m_impl->server);
        g_object_unref(m_impl->server);
        m_impl->server = nullptr;
        // Let pending sources drop their references.
        while (g_main_context_iteration(m_impl->context, FALSE)) {
        }
        g_main_context_pop_thread_default(m_impl->context);
    });
    std::string error = ready.get();
    // The destructor doesn't run when a constructor throws, so the thread is joined and the loop
    // and context are released here.
    if (!error.empty()) {
        m_impl->thread.join();
        g_main_loop_unref(m_impl->loop);
        g_main_context_unref(m_impl->context);
        throw std::runtime_error("test HTTP server: " + error);
    }
}

// Quits the loop from a source inside it instead of directly: a quit that came before
// g_main_loop_run would be lost, leaving join() to wait forever. A handler that is still running
// delays the destructor until it returns.
HttpServer::~HttpServer() {
    GMainLoop* loop = m_impl->loop;
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop,
        nullptr);
    g_source_attach(quit, m_impl->context);
    g_source_unref(quit);
    m_impl->thread.join();
    g_main_loop_unref(m_impl->loop);
    g_main_context_unref(m_impl->context);
}

std::string HttpServer::url(const std::string& path) const {
    std::string host = m_options.address.find(':') != std::string::npos ? "[" + m_options.address + "]" : m_options.address;
    return std::string(https() ? "https://" : "http://") + host + ":" + std::to_string(m_port) + path;
}

void HttpServer::serve(const std::string& path, std::string body, std::string content_type) {
    // The body is copied into each response, so the path can be requested any number of times.
    handle(path, [body = std::move(body), content_type = std::move(content_type)](const HttpRequest&) {
        HttpResponse r;
        r.body = body;
        r.content_type = content_type;
        return r;
    });
}

void HttpServer::handle(const std::string& path, HttpHandler handler) {
    std::lock_guard lock(m_mutex);
    m_handlers.emplace_back(path, std::move(handler));
}

// Looks from the newest registration back, so a test can override an earlier path. The handler is
// copied and called without the lock, which lets it use this server's public functions without a
// deadlock. With no match the answer is 404.
HttpResponse HttpServer::respond(const HttpRequest& request) {
    HttpHandler handler;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_handlers.rbegin(); it != m_handlers.rend(); ++it) {
            const std::string& p = it->first;
            bool match = !p.empty() && p.back() == '*' ? request.path.compare(0, p.size() - 1, p, 0, p.size() - 1) == 0
                                                       : request.path == p;
            if (match) {
                handler = it->second;
                break;
            }
        }
    }
    if (!handler) return HttpResponse{404, "text/plain", "not found", {}};
    // Turns a std::exception into a 500 with its text, since it must not unwind through libsoup's
    // C code.
    try {
        return handler(request);
    } catch (const std::exception& e) {
        return HttpResponse{500, "text/plain", e.what(), {}};
    }
}

std::vector<HttpRequest> HttpServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// Compares whole paths; a trailing "*" has no special meaning here.
std::vector<HttpRequest> HttpServer::requests_to(const std::string& path) const {
    std::vector<HttpRequest> out;
    std::lock_guard lock(m_mutex);
    for (const auto& r : m_requests)
        if (r.path == path) out.push_back(r);
    return out;
}

// Counts from the server's start, so requests that came before the call are included. With /a, /b,
// /a recorded, a count of 2 for /a returns the third entry at once. On timeout the result is
// empty.
std::optional<HttpRequest> HttpServer::wait_for(const std::string& path, std::chrono::milliseconds timeout,
                                                std::size_t count) const {
    std::unique_lock lock(m_mutex);
    std::optional<HttpRequest> found;
    m_cv.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (const auto& r : m_requests) {
            if (r.path == path && ++n == count) {
                found = r;
                return true;
            }
        }
        return false;
    });
    return found;
}

// Binds a loopback socket to port 0 so that the system picks a port, reads the number and closes
// the socket again. Nothing reserves the port afterwards. Returns 0 if binding fails.
int HttpServer::free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

} // namespace testkit
