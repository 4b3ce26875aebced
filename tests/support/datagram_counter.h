#pragma once
// A UDP socket that counts every datagram arriving on one port, by the
// destination address it was sent to, and never answers: tests see what a
// node sends towards addresses that lead nowhere. Open it inside the
// namespace whose addresses it should hear; the destructor stops and joins
// its reading thread.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace lk::test {

class DatagramCounter {
 public:
  explicit DatagramCounter(int port) : port_(port) {}
  ~DatagramCounter();
  DatagramCounter(const DatagramCounter&) = delete;
  DatagramCounter& operator=(const DatagramCounter&) = delete;

  // Binds 0.0.0.0:port and starts counting; false if the port is taken.
  bool open();
  // Datagrams so far, by destination address ("?" when the kernel gave none).
  std::map<std::string, int> byDestination();
  int total();

 private:
  void run();
  const int port_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread t_;
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

}  // namespace lk::test
