// The relay: a page's WebSocket session carried to the robot and back.
#include "relay/session.hpp"

#include "events/errors.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <bit>

namespace quibel {

namespace beast = boost::beast;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr std::size_t min_mask_room = 128;
constexpr std::size_t max_mask_room = 64 * 1024;

void raise(const EventSender& events, std::string_view kind, std::string_view message) {
    broadcast_event_to_ws(events, Event::error(kind, std::string{message}));
}

// A relay session once both legs are open: text messages are copied from each leg to the
// other, one at a time per direction, until a leg ends, a send fails or the shutdown
// signal comes. Like the control plane, each activity is a step run again by the
// completion it waits for, on the connection's executor.
class RelaySession : public std::enable_shared_from_this<RelaySession> {
public:
    RelaySession(WsStream client, WsStream robot, ShutdownReceiver shutdown_rx, EventSender events)
        : client_(std::move(client)), robot_(std::move(robot)),
          shutdown_rx_(std::move(shutdown_rx)), events_(std::move(events)) {}

    void start() {
        // The callbacks run inside this session's reads, whose handlers keep it alive.
        client_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) close_received(upstream);
        });
        robot_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) close_received(downstream);
        });
        copy_text(upstream);
        copy_text(downstream);
        wait_for_shutdown();
    }

private:
    using ErrorCode = boost::system::error_code;

    enum Direction : bool { downstream = false, upstream = true };

    WsStream& from(Direction d) { return d == upstream ? client_ : robot_; }
    WsStream& to(Direction d) { return d == upstream ? robot_ : client_; }
    MessageBuffer& buffer(Direction d) { return d == upstream ? up_buffer_ : down_buffer_; }

    // Reads the next message of one direction; everything but text stays where it came.
    void copy_text(Direction d) {
        if (ended_) return;
        buffer(d).clear();
        from(d).async_read(buffer(d), [self = shared_from_this(), d](ErrorCode ec, std::size_t) {
            self->pass_on(d, ec);
        });
    }

    void pass_on(Direction d, ErrorCode ec) {
        if (ended_) return;
        if (ec) return end();
        if (!from(d).got_text()) return copy_text(d);
        auto& out = to(d);
        auto& message = buffer(d);
        out.text(true);
        // The robot leg masks through a buffer of this size: one write for most messages,
        // and an idle session keeps no more than its last message needed.
        out.write_buffer_bytes(std::bit_ceil(std::clamp(message.size(), min_mask_room, max_mask_room)));
        out.async_write(message.cdata(), [self = shared_from_this(), d](ErrorCode wec, std::size_t) {
            self->passed_on(d, wec);
        });
    }

    void passed_on(Direction d, ErrorCode ec) {
        // Ended for another reason, which aborted the send: nothing to report.
        if (ended_) return;
        if (ec) {
            bool up = d == upstream;
            write_diagnostic(std::string{up ? "Error when sending message to upstream: "
                                            : "Error when sending message to downstream: "} +
                             ec.message());
            raise(events_, up ? kind::ws_send_upstream : kind::ws_send_downstream,
                  message::connection_error);
            return end();
        }
        copy_text(d);
    }

    void wait_for_shutdown() {
        if (ended_) return;
        // A signal, a closed channel or a lag all end the session.
        if (shutdown_rx_.try_recv()) return end();
        shutdown_rx_.async_wait([self = shared_from_this()](ErrorCode ec) {
            if (!ec) self->wait_for_shutdown();
        });
    }

    // A leg sent a close message: its read answers it and then waits for that peer to drop
    // the connection, which it may never do. The other leg is dropped now, which ends the
    // session; the closing leg finishes its handshake on its own.
    void close_received(Direction d) {
        if (ended_) return;
        closing_ = &from(d);
        end();
    }

    // Both connections are dropped, without closing handshakes, but for a leg that is
    // answering its peer's close.
    void end() {
        if (ended_) return;
        ended_ = true;
        shutdown_rx_.cancel_wait();
        ErrorCode ignored;
        if (closing_ != &client_) client_.next_layer().close(ignored);
        if (closing_ != &robot_) robot_.next_layer().close(ignored);
    }

    WsStream client_;
    WsStream robot_;
    ShutdownReceiver shutdown_rx_;
    EventSender events_;
    MessageBuffer up_buffer_;
    MessageBuffer down_buffer_;
    WsStream* closing_ = nullptr; // the leg answering its peer's close, if any
    bool ended_ = false;
};

