/*
 * Caps the soft open-file limit at FD_SETSIZE when getrlimit succeeds and reports more; failures
 * are ignored.
 */
#include "connect/app/descriptor_limit.h"

#include <sys/resource.h>
#include <sys/select.h>

namespace lk::connect {

void keepDescriptorsBelowFdSetSize() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur <= FD_SETSIZE) return;
  lim.rlim_cur = FD_SETSIZE;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace lk::connect
