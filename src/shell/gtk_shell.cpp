// The desktop window: a WebKitGTK view of the embedded page and its bridge to the core.
#include "gtk_shell.hpp"

#include "events/errors.hpp"
#include "assets.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace quibel {

namespace {

// Names the running copy on the session bus; the desktop file and metainfo use it too.
constexpr const char* application_id = QUIBEL_APP_ID;
constexpr const char* app_scheme = "quibel";
constexpr const char* app_host = "app";
constexpr const char* start_uri = "quibel://app/index.html";
constexpr const char* window_title = "quibel-proxy";
constexpr const char* app_icon = "quibel-proxy";
constexpr int window_width = 800;
constexpr int window_height = 600;
constexpr const char* message_channel = "quibel";
constexpr const char* message_signal = "script-message-with-reply-received::quibel";
// The page's one remembered setting, kept by the host because the web view keeps nothing.
constexpr std::string_view locale_key = "quibel-proxy.locale";
constexpr std::size_t locale_max_size = 35;
// The window is shown when the page says it has drawn its content, or after this long.
constexpr guint show_at_latest_ms = 10000;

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
constexpr std::string_view ready = "ready";
constexpr std::string_view store = "store";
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

std::string locale_file() {
    GChars file{g_build_filename(g_get_user_data_dir(), "quibel-proxy", "locale", nullptr)};
    return file.get();
}

// A language tag or a code: what the page stores, and nothing that needs care in a script.
bool is_storable_locale(std::string_view value) {
    if (value.empty() || value.size() > locale_max_size) return false;
    for (char c : value)
        if (!g_ascii_isalnum(c) && c != '-' && c != '_') return false;
    return true;
}

std::string read_stored_locale() {
    gchar* text = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(locale_file().c_str(), &text, &size, nullptr)) return {};
    GChars owned{text};
    std::string value{text, size};
    while (!value.empty() && g_ascii_isspace(value.back()))
        value.pop_back();
    return is_storable_locale(value) ? value : std::string{};
}

bool write_stored_locale(std::string_view value) {
    GError* error = nullptr;
    std::string text = std::string{value} + "\n";
    bool written = g_mkdir_with_parents(data_directory().c_str(), 0700) == 0 &&
                   g_file_set_contents_full(locale_file().c_str(), text.c_str(),
                                            static_cast<gssize>(text.size()),
                                            G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error);
    if (!written)
        write_diagnostic(std::string{"Error while keeping the language choice: "} +
                         (error ? error->message : g_strerror(errno)));
    g_clear_error(&error);
    return written;
}

} // namespace

struct GtkShell::State {
    explicit State(Options o) : options(o) {}

    Options options;
    std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
    ShellHooks hooks;

    // Main thread only. The window owns the view; both are cleared when the window goes.
    GPtr<GtkApplication> application;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GPtr<WebKitWebContext> context;
    GPtr<WebKitUserContentManager> content;
    std::string stored_locale = read_stored_locale();
    bool shown = false;
    guint show_timer = 0;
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

    // Main thread only: the first call maps the window, later ones bring it forward.
    void show() {
        if (!window) return;
        if (show_timer) g_source_remove(show_timer);
        show_timer = 0;
        if (!shown) gtk_widget_show_all(window);
        shown = true;
        gtk_window_present(GTK_WINDOW(window));
    }

    void handle_request(std::string_view text, const std::shared_ptr<PendingReply>& pending);
    void install_scripts();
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
    } else if (*kind == request_kind::ready) {
        if (!shown) show();
        reply(json::value{});
    } else if (*kind == request_kind::store) {
        const json::value* key_value = o->if_contains("key");
        const json::value* stored_value = o->if_contains("value");
        const json::string* key = key_value ? key_value->if_string() : nullptr;
        const json::string* value = stored_value ? stored_value->if_string() : nullptr;
        if (!key || *key != locale_key) {
            reply(refusal("Only " + std::string{locale_key} + " is kept"));
        } else if (!value || !is_storable_locale(*value)) {
            reply(refusal("Invalid value"));
        } else if (*value == stored_locale) {
            reply(json::value{});
        } else if (!write_stored_locale(*value)) {
            reply(refusal("Could not keep the value"));
        } else {
            stored_locale = *value;
            // A page loaded again after a crash of the web process starts from the new value.
            install_scripts();
            reply(json::value{});
        }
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

// A desktop application has no browser menu: no Back, Reload or Inspect.
gboolean refuse_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                             gpointer) {
    return TRUE;
}

bool is_reload_key(const GdkEventKey* key) {
    guint modifiers = key->state & gtk_accelerator_get_default_mod_mask();
    guint keyval = gdk_keyval_to_lower(key->keyval);
    return keyval == GDK_KEY_F5 || keyval == GDK_KEY_Reload ||
           (keyval == GDK_KEY_r && (modifiers & GDK_CONTROL_MASK));
}

// The window sees keys before the web view; reloading would only restart the page.
gboolean on_key_press(GtkWidget*, GdkEventKey* key, gpointer) {
    return is_reload_key(key) ? TRUE : FALSE;
}

