#pragma once
// Takes the descriptors the process may still open (its soft limit lowered to
// a little above those in use) but `spare` of them, and gives every one back,
// with the limit, when destroyed. Other threads of the process are short of
// descriptors meanwhile as well.
#include <sys/resource.h>

#include <vector>

namespace lk::test {

class NoDescriptorsLeft {
 public:
  explicit NoDescriptorsLeft(int spare = 0);
  ~NoDescriptorsLeft();
  NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
  NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

  // Whether the process ran out (the state the test wants), spares aside.
  bool exhausted() const { return exhausted_; }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
  bool exhausted_ = false;
};

}  // namespace lk::test
