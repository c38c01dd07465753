// What the tests need of the system, on POSIX systems: socket options, what the process holds.
#include "support/peers.hpp"

#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <unistd.h>

namespace quibel::test {

void set_receive_timeout(tcp::socket& socket, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void wake_accept(tcp::acceptor& acceptor) {
    // Closing the descriptor would not end the accept; shutting it down does.
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
}

std::size_t address_space() {
    std::ifstream statm{"/proc/self/statm"};
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

namespace {

std::size_t entries(const char* dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator{dir, ec};
         !ec && it != std::filesystem::directory_iterator{}; it.increment(ec))
        ++n;
    return n;
}

} // namespace

std::size_t open_handles() {
    return entries("/proc/self/fd");
}

std::size_t thread_count() {
    return entries("/proc/self/task");
}

bool wine_runs_this_process() {
    return false;
}

bool holds_empty_environment_values() {
    return true;
}

} // namespace quibel::test
