#include "server.hpp"

#include "env_override.hpp"
#include "http.hpp"
#include "lib.hpp"
#include "proxy_gate.hpp"
#include "websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

// GCC 12 at -O3 takes the coroutine frames' recycled allocation, inlined into the accept
// loop, for a mismatched new and free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quibel {

namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

// Awaiting with this yields the error code and results as a tuple instead of throwing, so each
// failure is checked where it happens.
constexpr auto as_result = net::as_tuple(net::use_awaitable);

// Connections the system may queue before accept_loop takes them.
constexpr int listen_backlog = 128;
// Most room reserved ahead of one body read, however large its Content-Length.
constexpr std::uint64_t body_read_size = 64 * 1024;
// Read buffer capacity above which it is shrunk after a request, so an idle keep-alive connection
// does not keep a large body's room.
constexpr std::size_t kept_read_room = 8 * 1024;

// Start attempts never overlap, so a late loser cannot overwrite a running status.
std::mutex start_mutex;

// Case-insensitive equality of byte strings; the cast to unsigned char keeps tolower defined for
// bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Whether a comma-separated header list holds token, ignoring case and surrounding spaces and
// tabs; for example "keep-alive, Upgrade" holds "upgrade" at its second item, and empty items
// never match.
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        auto item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes form encoding: '+' becomes a space and %XX with two hex digits becomes that byte, so
// "a+b%2Fc" gives "a b/c"; a '%' not followed by two hex digits, as in "%zz", is kept literally.
std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
                   hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// True only when the whole reply was written without error.
template <class Body>
net::awaitable<bool> write_reply(tcp::socket& stream, http::response<Body>& reply) {
    auto [ec, n] = co_await http::async_write(stream, reply, as_result);
    co_return !ec;
}

// Sends a refusal and closes without resetting the connection, so the client gets to read
// the answer even when it is still sending.
net::awaitable<void> drain(tcp::socket& stream) {
    // Reads and discards what the client still sends, in 16 KiB steps, until it closes, an error
    // occurs or 4 MiB have gone by.
    std::array<char, 16 * 1024> sink;
    std::size_t drained = 0;
    while (drained < 4 * 1024 * 1024) {
        auto [rec, n] = co_await stream.async_read_some(net::buffer(sink), as_result);
        if (rec) break;
        drained += n;
    }
}

net::awaitable<void> refuse(tcp::socket& stream, HttpReply reply) {
    using namespace net::experimental::awaitable_operators;
    // Connection: close goes out with every refusal, since the connection ends here whatever the
    // client asked.
    reply.keep_alive(false);
    if (!co_await write_reply(stream, reply)) co_return;
    boost::system::error_code ec;
    // Half-closing the send side tells the client the answer is complete, while its incoming bytes
    // are still read below.
    stream.shutdown(tcp::socket::shutdown_send, ec);
    net::steady_timer limit{stream.get_executor(), std::chrono::seconds(2)};
    // Whichever finishes first cancels the other, so a refusal holds the connection at most 2 s
    // after the write.
    co_await (drain(stream) || limit.async_wait(as_result));
}

// Content-Type is set only for a non-empty body; prepare_payload then fills in the length.
HttpReply plain_reply(http::status status, unsigned version, std::string body) {
    HttpReply reply{status, version};
    if (!body.empty()) reply.set(http::field::content_type, "text/plain; charset=utf-8");
    reply.body() = std::move(body);
    reply.prepare_payload();
    return reply;
}

// Everything one successful start attempt shares with its connections.
struct Routes {
    SharedProxyState state;
    EventSender events_tx;
    ShutdownSender shutdown_tx;
    // Null at construction; start_server sets it right after building Routes.
    SharedHttpClient client;
    SharedLockdown lockdown;
    std::uint16_t port = 0; // the bound one, which Host headers name
};

// The upgrades below run in the connection's frame; a session they open lives on apart from
// it, so nothing of the request, its parser or the read buffer stays with the session.

