#pragma once
// The process's soft limit of open files. Libraries the app links (the UPnP
// client among them) still wait on their sockets with select(), and glibc
// aborts the whole process when a descriptor of FD_SETSIZE (1024) or more is
// put in an fd_set. So the app never has such a descriptor: the soft limit
// stays at most FD_SETSIZE, lowered to it where the system gives more
// (containers, services), left as it is otherwise. Running out is handled
// where descriptors are taken (the front proxy waits and accepts again).
namespace lk::connect {

// Lowers the soft RLIMIT_NOFILE to FD_SETSIZE when it is higher; call once
// at start-up, before any thread or descriptor of note exists.
void keepDescriptorsBelowFdSetSize();

}  // namespace lk::connect
