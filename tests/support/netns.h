#pragma once
// Network namespaces for tests, held only by a file descriptor of this
// process: nothing is named under /run/netns, so a namespace with its links,
// addresses and nftables tables goes away with its last descriptor or socket,
// even when the test process is killed.
//
// Commands run inside a namespace are started from a thread that entered it
// (a child takes its namespaces from the thread that starts it). Threads that
// `enter` starts stay in the namespace; sockets keep the namespace they were
// made in, whichever thread uses them later.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/subprocess.h"

namespace lk::test {

class Netns {
 public:
  // A fresh namespace with its loopback link up.
  static Result<std::unique_ptr<Netns>> make();
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  // A path naming this namespace for other programs ("ip link ... netns PATH").
  std::string path() const;

  // Runs argv inside the namespace (no shell); 10 s limit.
  SubprocessResult run(const std::vector<std::string>& argv, const std::string& input = {}) const;
  // run(), with anything but exit status 0 as an error naming the command.
  Error sh(const std::vector<std::string>& argv, const std::string& input = {}) const;
  // Runs fn on a thread inside the namespace and waits for it.
  void enter(const std::function<void()>& fn) const;

 private:
  explicit Netns(int fd) : fd_(fd) {}
  int fd_;
};

// Two hosts behind two home routers with the internet between them:
//
//   host A 10.1.0.2 -- 10.1.0.1 router A 10.99.1.2 --+
//                                                     wan (kServerIP: servers on the internet)
//   host B 10.2.0.2 -- 10.2.0.1 router B 10.99.2.2 --+
//
// The routers masquerade outgoing traffic and drop unsolicited incoming
// traffic; wan routes between the routers only (it knows no way into the
// homes). Declare the lab before anything that lives in its namespaces, so
// that those go first.
//
// With `plain` set before up(), the routers only masquerade: a packet from
// outside that matches nothing reaches the router itself and leaves a
// conntrack entry, which moves a later outgoing flow to the same address
// and port onto another public port, as many home routers do.
struct TwoNatLab {
  std::unique_ptr<Netns> wan, ra, rb, na, nb;
  bool plain = false;

  static constexpr const char* kServerIP = "10.99.0.1";
  static constexpr const char* kHostA = "10.1.0.2";
  static constexpr const char* kHostB = "10.2.0.2";
  static constexpr const char* kRouterA = "10.99.1.2";
  static constexpr const char* kRouterB = "10.99.2.2";

  // False (with why) when this machine cannot make namespaces.
  bool make(std::string* why);
  // Links, addresses, routes and the routers' rules.
  Error up();
  // Drops UDP between the two routers on the internet; the servers stay
  // reachable. restore() takes the rule away.
  Error cut();
  Error restore();
};

// One host behind a home router and one host on the internet, which here
// is a public range (11.99.0.0/16): peers that keep only public addresses,
// as js-libp2p does, announce those and dial them. Nothing leaves the
// namespaces.
//
//   host 10.1.0.2 -- 10.1.0.1 router 11.99.1.2 --+
//                                                 wan (kServerIP: servers on the internet)
//   public host 11.99.2.2 ------------------------+
//
// The router masquerades and drops unsolicited incoming traffic, as
// TwoNatLab's do. Declare the lab before anything that lives in it.
struct PublicNatLab {
  std::unique_ptr<Netns> wan, router, home, pub;

  static constexpr const char* kServerIP = "11.99.0.1";
  static constexpr const char* kHost = "10.1.0.2";
  static constexpr const char* kRouter = "11.99.1.2";
  static constexpr const char* kPublicHost = "11.99.2.2";

  bool make(std::string* why);
  Error up();
};

// Why namespaces cannot be made here (empty when they can): needs root and
// the ip program; nft is checked separately by tests that load rules.
std::string netnsUnavailable();
bool haveNft();

}  // namespace lk::test
