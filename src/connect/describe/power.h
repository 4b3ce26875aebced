#pragma once
// Whether the computer runs on mains power, from the kernel's power-supply
// folder: on battery only when a battery discharges and no mains supply is
// online. A folder that cannot be read counts as mains.
#include <string>

namespace lk::connect {

bool onAC();
// Reads a power-supply folder laid out as /sys/class/power_supply.
bool onACFrom(const std::string& folder);

}  // namespace lk::connect
