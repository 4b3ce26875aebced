/*
 * Counted sleep inhibitor. The begin that lifts the count from 0 calls logind's Inhibit for a
 * "sleep:idle" block lock, waiting at most 2000 ms, and keeps the descriptor it returns. Closing
 * that descriptor, at the last end or in the destructor, releases the lock. Count and descriptor
 * share one mutex, so calls may come from any thread.
 */
#include "platform/keep_awake.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace lk::platform {
namespace {

// Takes the inhibitor; -1 when logind cannot be asked.
int inhibit() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return -1;
  }
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep:idle", "Larkspan Connect", "Larkspan backup / AI descriptions", "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &fds, nullptr, &err);
  int fd = -1;
  if (reply) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    // The reply carries an index into the attached descriptor list; the descriptor taken from that
    // list is the one closed later.
    if (fds) fd = g_unix_fd_list_get(fds, index, nullptr);  // a close-on-exec duplicate
    g_variant_unref(reply);
  }
  g_clear_error(&err);
  if (fds) g_object_unref(fds);
  g_object_unref(bus);
  return fd;
}

}  // namespace

SleepInhibitor::~SleepInhibitor() {
  if (fd_ >= 0) ::close(fd_);
}

void SleepInhibitor::begin() {
  std::lock_guard lk(mu_);
  // The count rises even when inhibit returns -1, so begin and end stay balanced without a held
  // lock.
  if (count_++ == 0) fd_ = inhibit();
}

void SleepInhibitor::end() {
  std::lock_guard lk(mu_);
  if (count_ == 0) return;
  if (--count_ == 0 && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int SleepInhibitor::count() const {
  std::lock_guard lk(mu_);
  return count_;
}

bool SleepInhibitor::held() const {
  std::lock_guard lk(mu_);
  return fd_ >= 0;
}

}  // namespace lk::platform
