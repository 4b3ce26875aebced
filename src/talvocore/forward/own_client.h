#pragma once
// Whether an accepted loopback TCP connection was made by this very process.
//
// The test: some descriptor of ours is a socket whose own address is the
// connection's remote address and whose peer is the connection's local
// address. A client socket holds its source address and port for as long as
// it lives, and the kernel gives a connection's four addresses to one socket
// only, so a browser or any other program can never pass, whatever it knows;
// nothing secret is shared and the clients need no cooperation.
//
// Cost: one getsockname per open descriptor of the process (and a
// getpeername for the one that matches), so callers use it only where it
// guards something, once per accepted connection. Thread-safe: descriptors
// opened or closed meanwhile are read as they are found. When the process's
// descriptors cannot be listed the answer is no.
#include "talvocore/forward/loopback_socket.h"

namespace lk::forward {

// local and remote: the addresses of the accepted connection, as its own
// getsockname and getpeername give them.
bool fromThisProcess(const SockAddr& local, const SockAddr& remote);

}  // namespace lk::forward
