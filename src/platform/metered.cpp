/*
 * Keeps the metered flag current. start reads it once, then a notify handler stores each change
 * into the atomic that metered() reads from any thread.
 */
#include "platform/metered.h"

#include <gio/gio.h>

namespace lk::platform {

void MeteredWatch::start() {
  GNetworkMonitor* mon = g_network_monitor_get_default();  // owned by GIO
  metered_ = g_network_monitor_get_network_metered(mon);
  // The unary '+' turns the captureless lambda into a plain function pointer for G_CALLBACK.
  g_signal_connect(mon, "notify::network-metered", G_CALLBACK(+[](GNetworkMonitor* m, GParamSpec*, gpointer self) {
                     static_cast<MeteredWatch*>(self)->metered_ = g_network_monitor_get_network_metered(m);
                   }),
                   this);
}

}  // namespace lk::platform
