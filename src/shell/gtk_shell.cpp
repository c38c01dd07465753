#include "gtk_shell.hpp"

#include "../errors.hpp"
#include "assets.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <csignal>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace quibel {

namespace {

constexpr const char* app_scheme = "quibel";
constexpr const char* app_host = "app";
constexpr const char* start_uri = "quibel://app/index.html";
constexpr const char* window_title = "quibel-proxy";
constexpr const char* app_icon = "quibel-proxy";
constexpr int window_width = 800;
constexpr int window_height = 600;
constexpr const char* message_channel = "quibel";
constexpr const char* message_signal = "script-message-with-reply-received::quibel";

// What the page may ask of the host; the bridge's own requests are checked separately.
constexpr std::array<std::string_view, 6> granted_commands = {
    "start_proxy",       "stop_proxy",         "get_proxy_state",
    "get_server_status", "retry_start_server", "close_app",
};

namespace request_kind {
constexpr std::string_view invoke = "invoke";
constexpr std::string_view listen = "listen";
constexpr std::string_view unlisten = "unlisten";
constexpr std::string_view version = "version";
} // namespace request_kind

constexpr std::array<std::string_view, 4> openable_schemes = {"http", "https", "mailto", "tel"};

struct GObjectDeleter {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};

template <class T> using GPtr = std::unique_ptr<T, GObjectDeleter>;

struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};

using GChars = std::unique_ptr<char, GFreeDeleter>;

struct GUriDeleter {
    void operator()(GUri* p) const {
        if (p) g_uri_unref(p);
    }
};

struct GMainLoopDeleter {
    void operator()(GMainLoop* p) const {
        if (p) g_main_loop_unref(p);
    }
};

// Drops a reference on the main thread, whichever thread lets go of it.
void unref_on_main(gpointer object) {
    g_main_context_invoke(
        nullptr,
        [](gpointer p) {
            g_object_unref(p);
            return G_SOURCE_REMOVE;
        },
        object);
}

// Work handed to the GTK main thread from any thread, run in the order it was posted.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
public:
    void post(std::function<void()> job) {
        {
            std::lock_guard lock{mutex_};
            jobs_.push_back(std::move(job));
            if (scheduled_) return;
            scheduled_ = true;
        }
        auto self = std::make_unique<std::shared_ptr<MainQueue>>(shared_from_this());
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) {
                (*static_cast<std::shared_ptr<MainQueue>*>(data))->drain();
                return G_SOURCE_REMOVE;
            },
            self.release(),
            [](gpointer data) {
                std::unique_ptr<std::shared_ptr<MainQueue>>{
                    static_cast<std::shared_ptr<MainQueue>*>(data)};
            });
    }

private:
    void drain() {
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard lock{mutex_};
            jobs.swap(jobs_);
            scheduled_ = false;
        }
        for (auto& job : jobs)
            job();
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    bool scheduled_ = false;
};

// One request of the page awaiting its answer; may outlive the handler on any thread.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}

    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    ~PendingReply() {
        g_main_context_invoke(
            nullptr,
            [](gpointer p) {
                webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(p));
                return G_SOURCE_REMOVE;
            },
            reply_);
        unref_on_main(context_);
    }

    // Main thread only.
    void answer(const CommandResult& result) {
        json::object text;
        if (result)
            text["ok"] = *result;
        else
            text["error"] = result.error();
        GPtr<JSCValue> value{jsc_value_new_string(context_, json::serialize(text).c_str())};
        webkit_script_message_reply_return_value(reply_, value.get());
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

bool is_granted(std::string_view name) {
    for (auto granted : granted_commands)
        if (granted == name) return true;
    return false;
}

// Event names as the page uses them: "area/name" in a small alphabet.
bool is_valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!g_ascii_isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
    return true;
}

std::unique_ptr<GUri, GUriDeleter> parse_uri(const char* uri) {
    return std::unique_ptr<GUri, GUriDeleter>{
        g_uri_parse(uri ? uri : "", G_URI_FLAGS_NONE, nullptr)};
}

