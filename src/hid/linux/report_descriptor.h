// Report lengths from a raw HID report descriptor.
//
// Linux hands out the descriptor bytes but not the report lengths, so the
// hidraw backend derives them here. Pure code with no system dependency, so it
// builds on every platform and can be fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {
namespace hid {

struct ReportLengths {
    uint16_t input;
    uint16_t output;
    uint16_t feature;
};

// Longest report of each type in bytes, counting the report ID byte. Returns false
// when the descriptor is malformed in a way that makes the lengths unknowable.
//
// Every report is counted as ceil(bits / 8) + 1 bytes, the extra byte being the
// report ID whether or not the device numbers its reports, so the lengths match
// what Windows reports for the same device. A type without reports gives 0;
// lengths saturate at 65535. *out is written only when true is returned.
bool ParseReportLengths(const uint8_t* descriptor, size_t length, ReportLengths* out);

}  // namespace hid
}  // namespace zel
