// The platform on Windows: console control events, pipe handles and WSAPoll.
#include "platform/platform.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <io.h>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <winsock2.h>
#include <windows.h>

namespace quibel::platform {

namespace {

// Most bytes handed to one WriteFile.
constexpr std::size_t chunk_size = 64 * 1024;

// Set once a shell waits for termination requests; before that one ends the process.
std::atomic<bool> held{false};

HANDLE termination_event() {
    static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

BOOL WINAPI on_console_event(DWORD kind) {
    if (!held) _exit(0);
    SetEvent(termination_event());
    // Windows ends the process as soon as this returns from a close, logoff or shutdown:
    // wait here instead, while the shell ends it with status 0 (or Windows does, after its
    // few seconds).
    if (kind == CTRL_CLOSE_EVENT || kind == CTRL_LOGOFF_EVENT || kind == CTRL_SHUTDOWN_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

HANDLE handle_of(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// The one thread that writes to a stream. WriteFile to a pipe blocks while the reader
// takes nothing and Windows has no way to wait for room, so the writer waits for this
// thread instead, for a bounded time; a write it gave up on finishes later or never.
class Porter {
public:
    explicit Porter(HANDLE handle) : state_(std::make_shared<State>()) {
        state_->handle = handle;
        // Detached: it may be blocked in a write when the process ends.
        std::thread{[state = state_] { run(*state); }}.detach();
    }

    // The caller repeats a write that wrote nothing with the same bytes: the chunk handed
    // over then is still in flight.
    Written write_some(std::string_view bytes, std::chrono::milliseconds wait) {
        auto& s = *state_;
        std::unique_lock lock{s.mutex};
        if (!s.busy && !s.done) {
            s.chunk.assign(bytes.substr(0, chunk_size));
            s.busy = true;
            s.cv.notify_all();
        }
        if (!s.cv.wait_for(lock, wait, [&] { return s.done; })) return {};
        s.done = false;
        return s.result;
    }

private:
    struct State {
        HANDLE handle = INVALID_HANDLE_VALUE;
        std::mutex mutex;
        std::condition_variable cv;
        std::string chunk; // guarded by mutex while not busy
        bool busy = false; // guarded by mutex: the chunk is being written
        bool done = false; // guarded by mutex: `result` waits for the writer
        Written result;    // guarded by mutex
    };

    static void run(State& s) {
        std::unique_lock lock{s.mutex};
        for (;;) {
            s.cv.wait(lock, [&] { return s.busy; });
            lock.unlock();
            DWORD n = 0;
            BOOL ok = WriteFile(s.handle, s.chunk.data(), static_cast<DWORD>(s.chunk.size()), &n,
                                nullptr);
            lock.lock();
            s.result = {n, !ok};
            s.busy = false;
            s.done = true;
            s.cv.notify_all();
        }
    }

    std::shared_ptr<State> state_;
};

std::mutex porters_mutex;
std::map<int, std::shared_ptr<Porter>> porters; // guarded by porters_mutex

std::shared_ptr<Porter> porter(int fd) {
    std::lock_guard lock{porters_mutex};
    auto& p = porters[fd];
    if (!p) p = std::make_shared<Porter>(handle_of(fd));
    return p;
}

} // namespace

void prepare_process() {
    // Lines end in \n as on other systems, in what is read and written alike.
    for (std::FILE* stream : {stdin, stdout, stderr})
        if (int fd = _fileno(stream); fd >= 0) _setmode(fd, _O_BINARY);
    termination_event();
    // Ctrl+C is ignored by a process whose parent ignored it, or that started in a new
    // process group; here it must end the process as Ctrl+Break does.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    // A failing system call shows no dialog box: this runs without anyone to answer it.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

void hold_termination_requests() {
    held = true;
}

void wait_for_termination() {
    WaitForSingleObject(termination_event(), INFINITE);
}

void prepare_output(int fd) {
    porter(fd);
}

Written write_some(int fd, std::string_view bytes, std::chrono::milliseconds wait) {
    return porter(fd)->write_some(bytes, wait);
}

std::size_t read_some(int fd, char* into, std::size_t size) {
    DWORD n = 0;
    if (!ReadFile(handle_of(fd), into, static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20)),
                  &n, nullptr))
        return 0;
    return n;
}

std::FILE* open_for_reading(const std::filesystem::path& path) {
    int fd = _wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
        // Windows refuses a folder as "permission denied"; say what it is, as POSIX does.
        DWORD attributes = GetFileAttributesW(path.c_str());
        if (errno == EACCES && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY))
            errno = EISDIR;
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, "rb");
    if (!file) {
        int error = errno;
        _close(fd);
        errno = error;
    }
    return file;
}

void prepare_listener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    using exclusive_use = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor.set_option(exclusive_use(true), ec);
}

// A port held for exclusive use refuses a bind with "access denied".
bool port_taken(const boost::system::error_code& ec) {
    return ec == boost::asio::error::address_in_use || ec == boost::asio::error::access_denied;
}

bool lost_before_accept(const boost::system::error_code& ec) {
    // A connection reset while it waited in the queue: Windows reports ERROR_NETNAME_DELETED
    // (which Asio maps only sometimes), Wine ERROR_UNEXP_NET_ERR.
    return ec.category() == boost::system::system_category() &&
           (ec.value() == ERROR_NETNAME_DELETED || ec.value() == ERROR_UNEXP_NET_ERR);
}

bool socket_takes_bytes(boost::asio::ip::tcp::socket::native_handle_type socket) {
    WSAPOLLFD p{socket, POLLWRNORM, 0};
    return WSAPoll(&p, 1, 0) == 1 && p.revents == POLLWRNORM;
}

bool socket_is_quiet(boost::asio::ip::tcp::socket::native_handle_type socket) {
    // Readable covers bytes waiting, the peer's close and a reset alike.
    WSAPOLLFD p{socket, POLLRDNORM, 0};
    return WSAPoll(&p, 1, 0) == 0;
}

} // namespace quibel::platform
