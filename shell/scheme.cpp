// The built-in page scheme and the web context's download routing.
//
// Both are registered on WebKit's default context, which lives as long as the process and
// keeps its handlers for good. They are registered once per process and reach the application
// through a weak reference, so a request that arrives after the application is gone (or
// while another one runs) is answered or cancelled, never sent to a freed object. Main
// thread only.
#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "shell/application.h"
#include "shell/detail/app_core.h"
#include "shell/download_path.h"
#include "log/log.h"
#include "runtime/callback.h"

namespace shell::detail {

namespace {
constexpr std::string_view log_target = "shell::scheme";

// What the default context's handlers reach the application through. Never destroyed: WebKit
// may call a handler at any time until the process ends.
struct DefaultContextOwner {
    std::mutex mutex;
    std::weak_ptr<AppCore> core;
    bool registered = false;
};

DefaultContextOwner& default_context_owner() {
    static auto* owner = new DefaultContextOwner;
    return *owner;
}

std::shared_ptr<AppCore> current_core() {
    auto& owner = default_context_owner();
    std::lock_guard lock(owner.mutex);
    return owner.core.lock();
}

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& text) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Answers the request; false when it could not be answered here.
bool serve(WebKitURISchemeRequest* request) {
    auto core = current_core();
    if (!core) {
        finish_with_error(request, G_IO_ERROR_CLOSED, "the application has ended");
        return true;
    }
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // Only the one host serves files; anything else is not ours.
    std::string expected_prefix = std::string(builtin_scheme) + "://" + std::string(builtin_host) + "/";
    std::optional<Asset> asset;
    if (uri && std::string_view(uri).starts_with(expected_prefix) && path && core->options.assets)
        asset = core->options.assets(path);
    if (!asset) {
        finish_with_error(request, G_IO_ERROR_NOT_FOUND, std::string("not found: ") + (path ? path : ""));
        return true;
    }
    auto* owned = new std::string(std::move(asset->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    return true;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    // A failing asset provider must still end the request, or the page waits for ever.
    if (!qrt::guarded("scheme request", [&] { return serve(request); }, false))
        finish_with_error(request, G_IO_ERROR_FAILED, "the built-in page could not be served");
}

std::shared_ptr<WindowImpl> window_of_view(AppCore& core, WebKitWebView* view) {
    std::lock_guard lock(core.windows_mutex);
    for (auto& [_, w] : core.windows)
        if (w->view == view) return w;
    return nullptr;
}

struct DownloadContext {
    std::weak_ptr<WindowImpl> window;
    std::uint64_t id = 0;
    std::string url;
    std::string path;
    bool requested = false; // the hook heard of it: its end is owed
    bool reported = false;  // "failed" is followed by "finished": report once
};

// Destinations given out to downloads that have not ended (main thread only): two downloads
// of one name at once get two names.
std::set<std::string>& pending_destinations() {
    static std::set<std::string> paths;
    return paths;
}

std::optional<std::string> propose_destination(std::string_view suggested) {
    auto name = download_file_name(suggested);
    if (!name) return std::nullopt;
    auto folder = download_folder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    auto path = free_download_path(folder, *name, [](const std::filesystem::path& p) {
        std::error_code e;
        return std::filesystem::exists(std::filesystem::symlink_status(p, e)) ||
               pending_destinations().contains(p.string());
    });
    return path.string();
}

void report(DownloadContext* ctx, bool ok, std::string error) {
    if (!ctx->requested || ctx->reported) return;
    ctx->reported = true;
    pending_destinations().erase(ctx->path);
    DownloadFinished finished{ctx->id, ctx->url, ctx->path, ok, std::move(error)};
    qrt::guarded("download finished hook", [&] {
        auto w = ctx->window.lock();
        if (w && w->builder.on_download_finished) w->builder.on_download_finished(finished);
    });
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* ctx = static_cast<DownloadContext*>(data);
    DownloadRequest request{ctx->id, ctx->url, suggested ? suggested : "", propose_destination(suggested ? suggested : "")};
    // A failing hook cancels the download: nothing is written to a place nobody chose.
    bool proceed = qrt::guarded(
        "download destination hook",
        [&] {
            auto w = ctx->window.lock();
            if (!w || !w->builder.on_download) return false;
            ctx->requested = true;
            return w->builder.on_download(request);
        },
        false);
    if (!proceed || !request.destination) {
        webkit_download_cancel(download);
        report(ctx, false, "download refused");
        return TRUE;
    }
    ctx->path = *request.destination;
    pending_destinations().insert(ctx->path);
    webkit_download_set_allow_overwrite(download, FALSE);
    GFile* file = g_file_new_for_path(ctx->path.c_str());
    char* uri = g_file_get_uri(file);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    g_object_unref(file);
    return TRUE;
}

void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
    report(static_cast<DownloadContext*>(data), false, error ? error->message : "download failed");
}

void on_download_finished(WebKitDownload*, gpointer data) { report(static_cast<DownloadContext*>(data), true, {}); }

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    bool routed = qrt::guarded("download started", [&] {
        auto core = current_core();
        WebKitWebView* view = webkit_download_get_web_view(download);
        auto w = core && view ? window_of_view(*core, view) : nullptr;
        if (!w || !w->builder.on_download) return false;
        WebKitURIRequest* request = webkit_download_get_request(download);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        static std::uint64_t next_id = 0; // main thread only
        auto* ctx = new DownloadContext{w, ++next_id, uri ? uri : "", {}};
        g_object_set_data_full(G_OBJECT(download), "quelto-download", ctx,
                               [](gpointer p) { delete static_cast<DownloadContext*>(p); });
        g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), ctx);
        g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), ctx);
        g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), ctx);
        return true;
    }, false);
    if (!routed) webkit_download_cancel(download);
}

} // namespace

void register_builtin_scheme(const std::shared_ptr<AppCore>& core) {
    auto& owner = default_context_owner();
    {
        std::lock_guard lock(owner.mutex);
        owner.core = core;
        if (owner.registered) return;
        owner.registered = true;
    }
    WebKitWebContext* context = webkit_web_context_get_default();
    std::string scheme(builtin_scheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure, so that built-in pages are a secure context; CORS-enabled, so that they can
    // use fetch like any web origin.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
    qlog::debug(log_target, "built-in scheme registered", {{"scheme", scheme}});
}

} // namespace shell::detail
