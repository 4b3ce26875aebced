#pragma once
// Socket addresses: parsing "host:port" and "[v6]:port", printing, comparing.
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace lk::quic {

std::string AddrString(const sockaddr_storage& a);
// Same family, address and port.
bool SameAddr(const sockaddr_storage& a, const sockaddr_storage& b);
bool ParseAddr(const std::string& hostPort, sockaddr_storage& out, std::string* err);

}  // namespace lk::quic
