// What the tests need of the system, on Windows: socket options, what the process holds.
#include "support/peers.hpp"

#include <winsock2.h>
#include <windows.h>

#include <tlhelp32.h>

namespace quibel::test {

void set_receive_timeout(tcp::socket& socket, std::chrono::milliseconds limit) {
    // Windows takes the time in milliseconds.
    DWORD ms = static_cast<DWORD>(limit.count());
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms),
                 sizeof ms);
}

void wake_accept(tcp::acceptor& acceptor) {
    // Shutting a listening socket down does not end a blocked accept on Windows; closing
    // it does.
    boost::system::error_code ignored;
    acceptor.close(ignored);
}

std::size_t address_space() {
    // Every region reserved or committed, as Linux counts the size of a process.
    std::size_t total = 0;
    MEMORY_BASIC_INFORMATION region{};
    for (auto* at = static_cast<char*>(nullptr);
         VirtualQuery(at, &region, sizeof region) == sizeof region;
         at = static_cast<char*>(region.BaseAddress) + region.RegionSize)
        if (region.State != MEM_FREE) total += region.RegionSize;
    return total;
}

std::size_t open_handles() {
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return count;
}

std::size_t thread_count() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    std::size_t count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    CloseHandle(snapshot);
    return count;
}

bool wine_runs_this_process() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

bool holds_empty_environment_values() {
    return false;
}

} // namespace quibel::test
