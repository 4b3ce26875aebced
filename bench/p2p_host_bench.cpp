// Echo throughput and stream-open latency of the peer host, side by side with
// js-libp2p in the same run: ours<->ours, ours<->js, js<->js, all over QUIC on
// 127.0.0.1. The js figures come from the js peer's own timing (manual time).
// Run through bench/p2p_host.sh, which prints the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "p2p/quic_host.h"

// Passed to posix_spawnp so the node process inherits this process's environment.
extern char** environ;

namespace {

using namespace lk;
using namespace lk::p2p;
using namespace std::chrono_literals;

// Protocol that host() serves with echoHandler and that every stream our hosts open asks for.
constexpr const char* kEcho = "/echo/1.0.0";

std::string jsDir() { return std::string(LK_SOURCE_DIR) + "/tests/fixtures/jsp2p"; }

// The js peer of tests/fixtures/jsp2p, one JSON line per command.
class Js {
 public:
  // Spawns node on peer.mjs with its stdin and stdout on pipes, then reads its first line, a JSON
  // object with the peer's id and addresses. Returns false if libp2p is not installed, a pipe or
  // the spawn fails, or that line is not an object.
  bool start() {
    if (!std::filesystem::exists(jsDir() + "/node_modules/libp2p")) return false;
    int in[2], out[2];
    // O_CLOEXEC keeps the pipe ends out of the child, except the two copies that dup2 places on
    // descriptors 0 and 1.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&fa, jsDir().c_str());
    const char* argv[] = {"node", "--import", "./polyfill.mjs", "peer.mjs", nullptr};
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes the child's ends, so reading out_ sees end of file once node exits instead
    // of blocking.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) return false;
    auto first = nlohmann::json::parse(line(), nullptr, false);
    if (!first.is_object()) return false;
    id = first["id"];
    addr = first["addrs"][0];
    return true;
  }
  // One command line goes out and one reply line comes back; a short write returns a null value
  // instead of a reply.
  nlohmann::json call(const nlohmann::json& c) {
    std::string s = c.dump() + "\n";
    if (write(in_, s.data(), s.size()) != static_cast<ssize_t>(s.size())) return {};
    return nlohmann::json::parse(line(), nullptr, false);
  }
  ~Js() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }
  std::string id, addr;

