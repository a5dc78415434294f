// The slot identity is shared with the live metrics (stats/slot_key.h).
#pragma once

#include "stats/slot_key.h"

namespace lumaro::control {

using stats::make_slot_key;
using stats::SlotKey;

}  // namespace lumaro::control
