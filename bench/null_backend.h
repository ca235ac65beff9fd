// Control of the shared-nothing backend used by the scaling benchmark.
#pragma once

namespace zel {
namespace hid {

constexpr int kNullMaxDevices = 64;

// How many wheels the listing shows from now on (paths /null/wheel0, 1, ...).
void SetNullDevices(int n);

}  // namespace hid
}  // namespace zel
