#pragma once
// The peer facade as the app sees it: one object, held by the app's
// services, that runs the peer node and the forwarding manager and hands the
// app plain values only (pairing codes and peer IDs as text, local port
// numbers, the state JSON).
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace lk::lkp2p {

// Receives invite links that a phone hands over on the link protocol.
// Receive gives "" to accept, else the error word sent back to the phone.
// Called on the link stream's task, possibly several at once.
class LinkReceiver {
 public:
  virtual ~LinkReceiver() = default;
  virtual std::string Receive(const std::string& secret, const std::string& link) = 0;
};

class Facade {
 public:
  virtual ~Facade() = default;

  // Starts the run loop once with the node's state folder (created 0700);
  // later calls do nothing and give no error.
  virtual Error Start(const std::string& stateDir) = 0;
  // Cancels the run in progress (at most once per 30 s); true when it did.
  virtual bool Restart() = 0;
  // {"error":detail,"peers":[...] or null while a node runs,"state":word},
  // compact, members sorted.
  virtual std::string State() = 0;

  // This node's own pairing code (waits up to 10 s for a node).
  virtual Result<std::string> Code() = 0;
  // The peer ID inside a pairing code, "" when the code does not parse.
  virtual std::string PeerOf(const std::string& code) = 0;
  // Local port of the internal TCP forward to the peer's "larkspan" service;
  // it serves only connections made by this process (the app's own clients).
  virtual Result<int> ConnectInternal(const std::string& code) = 0;
  // Forgets a peer: its forwards and its pairing. Reports nothing.
  virtual void Disconnect(const std::string& peerID) = 0;
  // Drops the peer's current connections so that the next use dials afresh.
  virtual void Reconnect(const std::string& peerID) = 0;
  // Whether the peer is paired now (waits up to 15 s for a node; without
  // one, "p2p not started").
  virtual Result<bool> IsPaired(const std::string& peerID) {
    (void)peerID;
    return Error::New("p2p not started");
  }

  // Presents this node's code and the invite secret to a home server.
  virtual Error Invite(const std::string& code, const std::string& secret) = 0;
  // Installs the receiver of the link protocol on every node from now on.
  virtual void ListenLink(std::shared_ptr<LinkReceiver> receiver) = 0;
};

// First local port of a peer's front proxy: FNV-1a 32 of the peer ID text,
// modulo 9000, plus 39000.
int PortFor(std::string_view peerID);

// Stand-in for tests without a peer node: Start fails with a clear error and
// State reports it as the real facade reports a node that cannot start; every
// peer operation fails with "p2p not started".
class UnavailableFacade : public Facade {
 public:
  Error Start(const std::string& stateDir) override;
  bool Restart() override { return false; }
  std::string State() override;
  Result<std::string> Code() override;
  std::string PeerOf(const std::string& code) override;
  Result<int> ConnectInternal(const std::string& code) override;
  void Disconnect(const std::string&) override {}
  void Reconnect(const std::string&) override {}
  Error Invite(const std::string& code, const std::string& secret) override;
  void ListenLink(std::shared_ptr<LinkReceiver> receiver) override;

 private:
  std::mutex mu_;
  bool started_ = false;
  std::shared_ptr<LinkReceiver> receiver_;
};

}  // namespace lk::lkp2p
