// The platform on Linux and other POSIX systems: signals, poll and plain descriptors.
#include "platform/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#if __has_include(<malloc.h>)
#include <malloc.h> // glibc's allocator settings; macOS has none
#endif
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quibel::platform {

namespace {

void end_quietly(int) {
    _exit(0);
}

sigset_t termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

void prepare_process() {
#ifdef M_MMAP_THRESHOLD
    // Whole bodies up to a few MiB come and go per request: keep them on the heap instead
    // of mapping, zeroing and unmapping fresh pages for each one.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
#endif
    std::signal(SIGPIPE, SIG_IGN);
    // Libraries of the window start threads before main, which cannot block the termination
    // signals; one that lands there must still end the process with status 0. The window
    // puts its own handler in place, and the headless shell takes the signals it gets first.
    std::signal(SIGTERM, end_quietly);
    std::signal(SIGINT, end_quietly);
}

void hold_termination_requests() {
    auto set = termination_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_termination() {
    auto set = termination_signals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
}

void prepare_output(int) {}

Written write_some(int fd, std::string_view bytes, std::chrono::milliseconds wait) {
    // Waiting for room instead of blocking in write keeps the caller's deadline in reach.
    // A pipe with room takes PIPE_BUF bytes at once.
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) return {0, true};
    if (ready <= 0) return {};
    auto n = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
    if (n < 0) return {0, errno != EINTR && errno != EAGAIN};
    return {static_cast<std::size_t>(n), false};
}

std::size_t read_some(int fd, char* into, std::size_t size) {
    for (;;) {
        auto n = ::read(fd, into, size);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

std::FILE* open_for_reading(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

void prepare_listener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
}

bool port_taken(const boost::system::error_code& ec) {
    return ec == boost::asio::error::address_in_use;
}

bool lost_before_accept(const boost::system::error_code&) {
    // Asio reports ECONNABORTED as connection_aborted.
    return false;
}

bool socket_takes_bytes(boost::asio::ip::tcp::socket::native_handle_type socket) {
    pollfd p{socket, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && p.revents == POLLOUT;
}

bool socket_is_quiet(boost::asio::ip::tcp::socket::native_handle_type socket) {
    // One peek costs one system call, where switching the mode would cost two more.
    char byte;
    ssize_t n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

} // namespace quibel::platform
