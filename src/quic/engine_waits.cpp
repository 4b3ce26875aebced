// Whether a blocked stream call would now return: the blocking layer wakes
// only the threads whose stream changed, not every waiter of the connection.
#include "quic/engine.h"
#include "quic/engine_internal.h"

namespace lk::quic {

bool ConnectionEngine::StreamReadReady(std::uint64_t id) const {
  if (closeErr_) return true;
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second->hasRecv) return true;
  const StreamState& s = *it->second;
  if (s.recvState == RecvState::ResetRecvd || s.recvState == RecvState::ResetRead || s.readStopped) return true;
  return s.recv.Readable() > 0 || (s.finalSize != ~0ull && s.recv.ReadOffset() == s.finalSize);
}

bool ConnectionEngine::StreamWriteReady(std::uint64_t id) const {
  if (closeErr_) return true;
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second->hasSend) return true;
  const StreamState& s = *it->second;
  if (s.stopSendingReceived || (s.sendState != SendState::Ready && s.sendState != SendState::Send)) return true;
  return s.send.Buffered() + kStreamSendLowWater <= kStreamSendBuffer;
}

}  // namespace lk::quic