 private:
  // Reads one byte at a time up to a newline, which is dropped; end of file or a read error ends
  // the line early.
  std::string line() {
    std::string l;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') l.push_back(c);
    return l;
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// Sends back everything it reads until end of stream or a read error, and stops early if a write
// fails. It then half-closes, so the dialer's read loop sees end of stream.
void echoHandler(StreamPtr s) {
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    auto n = s->Read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    if (s->Write(buf.data(), *n)) break;
  }
  s->CloseWrite();
}

// A loopback host with a new Ed25519 identity, a system-chosen port, port mapping off and the echo
// protocol served; returns nullptr on failure.
std::shared_ptr<QuicHost> host() {
  HostTuning t;
  t.portMapping = false;
  auto h = NewHost(Context::background(), *generateEd25519(), HostOptions{"127.0.0.1", 0, nullptr, true}, t);
  if (!h.ok()) return nullptr;
  (*h)->SetStreamHandler(kEcho, echoHandler);
  return *h;
}

bool echoOnce(QuicHost& from, const PeerID& to, std::size_t n) {
  auto s = from.NewStream(Context::withTimeout(Context::background(), 60s), to, {kEcho});
  if (!s.ok()) return false;
  std::vector<std::uint8_t> data(n, 0x5a), buf(1 << 16);
  // Writing on a separate thread lets this thread read the echo while sending continues, rather
  // than only after all n bytes are written.
  std::thread w([&] {
    (*s)->Write(data.data(), data.size());
    (*s)->CloseWrite();
  });
  std::size_t got = 0;
  for (;;) {
    auto r = (*s)->Read(buf.data(), buf.size());
    if (!r.ok() || *r == 0) break;
    got += *r;
  }
  w.join();
  return got == n;
}

// 16 << 20 = 16,777,216 bytes per echo.
constexpr std::size_t kEchoBytes = 16 << 20;
// Streams opened per iteration, so item counts are iterations × 100.
constexpr int kOpens = 100;

void BM_EchoOursToOurs(benchmark::State& st) {
  auto a = host(), b = host();
  // Connecting before the loop keeps the dial out of the timed iterations.
  a->Connect(Context::background(), AddrInfo{b->ID(), b->Addrs()});
  for (auto _ : st)
    if (!echoOnce(*a, b->ID(), kEchoBytes)) st.SkipWithError("echo failed");
  st.SetBytesProcessed(st.iterations() * kEchoBytes);
  a->Close();
  b->Close();
}

void BM_EchoOursToJs(benchmark::State& st) {
  Js js;
  if (!js.start()) return st.SkipWithError("js-libp2p not installed");
  auto a = host();
  auto id = *PeerID::decode(js.id);
  a->Connect(Context::background(), AddrInfo{id, {*Multiaddr::parse(js.addr)}});
  for (auto _ : st)
    if (!echoOnce(*a, id, kEchoBytes)) st.SkipWithError("echo failed");
  st.SetBytesProcessed(st.iterations() * kEchoBytes);
  a->Close();
}

void BM_EchoJsToOurs(benchmark::State& st) {
  Js js;
  if (!js.start()) return st.SkipWithError("js-libp2p not installed");
  auto a = host();
  std::string to = a->Addrs()[0].toString() + "/p2p/" + a->ID().toString();
  // The js peer dials first, so its timed echoes reuse the connection.
  js.call({{"cmd", "dial"}, {"addr", to}});
  for (auto _ : st) {
    auto r = js.call({{"cmd", "echo"}, {"addr", to}, {"size", kEchoBytes}});
    if (!r.value("same", false)) return st.SkipWithError("echo failed");
    // Manual time takes the js peer's own figure in milliseconds and turns it into seconds: "ms":
    // 250 records 0.25 s for this iteration.
    st.SetIterationTime(r["ms"].get<double>() / 1000);
  }
  st.SetBytesProcessed(st.iterations() * kEchoBytes);
  a->Close();
}

void BM_EchoJsToJs(benchmark::State& st) {
  Js a, b;
  if (!a.start() || !b.start()) return st.SkipWithError("js-libp2p not installed");
  a.call({{"cmd", "dial"}, {"addr", b.addr}});
  for (auto _ : st) {
    auto r = a.call({{"cmd", "echo"}, {"addr", b.addr}, {"size", kEchoBytes}});
    if (!r.value("same", false)) return st.SkipWithError("echo failed");
    st.SetIterationTime(r["ms"].get<double>() / 1000);
  }
  st.SetBytesProcessed(st.iterations() * kEchoBytes);
}

// Stream opens (negotiated, then closed) per second.
void BM_OpenOursToOurs(benchmark::State& st) {
  auto a = host(), b = host();
  a->Connect(Context::background(), AddrInfo{b->ID(), b->Addrs()});
  // Each iteration opens and closes 100 streams over the one connection, so 3 iterations report
  // 300 items.
  for (auto _ : st)
    for (int i = 0; i < kOpens; ++i) {
      auto s = a->NewStream(Context::background(), b->ID(), {kEcho});
      if (!s.ok()) return st.SkipWithError("open failed");
      (*s)->Close();
    }
  st.SetItemsProcessed(st.iterations() * kOpens);
  a->Close();
  b->Close();
}

void BM_OpenJsToJs(benchmark::State& st) {
  Js a, b;
  if (!a.start() || !b.start()) return st.SkipWithError("js-libp2p not installed");
  a.call({{"cmd", "dial"}, {"addr", b.addr}});
  for (auto _ : st) {
    auto r = a.call({{"cmd", "open"}, {"addr", b.addr}, {"count", kOpens}});
    if (!r.value("ok", false)) return st.SkipWithError("open failed");
    st.SetIterationTime(r["ms"].get<double>() / 1000);
  }
  st.SetItemsProcessed(st.iterations() * kOpens);
}

void BM_OpenJsToOurs(benchmark::State& st) {
  Js js;
  if (!js.start()) return st.SkipWithError("js-libp2p not installed");
  auto a = host();
  std::string to = a->Addrs()[0].toString() + "/p2p/" + a->ID().toString();
  js.call({{"cmd", "dial"}, {"addr", to}});
  for (auto _ : st) {
    auto r = js.call({{"cmd", "open"}, {"addr", to}, {"count", kOpens}});
    if (!r.value("ok", false)) return st.SkipWithError("open failed");
    st.SetIterationTime(r["ms"].get<double>() / 1000);
  }
  st.SetItemsProcessed(st.iterations() * kOpens);
  a->Close();
}

// Each benchmark runs three fixed iterations. The js-timed ones use manual time, so the pipe round
// trip to node is left out.
BENCHMARK(BM_EchoOursToOurs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EchoOursToJs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EchoJsToOurs)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_EchoJsToJs)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_OpenOursToOurs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenJsToOurs)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_OpenJsToJs)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace
