#pragma once
// A port of 127.0.0.1 of a test's own, for a server the test plays (an X display on port 6000 and
// its number, say).

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace support {

// Binds `socket` to the first free port of 127.0.0.1 from `first` to `last`; the port, or 0 when
// none was free.
inline int bindLoopbackPort(int socket, int first, int last) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int port = first; port <= last; ++port) {
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return port;
    }
    return 0;
}

}  // namespace support
