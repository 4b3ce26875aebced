#pragma once
// AES-GCM by the multi-buffer crypto library, where the build has it (the
// LK_AESGCM setting; Debian packages the library for amd64 alone). Its direct
// GCM calls (vector AES and carry-less multiply code picked for the CPU at
// start, no per-call parameter handling) seal a full-sized packet in about
// half the time OpenSSL takes. Where it is absent, MbGcmNew returns nullptr
// and the caller keeps to OpenSSL.
// A key is set up once and used by one thread at a time; sealing and opening
// allocate nothing.
#include <cstddef>
#include <cstdint>

namespace lk::quic {

struct MbGcmKey;

// Expands a 16- or 32-byte key; nullptr when the library is not built in or
// does not start on this CPU.
MbGcmKey* MbGcmNew(const std::uint8_t* key, std::size_t keyLen);
// Wipes the expanded key and frees it.
void MbGcmFree(MbGcmKey* k);
// Encrypts data[0, len) in place and writes the 16-byte tag; aad is
// authenticated only.
void MbGcmSeal(MbGcmKey* k, const std::uint8_t nonce[12], const std::uint8_t* aad, std::size_t aadLen,
               std::uint8_t* data, std::size_t len, std::uint8_t* tag);
// Decrypts data[0, len) in place; false when the tag does not match (checked
// in constant time).
bool MbGcmOpen(MbGcmKey* k, const std::uint8_t nonce[12], const std::uint8_t* aad, std::size_t aadLen,
               std::uint8_t* data, std::size_t len, const std::uint8_t* tag);

}  // namespace lk::quic
