// Packet protection against the worked examples of RFC 9001 appendix A.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "quic/crypto.h"
#include "quic/packet.h"
#include "test_util.h"

using namespace lk::quic;

// InitialSecrets derives both Initial secrets from the client's destination connection ID and
// writes the client one into c and the server one into s. The expected hex values are the worked
// example this file follows.
TEST(Crypto, InitialKeysFromClientDcid) {
  auto dcid = Hex("8394c8f03e515708");
  std::vector<std::uint8_t> c, s;
  InitialSecrets(ConnectionId(dcid.data(), dcid.size()), c, s);
  EXPECT_EQ(ToHex(c), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  EXPECT_EQ(ToHex(s), "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b");
  PacketKey ck, sk;
  // The third argument is true for sealing keys; the receiving keys further down pass false. Key()
  // and Iv() then expose the derived material, which is compared here at 16 and 12 bytes.
  ASSERT_TRUE(ck.Init(CipherSuite::Aes128Gcm, c, true));
  ASSERT_TRUE(sk.Init(CipherSuite::Aes128Gcm, s, true));
  EXPECT_EQ(ToHex(ck.Key(), 16), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(ToHex(ck.Iv(), 12), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(ToHex(sk.Key(), 16), "cf3a5331653c364c88f0f379b6067e37");
  EXPECT_EQ(ToHex(sk.Iv(), 12), "0ac1493ca1905853b0bba03e");
  HeaderKey hp;
  ASSERT_TRUE(hp.Init(CipherSuite::Aes128Gcm, c));
  auto sample = Hex("d1b1c98dd7689fb8ec11d242b123dc9b");
  std::uint8_t mask[5];
  // Mask reads exactly 16 bytes of ciphertext sample and writes 5 mask bytes. The first masks the
  // low bits of the first byte, and the rest cover up to four packet-number bytes.
  ASSERT_TRUE(hp.Mask(sample.data(), mask));
  EXPECT_EQ(ToHex(mask, 5), "437b9aec36");
}

TEST(Crypto, ServerInitialSealsAndOpens) {
  auto dcid = Hex("8394c8f03e515708");
  std::vector<std::uint8_t> c, s;
  InitialSecrets(ConnectionId(dcid.data(), dcid.size()), c, s);
  // The header's last two bytes are the packet number, so the payload starts at header.size() and
  // the packet number starts two bytes earlier.
  auto header = Hex("c1000000010008f067a5502a4262b50040750001");
  auto payload = Hex(
      "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a1200130100002e00"
      "330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00020304");
  const std::string expected =
      "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb38cc5a99f5ede4c"
      "f73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84022f8ef4cdd93795d77d06edbb7a"
      "af2f58891850abbdca3d20398c276456cbc42158407dd074ee";
  std::vector<std::uint8_t> pkt = header;
  pkt.insert(pkt.end(), payload.begin(), payload.end());
  // Seal writes the AEAD tag right after the payload, so the buffer needs 16 spare bytes before
  // sealing.
  pkt.resize(pkt.size() + 16);
  PacketKey key;
  HeaderKey hp;
  ASSERT_TRUE(key.Init(CipherSuite::Aes128Gcm, s, true));
  ASSERT_TRUE(hp.Init(CipherSuite::Aes128Gcm, s));
  ASSERT_TRUE(key.Seal(1, pkt.data(), header.size(), payload.size()));
  // Header protection must come after Seal, because its sample is taken from the ciphertext that
  // Seal produces.
  ASSERT_TRUE(hp.Protect(pkt.data(), header.size() - 2, 2));
  EXPECT_EQ(ToHex(pkt), expected);

  // And back: parse, remove protection, open.
  PacketHeader h;
  // ParseHeader returns nullptr on success and an error string otherwise. The 0 is the
  // short-header connection ID length, which a long header does not use because it carries its own
  // lengths.
  ASSERT_EQ(ParseHeader(pkt.data(), pkt.size(), 0, h), nullptr);
  EXPECT_EQ(h.type, PacketType::Initial);
  std::uint64_t trunc = 0;
  // Unprotect returns the recovered packet-number length and writes the truncated number to trunc.
  // The full number must still be decoded against the largest one seen.
  ASSERT_EQ(hp.Unprotect(pkt.data(), h.packetSize, h.pnOffset, trunc), 2u);
  EXPECT_EQ(trunc, 1u);
  PacketKey dec;
  ASSERT_TRUE(dec.Init(CipherSuite::Aes128Gcm, s, false));
  // The associated data is everything up to the end of the now-unmasked packet number. The
  // ciphertext length counts the tag.
  ASSERT_TRUE(dec.Open(1, pkt.data(), h.pnOffset + 2, h.packetSize - h.pnOffset - 2));
  EXPECT_EQ(ToHex(pkt.data() + header.size(), payload.size()), ToHex(payload));
  // Flipping any byte must make Open report failure rather than return plaintext.
  pkt[30] ^= 1;  // a changed byte fails authentication
  EXPECT_FALSE(dec.Open(1, pkt.data(), h.pnOffset + 2, h.packetSize - h.pnOffset - 2));
}

TEST(Crypto, ChaCha20ShortHeaderAndKeyUpdate) {
  auto secret = Hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  PacketKey key;
  HeaderKey hp;
  ASSERT_TRUE(key.Init(CipherSuite::ChaCha20Poly1305, secret, true));
  ASSERT_TRUE(hp.Init(CipherSuite::ChaCha20Poly1305, secret));
  EXPECT_EQ(ToHex(key.Key(), 32), "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(ToHex(key.Iv(), 12), "e0459b3474bdd0e44a41c144");
  // NextKeyPhaseSecret gives the secret for the following key phase from the current one, with the
  // suite selecting the hash.
  EXPECT_EQ(ToHex(NextKeyPhaseSecret(CipherSuite::ChaCha20Poly1305, secret)),
            "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");
  // First byte 0x42 has low bits 2, which means a 3-byte packet number, 00bff4, followed by one
  // payload byte.
  auto pkt = Hex("4200bff401");
  pkt.resize(pkt.size() + 16);
  // 654360564 is 0x2700bff4, so the 3 bytes in the header are its low bytes. The nonce still uses
  // the full number.
  ASSERT_TRUE(key.Seal(654360564, pkt.data(), 4, 1));
  // The packet number starts at offset 1 because this short header has a zero-length connection
  // ID.
  ASSERT_TRUE(hp.Protect(pkt.data(), 1, 3));
  EXPECT_EQ(ToHex(pkt), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
}

TEST(Crypto, RetryIntegrityTag) {
  auto odcid = Hex("8394c8f03e515708");
  auto retry = Hex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  ConnectionId c(odcid.data(), odcid.size());
  // The integrity check covers the original destination connection ID as well as the packet, so it
  // is passed separately.
  EXPECT_TRUE(VerifyRetryIntegrity(c, retry.data(), retry.size()));
  // One changed byte inside the Retry must fail verification.
  retry[10] ^= 1;
  EXPECT_FALSE(VerifyRetryIntegrity(c, retry.data(), retry.size()));
}

TEST(PacketNumber, DecodeAndLength) {
  // RFC 9000 appendix A.3 example.
  EXPECT_EQ(DecodePacketNumber(0xa82f30ea, 0x9b32, 2), 0xa82f9b32);
  // A largest value of -1 stands for nothing received yet, so the expected next number is 0 and
  // truncated 0 decodes to 0.
  EXPECT_EQ(DecodePacketNumber(-1, 0, 1), 0);
  // With largest 255, the expected next number is 256 and a 1-byte window of 256 centred near it.
  // Truncated 0 therefore selects 256, not 0.
  EXPECT_EQ(DecodePacketNumber(255, 0, 1), 256);
  // Appendix A.2 examples.
  EXPECT_EQ(PacketNumberLen(0xac5c02, 0xabe8b3), 2u);
  // The gap here is 65611. Doubled, it exceeds 65536, so 3 bytes are needed.
  EXPECT_EQ(PacketNumberLen(0xace8fe, 0xabe8b3), 3u);
}

// Sealing with parts of the plaintext taken from outside the packet gives
// the same packet as sealing it all in place, for every suite and for pieces
// at the start, in the middle, back to back and at the end of the payload.
TEST(Crypto, SealFromSourcesMatchesSealInPlace) {
  auto secret = Hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  const std::size_t hdrLen = 9, payloadLen = 1200;
  // The buffer reserves kAeadTagLen bytes at the end for the tag that Seal appends.
  std::vector<std::uint8_t> plain(hdrLen + payloadLen + kAeadTagLen);
  // A fixed, position-dependent fill makes every byte distinct enough that a misplaced source
  // piece changes the output.
  for (std::size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<std::uint8_t>(i * 7 + 3);
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;  // (offset in payload, length)
  } cases[] = {
      {"none", {}},
      {"whole payload", {{0, payloadLen}}},
      {"after a frame header", {{5, payloadLen - 5}}},
      {"two chunks back to back", {{7, 500}, {507, 600}}},
      {"odd pieces with gaps", {{1, 15}, {33, 17}, {100, 1}, {1199, 1}}},
  };
  for (CipherSuite suite : {CipherSuite::Aes128Gcm, CipherSuite::Aes256Gcm, CipherSuite::ChaCha20Poly1305}) {
    PacketKey key, dec;
    ASSERT_TRUE(key.Init(suite, secret, true));
    ASSERT_TRUE(dec.Init(suite, secret, false));
    auto expected = plain;
    // The in-place seal of the untouched plaintext is the reference that every case must reproduce
    // byte for byte.
    ASSERT_TRUE(key.Seal(42, expected.data(), hdrLen, payloadLen));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The packet holds garbage where the sources' bytes belong.
      auto pkt = plain;
      std::vector<SealSource> sources;
      for (auto [off, len] : c.pieces) {
        // A SealSource offset is measured from the packet start, not from the payload, which is
        // why hdrLen is added. Its pointer supplies the real bytes.
        sources.push_back(SealSource{hdrLen + off, plain.data() + hdrLen + off, len});
        // Overwriting the covered range with 0xee proves that Seal reads those bytes from the
        // source and not from the packet.
        std::fill(pkt.begin() + hdrLen + off, pkt.begin() + hdrLen + off + len, 0xee);
      }
      ASSERT_TRUE(key.Seal(42, pkt.data(), hdrLen, payloadLen, sources.data(), sources.size()));
      EXPECT_EQ(ToHex(pkt), ToHex(expected));
      ASSERT_TRUE(dec.Open(42, pkt.data(), hdrLen, payloadLen + kAeadTagLen));
      EXPECT_EQ(ToHex(pkt.data(), hdrLen + payloadLen), ToHex(plain.data(), hdrLen + payloadLen));
    }
    // Sources out of order or past the payload are refused.
    auto pkt = plain;
    // Offsets that go backwards, 109 then 59, must be refused.
    SealSource backwards[] = {{hdrLen + 100, plain.data(), 10}, {hdrLen + 50, plain.data(), 10}};
    EXPECT_FALSE(key.Seal(42, pkt.data(), hdrLen, payloadLen, backwards, 2));
    // Offset payloadLen - 4 plus length 5 ends one byte past the payload, so it must be refused.
    SealSource past[] = {{hdrLen + payloadLen - 4, plain.data(), 5}};
    EXPECT_FALSE(key.Seal(42, pkt.data(), hdrLen, payloadLen, past, 1));
    // A changed tag byte fails authentication.
    pkt = expected;
    pkt[hdrLen + payloadLen + 3] ^= 1;
    EXPECT_FALSE(dec.Open(42, pkt.data(), hdrLen, payloadLen + kAeadTagLen));
  }
}

// Each suite against OpenSSL's one-shot AEAD as the reference, at payload
// lengths around the cipher's block size and at a full packet, with packet
// numbers that reach into every byte of the nonce; a changed header byte
// fails authentication.
TEST(Crypto, SealAndOpenMatchAReferenceAead) {
  // This is 48 bytes, so the Aes256Gcm entry can take its 48-byte secret from it. The 32-byte
  // suites use only the front.
  auto secret = Hex("9ac31e858bfceb1df808de5b796c99132dc0c9d7542c7c4f295579572de8eab9a01d0a2fad74d4a0d69d4b39f243f1ba");
  struct Suite {
    CipherSuite suite;
    const EVP_CIPHER* cipher;
    std::size_t secretLen;
  } suites[] = {{CipherSuite::Aes128Gcm, EVP_aes_128_gcm(), 32},
                {CipherSuite::Aes256Gcm, EVP_aes_256_gcm(), 48},
                {CipherSuite::ChaCha20Poly1305, EVP_chacha20_poly1305(), 32}};
  for (const Suite& su : suites) {
    std::vector<std::uint8_t> sec(secret.begin(), secret.begin() + static_cast<std::ptrdiff_t>(su.secretLen));
    PacketKey key, dec;
    ASSERT_TRUE(key.Init(su.suite, sec, true));
    ASSERT_TRUE(dec.Init(su.suite, sec, false));
    for (std::size_t payloadLen : {1, 15, 16, 17, 63, 1200, 1423}) {
      // 0x3f fits in one byte, while 0x123456789a spans five, reaching deep into the nonce.
      for (std::int64_t pn : {std::int64_t{0}, std::int64_t{0x3f}, std::int64_t{0x123456789a}}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(su.suite)) + " len " + std::to_string(payloadLen) + " pn " +
                     std::to_string(pn));
        const std::size_t hdrLen = 13;
        std::vector<std::uint8_t> plain(hdrLen + payloadLen + kAeadTagLen);
        for (std::size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<std::uint8_t>(i * 31 + payloadLen);
        std::uint8_t nonce[12];
        std::memcpy(nonce, key.Iv(), 12);
        // The reference nonce is the IV with the packet number XORed in big-endian across its last
        // 8 bytes. The key must build its nonce the same way to match.
        for (int i = 0; i < 8; i++) nonce[11 - i] ^= static_cast<std::uint8_t>(static_cast<std::uint64_t>(pn) >> (8 * i));
        std::vector<std::uint8_t> want = plain;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int outl = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, su.cipher, nullptr, key.Key(), nonce), 1);
        // A null output buffer makes this update feed the header as associated data only.
        ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &outl, plain.data(), static_cast<int>(hdrLen)), 1);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, want.data() + hdrLen, &outl, plain.data() + hdrLen, static_cast<int>(payloadLen)), 1);
        ASSERT_EQ(EVP_EncryptFinal_ex(ctx, want.data() + hdrLen + payloadLen, &outl), 1);
        // The tag is stored straight after the ciphertext, where Seal is expected to put it.
        ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, want.data() + hdrLen + payloadLen), 1);
        EVP_CIPHER_CTX_free(ctx);

        auto pkt = plain;
        ASSERT_TRUE(key.Seal(pn, pkt.data(), hdrLen, payloadLen));
        EXPECT_EQ(ToHex(pkt), ToHex(want));
        ASSERT_TRUE(dec.Open(pn, pkt.data(), hdrLen, payloadLen + kAeadTagLen));
        EXPECT_EQ(ToHex(pkt.data(), hdrLen + payloadLen), ToHex(plain.data(), hdrLen + payloadLen));
        pkt = want;
        // Byte 2 lies inside the 13-byte header, which is authenticated but not encrypted, so only
        // the tag check can catch this change.
        pkt[2] ^= 0x40;
        EXPECT_FALSE(dec.Open(pn, pkt.data(), hdrLen, payloadLen + kAeadTagLen));
        // The key goes on working after a failed open.
        pkt = want;
        // A fresh copy of the correct packet must open even right after the failed attempt.
        EXPECT_TRUE(dec.Open(pn, pkt.data(), hdrLen, payloadLen + kAeadTagLen));
      }
    }
  }
}

