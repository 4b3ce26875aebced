// Heap allocations per packet on the send, receive and acknowledgement
// paths: one connection of our engine sends a bulk stream to another over
// loopback, in this process (both ends counted), while a counting operator
// new watches. Reported as counters (allocations per packet sent by the
// sender, packets sent, acknowledgements received back).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "quic/connection.h"
#include "quic/endpoint.h"

namespace {
std::atomic<std::uint64_t> gAllocs{0};
std::atomic<bool> gCounting{false};
}  // namespace

void* operator new(std::size_t n) {
  if (gCounting.load(std::memory_order_relaxed)) gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace lk::quic;

static void BM_BulkAllocationsPerPacket(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  for (auto _ : state) {
    std::string err;
    Settings srv;
    srv.tls.alpn = {"bench"};
    srv.tls.credentials = TlsCredentials::SelfSigned("localhost", &err);
    srv.initialStreamReceiveWindow = srv.maxStreamReceiveWindow = 16 << 20;
    srv.initialConnectionReceiveWindow = srv.maxConnectionReceiveWindow = 32 << 20;
    Settings cli = srv;
    cli.tls.credentials = nullptr;
    cli.tls.verifyPeer = [](const std::vector<std::vector<std::uint8_t>>&) { return true; };
    auto server = Endpoint::Open("127.0.0.1:0", &err);
    auto client = Endpoint::Open("127.0.0.1:0", &err);
    server->Listen(srv);
    QuicError e;
    auto cc = client->Dial("127.0.0.1:" + std::to_string(server->LocalPort()), cli, Now() + std::chrono::seconds(5), &e);
    auto sc = server->Accept(Now() + std::chrono::seconds(5), &e);
    auto s = cc->OpenStream(Now() + std::chrono::seconds(5), &e);
    std::vector<std::uint8_t> chunk(1 << 20, 0x5a);
    // Warm-up: buffers, rings and the chunk pool reach their working size.
    const std::size_t warm = 32 << 20;
    std::thread warmWriter([&] {
      QuicError we;
      for (std::size_t off = 0; off < warm; off += chunk.size()) s->Write(chunk.data(), chunk.size(), &we);
    });
    auto rs = sc->AcceptStream(Now() + std::chrono::seconds(5), &e);
    std::vector<std::uint8_t> buf(1 << 20);
    std::size_t got = 0;
    while (got < warm) got += rs->Read(buf.data(), buf.size(), &e);
    warmWriter.join();
    auto before = cc->GetStats();
    std::thread reader([&] {
      std::size_t n = 0;
      QuicError re;
      while (n < total) {
        std::size_t k = rs->Read(buf.data(), buf.size(), &re);
        if (re) break;
        n += k;
      }
    });
    // Counted from here: the reader thread exists, nothing is in flight.
    gAllocs = 0;
    gCounting = true;
    for (std::size_t off = 0; off < total; off += chunk.size()) s->Write(chunk.data(), chunk.size(), &e);
    reader.join();
    gCounting = false;
    auto after = cc->GetStats();
    double sent = static_cast<double>(after.packetsSent - before.packetsSent);
    double acks = static_cast<double>(after.packetsReceived - before.packetsReceived);
    state.counters["packets_sent"] = sent;
    state.counters["acks_received"] = acks;
    state.counters["allocs_per_packet"] = static_cast<double>(gAllocs.load()) / (sent > 0 ? sent : 1);
    cc->CloseWithError(0, "");
    client->Close();
    server->Close();
  }
}
BENCHMARK(BM_BulkAllocationsPerPacket)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);
