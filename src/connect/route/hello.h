#pragma once
// The hello checks of the browser route: asking a server "/rapi/hello" over
// the peer link (what it reports: its ID, LAN address and certificate
// fingerprint) and on a LAN address (whether that address is the same server,
// over HTTPS pinned to the fingerprint when one is known).
#include <chrono>
#include <string>

#include "connect/link/homecall.h"

namespace lk::connect {

inline constexpr std::chrono::milliseconds kP2pHelloTimeout{8000};
inline constexpr std::chrono::milliseconds kQuickHelloTimeout{1500};
inline constexpr std::chrono::milliseconds kLanDialTimeout{2000};
inline constexpr std::chrono::milliseconds kLanTlsTimeout{5000};
inline constexpr std::chrono::milliseconds kP2pDialTimeout{10000};

// The host and port of a base address: a leading "http://" or "https://"
// dropped, then cut at the first "/".
std::string hostOf(const std::string& address);

// GET "http://" + p2pAddr + "/rapi/hello" (8 s); empty values on any failure.
// The reported lan loses its trailing "/".
helloReply p2pHello(const std::string& p2pAddr);

// Whether hostOf(address) answers "/rapi/hello" within 1.5 s with a non-empty
// id equal to wantID. With a fingerprint the same host and port are asked over
// HTTPS and only a leaf certificate with that SHA-256 is accepted.
bool quickHello(const std::string& address, const std::string& wantID, const std::string& fingerprint);

}  // namespace lk::connect
