#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

namespace lk::test {

Result<std::unique_ptr<Netns>> Netns::make() {
  int fd = -1;
  int err = 0;
  // The namespace is made by a short-lived thread so the caller's thread
  // stays where it is; the descriptor keeps the namespace alive.
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      err = errno;
      return;
    }
    fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) err = errno;
  });
  t.join();
  if (fd < 0) return Error::Errno(err, "make network namespace");
  std::unique_ptr<Netns> ns(new Netns(fd));
  if (Error e = ns->sh({"ip", "link", "set", "lo", "up"})) return e;
  return ns;
}

Netns::~Netns() { ::close(fd_); }

std::string Netns::path() const { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_); }

void Netns::enter(const std::function<void()>& fn) const {
  std::thread t([&] {
    if (::setns(fd_, CLONE_NEWNET) != 0) return;
    fn();
  });
  t.join();
}

SubprocessResult Netns::run(const std::vector<std::string>& argv, const std::string& input) const {
  SubprocessResult r;
  r.err = "could not enter the namespace";
  enter([&] { r = Subprocess::run(argv, input, {.pipeStderr = true}, std::chrono::seconds(10)); });
  return r;
}

Error Netns::sh(const std::vector<std::string>& argv, const std::string& input) const {
  auto r = run(argv, input);
  if (r.status == 0) return {};
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  return Error::New(cmd + ": status " + std::to_string(r.status) + ": " + r.err);
}

std::string netnsUnavailable() {
  if (::geteuid() != 0) return "needs root for network namespaces";
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    if (std::filesystem::exists(std::string(dir) + "ip")) return "";
  }
  return "needs the ip program (iproute2)";
}

bool haveNft() {
  for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
    if (std::filesystem::exists(std::string(dir) + "nft")) return true;
  }
  return false;
}

}  // namespace lk::test
