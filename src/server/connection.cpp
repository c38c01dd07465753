// One client connection: its requests read in turn, refused, upgraded or forwarded.
#include "server/connection.hpp"

#include "control_plane/session.hpp"
#include "forward/forward.hpp"
#include "forward/gate.hpp"
#include "forward/target.hpp"
#include "relay/session.hpp"
#include "server/routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <chrono>
#include <memory>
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

constexpr std::uint64_t body_read_size = 64 * 1024;
constexpr std::size_t kept_read_room = 8 * 1024;

template <class Body>
net::awaitable<bool> write_reply(Socket& stream, http::response<Body>& reply) {
    auto [ec, n] = co_await http::async_write(stream, reply, as_result);
    co_return !ec;
}

// Sends a refusal and closes without resetting the connection, so the client gets to read
// the answer even when it is still sending.
net::awaitable<void> drain(Socket& stream) {
    std::array<char, 16 * 1024> sink;
    std::size_t drained = 0;
    while (drained < 4 * 1024 * 1024) {
        auto [rec, n] = co_await stream.async_read_some(net::buffer(sink), as_result);
        if (rec) break;
        drained += n;
    }
}

net::awaitable<void> refuse(Socket& stream, HttpReply reply) {
    using namespace net::experimental::awaitable_operators;
    reply.keep_alive(false);
    if (!co_await write_reply(stream, reply)) co_return;
    boost::system::error_code ec;
    stream.shutdown(tcp::socket::shutdown_send, ec);
    net::steady_timer limit{stream.get_executor(), std::chrono::seconds(2)};
    co_await (drain(stream) || limit.async_wait(as_result));
}

HttpReply plain_reply(http::status status, unsigned version, std::string body) {
    HttpReply reply{status, version};
    if (!body.empty()) reply.set(http::field::content_type, "text/plain; charset=utf-8");
    reply.body() = std::move(body);
    reply.prepare_payload();
    return reply;
}

// The upgrades below run in the connection's frame; a session they open lives on apart from
// it, so nothing of the request, its parser or the read buffer stays with the session.

net::awaitable<void> open_control_plane(Socket& stream, http::request<http::string_body>& req,
                                        const std::shared_ptr<ServerContext>& server) {
    auto ex = stream.get_executor();
    // Subscribed before the handshake completes, so nothing sent meanwhile is lost.
    EventReceiver rx = server->events_tx.subscribe(ex);
    WsStream ws{std::move(stream)};
    auto [ec] = co_await ws.async_accept(req, as_result);
    if (ec) co_return;
    websocket_handler_control_plane(std::move(ws), server->state, std::move(rx), server->events_tx,
                                    server->lockdown);
}

