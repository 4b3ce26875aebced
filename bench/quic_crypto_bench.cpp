// Packet protection per packet: sealing and opening one full-sized packet
// with each cipher suite, and header protection. The fixed cost per packet
// (setting the nonce, the tag) shows against the bytes of a 1452-byte payload.
// Each payload row is labelled with the code that does its AEAD (the AES-GCM
// one is a build setting).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "quic/crypto.h"

using namespace lk::quic;

namespace {

constexpr std::size_t kHeader = 13, kPayload = 1452 - kHeader - kAeadTagLen;

CipherSuite SuiteOf(const benchmark::State& st) { return static_cast<CipherSuite>(st.range(0)); }

std::vector<std::uint8_t> Secret(CipherSuite s) { return std::vector<std::uint8_t>(HashLen(s), 0x11); }

void LabelAead(benchmark::State& st) {
  st.SetLabel(SuiteOf(st) == CipherSuite::ChaCha20Poly1305 ? "openssl" : AesGcmBackend());
}

void BM_Seal(benchmark::State& st) {
  LabelAead(st);
  PacketKey k;
  k.Init(SuiteOf(st), Secret(SuiteOf(st)), true);
  std::vector<std::uint8_t> pkt(kHeader + kPayload + kAeadTagLen, 0x42);
  std::int64_t pn = 0;
  for (auto _ : st) {
    if (!k.Seal(pn++, pkt.data(), kHeader, kPayload)) st.SkipWithError("seal failed");
    benchmark::DoNotOptimize(pkt.data());
  }
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(kPayload));
}

// As the engine seals stream data: a frame header written in place, then the
// data straight from the stream's buffer.
void BM_SealFromSource(benchmark::State& st) {
  LabelAead(st);
  PacketKey k;
  k.Init(SuiteOf(st), Secret(SuiteOf(st)), true);
  std::vector<std::uint8_t> pkt(kHeader + kPayload + kAeadTagLen, 0x42), data(kPayload, 0x17);
  const std::size_t kFrameHeader = static_cast<std::size_t>(st.range(1));
  SealSource src{kHeader + kFrameHeader, data.data(), kPayload - kFrameHeader};
  std::int64_t pn = 0;
  for (auto _ : st) {
    if (!k.Seal(pn++, pkt.data(), kHeader, kPayload, &src, 1)) st.SkipWithError("seal failed");
    benchmark::DoNotOptimize(pkt.data());
  }
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(kPayload));
}

void BM_Open(benchmark::State& st) {
  LabelAead(st);
  PacketKey seal, open;
  seal.Init(SuiteOf(st), Secret(SuiteOf(st)), true);
  open.Init(SuiteOf(st), Secret(SuiteOf(st)), false);
  // One sealed packet per packet number in a small ring, opened from a copy.
  constexpr int kRing = 64;
  std::vector<std::vector<std::uint8_t>> sealed(kRing, std::vector<std::uint8_t>(kHeader + kPayload + kAeadTagLen, 0x42));
  for (int i = 0; i < kRing; i++) seal.Seal(i, sealed[i].data(), kHeader, kPayload);
  std::vector<std::uint8_t> pkt(sealed[0].size());
  std::int64_t pn = 0;
  for (auto _ : st) {
    const auto& src = sealed[pn % kRing];
    std::copy(src.begin(), src.end(), pkt.begin());
    if (!open.Open(pn % kRing, pkt.data(), kHeader, kPayload + kAeadTagLen)) st.SkipWithError("open failed");
    pn++;
  }
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(kPayload));
}

void BM_HeaderProtect(benchmark::State& st) {
  HeaderKey hk;
  hk.Init(SuiteOf(st), Secret(SuiteOf(st)));
  std::vector<std::uint8_t> pkt(kHeader + kPayload + kAeadTagLen, 0x42);
  for (auto _ : st) {
    if (!hk.Protect(pkt.data(), 9, 4)) st.SkipWithError("protect failed");
    benchmark::DoNotOptimize(pkt.data());
  }
}

}  // namespace

BENCHMARK(BM_Seal)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_SealFromSource)->Args({0, 7})->Args({0, 16})->Args({0, 32})->Args({2, 7});
BENCHMARK(BM_Open)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_HeaderProtect)->Arg(0)->Arg(2);
