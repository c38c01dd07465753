// The control-plane session: the proxy's state to one platform page, and its commands.
#include "control_plane/session.hpp"

#include "events/errors.hpp"
#include "events/page_events.hpp"
#include "platform/platform.hpp"

namespace quibel {

namespace {

constexpr std::size_t control_message_max = 1024 * 1024;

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
        enqueue(shared_json_text(Event::proxy_status(status, ip)));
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
            auto* text = std::get_if<EventText>(&*item);
            if (!text) return end();
            enqueue(std::move(*text));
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
            enqueue(shared_json_text(reply));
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
                if (events_tx_.send(shared_json_text(reply)))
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
        write(queue_.pop());
        add_broadcasted_events_to_client_send_queue();
        if (reply_) read_commands_from_client_and_process_them();
    }

    // The text is shared with every session sending it and written from where it is; it
    // stays alive until sent.
    void write(EventText text) {
        text_ = std::move(text);
        writing_ = true;
        ws_.text(true);
        ws_.async_write(net::buffer(*text_), [self = shared_from_this()](ErrorCode ec, std::size_t) {
            self->sent(ec);
        });
    }

    void sent(ErrorCode ec) {
        writing_ = false;
        text_.reset();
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

    // With nothing being sent, the event goes out at once and the queue stays untouched:
    // a broadcast to every idle session allocates nothing per session.
    void enqueue(EventText text) {
        if (ended_) return;
        if (!writing_ && queue_.size() == 0) return write(std::move(text));
        queue_.push(std::move(text));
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
    Fifo<EventText> queue_;
    std::optional<Event> reply_; // an error reply waiting for room
    EventText text_;             // the event being sent
    bool writing_ = false;
    bool waiting_for_events_ = false;
    bool ended_ = false;
};

} // namespace

void websocket_handler_control_plane(WsStream ws, SharedProxyState state,
                                     EventReceiver events_rx, EventSender events_tx,
                                     SharedLockdown lockdown) {
    std::make_shared<ControlPlaneSession>(std::move(ws), std::move(state), std::move(events_rx),
                                          std::move(events_tx), std::move(lockdown))
        ->start();
}

} // namespace quibel
