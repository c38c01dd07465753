// Whole requests: raw bytes to a running server on loopback, with the proxy on or off and a
// robot address that refuses connections. Every input must end with the server closing.
#include "app/core.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sys/socket.h>

using namespace quibel;
using tcp = net::ip::tcp;

namespace {

// emit reports success and exit does nothing, so the server's calls to the app have no effect
// during fuzzing.
class SilentApp : public AppHandle {
public:
    bool emit(std::string_view, std::string) override { return true; }
    void exit(int) override {}
};

struct Server {
    Runtime runtime{2};
    Core core;
    std::uint16_t port = 0;

    // Diagnostics are discarded so fuzzing output stays quiet.
    Server() : core(make_core(runtime.executor(), runtime.source(), 0)) {
        set_diagnostic_sink([](std::string_view) {});
        set_app_handle(std::make_shared<SilentApp>());
        // Nothing listens on port 1 of loopback: forwarding and relay fail fast.
        setenv("ROBOT_PORT_LOCALHOST", "1", 1);
        std::promise<std::uint16_t> bound;
        auto future = bound.get_future();
        auto shared = std::make_shared<std::promise<std::uint16_t>>(std::move(bound));
        ServerObserver observer{[shared](std::uint16_t p) { shared->set_value(p); }};
        spawn_server(core, std::move(observer));
        // Blocks until the server reports the port it bound.
        port = future.get();
    }
};

// A function-local static, so one server is built on the first input and shared by all later ones.
Server& server() {
    static Server instance;
    return instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& s = server();
    // The first byte is taken as flags and the rest is sent as the request. Bit 0 starts or stops
    // the proxy; bit 1 sets the robot IP to loopback or clears it. A first byte of 3 does both.
    std::uint8_t flags = size > 0 ? data[0] : 0;
    if (size > 0) ++data, --size;
    if (flags & 1)
        start_proxy(s.core.proxy_state);
    else
        stop_proxy(s.core.proxy_state);
    s.core.proxy_state->with([&](ProxyState& p) {
        if (flags & 2)
            p.ip = net::ip::make_address("127.0.0.1");
        else
            p.ip.reset();
    });

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) std::abort();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(s.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Failing to reach the running server aborts.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    // A 5 s timeout on both directions turns a hung server into EAGAIN or EWOULDBLOCK instead of a
    // blocked call.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Stops sending on the first failure, since the server may close early. The write side is then
    // shut down so the server sees the end of the input.
    std::size_t sent = 0;
    while (sent < size) {
        auto n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // The server must finish with this connection: answered, refused or closed.
    char buf[64 * 1024];
    // Drains replies until the server closes, where recv returns 0, or until another error. A
    // timeout here means the server still held the connection after input ended, which aborts.
    for (;;) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            std::fprintf(stderr, "server kept a finished connection open\n");
            std::abort();
        }
        break;
    }
    ::close(fd);
    return 0;
}
