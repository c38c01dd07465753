// The WebSocket stream of both legs, and the buffer its messages are read into.
#pragma once

#include "util/socket.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>

namespace quibel {

namespace websocket = boost::beast::websocket;
// Plain sockets: we set no time-outs, and a socket moves without allocating. No
// compression is ever offered or accepted, so none is compiled in.
using WsStream = websocket::stream<Socket, false>;

// A message buffer that asks for almost no room while no message is coming. A pending read
// prepares room before any byte arrives (1,536 bytes with a plain buffer); idle sessions
// wait with one byte instead. Once a message starts, the real limit applies and the buffer
// grows to the size the frame header gives.
class MessageBuffer {
public:
    // Room a large message needed beyond this is given back once it is handled.
    static constexpr std::size_t kept_room = 64 * 1024;

    using const_buffers_type = boost::beast::flat_buffer::const_buffers_type;
    using mutable_buffers_type = boost::beast::flat_buffer::mutable_buffers_type;

    static constexpr std::size_t idle_room = 1;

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
        if (buffer_.capacity() > kept_room) buffer_.shrink_to_fit();
        started_ = false;
    }

private:
    boost::beast::flat_buffer buffer_;
    bool started_ = false;
};

} // namespace quibel
