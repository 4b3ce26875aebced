#pragma once
// Socket buffers raised toward 32 MiB. A failure never stops anything: the
// socket keeps the size it got, and the first failure in the process is
// written once to standard error (unless LK_QUIC_NO_BUFFER_WARNING holds a
// true value).
#include <string>

#include "quic/socket_ops.h"

namespace lk::quic {

constexpr int kWantedSocketBuffer = 32 << 20;

// Raises one side's buffer; an empty string when the size is now large enough.
std::string SetSocketBuffer(const SocketOps& ops, int fd, bool receive);
// Both sides, then the warning when one of them fell short.
void SetSocketBuffers(const SocketOps& ops, int fd);
// Lets the next failure warn again (tests).
void ResetBufferWarning();

}  // namespace lk::quic