bool is_app_uri(const char* uri) {
    auto parsed = parse_uri(uri);
    if (!parsed) return false;
    const char* scheme = g_uri_get_scheme(parsed.get());
    const char* host = g_uri_get_host(parsed.get());
    return scheme && host && g_ascii_strcasecmp(scheme, app_scheme) == 0 &&
           g_ascii_strcasecmp(host, app_host) == 0 && g_uri_get_port(parsed.get()) == -1;
}

bool is_openable(const char* uri) {
    GChars scheme{g_uri_parse_scheme(uri ? uri : "")};
    if (!scheme) return false;
    GChars lower{g_ascii_strdown(scheme.get(), -1)};
    for (auto openable : openable_schemes)
        if (openable == lower.get()) return true;
    return false;
}

void finish_scheme_request(WebKitURISchemeRequest* request, guint status, const char* mime,
                           std::string_view body) {
    GPtr<GInputStream> stream{g_memory_input_stream_new_from_data(
        body.data(), static_cast<gssize>(body.size()), nullptr)};
    GPtr<WebKitURISchemeResponse> response{
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size()))};
    webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string policy{assets::content_security_policy()};
    soup_message_headers_set_content_type(headers, mime, nullptr);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The response takes the headers, which replace any set before, the type included.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_response_set_content_type(response.get(), mime);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Serves the embedded files; nothing here reads the file system, so no path can escape.
void serve_app_file(WebKitURISchemeRequest* request, gpointer) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && g_strcmp0(method, "GET") != 0 && g_strcmp0(method, "HEAD") != 0) {
        finish_scheme_request(request, 405, "text/plain", "Method not allowed");
        return;
    }
    const assets::Asset* asset = nullptr;
    if (is_app_uri(webkit_uri_scheme_request_get_uri(request))) {
        std::string_view path = webkit_uri_scheme_request_get_path(request)
                                    ? webkit_uri_scheme_request_get_path(request)
                                    : "";
        if (path.empty() || path == "/") path = "/index.html";
        asset = assets::find(path);
    }
    if (!asset) {
        finish_scheme_request(request, 404, "text/plain", "Not found");
        return;
    }
    std::string mime{asset->mime_type};
    finish_scheme_request(request, 200, mime.c_str(), asset->bytes);
}

std::string data_directory() {
    GChars dir{g_build_filename(g_get_user_data_dir(), "quibel-proxy", nullptr)};
    return dir.get();
}

std::string cache_directory() {
    GChars dir{g_build_filename(g_get_user_cache_dir(), "quibel-proxy", nullptr)};
    return dir.get();
}

} // namespace

struct GtkShell::State {
    explicit State(Options o) : options(o) {}

    Options options;
    std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
    ShellHooks hooks;

    // Main thread only. The window owns the view; both are cleared when the window goes.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GPtr<WebKitWebContext> context;
    GPtr<WebKitUserContentManager> content;
    std::unique_ptr<GMainLoop, GMainLoopDeleter> loop{g_main_loop_new(nullptr, FALSE)};
    std::optional<int> exit_status;
    bool page_loaded = false;
    bool started = false;
    std::vector<guint> signal_sources;

    // Main thread only: the first status asked for is the one the process ends with.
    void finish(int status) {
        if (!exit_status) exit_status = status;
        g_main_loop_quit(loop.get());
    }

    void handle_request(std::string_view text, const std::shared_ptr<PendingReply>& pending);
    bool build();
};

namespace {

using State = GtkShell::State;

// The running application as the core sees it; callable from any thread.
class GtkApp : public AppHandle {
public:
    GtkApp(std::weak_ptr<State> state, std::shared_ptr<MainQueue> queue)
        : state_(std::move(state)), queue_(std::move(queue)) {}

