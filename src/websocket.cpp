#include "websocket.hpp"

#include "lib.hpp"
#include "platform/platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <bit>

namespace quibel {

namespace beast = boost::beast;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr auto as_result = net::as_tuple(net::use_awaitable);
constexpr std::size_t control_message_max = 1024 * 1024;
constexpr std::size_t kept_message_room = 64 * 1024;
constexpr std::size_t min_mask_room = 128;
constexpr std::size_t max_mask_room = 64 * 1024;

// A message buffer that asks for little room while no message is coming. A pending read
// prepares room before any byte arrives (1,536 bytes with a plain buffer); idle sessions
// wait with this much instead. Once a message starts, the real limit applies.
class MessageBuffer {
public:
    using const_buffers_type = beast::flat_buffer::const_buffers_type;
    using mutable_buffers_type = beast::flat_buffer::mutable_buffers_type;

    static constexpr std::size_t idle_room = 512;

    std::size_t size() const { return buffer_.size(); }
    std::size_t max_size() const {
        return started_ ? buffer_.max_size() : buffer_.size() + idle_room;
    }
    std::size_t capacity() const { return buffer_.capacity(); }
    const_buffers_type data() const { return buffer_.data(); }
    const_buffers_type cdata() const { return buffer_.cdata(); }
    mutable_buffers_type prepare(std::size_t n) {
        started_ = true;
        return buffer_.prepare(n);
    }
    void commit(std::size_t n) { buffer_.commit(n); }
    void consume(std::size_t n) { buffer_.consume(n); }

    // Ready for the next message; room a large one needed is given back.
    void clear() {
        buffer_.clear();
        if (buffer_.capacity() > kept_message_room) buffer_.shrink_to_fit();
        started_ = false;
    }

private:
    beast::flat_buffer buffer_;
    bool started_ = false;
};

void raise_window_error(std::string_view line, std::string_view code, std::string_view cause) {
    write_diagnostic(std::string{line} + std::string{cause});
    emit_error_event_to_gui(code, std::string{window_error_text});
}

void set_robot_ip(const SharedProxyState& state, const std::optional<IpAddress>& ip) {
    state->with([&](ProxyState& s) {
        s.ip = ip;
        emit_event_to_gui(event_name::proxy_ip, GuiIpEvent{ip});
        if (s.ws_shutdown_tx.send(ShutdownSignal{}))
            write_diagnostic("Error while requesting to shutdown websockets. Probably no client "
                             "is connected. Error: " +
                             std::string{channel_closed_text});
    });
}

// One control-plane session: a connection, its client send queue and three activities
// (forwarder, command reader, writer) that take turns on the connection's executor. Each
// activity is a step run again by the completion it waits for, so an idle session holds
// one pending read and one pending broadcast wait, and no coroutine frames.
class ControlPlaneSession : public std::enable_shared_from_this<ControlPlaneSession> {
public:
    ControlPlaneSession(WsStream ws, SharedProxyState state, EventReceiver events_rx,
                        EventSender events_tx, SharedLockdown lockdown)
        : ws_(std::move(ws)), state_(std::move(state)), events_rx_(std::move(events_rx)),
          events_tx_(std::move(events_tx)), lockdown_(std::move(lockdown)) {
        ws_.read_message_max(control_message_max);
    }

    void start() {
        auto [ip, status] = state_->with([](ProxyState& s) { return std::pair{s.ip, s.status}; });
        send_first_message_to_client(ip, status);
        add_broadcasted_events_to_client_send_queue();
        read_commands_from_client_and_process_them();
    }

private:
    using ErrorCode = boost::system::error_code;

    // The queue is still empty, so the first message always has room, ahead of any event
    // broadcast while the connection was being upgraded.
    void send_first_message_to_client(std::optional<IpAddress> ip, bool status) {
        enqueue(Event::proxy_status(status, ip));
    }

    // Moves broadcast events into the queue while it has room, and keeps a wait on the
    // channel, so that every broadcast looks at how far behind the session is.
    void add_broadcasted_events_to_client_send_queue() {
        while (!ended_) {
            if (!has_room()) {
                if (falls_behind()) return end();
                break;
            }
            auto item = events_rx_.try_recv();
            if (!item) break;
            // Falling behind or a closed channel ends the session: nothing is skipped.
            auto* event = std::get_if<Event>(&*item);
            if (!event) return end();
            enqueue(std::move(*event));
        }
        if (ended_ || waiting_for_events_) return;
        waiting_for_events_ = true;
        events_rx_.async_wait([self = shared_from_this()](ErrorCode ec) {
            self->waiting_for_events_ = false;
            if (!ec) self->add_broadcasted_events_to_client_send_queue();
        });
    }

    // With the queue full, the next event waits. More than `channel_capacity` events after
    // it mean the client has fallen behind, but only if the client is what holds them: its
    // connection takes no more bytes. A client that reads while this loop is busy with other
    // work just waits its turn, up to what the channel keeps.
    bool falls_behind() {
        if (events_rx_.backlog() <= channel_capacity + 1) return false;
        return !platform::socket_takes_bytes(ws_.next_layer().native_handle());
    }

