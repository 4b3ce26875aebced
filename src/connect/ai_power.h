#pragma once
// Whether the computer runs on mains power, from the kernel's power-supply
// folder: on battery only when a battery discharges and no mains supply is
// online. A folder that cannot be read counts as mains.
#include <functional>
#include <string>

namespace lk::connect {

bool onAC();
// Reads a power-supply folder laid out as /sys/class/power_supply.
bool onACFrom(const std::string& folder);
// Replaces the answer (tests); an empty function restores the real test.
void setOnACHook(std::function<bool()> hook);

}  // namespace lk::connect
