#pragma once
// Loopback port helpers for tests. Ports come from the kernel (bind to port 0
// on 127.0.0.1), so tests running side by side do not collide.
#include <chrono>
#include <cstdint>
#include <string>

namespace lk::test {

// A port that was free on 127.0.0.1 a moment ago (TCP or UDP).
std::uint16_t freeTcpPort();
std::uint16_t freeUdpPort();

// Connects to 127.0.0.1:port until it succeeds or limit passes: true when a
// listener answered.
bool waitForTcpPort(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Sends bytes to 127.0.0.1:port and reads until the other side closes (each
// read waits 10 s at most); "" when the connection fails.
std::string tcpExchange(std::uint16_t port, const std::string& bytes);

}  // namespace lk::test
