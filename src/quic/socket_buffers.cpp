/*
 * Raises a UDP socket's receive and send buffers to at least kWantedSocketBuffer, going through
 * SocketOps so that tests can fake the system's limits. SetSocketBuffer reads the size, sets it
 * only when it is too small, then reads it back and reports any shortfall as an error string.
 * SetSocketBuffers does both sides and prints the first failure to stderr, once per process until
 * ResetBufferWarning clears the flag.
 */
#include "quic/socket_buffers.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quic/debug_log.h"

namespace lk::quic {

namespace {
// Set by the first warning; exchange() lets only one of several concurrent callers print.
std::atomic<bool> warned{false};

bool WarningOff() {
  const char* v = std::getenv("LK_QUIC_NO_BUFFER_WARNING");
  if (!v) return false;
  std::string s(v);
  // Only these exact spellings silence the warning; "yes", "on" or "0" leave it on.
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}
}  // namespace

std::string SetSocketBuffer(const SocketOps& ops, int fd, bool receive) {
  const char* side = receive ? "receive" : "send";
  int opt = receive ? SO_RCVBUF : SO_SNDBUF;
  int force = receive ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
  auto read = [&](int* v) {
    socklen_t l = sizeof *v;
    return ops.getsockopt(fd, SOL_SOCKET, opt, v, &l);
  };
  int was = 0;
  if (read(&was) != 0)
    return std::string("failed to determine ") + side + " buffer size: " + std::strerror(errno);
  const int wantKiB = kWantedSocketBuffer / 1024;
  // A buffer that is already large enough is left alone, so one bigger than wanted is never
  // shrunk.
  if (was >= kWantedSocketBuffer) {
    if (DebugLogOn())
      DebugLog("Conn has " + std::string(side) + " buffer of " + std::to_string(was / 1024) + " kiB (wanted: at least " +
               std::to_string(wantKiB) + " kiB)");
    return "";
  }
  // Past the system's cap only with the privilege for it; the result is read back either way.
  int want = kWantedSocketBuffer;
  // The plain option's return value is ignored: the read-back below decides the outcome.
  if (ops.setsockopt(fd, SOL_SOCKET, force, &want, sizeof want) != 0) ops.setsockopt(fd, SOL_SOCKET, opt, &want, sizeof want);
  int got = 0;
  if (read(&got) != 0)
    return std::string("failed to determine ") + side + " buffer size: " + std::strerror(errno);
  // An unchanged size means neither call took effect.
  if (got == was)
    return std::string("failed to increase ") + side + " buffer size (wanted: " + std::to_string(wantKiB) + " kiB, got " +
           std::to_string(got / 1024) + " kiB)";
  if (got >= kWantedSocketBuffer) {
    if (DebugLogOn()) DebugLog("Increased " + std::string(side) + " buffer size to " + std::to_string(got / 1024) + " kiB");
    return "";
  }
  // E.g. was 208 kiB and got 416 kiB gives "(was: 208 kiB, wanted: 32768 kiB, got: 416 kiB)".
  return std::string("failed to sufficiently increase ") + side + " buffer size (was: " + std::to_string(was / 1024) +
         " kiB, wanted: " + std::to_string(wantKiB) + " kiB, got: " + std::to_string(got / 1024) + " kiB)";
}

void SetSocketBuffers(const SocketOps& ops, int fd) {
  std::string err = SetSocketBuffer(ops, fd, true);
  std::string sendErr = SetSocketBuffer(ops, fd, false);
  // Both sides are always tried; the receive side's error wins, and the send side's error shows
  // only when receive succeeded.
  if (err.empty()) err = sendErr;
  // These early returns leave warned unset, so a later, different failure can still print.
  if (err.empty() || err.find("use of closed network connection") != std::string::npos || WarningOff()) return;
  if (warned.exchange(true)) return;
  std::fprintf(stderr,
               "%s. The system limits UDP socket buffers below what fast QUIC transfers need; raise them "
               "(net.core.rmem_max and net.core.wmem_max) as the documentation on UDP buffer sizes describes.\n",
               err.c_str());
}

void ResetBufferWarning() { warned = false; }

}  // namespace lk::quic