    // Reads the next command, unless the reply to the last one still waits for room: a
    // client's commands are served one at a time.
    void read_commands_from_client_and_process_them() {
        if (ended_) return;
        if (reply_) {
            if (!has_room()) return;
            Event reply = std::move(*reply_);
            reply_.reset();
            enqueue(std::move(reply));
        }
        buffer_.clear();
        ws_.async_read(buffer_, [self = shared_from_this()](ErrorCode ec, std::size_t) {
            self->process_command(ec);
        });
    }

    void process_command(ErrorCode ec) {
        if (ended_) return;
        if (ec) return end();
        if (ws_.got_text()) {
            auto data = buffer_.cdata();
            std::string_view text{static_cast<const char*>(data.data()), data.size()};
            auto outcome = classify_client_text(text);
            // An address outside the allowed networks is answered like one that does not parse.
            if (auto* set_ip = std::get_if<SetIp>(&outcome);
                set_ip && set_ip->ip && lockdown_ && !lockdown_->robot_allowed(*set_ip->ip))
                outcome = Event::error(kind::unprocessable_command,
                                       std::string{message::unprocessable_command});
            if (auto* set_ip = std::get_if<SetIp>(&outcome)) {
                set_robot_ip(state_, set_ip->ip);
                Event reply = Event::ip_set(set_ip->ip);
                if (events_tx_.send(std::move(reply)))
                    write_diagnostic("Error while sending event to ws. This should never happen "
                                     "because this function is only called when a "
                                     "quibel-activities client is connected. Event: " +
                                     render(reply) + ", Error: " + std::string{channel_closed_text});
            } else {
                reply_ = std::move(std::get<Event>(outcome));
            }
        }
        read_commands_from_client_and_process_them();
    }

    // Sends the queue's oldest event unless a send is under way; taking it makes room, so
    // a producer waiting for room goes on.
    void read_from_client_send_queue_and_send_via_websocket() {
        if (ended_ || writing_ || queue_.size() == 0) return;
        Event event = queue_.pop();
        text_ = to_json_text(event);
        writing_ = true;
        ws_.text(true);
        ws_.async_write(net::buffer(text_), [self = shared_from_this()](ErrorCode ec, std::size_t) {
            self->sent(ec);
        });
        add_broadcasted_events_to_client_send_queue();
        if (reply_) read_commands_from_client_and_process_them();
    }

    void sent(ErrorCode ec) {
        writing_ = false;
        std::string{}.swap(text_);
        // Ended for another reason, which aborted the send: nothing to report.
        if (ended_) return;
        if (ec) {
            raise_window_error("Error when sending event to quibel-activities client: ",
                               code::err005, ec.message());
            return end();
        }
        read_from_client_send_queue_and_send_via_websocket();
    }

    bool has_room() const { return queue_.size() < client_queue_capacity; }

    void enqueue(Event event) {
        queue_.push(std::move(event));
        read_from_client_send_queue_and_send_via_websocket();
    }

    // The first activity to finish ends the session: the others stop where they wait, the
    // queued events are dropped and the connection is closed without a closing handshake.
    void end() {
        if (ended_) return;
        ended_ = true;
        events_rx_.cancel_wait();
        ErrorCode ignored;
        ws_.next_layer().close(ignored);
        queue_.clear();
        reply_.reset();
    }

    WsStream ws_;
    SharedProxyState state_;
    EventReceiver events_rx_;
    EventSender events_tx_;
    SharedLockdown lockdown_;
    MessageBuffer buffer_;
    Fifo<Event> queue_;
    std::optional<Event> reply_; // an error reply waiting for room
    std::string text_;           // the event being sent
    bool writing_ = false;
    bool waiting_for_events_ = false;
    bool ended_ = false;
};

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
                                        const std::string& host, std::uint16_t port,
                                        const std::string& target) {
    // Dialled on the session's executor, so the client watch may close it.
    auto ex = co_await net::this_coro::executor;
    auto connection = co_await client.connect(host, port, ex);
    if (!connection) co_return RobotLeg::unreachable;
    auto state = co_await net::this_coro::cancellation_state;
    if (state.cancelled() != net::cancellation_type::none) co_return RobotLeg::unreachable;
    robot_ws.emplace(std::move(*connection));
    websocket::response_type answer;
    auto [hec] = co_await robot_ws->async_handshake(answer, host + ":" + std::to_string(port),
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

void websocket_handler_control_plane(WsStream ws, SharedProxyState state,
                                     EventReceiver events_rx, EventSender events_tx,
                                     SharedLockdown lockdown) {
    std::make_shared<ControlPlaneSession>(std::move(ws), std::move(state), std::move(events_rx),
                                          std::move(events_tx), std::move(lockdown))
        ->start();
}

net::awaitable<void> websocket_handler(SharedHttpClient client, ShutdownReceiver shutdown_rx,
                                       EventSender events, WsStream client_ws, IpAddress robot,
                                       std::string path, QueryMap query) {
    std::string host = robot_host(robot);
    std::uint16_t port = robot_port(robot);
    std::string target = path;
    if (!query.empty()) target += "?" + encode_query(query);

    std::optional<WsStream> robot_leg;
    // A robot that never answers would otherwise keep a vanished client's connection.
    auto opened = co_await (open_robot_leg(*client, robot_leg, host, port, target) ||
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
