/*
 * Finds this computer's names. The pretty name comes from systemd-hostnamed's PrettyHostname
 * property over the system D-Bus; when that is blank or unreachable it comes from
 * /etc/machine-info. Either way surrounding spaces are trimmed. The kernel host name comes from
 * gethostname. Every failure gives an empty string, never an error.
 */
#include "platform/host_name.h"

#include <gio/gio.h>
#include <unistd.h>

#include <sstream>

#include "base/files.h"
#include "base/text.h"

namespace lk::platform {
namespace {

std::string fromHostnamed() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return "";
  }
  std::string out;
  // Bounded wait: a missing or hung hostnamed must not hold up start-up.
  GVariant* v = g_dbus_connection_call_sync(
      bus, "org.freedesktop.hostname1", "/org/freedesktop/hostname1", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.hostname1", "PrettyHostname"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &err);
  // The reply is a (v) tuple. Only a string inside it is taken; any other type leaves the result
  // empty.
  if (v) {
    GVariant* inner = nullptr;
    g_variant_get(v, "(v)", &inner);
    if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(inner, nullptr);
    if (inner) g_variant_unref(inner);
    g_variant_unref(v);
  }
  if (err) g_error_free(err);
  g_object_unref(bus);
  return out;
}

std::string fromMachineInfo() {
  auto text = readFile("/etc/machine-info", 64 * 1024);
  if (!text) return "";
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (!hasPrefix(line, "PRETTY_HOSTNAME=")) continue;
    // 16 is the length of "PRETTY_HOSTNAME=". The first such line wins, and one pair of matching
    // quotes is stripped: PRETTY_HOSTNAME='Den PC' gives Den PC.
    std::string v = line.substr(16);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return v;
  }
  return "";
}

}  // namespace

std::string prettyHostName() {
  std::string n(trimSpace(fromHostnamed()));
  // Reached when hostnamed gave nothing, including when the bus or the service is missing.
  if (n.empty()) n = std::string(trimSpace(fromMachineInfo()));
  return n;
}

std::string hostName() {
  char buf[256] = {};
  // The zeroed buffer and the size minus one keep a terminator even when the name fills the
  // buffer.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace lk::platform
