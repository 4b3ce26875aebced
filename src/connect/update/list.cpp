/*
 * Turns the fetched bytes of a release list into entries. verifyListSig checks the Ed25519
 * signature over the exact bytes with OpenSSL, and decodeList parses the JSON array through
 * decodeEntry and decodeRow, failing the whole list on any bad entry. updBase and listURL build
 * the addresses the lists are fetched from.
 */
#include "connect/update/list.h"

#include <openssl/evp.h>

#include <memory>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"

namespace lk::connect {
namespace {

Error badSig() { return Error::New("badSig"); }
Error badList() { return Error::New("badList"); }

Error decodeRow(const json::Value& v, releaseRow& row) {
  // A null row is accepted, and decodeEntry then pushes it as a default row with b 0 and an empty
  // v.
  if (v.is_null()) return {};
  if (!v.is_object()) return badList();
  // Each getter returns an error when it rejects its member; any such error becomes "badList".
  if (json::getInt64(v, "b", row.b) || json::getString(v, "v", row.v)) return badList();
  return {};
}

Error decodeEntry(const json::Value& v, pkgInfo& p) {
  // A null entry is kept as a default pkgInfo with empty fields and size 0.
  if (v.is_null()) return {};
  if (!v.is_object()) return badList();
  if (json::getString(v, "version", p.Version) || json::getString(v, "platform", p.Platform) ||
      json::getString(v, "url", p.URL) || json::getString(v, "sha256", p.Sha256) ||
      json::getInt64(v, "size", p.Size))
    return badList();
  // "releases" may be absent or null; otherwise it must be an array.
  if (const json::Value* rows = json::member(v, "releases"); rows && !rows->is_null()) {
    if (!rows->is_array()) return badList();
    for (const json::Value& r : *rows) {
      releaseRow row;
      if (decodeRow(r, row)) return badList();
      p.Releases.push_back(std::move(row));
    }
  }
  return {};
}

}  // namespace

std::string updBase(std::string_view env, std::string_view builtIn) {
  while (!env.empty() && env.back() == '/') env.remove_suffix(1);
  return std::string(env.empty() ? builtIn : env);
}

std::string listURL(std::string_view base, std::string_view prefix) {
  // Example: base B with prefix "beta/" gives B + "/download/beta/metadata.json".
  return std::string(base) + "/download/" + std::string(prefix) + "metadata.json";
}

Error verifyListSig(std::string_view list, std::string_view sigFile, std::string_view publicKeyB64) {
  // Only the signature file is trimmed; the key must be exact Base64.
  auto sig = base64StdDecode(trimSpace(sigFile));
  auto key = base64StdDecode(publicKeyB64);
  // Ed25519 signatures are 64 bytes and public keys 32, so other lengths fail before OpenSSL is
  // called.
  if (!sig || !key || sig->size() != 64 || key->size() != 32) return badSig();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                                  key->size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!pkey || !ctx) return badSig();
  // Pure Ed25519: no digest, no context string.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return badSig();
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                            reinterpret_cast<const unsigned char*>(list.data()), list.size());
  return ok == 1 ? Error() : badSig();
}

Result<std::vector<pkgInfo>> decodeList(std::string_view list) {
  auto doc = json::parse(list);
  if (!doc || !doc->is_array()) return badList();
  std::vector<pkgInfo> out;
  out.reserve(doc->size());
  for (const json::Value& v : *doc) {
    pkgInfo p;
    // One bad entry fails the whole list, so a partly decoded list is never returned.
    if (decodeEntry(v, p)) return badList();
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace lk::connect