    bool emit(std::string_view event, std::string payload_json) override {
        boost::system::error_code ec;
        json::value payload = json::parse(payload_json, ec);
        if (ec) return false;
        json::object record;
        record["event"] = event;
        record["payload"] = std::move(payload);
        // The record goes in as a JSON literal, which is also a JS expression.
        std::string script = "typeof window.__QUIBEL_DISPATCH__ === 'function' && "
                             "window.__QUIBEL_DISPATCH__(" +
                             json::serialize(record) + ");";
        queue_->post([state = state_, script = std::move(script)] {
            auto s = state.lock();
            if (!s || !s->view) return;
            webkit_web_view_evaluate_javascript(s->view, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        });
        return true;
    }

    void exit(int status) override {
        queue_->post([state = state_, status] {
            if (auto s = state.lock()) s->finish(status);
        });
    }

private:
    std::weak_ptr<State> state_;
    std::shared_ptr<MainQueue> queue_;
};

CommandResult refusal(std::string text) {
    return CommandResult{boost::system::in_place_error, std::move(text)};
}

} // namespace

void GtkShell::State::handle_request(std::string_view text,
                                     const std::shared_ptr<PendingReply>& pending) {
    auto reply = [queue = queue, pending](CommandResult result) {
        queue->post([pending, result = std::move(result)] { pending->answer(result); });
    };
    boost::system::error_code ec;
    json::value request = json::parse(text, ec);
    const json::object* o = ec ? nullptr : request.if_object();
    const json::value* kind_value = o ? o->if_contains("kind") : nullptr;
    const json::string* kind = kind_value ? kind_value->if_string() : nullptr;
    if (!kind) {
        reply(refusal("Malformed request"));
        return;
    }
    if (*kind == request_kind::invoke) {
        const json::value* name_value = o->if_contains("name");
        const json::string* name = name_value ? name_value->if_string() : nullptr;
        if (!name) {
            reply(refusal("Malformed request"));
        } else if (!is_granted(*name)) {
            reply(refusal("Command " + std::string{*name} + " not allowed"));
        } else if (!hooks.command(*name, reply)) {
            reply(refusal(unknown_command_error(*name)));
        }
    } else if (*kind == request_kind::listen || *kind == request_kind::unlisten) {
        const json::value* event_value = o->if_contains("event");
        const json::string* event = event_value ? event_value->if_string() : nullptr;
        if (!event || !is_valid_event_name(*event))
            reply(refusal("Invalid event name"));
        else
            reply(json::value{});
    } else if (*kind == request_kind::version) {
        reply(json::value(QUIBEL_VERSION));
    } else {
        reply(refusal("Request " + std::string{*kind} + " not allowed"));
    }
}

namespace {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* state = static_cast<State*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    // The bridge sends JSON text; anything else is not one of its requests.
    GChars text{jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr};
    state->handle_request(text ? text.get() : "", pending);
    return TRUE;
}

void open_externally(State* state, const char* uri) {
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(GTK_WINDOW(state->window), uri, gtk_get_current_event_time(),
                                &error)) {
        write_diagnostic(std::string{"Error while opening a link: "} +
                         (error ? error->message : "unknown error"));
        g_clear_error(&error);
    }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;

    // The window shows the embedded page and nothing else; no second window opens.
    if (!new_window && is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    bool link_click =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    guint modifiers = webkit_navigation_action_get_modifiers(action);
    bool modified = (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    if (link_click && (new_window || modified) && is_openable(uri)) open_externally(state, uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<State*>(data)->page_loaded = true;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    auto* state = static_cast<State*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                          ? "exceeded its memory limit"
                          : "was ended";
    // A page that never came up cannot be shown at all; a later loss is recovered by a reload.
    if (!state->page_loaded) {
        write_diagnostic(std::string{"error while running quibel-proxy application: the web "
                                     "view could not show the page: its process "} +
                         why);
        state->finish(build_failure_status);
        return;
    }
    write_diagnostic(std::string{"The web view's process "} + why + "; reloading the page");
    state->page_loaded = false;
    webkit_web_view_reload(view);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* state = static_cast<State*>(data);
    // Before the core is set up the proxy cannot be on, so the window may simply close.
    if (!state->started) return FALSE;
    // True keeps the window: the core has told the page to ask the user.
    return state->hooks.close_requested() ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* state = static_cast<State*>(data);
    state->window = nullptr;
    state->view = nullptr;
    state->finish(0);
}

GtkWidget* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* state = static_cast<State*>(data);
    return state->view ? GTK_WIDGET(state->view) : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, window_title);
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

// The installed icon when there is one; otherwise the page's own, so a build run from its
// folder still shows one.
void set_window_icon(GtkWindow* window) {
    if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), app_icon)) {
        gtk_window_set_icon_name(window, app_icon);
        return;
    }
    const assets::Asset* icon = assets::find("/favicon.png");
    if (!icon) return;
    GPtr<GdkPixbufLoader> loader{gdk_pixbuf_loader_new()};
    bool loaded =
        gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(icon->bytes.data()),
                                icon->bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader.get(), nullptr);
    if (GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr)
        gtk_window_set_icon(window, pixbuf);
}

