// The local server: binding 127.0.0.1, its status, and accepting connections.
#include "server/listener.hpp"

#include "events/errors.hpp"
#include "events/page_events.hpp"
#include "forward/robot_client.hpp"
#include "platform/platform.hpp"
#include "server/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <mutex>

namespace quibel {

using tcp = net::ip::tcp;

namespace {

constexpr int listen_backlog = 128;

// Start attempts never overlap, so a late loser cannot overwrite a running status.
std::mutex start_mutex;

// The pending connection went away before it was taken: the next one is taken at once.
bool is_connection_error(const boost::system::error_code& ec) {
    return ec == net::error::connection_aborted || ec == net::error::connection_refused ||
           ec == net::error::connection_reset || platform::lost_before_accept(ec);
}

net::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<ServerContext> server,
                                 ExecutorSource connections) {
    auto ex = co_await net::this_coro::executor;
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(loop_executor(connections()), as_result);
        if (ec) {
            if (is_connection_error(ec)) continue;
            if (ec == net::error::operation_aborted && !acceptor.is_open()) co_return;
            // Out of descriptors and the like: give the system a moment.
            net::steady_timer pause{ex, std::chrono::seconds(1)};
            co_await pause.async_wait(as_result);
            continue;
        }
        // Small replies and relayed messages go out at once, not after the peer's delayed ACK.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        serve_connection(std::move(socket), server);
    }
}

// One bind attempt, with its outcome recorded and announced; false when nothing is to be
// served. Plain code: the start lock is never held across a suspension.
bool bind_and_announce(tcp::acceptor& acceptor, const SharedServerStatus& server_status) {
    std::lock_guard attempt{start_mutex};
    if (server_status->with([](ServerStatus& s) { return s.is_running; })) return false;
    auto port = server_status->with([](ServerStatus& s) { return s.port; });
    boost::system::error_code ec;
    tcp::endpoint endpoint{net::ip::make_address_v4("127.0.0.1"), port};
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) platform::prepare_listener(acceptor, ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(listen_backlog, ec);
    if (ec) {
        bool in_use = platform::port_taken(ec);
        if (!in_use) write_diagnostic("proxy listen bind failed: " + ec.message());
        set_server_status(server_status, false,
                          in_use ? std::optional{ServerErrorReason::port_already_in_use}
                                 : std::nullopt);
        return false;
    }
    set_server_status(server_status, true, std::nullopt);
    return true;
}

} // namespace

void set_server_status(const SharedServerStatus& server_status, bool is_running,
                       std::optional<ServerErrorReason> error_reason) {
    server_status->with([&](ServerStatus& s) {
        s.is_running = is_running;
        s.error_reason = error_reason;
    });
    emit_server_status(server_status);
}

void emit_server_status(const SharedServerStatus& server_status) {
    auto copy = server_status->with([](ServerStatus& s) { return s; });
    emit_event_to_gui(event_name::server_status, copy);
}

net::awaitable<void> start_server(SharedProxyState proxy_state, SharedServerStatus server_status,
                                  ExecutorSource connections, SharedLockdown lockdown,
                                  ServerObserver observer) {
    if (!connections || !lockdown) internal_fault("a server needs its loops and its lockdown");
    auto ex = co_await net::this_coro::executor;
    tcp::acceptor acceptor{ex};
    if (!bind_and_announce(acceptor, server_status)) co_return;
    auto port = acceptor.local_endpoint().port();
    if (observer.on_listening) observer.on_listening(port);

    auto server = std::make_shared<ServerContext>(proxy_state->with([&](ProxyState& s) {
        return ServerContext{proxy_state, s.ws_events_tx, s.ws_shutdown_tx, nullptr, lockdown, port};
    }));
    server->client = std::make_shared<HttpClient>(acceptor.local_endpoint());
    co_await accept_loop(std::move(acceptor), std::move(server), std::move(connections));
}

} // namespace quibel
