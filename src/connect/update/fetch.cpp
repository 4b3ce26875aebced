/*
 * Performs bounded HTTP GETs against the update site and builds verified lists from them. updList
 * fetches the list and then its signature, verifies and decodes, and only then feeds the learn
 * callback.
 */
#include "connect/update/fetch.h"

#include "base/context.h"
#include "base/text.h"
#include "http/http_client.h"

namespace lk::connect {

Result<std::string> updGet(const FetchSettings& s, MonoTime deadline, const std::string& url, std::size_t limit) {
  // The remaining time becomes the request timeout. With a 30 s deadline of which the list took 25
  // s, the signature fetch gets 5 s.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // An expired deadline fails before any request is made.
  if (left.count() <= 0) return errDeadlineExceeded();
  http::HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", "LarkspanConnect/" + s.appVersion}, {"Cache-Control", "no-cache"}};
  http::HttpOptions opt;
  opt.timeout = left;
  opt.maxBody = limit;
  auto res = http::httpDo(req, opt);
  if (!res) return res.error();
  if (res->status != 200) return Error::New(format("HTTP {}", res->status));
  if (res->bodyError) return res->bodyError;
  return std::move(res->body);
}

Result<std::vector<pkgInfo>> updList(const FetchSettings& s, MonoTime deadline, std::string_view prefix,
                                     const std::function<void(const std::vector<pkgInfo>&)>& learn) {
  const std::string url = listURL(s.base, prefix);
  auto list = updGet(s, deadline, url, kListLimit);
  if (!list) return list.error();
  auto sig = updGet(s, deadline, url + ".sig", kSigLimit);
  if (!sig) return sig.error();
  // The signature is checked on the raw bytes before decoding, so unsigned content never reaches
  // decodeList or learn.
  if (Error e = verifyListSig(*list, *sig, s.publicKey)) return e;
  auto entries = decodeList(*list);
  if (!entries) return entries.error();
  if (learn) learn(*entries);
  return entries;
}

}  // namespace lk::connect
