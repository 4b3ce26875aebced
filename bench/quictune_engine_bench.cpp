// CPU of the QUIC engine alone per GiB of one bulk stream: a client engine
// sends to a server engine in this thread, in virtual time (100 us each way,
// no loss), with the system's tuned settings. No socket, thread or kernel is
// involved, so the figures are the engines' own work: writing and sealing
// packets on the sending side; opening, parsing, reassembling and
// acknowledging on the receiving side; each side's application copy included.
// Reported as seconds of CPU per GiB for each side (counters sender_s_per_GiB
// and receiver_s_per_GiB); each side's calls are timed as blocks of
// the thread's CPU time.
#include <benchmark/benchmark.h>

#include <netinet/in.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <deque>
#include <vector>

#include "quic/engine.h"
#include "quictune/config.h"
#include "quictune/engine_settings.h"

using namespace lk::quic;

namespace {

sockaddr_storage Addr(std::uint32_t ip, std::uint16_t port) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in*>(&s);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(ip);
  a->sin_port = htons(port);
  return s;
}

Settings Tuned(bool server) {
  Settings s;
  lk::quictune::fillEngineSettings(lk::quictune::completeConfig(lk::quictune::defaultQuicConfig()), s);
  s.tls.alpn = {"bench"};
  s.tls.serverName = "localhost";
  s.disablePathMtuDiscovery = false;
  if (server) {
    std::string err;
    s.tls.credentials = TlsCredentials::SelfSigned("localhost", &err);
  } else {
    s.tls.verifyPeer = [](const std::vector<std::vector<std::uint8_t>>&) { return true; };
  }
  return s;
}

// Datagrams on their way, with the time they arrive; their buffers are reused.
struct Wire {
  struct Dgram {
    Time at;
    std::vector<std::uint8_t> d;
  };
  std::deque<Dgram> q;
  std::vector<std::vector<std::uint8_t>> spare;
  void Carry(TxBatch& tx, Time at) {
    for (const auto& e : tx.Entries()) {
      std::size_t seg = e.segSize ? e.segSize : e.len;
      for (std::size_t off = 0; off < e.len; off += seg) {
        std::size_t n = std::min(seg, e.len - off);
        std::vector<std::uint8_t> b;
        if (!spare.empty()) {
          b = std::move(spare.back());
          spare.pop_back();
        }
        b.assign(tx.Data(e) + off, tx.Data(e) + off + n);
        q.push_back(Dgram{at, std::move(b)});
      }
    }
    tx.Clear();
  }
};

// This thread's CPU time: on a busy machine, time spent waiting for a CPU
// is not counted.
double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

static void BM_EngineBulkCpuPerGiB(benchmark::State& state) {
  const std::uint64_t total = static_cast<std::uint64_t>(state.range(0)) << 20;
  const Duration oneWay = std::chrono::microseconds(100);
  double senderSecs = 0, receiverSecs = 0;
  std::uint64_t moved = 0;
  for (auto _ : state) {
    Time now = Time{} + std::chrono::hours(1);
    const auto cAddr = Addr(0x0a000001, 1000), sAddr = Addr(0x0a000002, 443);
    auto reset = [](const ConnectionId& cid, std::uint8_t out[16]) {
      for (int i = 0; i < 16; i++) out[i] = static_cast<std::uint8_t>(cid.b[i % cid.len] ^ i);
    };
    ConnectionEngine client(true, Tuned(false), sAddr, ConnectionId::Random(8), ConnectionId{}, reset, now);
    std::string err;
    client.Start(now, &err);
    std::unique_ptr<ConnectionEngine> server;
    Wire up, down;
    TxBatch tx;
    std::vector<std::uint8_t> app(256 * 1024, 0x5a), sink(256 * 1024);
    std::uint64_t written = 0, read = 0, streamId = 0, serverStream = 0;
    bool opened = false, accepted = false;
    int guard = 0;
    while (read < total && ++guard < 50'000'000) {
      // Client: the application writes, then a send pass and due datagrams.
      double t0 = ThreadCpu();
      if (client.HandshakeComplete()) {
        if (!opened) opened = client.OpenStream(true, &streamId);
        QuicError e;
        while (opened && written < total) {
          std::size_t n = client.StreamWrite(streamId, app.data(),
                                             static_cast<std::size_t>(std::min<std::uint64_t>(app.size(), total - written)), &e);
          if (!n) break;
          written += n;
        }
      }
      while (!down.q.empty() && down.q.front().at <= now) {
        auto& d = down.q.front();
        client.OnDatagram(d.d.data(), d.d.size(), sAddr, now);
        down.spare.push_back(std::move(d.d));
        down.q.pop_front();
      }
      if (client.NextTimeout() <= now) client.OnTimeout(now);
      client.WritePackets(tx, now);
      double c = ThreadCpu() - t0;
      if (written > 0) senderSecs += c;
      up.Carry(tx, now + oneWay);

      // Server: due datagrams, the application reads, then a send pass.
      t0 = ThreadCpu();
      while (!up.q.empty() && up.q.front().at <= now) {
        auto& d = up.q.front();
        if (!server) {
          PacketHeader h;
          if (!ParseHeader(d.d.data(), d.d.size(), 8, h) && h.type == PacketType::Initial) {
            server = std::make_unique<ConnectionEngine>(false, Tuned(true), cAddr, h.dcid, h.scid, reset, now);
            server->Start(now, &err);
          }
        }
        if (server) server->OnDatagram(d.d.data(), d.d.size(), cAddr, now);
        up.spare.push_back(std::move(d.d));
        up.q.pop_front();
      }
      if (server) {
        if (!accepted) accepted = server->AcceptStream(true, &serverStream);
        QuicError e;
        while (accepted) {
          std::size_t n = server->StreamRead(serverStream, sink.data(), sink.size(), now, &e);
          if (!n) break;
          read += n;
        }
        if (server->NextTimeout() <= now) server->OnTimeout(now);
        server->WritePackets(tx, now);
      }
      double s = ThreadCpu() - t0;
      if (written > 0) receiverSecs += s;
      down.Carry(tx, now + oneWay);

      // Virtual time moves to the next thing due.
      Time next = now + oneWay;
      if (!up.q.empty()) next = std::min(next, up.q.front().at);
      if (!down.q.empty()) next = std::min(next, down.q.front().at);
      next = std::min(next, client.NextTimeout());
      if (server) next = std::min(next, server->NextTimeout());
      if (next > now) now = next;
      else if (!client.WantsWrite() && !(server && server->WantsWrite()) && up.q.empty() && down.q.empty())
        now += std::chrono::microseconds(1);
    }
    if (read < total) state.SkipWithError("transfer did not finish");
    moved += read;
  }
  const double gib = static_cast<double>(moved) / (1 << 30);
  state.counters["sender_s_per_GiB"] = senderSecs / gib;
  state.counters["receiver_s_per_GiB"] = receiverSecs / gib;
}
BENCHMARK(BM_EngineBulkCpuPerGiB)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(3);
