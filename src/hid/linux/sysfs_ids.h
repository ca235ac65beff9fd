// Vendor and product IDs of a HID device, read from the names /sys gives it.
//
// Pure text handling with no system dependency, so the listing's parsing is
// tested on its own, on every platform.
#pragma once

#include <cstdint>

namespace zel {
namespace hid {

// A HID device's directory is named "BBBB:VVVV:PPPP.NNNN" (bus, vendor,
// product, instance; hexadecimal), and its hidraw node sits at
// ".../<that directory>/hidraw/hidrawN". From the syspath of such a node, the
// vendor and product IDs; false (outputs untouched) when the path does not
// have that shape or the name does not parse.
bool HidIdsFromNodePath(const char* syspath, uint16_t* vendorId, uint16_t* productId);

// The same from the HID device's directory name alone.
bool HidIdsFromDeviceName(const char* name, uint16_t* vendorId, uint16_t* productId);

// The HID_ID value of a HID device's uevent, "BBBB:VVVVVVVV:PPPPPPPP" in
// hexadecimal; false (outputs untouched) when it does not parse or an ID does
// not fit 16 bits.
bool ParseHidId(const char* text, uint16_t* vendorId, uint16_t* productId);

}  // namespace hid
}  // namespace zel