net::awaitable<void> open_relay(Socket& stream, http::request<http::string_body>& req,
                                const std::shared_ptr<ServerContext>& server) {
    auto ex = stream.get_executor();
    // Subscribed before the gate, so any later signal reaches this session.
    ShutdownReceiver shutdown_rx = server->shutdown_tx.subscribe(ex);
    auto target = target_from_proxy_state(server->state);
    if (!target) {
        broadcast_event_to_ws(server->events_tx, gate_refusal_event(target.error(), true));
        HttpReply reply{http::status::not_found, req.version()};
        reply.keep_alive(false);
        reply.prepare_payload();
        co_await write_reply(stream, reply);
        co_return;
    }
    std::string path{target_path(req.target())};
    QueryMap query = parse_query(target_query(req.target()));
    WsStream ws{std::move(stream)};
    auto [ec] = co_await ws.async_accept(req, as_result);
    if (ec) co_return;
    net::co_spawn(ex,
                  websocket_handler(server->client, std::move(shutdown_rx), server->events_tx,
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
    if (!target.starts_with("/") && !absolute &&
        !(target == "*" && head.method() == http::verb::options))
        return plain_reply(http::status::bad_request, 11, "Bad request target");
    // The body's framing must be plain chunked or a length: with any other coding last, where
    // the body ends is unknown, and what follows it could pass for a request of its own.
    if (head.find(http::field::transfer_encoding) == head.end()) return std::nullopt;
    std::string codings;
    auto [first, last] = head.equal_range(http::field::transfer_encoding);
    for (auto it = first; it != last; ++it) {
        if (!codings.empty()) codings += ',';
        codings += it->value();
    }
    http::opt_token_list list{codings};
    std::vector<std::string_view> tokens;
    if (http::validate_list(list))
        for (auto token : list) tokens.emplace_back(token.data(), token.size());
    if (tokens.empty() || !beast::iequals(tokens.back(), "chunked") || head.version() < 11)
        return plain_reply(http::status::bad_request, 11, "Bad request framing");
    if (tokens.size() > 1)
        return plain_reply(http::status::not_implemented, 11, "Transfer coding not supported");
    return std::nullopt;
}

// A refusal owns the connection from here to its close.
net::awaitable<void> refuse_and_close(Socket stream, HttpReply reply) {
    co_await refuse(stream, std::move(reply));
}

// So does an upgrade, until its session takes the stream over.
net::awaitable<void> upgrade(Socket stream, http::request<http::string_body> req, Route route,
                             std::shared_ptr<ServerContext> server) {
    if (route == Route::control_plane)
        co_await open_control_plane(stream, req, server);
    else
        co_await open_relay(stream, req, server);
}

// One client connection, driven by its completions: a keep-alive request costs no coroutine
// frame, and its read buffer, reply and forwarding state are reused by the next.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Socket socket, std::shared_ptr<ServerContext> server)
        : socket_(std::move(socket)), server_(std::move(server)),
          forwarder_(socket_.get_executor(), *server_->client, server_->events_tx,
                     [this](HttpReply reply) { on_reply(std::move(reply)); }) {}

    void start() { read_header(); }

private:
    void read_header() {
        parser_.emplace();
        parser_->header_limit(max_header_size);
        parser_->body_limit(max_body_size);
        http::async_read_header(socket_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->on_header(ec);
                                });
    }

    void on_header(beast::error_code ec) {
        if (ec) {
            // A closed or broken connection gets no answer; a bad request gets one.
            if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
                ec.category() != http::make_error_code(http::error::bad_method).category())
                return;
            auto status = ec == http::error::header_limit
                              ? http::status::request_header_fields_too_large
                          : ec == http::error::body_limit ? http::status::payload_too_large
                                                          : http::status::bad_request;
            std::string reason = status == http::status::bad_request
                                     ? "Bad request"
                                     : status == http::status::payload_too_large
                                           ? "Request body too large"
                                           : "Request header too large";
            return refuse(plain_reply(status, 11, std::move(reason)));
        }
        if (auto refusal = refuse_head(parser_->get())) return refuse(std::move(*refusal));
        head_fields_ = head_fields_if_chunked(*parser_);
        const auto& head = parser_->get();
        route_ = select_route(head);
        bool opens_websocket = route_ == Route::control_plane || route_ == Route::relay;
        if (auto refusal = server_->lockdown->refusal(head, opens_websocket, server_->port))
            return refuse(plain_reply(*refusal, head.version(), {}));
        if (opens_websocket) return read_body();

        if (beast::iequals(head[http::field::expect], "100-continue")) {
            interim_.emplace(http::status::continue_, head.version());
            http::async_write(socket_, *interim_,
                              [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                  self->interim_.reset();
                                  if (!ec) self->read_body();
                              });
            return;
        }
        read_body();
    }

    void read_body() {
        if (route_ != Route::control_plane && route_ != Route::relay) {
            // Beast reads as much as the free room holds, 512 bytes at the least: room for the
            // announced body (up to 64 KiB) reads it in few steps, and is given back after.
            if (auto length = parser_->content_length(); length && *length > 0)
                buffer_.reserve(buffer_.size() + static_cast<std::size_t>(std::min<std::uint64_t>(
                                                      *length, body_read_size)));
        }
        // Most requests have no body: the header ended them, and there is nothing to read.
        if (parser_->is_done()) return on_body({});
        http::async_read(socket_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->on_body(ec);
                         });
    }

    void on_body(beast::error_code ec) {
        if (route_ == Route::control_plane || route_ == Route::relay) {
            if (ec) return;
            auto ex = socket_.get_executor();
            net::co_spawn(ex, upgrade(std::move(socket_), take_request(), route_, server_),
                          report_errors);
            return;
        }
        if (buffer_.capacity() > kept_read_room) buffer_.shrink_to_fit();
        if (ec) {
            bool too_large = ec == http::error::body_limit;
            return refuse(plain_reply(
                too_large ? http::status::payload_too_large : http::status::bad_request,
                parser_->get().version(),
                too_large ? "Request body too large" : "Failed to read the request body"));
        }
        auto req = take_request();
        keep_alive_ = req.keep_alive();
        version_ = req.version();

        if (route_ == Route::reserved) {
            HttpReply reply{http::status::not_found, version_};
            reply.prepare_payload();
            return on_reply(std::move(reply));
        }
        access_ = server_->lockdown->cross_origin(req);
        if (access_ == CrossOrigin::refused)
            return on_reply(plain_reply(http::status::forbidden, version_, {}));
        forwarder_.forward_route_handler(std::move(req), server_->state, shared_from_this());
    }

    http::request<http::string_body> take_request() {
        auto req = to_string_body(parser_->release());
        parser_.reset();
        if (head_fields_) static_cast<http::fields&>(req) = std::move(*head_fields_);
        head_fields_.reset();
        return req;
    }

    void on_reply(HttpReply reply) {
        if (route_ == Route::forward && access_ == CrossOrigin::withheld)
            withhold_cors(reply.base());
        reply_ = std::move(reply);
        reply_.version(version_);
        keep_alive_ = keep_alive_ && reply_.keep_alive();
        reply_.keep_alive(keep_alive_);
        auto written = [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_written(ec);
        };
        if (auto flat = flat_message(reply_, head_)) return net::async_write(socket_, *flat, written);
        serializer_.emplace(reply_);
        http::async_write(socket_, *serializer_, written);
    }

    void on_written(beast::error_code ec) {
        serializer_.reset();
        reply_ = {};
        if (ec || !keep_alive_) return;
        read_header();
    }

    void refuse(HttpReply reply) {
        parser_.reset();
        auto ex = socket_.get_executor();
        net::co_spawn(ex, refuse_and_close(std::move(socket_), std::move(reply)), report_errors);
    }

    Socket socket_;
    std::shared_ptr<ServerContext> server_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<ReceivedBody>> parser_;
    std::optional<http::fields> head_fields_;
    std::optional<http::response<http::empty_body>> interim_;
    Route route_ = Route::forward;
    CrossOrigin access_ = CrossOrigin::admitted;
    bool keep_alive_ = false;
    unsigned version_ = 11;
    HttpReply reply_;
    std::string head_; // the reply's head as written; its room serves the next reply too
    std::optional<http::response_serializer<http::string_body>> serializer_;
    // Last: its completion calls back into the members above.
    Forwarder forwarder_;
};

} // namespace

void serve_connection(Socket socket, std::shared_ptr<ServerContext> server) {
    std::make_shared<Connection>(std::move(socket), std::move(server))->start();
}

} // namespace quibel