bool no_answer(const boost::system::error_code& ec) {
    if (ec == websocket::condition::handshake_failed) return false;
    if (ec == http::error::end_of_stream) return true;
    return ec.category() != http::make_error_code(http::error::bad_version).category();
}

enum class RobotLeg { up, unreachable, rejected };

net::awaitable<RobotLeg> open_robot_leg(HttpClient& client, std::optional<WsStream>& robot_ws,
                                        const IpAddress& robot, std::uint16_t port,
                                        const std::string& target) {
    // Dialled on the session's executor, so the client watch may close it.
    auto ex = co_await net::this_coro::executor;
    auto connection = co_await client.connect(robot, port, ex);
    if (!connection) co_return RobotLeg::unreachable;
    auto state = co_await net::this_coro::cancellation_state;
    if (state.cancelled() != net::cancellation_type::none) co_return RobotLeg::unreachable;
    robot_ws.emplace(std::move(*connection));
    websocket::response_type answer;
    auto [hec] = co_await robot_ws->async_handshake(answer, robot_host(robot) + ":" + std::to_string(port),
                                                    target, as_result);
    // Nothing was offered, so a subprotocol or an extension in the answer is a broken
    // handshake; the WebSocket layer would take an extension on.
    if (!hec && (answer.count(http::field::sec_websocket_protocol) ||
                 answer.count(http::field::sec_websocket_extensions)))
        co_return RobotLeg::rejected;
    if (!hec) co_return RobotLeg::up;
    bool unanswered = no_answer(hec);
    co_return unanswered ? RobotLeg::unreachable : RobotLeg::rejected;
}

// Finishes once the client's connection is found closed or broken, and then stops a pending
// robot handshake. Early messages from the client stay unread for the relay; the watch then
// lasts until cancelled.
net::awaitable<void> client_gone(WsStream& client_ws, std::optional<WsStream>& robot_ws) {
    auto& socket = client_ws.next_layer();
    auto [ec] = co_await socket.async_wait(net::ip::tcp::socket::wait_read, as_result);
    if (ec) co_return;
    char byte;
    boost::system::error_code peek;
    socket.receive(net::buffer(&byte, 1), net::ip::tcp::socket::message_peek, peek);
    if (peek) {
        boost::system::error_code ignored;
        if (robot_ws) robot_ws->next_layer().close(ignored);
        co_return;
    }
    net::steady_timer forever{co_await net::this_coro::executor,
                              net::steady_timer::time_point::max()};
    co_await forever.async_wait(as_result);
}

} // namespace

net::awaitable<void> websocket_handler(SharedHttpClient client, ShutdownReceiver shutdown_rx,
                                       EventSender events, WsStream client_ws, IpAddress robot,
                                       std::string path, QueryMap query) {
    std::uint16_t port = robot_port(robot);
    std::string target = path;
    if (!query.empty()) target += "?" + encode_query(query);

    std::optional<WsStream> robot_leg;
    // A robot that never answers would otherwise keep a vanished client's connection.
    auto opened = co_await (open_robot_leg(*client, robot_leg, robot, port, target) ||
                            client_gone(client_ws, robot_leg));
    if (opened.index() == 1) co_return;
    RobotLeg outcome = std::get<0>(opened);
    if (outcome == RobotLeg::unreachable) {
        raise(events, kind::ws_upgrade_request, message::robot_unreachable);
        co_return;
    }
    if (outcome == RobotLeg::rejected) {
        raise(events, kind::ws_upgrade, message::connection_error);
        co_return;
    }
    // One frame per message: simple robot peers need not reassemble fragments.
    client_ws.auto_fragment(false);
    robot_leg->auto_fragment(false);
    // The relay lives on without this coroutine's frame.
    std::make_shared<RelaySession>(std::move(client_ws), std::move(*robot_leg),
                                   std::move(shutdown_rx), std::move(events))
        ->start();
}

} // namespace quibel
