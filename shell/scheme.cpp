// The built-in page scheme and the web context's download routing.
#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <string>

#include "shell/application.h"
#include "shell/detail/app_core.h"
#include "log/log.h"

namespace shell::detail {

namespace {
constexpr std::string_view log_target = "shell::scheme";

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* core = static_cast<AppCore*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // Only the one host serves files; anything else is not ours.
    std::string expected_prefix = std::string(builtin_scheme) + "://" + std::string(builtin_host) + "/";
    std::optional<Asset> asset;
    if (uri && std::string_view(uri).starts_with(expected_prefix) && path && core->options.assets)
        asset = core->options.assets(path);
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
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
}

std::shared_ptr<WindowImpl> window_of_view(AppCore& core, WebKitWebView* view) {
    std::lock_guard lock(core.windows_mutex);
    for (auto& [_, w] : core.windows)
        if (w->view == view) return w;
    return nullptr;
}

struct DownloadContext {
    std::weak_ptr<WindowImpl> window;
    std::string url;
    std::string path;
};

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* ctx = static_cast<DownloadContext*>(data);
    auto w = ctx->window.lock();
    std::optional<std::string> dest;
    if (w && w->builder.on_download) dest = w->builder.on_download(DownloadRequest{ctx->url, suggested ? suggested : ""});
    if (!dest) {
        webkit_download_cancel(download);
        return TRUE;
    }
    ctx->path = *dest;
    GFile* file = g_file_new_for_path(dest->c_str());
    char* uri = g_file_get_uri(file);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    g_object_unref(file);
    return TRUE;
}

void report(DownloadContext* ctx, bool ok, std::string error) {
    auto w = ctx->window.lock();
    if (w && w->builder.on_download_finished && !ctx->path.empty())
        w->builder.on_download_finished(DownloadFinished{ctx->url, ctx->path, ok, std::move(error)});
    ctx->path.clear(); // "failed" is followed by "finished": report once
}

void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
    report(static_cast<DownloadContext*>(data), false, error ? error->message : "download failed");
}

void on_download_finished(WebKitDownload*, gpointer data) { report(static_cast<DownloadContext*>(data), true, {}); }

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* core = static_cast<AppCore*>(data);
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto w = view ? window_of_view(*core, view) : nullptr;
    if (!w || !w->builder.on_download) {
        webkit_download_cancel(download);
        return;
    }
    WebKitURIRequest* request = webkit_download_get_request(download);
    auto* ctx = new DownloadContext{w, request ? webkit_uri_request_get_uri(request) : "", {}};
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), ctx);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), ctx);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), ctx);
    g_object_set_data_full(G_OBJECT(download), "quelto-download", ctx,
                           [](gpointer p) { delete static_cast<DownloadContext*>(p); });
}

} // namespace

void register_builtin_scheme(AppCore& core) {
    if (core.scheme_registered) return;
    core.scheme_registered = true;
    WebKitWebContext* context = webkit_web_context_get_default();
    std::string scheme(builtin_scheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, &core, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure, so that built-in pages are a secure context; CORS-enabled, so that they can
    // use fetch like any web origin.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &core);
    qlog::debug(log_target, "built-in scheme registered", {{"scheme", scheme}});
}

} // namespace shell::detail
