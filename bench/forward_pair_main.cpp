// Two nodes on 127.0.0.1 joined by forwards, for the side-by-side benchmark:
//   forward_pair SPEC...
// where each SPEC is tcp:ADDR, udp:ADDR or both:ADDR (a TCP and a UDP forward
// on one local port, for tools that use both). Node B serves each target to
// node A; A listens on a free loopback port per SPEC. Prints "READY" and the
// ports in SPEC order, then runs until its standard input ends (or SIGINT or
// SIGTERM arrives), and removes its state folders. Each line "drops" on its
// input prints "DROPS flow_queue=N datagram_queue=M": the UDP packets dropped
// so far at the forward's full queues, both nodes together.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/files.h"
#include "talvocore/core/host_factory.h"
#include "talvocore/forward/node_access.h"

using namespace lk;

namespace {

// A port free for TCP and UDP at once.
std::uint16_t freePort() {
  for (int i = 0; i < 100; i++) {
    auto t = forward::TcpListener::listen("127.0.0.1:0");
    if (!t.ok()) continue;
    std::uint16_t p = (*t)->port();
    if (forward::UdpSocket::listen("127.0.0.1:" + std::to_string(p)).ok()) return p;
  }
  return 0;
}

struct Side {
  std::string dir;
  core::NodePtr node;
  std::shared_ptr<forward::Manager> m;
};

void onStopSignal(int) {}  // only interrupts the wait on standard input

}  // namespace

int main(int argc, char** argv) {
  // Interrupted like the end of input, so that the folders are removed.
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;  // no SA_RESTART: the blocked read fails with EINTR
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Only the main thread takes them: the nodes' threads start with them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  if (argc < 2) {
    std::fprintf(stderr, "usage: forward_pair tcp:ADDR|udp:ADDR|both:ADDR...\n");
    return 2;
  }
  ContextPtr ctx = Context::withCancel(Context::background());
  Side a, b;
  int rc = 1;
  for (Side* s : {&a, &b}) {
    char tmpl[] = "/tmp/forward_pair-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    s->dir = tmpl;
  }
  {
    p2p::HostTuning tuning = core::peerHostTuning();
    tuning.portMapping = false;
    for (Side* s : {&a, &b}) {
      auto n = core::NewNode(ctx, s->dir, {}, p2p::HostOptions{"127.0.0.1", 0, nullptr, true}, {}, tuning);
      if (!n.ok()) {
        std::fprintf(stderr, "node: %s\n", n.error().message().c_str());
        goto out;
      }
      s->node = *n;
    }
    ContextPtr pairCtx = Context::withTimeout(ctx, std::chrono::seconds(10));
    auto ac = a.node->Code(), bc = b.node->Code();
    if (!ac.ok() || !bc.ok() || !a.node->Pair(pairCtx, *bc).ok() || !b.node->Pair(pairCtx, *ac).ok()) {
      std::fprintf(stderr, "pairing failed\n");
      goto out;
    }
    std::string aID = a.node->selfID().toString(), bID = b.node->selfID().toString();
    std::vector<forward::Service> services;
    std::vector<std::pair<std::string, std::string>> specs;
    for (int i = 1; i < argc; i++) {
      std::string arg = argv[i];
      auto colon = arg.find(':');
      std::string proto = arg.substr(0, colon), target = arg.substr(colon + 1);
      for (std::string p : {std::string("tcp"), std::string("udp")}) {
        if (proto == p || proto == "both") services.push_back({p + std::to_string(i), p, target, {aID}});
      }
      specs.emplace_back(proto, target);
    }
    if (Error e = writeFileAtomic(joinPath(b.dir, "application.json"), forward::encodeDiskConfig(services, {}))) {
      std::fprintf(stderr, "%s\n", e.message().c_str());
      goto out;
    }
    for (Side* s : {&b, &a}) {
      auto m = forward::NewManager(ctx, s->node, s->dir);
      if (!m.ok()) {
        std::fprintf(stderr, "manager: %s\n", m.error().message().c_str());
        goto out;
      }
      s->m = *m;
    }
    std::string ready = "READY";
    for (std::size_t i = 0; i < specs.size(); i++) {
      std::uint16_t port = freePort();
      std::string listen = "127.0.0.1:" + std::to_string(port);
      for (std::string p : {std::string("tcp"), std::string("udp")}) {
        if (specs[i].first != p && specs[i].first != "both") continue;
        std::string id = p + std::to_string(i + 1);
        if (Error e = a.m->AddForward(id, p, listen, bID, id)) {
          std::fprintf(stderr, "forward: %s\n", e.message().c_str());
          goto out;
        }
      }
      ready += " " + std::to_string(port);
    }
    std::printf("%s\n", ready.c_str());
    std::fflush(stdout);
    std::string line;
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    while (std::getline(std::cin, line)) {
      if (line != "drops") continue;
      // The UDP packets the forward's own queues dropped so far, both sides.
      std::uint64_t flowQ = 0, dgramQ = 0;
      for (Side* s : {&a, &b}) {
        auto d = s->m->UdpQueueDrops();
        flowQ += d.flowQueue;
        dgramQ += d.datagramQueue;
      }
      std::printf("DROPS flow_queue=%llu datagram_queue=%llu\n", static_cast<unsigned long long>(flowQ),
                  static_cast<unsigned long long>(dgramQ));
      std::fflush(stdout);
    }
    rc = 0;
  }
out:
  for (Side* s : {&a, &b}) {
    if (s->m) s->m->Close();
    s->m.reset();
  }
  ctx->cancel();
  for (Side* s : {&a, &b}) {
    if (s->node) (void)s->node->Close();
    s->node.reset();
    std::error_code ec;
    std::filesystem::remove_all(s->dir, ec);
  }
  return rc;
}
