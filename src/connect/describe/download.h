#pragma once
// The streaming GET of the model downloads: no limit on the whole transfer,
// but one on idleness (a connection that moves no byte for `idle` is given
// up), redirects followed with the request's headers kept only towards https
// addresses or within the request's own origin, and the body handed to the
// caller in pieces of up to 1 MiB as it arrives. Boost.Beast and OpenSSL stay
// in the .cpp.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http_client.h"

namespace lk::connect {

struct StreamOptions {
  std::chrono::milliseconds idle{120'000};
  http::CertCheck certCheck;  // set: replaces the system's certificate check (tests)
};

// `onStatus` sees the final answer's status before its body; an error it
// returns ends the transfer with that error. `onData` gets the body; an error
// it returns ends the transfer with that error. Transport failures, an idle
// connection and refused redirects are returned as errors.
Error httpStream(const std::string& url, const http::Headers& headers, const StreamOptions& opt,
                 const std::function<Error(int status)>& onStatus,
                 const std::function<Error(std::string_view data)>& onData);

}  // namespace lk::connect
