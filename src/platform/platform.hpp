// What differs between operating systems: the process's start, termination requests, the
// standard streams, files by path and one socket probe. One source file per system
// implements it; nothing else names a system call.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string_view>

namespace quibel::platform {

// First thing in main: a vanished reader of a standard stream does not end the process, a
// termination request (SIGINT or SIGTERM; Ctrl+C, Ctrl+Break or closing the console) ends
// it quietly with status 0 until a shell waits for it, and the allocator keeps the bodies
// that come and go per request.
void prepare_process();

// From here on termination requests wait for `wait_for_termination`; call before any other
// thread starts, since threads started later inherit what this sets.
void hold_termination_requests();

// Blocks until a termination request comes.
void wait_for_termination();

// What one write to a standard stream did.
struct Written {
    std::size_t bytes = 0; // 0 when there was no room within the wait
    bool gone = false;     // the reader is gone: later writes fail too
};

// Makes `fd` ready for `write_some`; call once, before its first write.
void prepare_output(int fd);

// Writes a first part of `bytes` to `fd`, waiting at most `wait` for room, so that a stuck
// reader never holds the caller longer.
Written write_some(int fd, std::string_view bytes, std::chrono::milliseconds wait);

// Reads up to `size` bytes from `fd`, blocking until some come; 0 at the end of input or
// on an error.
std::size_t read_some(int fd, char* into, std::size_t size);

// Opens a file for reading in binary, not inherited by child processes; nullptr with
// errno set when it cannot be opened.
std::FILE* open_for_reading(const std::filesystem::path& path);

// Readies a listening socket for its bind: on POSIX systems a restart may bind while the
// last run's connections wait out TIME_WAIT; on Windows, where that option would let another
// program bind the same port, the port is taken for exclusive use.
void prepare_listener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

// Whether a failed bind means another socket holds the port.
bool port_taken(const boost::system::error_code& ec);

// Whether a failed accept means only that the pending connection went away, in words of
// this system's own beyond the portable ones.
bool lost_before_accept(const boost::system::error_code& ec);

// Whether the connected socket takes more bytes now without blocking.
bool socket_takes_bytes(boost::asio::ip::tcp::socket::native_handle_type socket);

// Whether the connected socket has nothing to read and is still open: a pooled robot
// connection is reused only then. Never blocks and leaves the socket's mode alone.
bool socket_is_quiet(boost::asio::ip::tcp::socket::native_handle_type socket);

} // namespace quibel::platform
