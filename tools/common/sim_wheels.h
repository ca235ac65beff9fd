// The simulated wheels every front end offers with --simulate N: the demo rig
// of the simulator library (ZELSimRigWheel), so that a demo looks the same in
// each and names set through one appear in the others: wheel 0 "ZEL(LRGB)"
// with 7 slots, wheel 1 "ZEL(NB)" with 5, and from wheel 2 on 8-slot wheels
// with older firmware (3.0.8: no serial number or alias).
#pragma once

#include "zel_api.h"

namespace zel::frontend {

// The model for the number-th simulated wheel (from 0).
ZELSIM_WHEEL DemoWheel(const ZelApi& api, int number);

}  // namespace zel::frontend