// Short headers: what is read, and what a header reused from a long packet
// keeps of it (nothing).
TEST(PacketHeader, ShortHeaders) {
  auto initial = Hex("c1000000010008f067a5502a4262b50040750001");
  // The Length field 0x75 counts the 2 packet-number bytes already in the header plus the payload,
  // so 0x75 - 2 more bytes make the packet whole.
  initial.resize(initial.size() + 0x75 - 2);
  // The length is 1 first byte, an 8-byte connection ID, 4 packet-number bytes assumed for
  // sampling, and the 16-byte sample.
  std::vector<std::uint8_t> shortPkt(1 + 8 + 4 + 16, 0xab);
  // 0x43 has the fixed bit 0x40 set and the long-header bit clear.
  shortPkt[0] = 0x43;
  struct Case {
    const char* name;
    std::size_t len;
    std::uint8_t first;
    const char* err;
  } cases[] = {
      {"ok", shortPkt.size(), 0x43, nullptr},
      {"shortest", 1 + 8 + 4 + 16, 0x40, nullptr},
      {"too short for a sample", 1 + 8 + 4 + 15, 0x43, "packet too short"},
      {"connection ID cut", 8, 0x43, "truncated header"},
      {"fixed bit clear", shortPkt.size(), 0x03, "fixed bit not set"},
      {"empty", 0, 0x43, "empty packet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketHeader h;
    // Parsing an Initial first fills h with long-header fields, so the short parse below must
    // reset every one of them.
    ASSERT_EQ(ParseHeader(initial.data(), initial.size(), 8, h), nullptr);
    ASSERT_EQ(h.type, PacketType::Initial);
    auto pkt = shortPkt;
    pkt[0] = c.first;
    const char* err = ParseHeader(pkt.data(), c.len, 8, h);
    if (c.err) {
      EXPECT_STREQ(err, c.err);
      continue;
    }
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(h.type, PacketType::OneRtt);
    EXPECT_FALSE(h.isLong);
    EXPECT_EQ(h.firstByte, c.first);
    EXPECT_EQ(h.version, 0u);
    // The connection ID length comes from the caller's 8, because a short header does not encode
    // it.
    EXPECT_EQ(h.dcid, ConnectionId(pkt.data() + 1, 8));
    EXPECT_TRUE(h.scid.empty());
    EXPECT_EQ(h.token, nullptr);
    EXPECT_EQ(h.tokenLen, 0u);
    EXPECT_EQ(h.pnOffset, 9u);
    EXPECT_EQ(h.packetSize, c.len);
  }
}

// Header protection of many packets at once matches protecting each alone,
// past one run of masks and with every packet number length.
TEST(Crypto, HeaderProtectionOfManyPacketsMatchesOneByOne) {
  auto secret = Hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  for (CipherSuite suite : {CipherSuite::Aes128Gcm, CipherSuite::Aes256Gcm, CipherSuite::ChaCha20Poly1305}) {
    HeaderKey hp;
    ASSERT_TRUE(hp.Init(suite, secret));
    const std::size_t count = 70, size = 40;
    std::vector<std::uint8_t> one(count * size), all;
    for (std::size_t i = 0; i < one.size(); i++) one[i] = static_cast<std::uint8_t>(i * 13 + 1);
    // The low two bits of each first byte are i % 4, encoding a packet-number length of i % 4 + 1
    // to match pnLen.
    for (std::size_t i = 0; i < count; i++) one[i * size] = 0x40 | static_cast<std::uint8_t>(i % 4);
    all = one;
    std::vector<HeaderKey::Job> jobs;
    for (std::size_t i = 0; i < count; i++) {
      std::size_t pnLen = i % 4 + 1;
      // Offset 9 is the packet number's position after the first byte and the 8-byte connection
      // ID.
      ASSERT_TRUE(hp.Protect(one.data() + i * size, 9, pnLen));
      jobs.push_back(HeaderKey::Job{all.data() + i * size, 9, pnLen});
    }
    ASSERT_TRUE(hp.ProtectAll(jobs.data(), jobs.size()));
    EXPECT_EQ(ToHex(all), ToHex(one));
    // And back.
    for (std::size_t i = 0; i < count; i++) {
      std::uint64_t trunc = 0;
      // Unprotect reads the length back from the unmasked first byte, so it must equal the length
      // each packet was protected with.
      EXPECT_EQ(hp.Unprotect(all.data() + i * size, size, 9, trunc), i % 4 + 1);
    }
  }
}
