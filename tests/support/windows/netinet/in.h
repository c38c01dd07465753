// The sockets API on Windows, for test sources written against <netinet/in.h>.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