net::awaitable<void> open_control_plane(tcp::socket& stream, http::request<http::string_body>& req,
                                        const std::shared_ptr<Routes>& routes) {
    auto ex = stream.get_executor();
    // Subscribed before the handshake completes, so nothing sent meanwhile is lost.
    EventReceiver rx = routes->events_tx.subscribe(ex);
    // The socket moves into the WebSocket stream, leaving the caller's stream empty, which is why
    // serve_connection returns right after an upgrade.
    WsStream ws{std::move(stream)};
    // The handshake is answered from the request the HTTP parser already read, not read again from
    // the socket.
    auto [ec] = co_await ws.async_accept(req, as_result);
    if (ec) co_return;
    websocket_handler_control_plane(std::move(ws), routes->state, std::move(rx), routes->events_tx,
                                    routes->lockdown);
}

net::awaitable<void> open_relay(tcp::socket& stream, http::request<http::string_body>& req,
                                const std::shared_ptr<Routes>& routes) {
    auto ex = stream.get_executor();
    // Subscribed before the gate, so any later signal reaches this session.
    ShutdownReceiver shutdown_rx = routes->shutdown_tx.subscribe(ex);
    // Checked before the handshake, so a refused relay gets a plain HTTP answer instead of an
    // opened WebSocket.
    auto target = target_from_proxy_state(routes->state);
    if (!target) {
        // The event's kind and message follow the reason: a stopped proxy or a missing robot
        // address.
        bool off = target.error() == GateRefusal::proxy_not_running;
        broadcast_event_to_ws(routes->events_tx,
                              Event::error(off ? kind::proxy_not_running_ws : kind::no_ip_ws,
                                           std::string{off ? message::proxy_not_running
                                                           : message::no_ip}));
        // 404 with no body and Connection: close; the connection ends after it whether or not the
        // write succeeds.
        HttpReply reply{http::status::not_found, req.version()};
        reply.keep_alive(false);
        reply.prepare_payload();
        co_await write_reply(stream, reply);
        co_return;
    }
    // Copied into owned strings before the handshake, for the relay coroutine to take.
    std::string path{target_path(req.target())};
    QueryMap query = parse_query(target_query(req.target()));
    WsStream ws{std::move(stream)};
    auto [ec] = co_await ws.async_accept(req, as_result);
    if (ec) co_return;
    // Spawned on the connection's own executor with report_errors as its completion; this
    // coroutine then returns and leaves the streams to the relay.
    net::co_spawn(ex,
                  websocket_handler(routes->client, std::move(shutdown_rx), routes->events_tx,
                                    std::move(ws), *target, std::move(path), std::move(query)),
                  report_errors);
}

// Where a request's head is enough to refuse it: what answer, if any.
std::optional<HttpReply> refuse_head(const http::request_header<>& head) {
    // Origin form, absolute form, or "*" for OPTIONS: any other target names nothing here.
    std::string_view target = head.target();
    bool absolute = [&] {
        auto uri = boost::urls::parse_absolute_uri(target);
        return uri && uri->has_authority();
    }();
    // For example "index.html" is refused with 400, and "*" passes only with OPTIONS; refusals
    // here always say HTTP/1.1.
    if (!target.starts_with("/") && !absolute &&
        !(target == "*" && head.method() == http::verb::options))
        return plain_reply(http::status::bad_request, 11, "Bad request target");
    // The body's framing must be plain chunked or a length: with any other coding last, where
    // the body ends is unknown, and what follows it could pass for a request of its own.
    if (head.find(http::field::transfer_encoding) == head.end()) return std::nullopt;
    // Repeated Transfer-Encoding headers are joined into one list, so separate "gzip" and
    // "chunked" headers read as "gzip,chunked".
    std::string codings;
    auto [first, last] = head.equal_range(http::field::transfer_encoding);
    for (auto it = first; it != last; ++it) {
        if (!codings.empty()) codings += ',';
        codings += it->value();
    }
    http::opt_token_list list{codings};
    std::vector<std::string_view> tokens;
    // A malformed list leaves tokens empty, which the next check refuses as bad framing.
    if (http::validate_list(list))
        for (auto token : list) tokens.emplace_back(token.data(), token.size());
    // "chunked" alone passes; "chunked, gzip", or any coding in an HTTP/1.0 request, gets 400, and
    // "gzip, chunked" gets 501 since only a lone chunked coding is taken.
    if (tokens.empty() || !beast::iequals(tokens.back(), "chunked") || head.version() < 11)
        return plain_reply(http::status::bad_request, 11, "Bad request framing");
    if (tokens.size() > 1)
        return plain_reply(http::status::not_implemented, 11, "Transfer coding not supported");
    return std::nullopt;
}

