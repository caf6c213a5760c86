// Windows: the connect to the addresses of one name, all within one deadline. Declared apart from
// IOLink.h so that the tests can hand it addresses that no name server here would give.
#pragma once

#include "syswin_begin.h"
#include <winsock2.h>
#include <ws2tcpip.h>
#include "syswin_end.h"

#include "IOLink.h"

namespace halvex_io {

// The channel to the first of the addresses that takes the connection, bounded by the deadline and
// interruptible through abort; peer names it ("host:port"). On failure null, with error
// "connect to <peer>: " and why (each address's outcome when there are several).
std::unique_ptr<CChannel> ConnectAddresses(const addrinfo* list, const std::string& peer,
                                           Clock::time_point deadline, const std::atomic<bool>* abort,
                                           std::string& error);

} // namespace halvex_io
