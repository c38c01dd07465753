// The sockets of client connections and robot legs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quibel {

// Bound to their event loop's own executor type: every completion is dispatched and every
// pending operation tracked without a type-erased executor, which cost a fifth of a relayed
// message's instructions.
using LoopExecutor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, LoopExecutor>;

// The executor of the event loop `ex` runs on; every loop here is an io_context.
inline LoopExecutor loop_executor(const boost::asio::any_io_executor& ex) {
    auto& context = boost::asio::query(ex, boost::asio::execution::context);
    return static_cast<boost::asio::io_context&>(context).get_executor();
}

} // namespace quibel