// Another launch on this desktop asks for the window.
void on_activate(GApplication*, gpointer data) {
    auto* state = static_cast<State*>(data);
    // Before the page is ready the window appears by itself, and then in front.
    if (state->shown) state->show();
}

gboolean on_show_at_latest(gpointer data) {
    auto* state = static_cast<State*>(data);
    state->show_timer = 0;
    state->show();
    return G_SOURCE_REMOVE;
}

gboolean on_termination_signal(gpointer data) {
    static_cast<State*>(data)->finish(0);
    return G_SOURCE_CONTINUE;
}

} // namespace

// The page's start-up scripts, in order: the remembered language put back into the page's
// storage, then the bridge, which sends later choices to the host.
void GtkShell::State::install_scripts() {
    webkit_user_content_manager_remove_all_scripts(content.get());
    std::vector<std::string> sources;
    if (!stored_locale.empty())
        sources.push_back("try { localStorage.setItem(" +
                          json::serialize(json::string{locale_key}) + ", " +
                          json::serialize(json::string{stored_locale}) + "); } catch {}");
    sources.emplace_back(assets::bridge_script());
    for (const auto& source : sources) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        webkit_user_script_unref(script);
    }
}

bool GtkShell::State::build() {
    // Nothing of the web view goes to disk: no cache, no storage, no salts.
    context.reset(webkit_web_context_new_ephemeral());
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
    install_scripts();
    g_signal_connect(content.get(), message_signal, G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content.get(), message_channel, nullptr);

    GPtr<WebKitSettings> settings{webkit_settings_new_with_settings(
        "enable-javascript", TRUE, "enable-developer-extras", FALSE,
        "javascript-can-open-windows-automatically", FALSE,
        "enable-back-forward-navigation-gestures", FALSE,
        // One small page: drawing it without the GPU starts seconds sooner where there is none
        // and costs nothing visible where there is.
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr)};
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) return false;
    if (application) gtk_window_set_application(GTK_WINDOW(window), application.get());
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
    g_signal_connect(view, "context-menu", G_CALLBACK(refuse_context_menu), this);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    return true;
}

GtkShell::GtkShell(Key, Options options, GtkApplication* application)
    : state_(std::make_shared<State>(options)) {
    state_->application.reset(application);
}

GtkShell::~GtkShell() {
    for (guint source : state_->signal_sources)
        g_source_remove(source);
    if (state_->show_timer) g_source_remove(state_->show_timer);
    if (state_->application)
        g_signal_handlers_disconnect_by_data(state_->application.get(), state_.get());
    if (state_->window) {
        g_signal_handlers_disconnect_by_data(state_->window, state_.get());
        gtk_widget_destroy(state_->window);
    }
}

GtkShell::Opened GtkShell::open(Options options) {
    g_set_prgname("quibel-proxy");
    g_set_application_name("Quibel Activities Proxy");
    Opened opened;
    if (!gtk_init_check(nullptr, nullptr)) {
        opened.why = "cannot open the display";
        return opened;
    }
    // Without a session bus the registration succeeds as a lone copy: each launch its own.
    GPtr<GtkApplication> application{
        gtk_application_new(application_id, G_APPLICATION_DEFAULT_FLAGS)};
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(application.get()), nullptr, &error)) {
        write_diagnostic(std::string{"Error while looking for a running copy: "} +
                         (error ? error->message : "unknown error"));
        g_clear_error(&error);
        application.reset();
    } else if (g_application_get_is_remote(G_APPLICATION(application.get()))) {
        g_application_activate(G_APPLICATION(application.get()));
        // The request is sent asynchronously; it must leave before this process does.
        if (GDBusConnection* bus =
                g_application_get_dbus_connection(G_APPLICATION(application.get())))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        std::fputs("quibel-proxy: already running; its window was brought forward\n", stderr);
        opened.handed_over = true;
        return opened;
    }
    opened.shell = std::make_unique<GtkShell>(Key{}, options, application.release());
    return opened;
}

int GtkShell::run(ShellHooks hooks) {
    State& state = *state_;
    state.hooks = std::move(hooks);
    // The server starts first, while the web view is built and the page loads. The core's
    // handle is in place before the page can ask anything of it; events it emits meanwhile
    // wait in the queue for the loop.
    state.hooks.setup(std::make_shared<GtkApp>(state_, state.queue));
    state.started = true;
    if (!state.build()) {
        write_diagnostic("error while running quibel-proxy application: the window or its web "
                         "view could not be created");
        return build_failure_status;
    }

    // GLib's handler works on whichever thread the signal lands.
    for (int signal : {SIGINT, SIGTERM})
        state.signal_sources.push_back(g_unix_signal_add(signal, on_termination_signal, &state));

    if (state.application)
        g_signal_connect(state.application.get(), "activate", G_CALLBACK(on_activate), &state);

    // The window stays hidden until the page has drawn its content, so no empty window shows.
    webkit_web_view_load_uri(state.view, start_uri);
    state.show_timer = g_timeout_add(show_at_latest_ms, on_show_at_latest, &state);
    g_main_loop_run(state.loop.get());
    return state.exit_status.value_or(0);
}

} // namespace quibel