// Serves the connection's requests in turn until the client closes, a reply ends the connection,
// an error occurs or an upgrade takes the socket; the buffer outlives each request, so bytes
// already sent for the next one are kept.
net::awaitable<void> serve_connection(tcp::socket stream, std::shared_ptr<Routes> routes) {
    beast::flat_buffer buffer;
    for (;;) {
        // A parser handles one message only, so each request gets a fresh one with its limits.
        http::request_parser<ReceivedBody> parser;
        parser.header_limit(max_header_size);
        parser.body_limit(max_body_size);
        // Only the head first: refusals, routing and the lockdown check are decided before any
        // body byte is read.
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, as_result);
        if (ec) {
            // A closed or broken connection gets no answer; a bad request gets one.
            if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
                ec.category() != http::make_error_code(http::error::bad_method).category())
                co_return;
            // Header overflow maps to 431, a body over the limit to 413, and any other parse error
            // to 400.
            auto status = ec == http::error::header_limit
                              ? http::status::request_header_fields_too_large
                          : ec == http::error::body_limit ? http::status::payload_too_large
                                                          : http::status::bad_request;
            std::string reason = status == http::status::bad_request
                                     ? "Bad request"
                                     : status == http::status::payload_too_large
                                           ? "Request body too large"
                                           : "Request header too large";
            co_await refuse(stream, plain_reply(status, 11, std::move(reason)));
            co_return;
        }
        if (auto refusal = refuse_head(parser.get())) {
            co_await refuse(stream, std::move(*refusal));
            co_return;
        }
        // Taken from the parser before the body is read; when present it replaces the fields of
        // the released request below.
        auto head_fields = head_fields_if_chunked(parser);
        const auto& head = parser.get();
        Route route = select_route(head);
        bool opens_websocket = route == Route::control_plane || route == Route::relay;
        // Upgrades are marked so the lockdown can judge them apart, and it sees the bound port; a
        // refusal carries the status it names and no body.
        if (auto refusal = routes->lockdown->refusal(head, opens_websocket, routes->port)) {
            co_await refuse(stream, plain_reply(*refusal, head.version(), {}));
            co_return;
        }

        // An upgrade request's body, if any, is read whole before the request is handed over.
        if (route == Route::control_plane || route == Route::relay) {
            if (!parser.is_done()) {
                auto [ec2, n2] = co_await http::async_read(stream, buffer, parser, as_result);
                if (ec2) co_return;
            }
            auto req = to_string_body(parser.release());
            if (head_fields) static_cast<http::fields&>(req) = std::move(*head_fields);
            if (route == Route::control_plane)
                co_await open_control_plane(stream, req, routes);
            else
                co_await open_relay(stream, req, routes);
            // The socket has moved into a session or been answered, so this connection's loop ends
            // here.
            co_return;
        }

        // Sent only after the refusal and lockdown checks, so a refused request never gets a 100
        // Continue inviting its body.
        if (head[http::field::expect].size() > 0 && iequals(head[http::field::expect], "100-continue")) {
            http::response<http::empty_body> cont{http::status::continue_, head.version()};
            auto [ec3, n3] = co_await http::async_write(stream, cont, as_result);
            if (ec3) co_return;
        }
        // Bodies are read in large steps (the buffer's free room, 512 bytes at first), and
        // the room is given back between requests.
        if (auto length = parser.content_length(); length && *length > 0)
            buffer.reserve(buffer.size() +
                           static_cast<std::size_t>(std::min<std::uint64_t>(*length, body_read_size)));
        // Most requests have no body: the header ended them, and there is nothing to read.
        boost::system::error_code ec2;
        if (!parser.is_done()) {
            auto [bec, bn] = co_await http::async_read(stream, buffer, parser, as_result);
            ec2 = bec;
        }
        // Shrinking keeps unread bytes; a buffer grown to 64 KiB by a body goes back to fit its
        // contents before the next request.
        if (buffer.capacity() > kept_read_room) buffer.shrink_to_fit();
        if (ec2) {
            // A body over the limit gets 413; any other read failure gets 400, both in the
            // request's version.
            bool too_large = ec2 == http::error::body_limit;
            co_await refuse(stream, plain_reply(too_large ? http::status::payload_too_large
                                                          : http::status::bad_request,
                                                head.version(),
                                                too_large ? "Request body too large"
                                                          : "Failed to read the request body"));
            co_return;
        }
        auto req = to_string_body(parser.release());
        if (head_fields) static_cast<http::fields&>(req) = std::move(*head_fields);
        // Read now, before the request's fields move into the forwarded request.
        bool keep_alive = req.keep_alive();

        HttpReply reply;
        // /proxy paths that are not the control plane get an empty 404 instead of reaching the
        // robot.
        if (route == Route::reserved) {
            reply = HttpReply{http::status::not_found, req.version()};
            reply.prepare_payload();
        } else if (auto access = routes->lockdown->cross_origin(req);
                   access == CrossOrigin::refused) {
            reply = plain_reply(http::status::forbidden, req.version(), {});
        } else {
            ForwardRequest forward;
            forward.method = req.method();
            // The method's text goes along too, as it is all an unknown verb carries.
            forward.method_text = std::string{req.method_string()};
            forward.path = std::string{target_path(req.target())};
            forward.query = parse_query(target_query(req.target()));
            forward.version = req.version();
            forward.body = std::move(req.body());
            forward.headers = std::move(req.base());
            reply = co_await forward_route_handler(std::move(forward), routes->state, routes->client,
                                                   routes->events_tx);
            if (access == CrossOrigin::withheld) withhold_cors(reply.base());
        }
        reply.version(req.version());
        // Kept alive only when both the client and the reply allow it; either side asking to close
        // ends the connection after this write.
        keep_alive = keep_alive && reply.keep_alive();
        reply.keep_alive(keep_alive);
        if (!co_await write_reply(stream, reply) || !keep_alive) co_return;
    }
}

