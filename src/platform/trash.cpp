/*
 * Moves a path to the Trash with g_file_trash and passes GLib's message through as an Error.
 */
#include "platform/trash.h"

#include <gio/gio.h>

namespace lk::platform {

Error moveToTrash(const std::string& path) {
  GFile* f = g_file_new_for_path(path.c_str());
  GError* err = nullptr;
  gboolean ok = g_file_trash(f, nullptr, &err);
  g_object_unref(f);
  if (ok) return {};
  std::string msg = err ? err->message : "trash failed";
  if (err) g_error_free(err);
  return Error::New(msg);
}

}  // namespace lk::platform
