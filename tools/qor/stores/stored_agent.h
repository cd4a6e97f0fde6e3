// What the delivery router makes of a registry row's stored values, for every command that
// shows it: qor agents marks, and qor doctor warns, by the same rules.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "inspection/home_inspection.h"
#include "stores/records.h"

namespace qor::cli {

// The address a live send goes to: a text that the live-address rule takes; nothing otherwise.
std::optional<platform::SocketAddress> live_address_of(const SqliteValue& address);

// One key per socket address, its bytes fixed in size: two texts that the live-address rule
// reads as the same address (a leading zero in the port, another spelling of ::1) give the
// same key, so rows share an address exactly when their keys are equal.
using AddressKey = std::array<unsigned char, 1 + 16 + 2 + 4>;
AddressKey address_key(const platform::SocketAddress& address);

}  // namespace qor::cli