// Accept failures caused by one dropped or refused connection: the loop just takes the next.
bool is_connection_error(const boost::system::error_code& ec) {
    return ec == net::error::connection_aborted || ec == net::error::connection_refused ||
           ec == net::error::connection_reset;
}

net::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<Routes> routes,
                                 ExecutorSource connections) {
    auto ex = co_await net::this_coro::executor;
    for (;;) {
        // Each connection gets its executor from the source, or without one a strand on the accept
        // loop's executor; the socket is bound to it, so the whole connection runs there.
        net::any_io_executor home = connections ? connections() : net::make_strand(ex);
        auto [ec, socket] = co_await acceptor.async_accept(home, as_result);
        if (ec) {
            if (is_connection_error(ec)) continue;
            // Closing the acceptor aborts the pending accept and ends the loop; an abort while it
            // is still open is waited out like any other failure.
            if (ec == net::error::operation_aborted && !acceptor.is_open()) co_return;
            // Out of descriptors and the like: give the system a moment.
            net::steady_timer pause{ex, std::chrono::seconds(1)};
            co_await pause.async_wait(as_result);
            continue;
        }
        // Small replies and relayed messages go out at once, not after the peer's delayed ACK.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto socket_ex = socket.get_executor();
        // Each connection holds its own reference to Routes, so the shared state lasts as long as
        // any connection does.
        net::co_spawn(socket_ex, serve_connection(std::move(socket), routes), report_errors);
    }
}

} // namespace