gboolean on_termination_signal(gpointer data) {
    static_cast<State*>(data)->finish(0);
    return G_SOURCE_CONTINUE;
}

} // namespace

bool GtkShell::State::build() {
    std::string data_dir = data_directory();
    std::string cache_dir = cache_directory();
    GPtr<WebKitWebsiteDataManager> data{
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr)};
    if (!data) return false;
    context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    if (!context) return false;
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context.get(), app_scheme, serve_app_file, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
    if (options.automation) {
        webkit_web_context_set_automation_allowed(context.get(), TRUE);
        g_signal_connect(context.get(), "automation-started", G_CALLBACK(on_automation_started),
                         this);
    }

    content.reset(webkit_user_content_manager_new());
    std::string bridge{assets::bridge_script()};
    WebKitUserScript* script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
    g_signal_connect(content.get(), message_signal, G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content.get(), message_channel, nullptr);

    GPtr<WebKitSettings> settings{webkit_settings_new_with_settings(
        "enable-javascript", TRUE, "enable-developer-extras", FALSE,
        "javascript-can-open-windows-automatically", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, nullptr)};
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) return false;
    // Floating until the window takes it.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                        "user-content-manager", content.get(), "settings",
                                        settings.get(), "is-controlled-by-automation",
                                        options.automation ? TRUE : FALSE, nullptr));
    if (!view) return false;
    gtk_window_set_title(GTK_WINDOW(window), window_title);
    gtk_window_set_default_size(GTK_WINDOW(window), window_width, window_height);
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    gtk_window_set_decorated(GTK_WINDOW(window), TRUE);
    set_window_icon(GTK_WINDOW(window));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    return true;
}

GtkShell::GtkShell(Key, Options options) : state_(std::make_shared<State>(options)) {}

GtkShell::~GtkShell() {
    for (guint source : state_->signal_sources)
        g_source_remove(source);
    if (state_->window) {
        g_signal_handlers_disconnect_by_data(state_->window, state_.get());
        gtk_widget_destroy(state_->window);
    }
}

std::unique_ptr<GtkShell> GtkShell::open(Options options, std::string& why) {
    g_set_prgname("quibel-proxy");
    g_set_application_name("Quibel Activities Proxy");
    if (!gtk_init_check(nullptr, nullptr)) {
        why = "cannot open the display";
        return nullptr;
    }
    return std::make_unique<GtkShell>(Key{}, options);
}

int GtkShell::run(ShellHooks hooks) {
    State& state = *state_;
    state.hooks = std::move(hooks);
    if (!state.build()) {
        write_diagnostic("error while running quibel-proxy application: the window or its web "
                         "view could not be created");
        return build_failure_status;
    }

    // GLib's handler works on whichever thread the signal lands.
    for (int signal : {SIGINT, SIGTERM})
        state.signal_sources.push_back(g_unix_signal_add(signal, on_termination_signal, &state));

    gtk_widget_show_all(state.window);
    auto app = std::make_shared<GtkApp>(state_, state.queue);
    // The core's handle is in place before the page can ask anything of it.
    state.queue->post([&state, app] {
        state.hooks.setup(app);
        state.started = true;
        if (state.view) webkit_web_view_load_uri(state.view, start_uri);
    });
    g_main_loop_run(state.loop.get());
    return state.exit_status.value_or(0);
}

} // namespace quibel
