// The application's core: its shared records, the host commands, the close flow and start-up.
#include "app/core.hpp"

#include "app/settings.hpp"
#include "events/page_events.hpp"
#include "server/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <thread>

namespace quibel {

namespace {

// The signal goes out on every status change, on or off. A truthy result from send is taken as
// failure and only reported. The status already set by the caller stays in place either way.
void send_shutdown(const ProxyState& s) {
    if (s.ws_shutdown_tx.send(ShutdownSignal{}))
        write_diagnostic("Error while requesting to shutdown websockets. Probably no client is "
                         "connected to a robot. Error: " +
                         std::string{channel_closed_text});
}

// The steps run in this order under the lock: store the status, tell WebSocket clients, tell the
// page, then ask the sockets to shut down. So each observer already sees the new status when it is
// notified.
void set_proxy_status(const SharedProxyState& state, bool value) {
    // One lock for the whole change, so observers see each call's effects together.
    state->with([&](ProxyState& s) {
        s.status = value;
        broadcast_event_to_ws(s.ws_events_tx, Event::status_set(value));
        emit_event_to_gui(event_name::proxy_status, GuiStatusEvent{value});
        send_shutdown(s);
    });
}

} // namespace

void spawn_server(const Core& core, ServerObserver observer) {
    // Any exception that escapes start_server reaches report_errors and becomes one diagnostic
    // line. It is not rethrown, so the executor's loop keeps serving.
    net::co_spawn(core.executor,
                  start_server(core.proxy_state, core.server_status, core.connection_executors,
                               core.lockdown, std::move(observer)),
                  report_errors);
}

Core make_core(net::any_io_executor executor, ExecutorSource connections, std::uint16_t port) {
    // The event sender is copied into ProxyState and also kept in Core. The shutdown channel is
    // moved into ProxyState only, so the state is its sole holder.
    auto events_tx = EventChannel::create(event_channel_retention);
    auto shutdown_tx = Broadcast<ShutdownSignal>::create(channel_capacity);
    auto proxy_state = std::make_shared<Guarded<ProxyState>>(
        ProxyState{false, std::nullopt, events_tx, std::move(shutdown_tx)});
    // The server starts out as not running on the configured port. Only start_server changes that.
    auto server_status =
        std::make_shared<Guarded<ServerStatus>>(ServerStatus{port, false, std::nullopt});
    return Core{std::move(executor), std::move(proxy_state), std::move(server_status),
                std::move(events_tx), std::move(connections)};
}

void start_proxy(const SharedProxyState& state) { set_proxy_status(state, true); }

void stop_proxy(const SharedProxyState& state) { set_proxy_status(state, false); }

json::value get_proxy_state(const SharedProxyState& state) {
    // Both fields are copied under one lock, so status and ip come from the same moment. The JSON
    // is built after the lock is released.
    auto [status, ip] = state->with([](ProxyState& s) { return std::pair{s.status, s.ip}; });
    json::object o;
    o["status"] = status;
    o["ip"] = ip_to_json(ip);
    return o;
}

json::value get_server_status(const SharedServerStatus& status) {
    return json::value_from(status->with([](ServerStatus& s) { return s; }));
}

CommandResult retry_start_server(const Core& core) {
    // While is_running is set, a second attempt is refused. Otherwise a new attempt is spawned and
    // the reply is null at once, before the attempt's outcome is known.
    if (core.server_status->with([](ServerStatus& s) { return s.is_running; }))
        return CommandResult{boost::system::in_place_error, "server is already running"};
    spawn_server(core);
    return json::value{};
}

bool dispatch_command(const Core& core, std::string_view name, Reply reply,
                      std::shared_ptr<AppHandle> app) {
    // The asynchronous ones run on the runtime and reply from there.
    auto later = [&](auto work) {
        net::post(core.executor, [work = std::move(work), reply = std::move(reply)]() mutable {
            // The reply runs on the core's executor thread, not on the thread that dispatched the
            // command.
            reply(work());
        });
    };
    if (name == "start_proxy") {
        later([s = core.proxy_state] {
            start_proxy(s);
            return CommandResult{json::value{}};
        });
    } else if (name == "stop_proxy") {
        later([s = core.proxy_state] {
            stop_proxy(s);
            return CommandResult{json::value{}};
        });
    } else if (name == "get_proxy_state") {
        later([s = core.proxy_state] { return CommandResult{get_proxy_state(s)}; });
    } else if (name == "get_server_status") {
        reply(get_server_status(core.server_status));
    } else if (name == "retry_start_server") {
        reply(retry_start_server(core));
    } else if (name == "close_app") {
        // The handle moved into the task keeps the app alive until the task runs. The reply is
        // sent after exit(0) returns.
        later([app = std::move(app)] {
            app->exit(0);
            return CommandResult{json::value{}};
        });
    } else {
        // For an unknown name the reply is never called. It is destroyed with this frame.
        return false;
    }
    return true;
}

bool on_close_requested(const SharedProxyState& state) {
    return state->with([](ProxyState& s) {
        // Closing is allowed while the proxy is stopped. While it runs, the close is cancelled and
        // the page is told instead.
        if (!s.status) return false;
        emit_event_to_gui(event_name::app_close_requested, nullptr);
        return true;
    });
}

int run(Shell& shell) {
    // Worker threads serve the network; the calling thread belongs to the shell.
    unsigned workers = std::max(2u, std::thread::hardware_concurrency());
    Runtime runtime{workers};
    Settings settings = read_settings(default_settings_files(), default_port);
    Core core = make_core(runtime.executor(), runtime.source(), settings.port);
    // This assignment must happen before the shell calls the setup hook. spawn_server reads
    // core.lockdown when it starts the server.
    core.lockdown = std::make_shared<const Lockdown>(std::move(settings.lockdown));

    ShellHooks hooks;
    // The app handle is stored before the server is spawned, so commands that arrive afterwards
    // can find it.
    hooks.setup = [&core](std::shared_ptr<AppHandle> app) {
        set_app_handle(std::move(app));
        spawn_server(core);
    };
    hooks.command = [&core](std::string_view name, Reply reply) {
        return dispatch_command(core, name, std::move(reply), app_handle_or_null());
    };
    hooks.close_requested = [state = core.proxy_state] { return on_close_requested(state); };

    // This call blocks until the shell's loop ends. The hooks hold `core` by reference, so `core`
    // must outlive the call. Afterwards every worker loop is stopped and joined.
    int status = shell.run(std::move(hooks));
    runtime.stop();
    return status;
}

} // namespace quibel
