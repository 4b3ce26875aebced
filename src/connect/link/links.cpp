/*
 * Cuts invite links out of pasted text, names each peer's loopback host, escapes path text, keeps
 * the QR code's one-time secret, builds the QR link and receives phone links. current() mints the
 * secret that linkQR puts in the code, and take() must later match it, so Receive accepts each
 * secret at most once. Receive checks the secret before handing the link to the join function.
 */
#include "connect/link/links.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>

#include "base/encoding.h"
#include "base/text.h"
#include "connect/common/log.h"
#include "http/http_client.h"

namespace lk::connect {

std::string findLink(std::string_view text) {
  std::size_t at = text.find("larkspan://");
  if (at == std::string_view::npos) return "";
  std::string_view rest = text.substr(at);
  // With no stop character, find_first_of gives npos and substr keeps the rest of the text, so a
  // link at the very end comes out whole.
  std::size_t end = rest.find_first_of(" \t\r\n\"'<>");
  return std::string(rest.substr(0, end));
}

std::string nameFor(std::string_view peerID) {
  char buf[32];
  // "lk-" plus 8 hex digits plus ".localhost" is 21 characters, which fits in 32 with the
  // terminator.
  std::snprintf(buf, sizeof buf, "lk-%08x.localhost", fnv1a32(peerID));
  return buf;
}

std::string pathEscape(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Space and '/' are not kept, so "a b/c" becomes "a%20b%2Fc".
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string LinkSecret::current() {
  std::lock_guard lk(mu_);
  MonoTime now = clock_->now();
  if (secret_.empty() || now >= expiry_) {
    unsigned char raw[12];
    // On failure nothing is stored, so the next call tries again.
    if (RAND_bytes(raw, sizeof raw) != 1) return "";
    secret_ = asciiLower(base32Encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw)));
    expiry_ = now + kLifetime;
  }
  return secret_;
}

bool LinkSecret::take(std::string_view given) {
  std::lock_guard lk(mu_);
  // The length is checked first because CRYPTO_memcmp compares a fixed count of bytes.
  if (secret_.empty() || clock_->now() >= expiry_ || given.size() != secret_.size()) return false;
  if (CRYPTO_memcmp(given.data(), secret_.data(), secret_.size()) != 0) return false;
  // Clearing makes the secret single-use: the next current() mints a new one.
  secret_.clear();
  return true;
}

std::string linkQR(lkp2p::Facade& facade, LinkSecret& secret, const std::string& computerName) {
  auto code = facade.Code();
  if (!code || code->empty()) return "";
  std::string k = secret.current();
  if (k.empty()) return "";
  return "larkspan://link?c=" + http::queryEscape(*code) + "&k=" + http::queryEscape(k) + "&n=" +
         http::queryEscape(computerName);
}

std::string AppLinkReceiver::Receive(const std::string& secret, const std::string& link) {
  if (!secret_->take(secret)) {
    logf("手機掃 QR：密碼不對或過期");
    return "badLink";
  }
  logf("手機掃 QR：收到邀請，加入中");
  // Without a join function every valid secret still ends in "badLink".
  std::string word = join_ ? join_(link) : "badLink";
  if (!word.empty()) {
    logf("手機掃 QR：加入失敗（{}）", word);
    return word;
  }
  if (show_) show_();
  return "";
}

}  // namespace lk::connect
