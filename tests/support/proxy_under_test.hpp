// The executable the process tests start: the one this build made, or the one named by
// QUIBEL_PROXY_EXE_UNDER_TEST (the Windows build, started under Wine by a launcher).
#pragma once

#include <cstdlib>
#include <string_view>

namespace quibel::test {

inline const char* proxy_exe() {
    const char* other = std::getenv("QUIBEL_PROXY_EXE_UNDER_TEST");
    return other && *other ? other : QUIBEL_PROXY_EXE;
}

// Wine ends a process on SIGTERM as TerminateProcess does, running none of its code: there
// a termination request is Ctrl+C, which Wine makes of SIGINT.
inline bool under_wine() {
    const char* value = std::getenv("QUIBEL_PROXY_UNDER_WINE");
    return value && std::string_view{value} == "1";
}

} // namespace quibel::test