// Serializes the status for the GUI; a recorded error reason is written as "port_already_in_use",
// and none as null.
void tag_invoke(const json::value_from_tag&, json::value& jv, const ServerStatus& s) {
    json::object o;
    o["port"] = s.port;
    o["is_running"] = s.is_running;
    if (s.error_reason)
        o["error_reason"] = "port_already_in_use";
    else
        o["error_reason"] = nullptr;
    jv = std::move(o);
}

void set_server_status(const SharedServerStatus& server_status, bool is_running,
                       std::optional<ServerErrorReason> error_reason) {
    // The fields change under the status's lock; the announcement then reads a fresh copy.
    server_status->with([&](ServerStatus& s) {
        s.is_running = is_running;
        s.error_reason = error_reason;
    });
    emit_server_status(server_status);
}

void emit_server_status(const SharedServerStatus& server_status) {
    // Copied under the lock, so the event is sent without holding it.
    auto copy = server_status->with([](ServerStatus& s) { return s; });
    emit_event_to_gui(event_name::server_status, copy);
}

namespace {

// One bind attempt, with its outcome recorded and announced; false when nothing is to be
// served. Plain code: the start lock is never held across a suspension.
bool bind_and_announce(tcp::acceptor& acceptor, const SharedServerStatus& server_status) {
    // Held for the whole attempt, so two starts cannot both find the server stopped and bind.
    std::lock_guard attempt{start_mutex};
    // Already running: this attempt changes nothing and announces nothing.
    if (server_status->with([](ServerStatus& s) { return s.is_running; })) return false;
    auto port = server_status->with([](ServerStatus& s) { return s.port; });
    boost::system::error_code ec;
    // Loopback only, so nothing outside this machine can connect.
    tcp::endpoint endpoint{net::ip::make_address_v4("127.0.0.1"), port};
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(listen_backlog, ec);
    if (ec) {
        // Only a taken port is recorded as a reason; other failures leave the status stopped with
        // no reason and write a diagnostic.
        bool in_use = ec == net::error::address_in_use;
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

net::awaitable<void> start_server(SharedProxyState proxy_state, SharedServerStatus server_status,
                                  ServerObserver observer, ExecutorSource connections,
                                  SharedLockdown lockdown) {
    auto ex = co_await net::this_coro::executor;
    tcp::acceptor acceptor{ex};
    if (!bind_and_announce(acceptor, server_status)) co_return;
    // Read back from the socket, so a configured port of 0 yields the one the system chose.
    auto port = acceptor.local_endpoint().port();
    if (observer.on_listening) observer.on_listening(port);

    if (!lockdown) lockdown = std::make_shared<const Lockdown>();
    // The senders are copied once under the proxy state's lock; every connection of this run uses
    // these same senders.
    auto routes = std::make_shared<Routes>(proxy_state->with([&](ProxyState& s) {
        return Routes{proxy_state, s.ws_events_tx, s.ws_shutdown_tx, nullptr, lockdown, port};
    }));
    // The robot client lives on the accept loop's executor and gets the listener's own endpoint.
    routes->client = std::make_shared<HttpClient>(ex, acceptor.local_endpoint());
    co_await accept_loop(std::move(acceptor), std::move(routes), std::move(connections));
}

// HTTP/1.1 GET with all four WebSocket headers present, Connection listing upgrade, Upgrade
// exactly websocket in any case (so "websocket, h2c" fails) and version 13; the key is only
// checked for presence.
bool is_websocket_upgrade(const http::request_header<>& req) {
    if (req.method() != http::verb::get || req.version() != 11) return false;
    auto connection = req.find(http::field::connection);
    auto upgrade = req.find(http::field::upgrade);
    auto version = req.find(http::field::sec_websocket_version);
    auto key = req.find(http::field::sec_websocket_key);
    if (connection == req.end() || upgrade == req.end() || version == req.end() ||
        key == req.end())
        return false;
    return has_token(connection->value(), "upgrade") && iequals(upgrade->value(), "websocket") &&
           version->value() == "13";
}

std::string_view target_path(std::string_view target) {
    // An absolute-form target carries a scheme and authority before its path.
    if (auto scheme = target.find("://");
        scheme != std::string_view::npos && target.find('/') > scheme) {
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view{"/"} : target.substr(slash);
    }
    return target.substr(0, target.find('?'));
}

std::string_view target_query(std::string_view target) {
    // "/a?x=1&y" gives "x=1&y"; no '?' gives an empty query.
    auto q = target.find('?');
    return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

Route select_route(const http::request_header<>& req) {
    std::string_view path = target_path(req.target());
    bool upgrade = is_websocket_upgrade(req);
    // Checked before the reserved prefix, which /proxy/status also falls under.
    if (upgrade && path == "/proxy/status") return Route::control_plane;
    // First segment exactly "proxy": "/proxy" and "/proxy/x" are reserved, "/proxyx" is not, and
    // with no second slash npos - 1 takes the rest; a reserved path wins over a relay upgrade.
    if (path.starts_with("/") && path.substr(1, path.find('/', 1) - 1) == "proxy")
        return Route::reserved;
    if (upgrade) return Route::relay;
    return Route::forward;
}

QueryMap parse_query(std::string_view query) {
    QueryMap map;
    // Pairs are split on '&', empty ones skipped, a name without '=' gets an empty value, and a
    // repeated name keeps its last value: "a=1&&b&a=2" gives a=2 and b empty.
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        if (!pair.empty()) {
            auto eq = pair.find('=');
            std::string name = utf8_lossy(form_decode(pair.substr(0, eq)));
            std::string value = eq == std::string_view::npos
                                    ? std::string{}
                                    : utf8_lossy(form_decode(pair.substr(eq + 1)));
            map[std::move(name)] = std::move(value);
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return map;
}

std::string encode_query(const QueryMap& query) {
    static constexpr char hex[] = "0123456789ABCDEF";
    auto encode = [](std::string& out, std::string_view s) {
        for (unsigned char c : s) {
            // Unreserved bytes pass, a space becomes '+', and every other byte becomes %XX in
            // upper case, so "a b/c" gives "a+b%2Fc", which form_decode turns back.
            if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
    };
    std::string out;
    // Pairs follow the map's iteration order, joined with '&', each with '=' even for an empty
    // value.
    for (const auto& [name, value] : query) {
        if (!out.empty()) out += '&';
        encode(out, name);
        out += '=';
        encode(out, value);
    }
    return out;
}

void apply_cors_headers(http::response_header<>& reply, const http::fields& request_headers) {
    // find() gives the first of repeated headers.
    auto origin = request_headers.find(http::field::origin);
    auto requested = request_headers.find(http::field::access_control_request_headers);
    // With an Origin it is echoed back and credentials are allowed, with Vary: Origin so caches
    // keep answers per origin; without one any origin is allowed.
    if (origin != request_headers.end()) {
        reply.set("access-control-allow-origin", origin->value());
        reply.set("access-control-allow-credentials", "true");
        reply.set("vary", "Origin");
    } else {
        reply.set("access-control-allow-origin", "*");
    }
    reply.set("access-control-allow-methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    // The headers a preflight asks for are allowed as asked; otherwise a fixed list is offered.
    if (requested != request_headers.end())
        reply.set("access-control-allow-headers", requested->value());
    else
        reply.set("access-control-allow-headers",
                  "Accept, Accept-Language, Content-Language, Content-Type, Authorization");
    // Preflight results may be cached for 86,400 seconds, one day.
    reply.set("access-control-max-age", "86400");
}

HttpReply build_preflight_response(const http::fields& request_headers) {
    // 204 in HTTP/1.1 with no body: the CORS headers are the whole answer.
    HttpReply reply{http::status::no_content, 11};
    apply_cors_headers(reply.base(), request_headers);
    return reply;
}

} // namespace quibel
