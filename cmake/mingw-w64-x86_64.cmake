# Cross-builds for 64-bit Windows with Debian's mingw-w64 (POSIX threads flavour, for
# std::thread). Boost's headers are the host's, reached through a folder that holds nothing
# else: /usr/include itself would put glibc's headers in front of mingw's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUIBEL_MINGW_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QUIBEL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUIBEL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QUIBEL_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUIBEL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(QUIBEL_BOOST_HEADERS /usr/include/boost CACHE PATH "Boost's header folder (the one named boost)")
