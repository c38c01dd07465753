// No interface list in the Windows test build: callers fall back to the addresses they
// know (loopback ones).
#pragma once

#include <winsock2.h>

struct ifaddrs {
    ifaddrs* ifa_next;
    sockaddr* ifa_addr;
};

inline int getifaddrs(ifaddrs**) {
    return -1;
}

inline void freeifaddrs(ifaddrs*) {}
