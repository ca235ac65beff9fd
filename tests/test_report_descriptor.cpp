// Report lengths derived from raw report descriptors.
//
// Every descriptor is handed to the parser in a heap buffer of exactly its own
// size, so a read past the end shows up under AddressSanitizer.

#include "hid/linux/report_descriptor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace zel {
namespace hid {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr ReportLengths kUntouched = {0xA5A5, 0xA5A5, 0xA5A5};

bool ParseExact(const Bytes& descriptor, ReportLengths* out) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[descriptor.size()]);
    if (!descriptor.empty()) {
        std::memcpy(exact.get(), descriptor.data(), descriptor.size());
    }
    return ParseReportLengths(exact.get(), descriptor.size(), out);
}

struct DescriptorCase {
    const char* name;
    Bytes descriptor;
    bool ok;
    ReportLengths expected;  // input, output, feature; ignored when !ok
};

const DescriptorCase kCases[] = {
    {"empty descriptor has no reports", {}, true, {0, 0, 0}},

    {"wheel: vendor page, input ID 1 and output ID 3 of 15 bytes each",
     {
         0x06, 0x00, 0xFF,  // Usage Page (vendor 0xFF00)
         0x09, 0x01,        // Usage (1)
         0xA1, 0x01,        // Collection (Application)
         0x15, 0x00,        //   Logical Minimum (0)
         0x26, 0xFF, 0x00,  //   Logical Maximum (255)
         0x75, 0x08,        //   Report Size (8)
         0x85, 0x01,        //   Report ID (1)
         0x09, 0x02,        //   Usage (2)
         0x95, 0x0F,        //   Report Count (15)
         0x81, 0x02,        //   Input (Data, Var, Abs)
         0x85, 0x03,        //   Report ID (3)
         0x09, 0x03,        //   Usage (3)
         0x95, 0x0F,        //   Report Count (15)
         0x91, 0x02,        //   Output (Data, Var, Abs)
         0xC0,              // End Collection
     },
     true,
     {16, 16, 0}},

    {"no report IDs: 64-byte vendor in and out still count the ID byte",
     {
         0x06, 0xA0, 0xFF,  // Usage Page (vendor 0xFFA0)
         0x09, 0x01,        // Usage (1)
         0xA1, 0x01,        // Collection (Application)
         0x09, 0x02,        //   Usage (2)
         0x15, 0x00,        //   Logical Minimum (0)
         0x26, 0xFF, 0x00,  //   Logical Maximum (255)
         0x75, 0x08,        //   Report Size (8)
         0x95, 0x40,        //   Report Count (64)
         0x81, 0x02,        //   Input (Data, Var, Abs)
         0x09, 0x03,        //   Usage (3)
         0x91, 0x02,        //   Output (Data, Var, Abs)
         0xC0,              // End Collection
     },
     true,
     {65, 65, 0}},

    {"several reports per type: the longest of each type wins",
     {
         0x06, 0x00, 0xFF,  // Usage Page (vendor)
         0x09, 0x01,        // Usage (1)
         0xA1, 0x01,        // Collection (Application)
         0x75, 0x08,        //   Report Size (8)
         0x85, 0x01,        //   Report ID (1)
         0x95, 0x04,        //   Report Count (4)
         0x81, 0x02,        //   Input: ID 1, 4 bytes
         0x85, 0x02,        //   Report ID (2)
         0x95, 0x3F,        //   Report Count (63)
         0x81, 0x02,        //   Input: ID 2, 63 bytes (longest input)
         0x95, 0x08,        //   Report Count (8)
         0x91, 0x02,        //   Output: ID 2, 8 bytes
         0x85, 0x07,        //   Report ID (7)
         0x95, 0x0A,        //   Report Count (10)
         0x81, 0x02,        //   Input: ID 7, 10 bytes
         0x85, 0x05,        //   Report ID (5)
         0x95, 0x20,        //   Report Count (32)
         0x91, 0x02,        //   Output: ID 5, 32 bytes (longest output)
         0x85, 0x03,        //   Report ID (3)
         0x95, 0x02,        //   Report Count (2)
         0xB1, 0x02,        //   Feature: ID 3, 2 bytes
         0x85, 0x04,        //   Report ID (4)
         0x96, 0x00, 0x01,  //   Report Count (256)
         0xB1, 0x02,        //   Feature: ID 4, 256 bytes (longest feature)
         0xC0,              // End Collection
     },
     true,
     {64, 33, 257}},

    {"fields of one report add up across a switch to another ID and back",
     {
         0x75, 0x08,  // Report Size (8)
         0x85, 0x01,  // Report ID (1)
         0x95, 0x02,  // Report Count (2)
         0x81, 0x02,  // Input: ID 1, 2 bytes so far
         0x85, 0x02,  // Report ID (2)
         0x95, 0x03,  // Report Count (3)
         0x81, 0x02,  // Input: ID 2, 3 bytes
         0x85, 0x01,  // Report ID (1)
         0x95, 0x04,  // Report Count (4)
         0x81, 0x02,  // Input: ID 1, 6 bytes in all
     },
     true,
     {7, 0, 0}},

    {"bits are summed per report before rounding up to bytes",
     {
         0x75, 0x01,  // Report Size (1)
         0x95, 0x09,  // Report Count (9)
         0x81, 0x02,  // Input: 9 bits
         0x75, 0x03,  // Report Size (3)
         0x95, 0x01,  // Report Count (1)
         0x81, 0x03,  // Input (Const): 3 bits, 12 in all -> 2 bytes
         0x75, 0x01,  // Report Size (1)
         0x95, 0x01,  // Report Count (1)
         0x91, 0x02,  // Output: 1 bit -> 1 byte
     },
     true,
     {3, 2, 0}},

    {"keyboard: 8-byte input, LED output of 5 bits plus 3 bits padding",
     {
         0x05, 0x01,  // Usage Page (Generic Desktop)
         0x09, 0x06,  // Usage (Keyboard)
         0xA1, 0x01,  // Collection (Application)
         0x05, 0x07,  //   Usage Page (Keyboard/Keypad)
         0x19, 0xE0,  //   Usage Minimum (Left Control)
         0x29, 0xE7,  //   Usage Maximum (Right GUI)
         0x15, 0x00,  //   Logical Minimum (0)
         0x25, 0x01,  //   Logical Maximum (1)
         0x75, 0x01,  //   Report Size (1)
         0x95, 0x08,  //   Report Count (8)
         0x81, 0x02,  //   Input (Data, Var, Abs): modifiers
         0x95, 0x01,  //   Report Count (1)
         0x75, 0x08,  //   Report Size (8)
         0x81, 0x01,  //   Input (Const): reserved byte
         0x95, 0x05,  //   Report Count (5)
         0x75, 0x01,  //   Report Size (1)
         0x05, 0x08,  //   Usage Page (LEDs)
         0x19, 0x01,  //   Usage Minimum (Num Lock)
         0x29, 0x05,  //   Usage Maximum (Kana)
         0x91, 0x02,  //   Output (Data, Var, Abs): LEDs
         0x95, 0x01,  //   Report Count (1)
         0x75, 0x03,  //   Report Size (3)
         0x91, 0x01,  //   Output (Const): LED padding
         0x95, 0x06,  //   Report Count (6)
         0x75, 0x08,  //   Report Size (8)
         0x15, 0x00,  //   Logical Minimum (0)
         0x25, 0x65,  //   Logical Maximum (101)
         0x05, 0x07,  //   Usage Page (Keyboard/Keypad)
         0x19, 0x00,  //   Usage Minimum (0)
         0x29, 0x65,  //   Usage Maximum (101)
         0x81, 0x00,  //   Input (Data, Array): key codes
         0xC0,        // End Collection
     },
     true,
     {9, 2, 0}},

    {"Pop restores report size and count",
     {
         0x75, 0x08,  // Report Size (8)
         0x95, 0x0F,  // Report Count (15)
         0xA4,        // Push
         0x75, 0x01,  // Report Size (1)
         0x95, 0x01,  // Report Count (1)
         0x81, 0x02,  // Input: 1 bit
         0xB4,        // Pop: back to 8 x 15
         0x81, 0x02,  // Input: 120 bits, 121 in all -> 16 bytes
     },
     true,
     {17, 0, 0}},

    {"Pop restores the report ID too, as it is global state",
     {
         0x75, 0x08,  // Report Size (8)
         0x95, 0x01,  // Report Count (1)
         0x85, 0x01,  // Report ID (1)
         0xA4,        // Push
         0x85, 0x02,  // Report ID (2)
         0x95, 0x04,  // Report Count (4)
         0x81, 0x02,  // Input: ID 2, 4 bytes
         0xB4,        // Pop: ID 1, count 1
         0x81, 0x02,  // Input: ID 1, 1 byte
         0x81, 0x02,  // Input: ID 1, 2 bytes; left on ID 2 they would make it 6
     },
     true,
     {5, 0, 0}},

    {"sixteen nested Pushes fit",
     {
         0x75, 0x08, 0x95, 0x02,                          // 8 x 2
         0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA4,  // Push x 8
         0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA4,  // Push x 8
         0x95, 0x01,                                      // Report Count (1)
         0xB4, 0xB4, 0xB4, 0xB4, 0xB4, 0xB4, 0xB4, 0xB4,  // Pop x 8
         0xB4, 0xB4, 0xB4, 0xB4, 0xB4, 0xB4, 0xB4, 0xB4,  // Pop x 8: 8 x 2
         0x81, 0x02,                                      // Input: 2 bytes
     },
     true,
     {3, 0, 0}},

    {"a seventeenth nested Push overflows the stack",
     {
         0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA4,  // Push x 8
         0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA4,  // Push x 8
         0xA4,                                            // Push
     },
     false,
     {}},

    {"Pop without Push underflows the stack",
     {
         0xA4,        // Push
         0xB4,        // Pop
         0xB4,        // Pop: nothing left
         0x75, 0x08,  // Report Size (8)
         0x95, 0x01,  // Report Count (1)
         0x81, 0x02,  // Input
     },
     false,
     {}},

    {"long items are skipped whole, even when their data looks like items",
     {
         0x75, 0x08,              // Report Size (8)
         0x95, 0x04,              // Report Count (4)
         0xFE, 0x04, 0x10,        // Long item: 4 data bytes, tag 0x10
         0x95, 0x40, 0x81, 0x02,  //   data: would read as Report Count (64), Input
         0x81, 0x02,              // Input: 4 bytes
         0xFE, 0x00, 0x11,        // Long item without data
         0x91, 0x02,              // Output: 4 bytes
     },
     true,
     {5, 5, 0}},

    {"4-byte items are read whole",
     {
         0x07, 0x00, 0x00, 0x00, 0xFF,  // Usage Page (4 bytes)
         0x0B, 0x01, 0x00, 0x00, 0xFF,  // Usage (4 bytes, extended)
         0x27, 0xFF, 0xFF, 0x00, 0x00,  // Logical Maximum (65535, 4 bytes)
         0x77, 0x10, 0x00, 0x00, 0x00,  // Report Size (16, 4 bytes)
         0x97, 0x03, 0x00, 0x00, 0x00,  // Report Count (3, 4 bytes)
         0x81, 0x02,                    // Input: 6 bytes
     },
     true,
     {7, 0, 0}},

    {"unknown and reserved items are skipped by their size",
     {
         0x75, 0x08,                    // Report Size (8)
         0x95, 0x02,                    // Report Count (2)
         0xFF, 0x95, 0x40, 0x81, 0x02,  // Reserved type, 4 bytes of data that look like items
         0xF2, 0x81, 0x02,              // Reserved main tag, 2 bytes
         0xF4,                          // Reserved global tag, no data
         0xA1, 0x02,                    // Collection (Logical)
         0x65, 0x11,                    // Unit
         0x55, 0x0E,                    // Unit Exponent
         0x81, 0x02,                    //   Input: 2 bytes
         0xC0,                          // End Collection
     },
     true,
     {3, 0, 0}},

    {"report IDs 0 and 255 are plain table entries",
     {
         0x75, 0x08,  // Report Size (8)
         0x85, 0x00,  // Report ID (0)
         0x95, 0x05,  // Report Count (5)
         0x81, 0x02,  // Input: ID 0, 5 bytes
         0x85, 0xFF,  // Report ID (255)
         0x95, 0x07,  // Report Count (7)
         0xB1, 0x02,  // Feature: ID 255, 7 bytes
     },
     true,
     {6, 0, 8}},

    {"a report ID above 255 cannot be placed",
     {
         0x75, 0x08,        // Report Size (8)
         0x95, 0x01,        // Report Count (1)
         0x86, 0x00, 0x01,  // Report ID (256)
         0x81, 0x02,        // Input
     },
     false,
     {}},

    {"just under the cap: 65534 data bytes -> 65535",
     {
         0x75, 0x08,        // Report Size (8)
         0x96, 0xFE, 0xFF,  // Report Count (65534)
         0x81, 0x02,        // Input
         0x96, 0xFD, 0xFF,  // Report Count (65533)
         0x91, 0x02,        // Output
     },
     true,
     {65535, 65534, 0}},

    {"past the cap the length saturates instead of wrapping",
     {
         0x75, 0x08,                    // Report Size (8)
         0x97, 0x00, 0x00, 0x01, 0x00,  // Report Count (65536)
         0x81, 0x02,                    // Input: 65537 bytes, 1 if cut to 16 bits
         0x77, 0xFF, 0xFF, 0xFF, 0xFF,  // Report Size (2^32 - 1)
         0x97, 0xFF, 0xFF, 0xFF, 0xFF,  // Report Count (2^32 - 1)
         0xB1, 0x02,                    // Feature: 2^64 - 2^33 + 1 bits
         0x75, 0x04,                    // Report Size (4)
         0x97, 0x04, 0x00, 0x00, 0x80,  // Report Count (2^31 + 4)
         0xB1, 0x02,                    // Feature: 2^33 + 16 more bits, 17 if summed mod 2^64
     },
     true,
     {65535, 0, 65535}},

    // Descriptors cut inside an item: the lengths are unknowable.
    {"cut: short item without its data byte", {0x75}, false, {}},
    {"cut: 2-byte item missing its last byte", {0x75, 0x08, 0x96, 0x0F}, false, {}},
    {"cut: 4-byte item missing its last byte", {0x27, 0xFF, 0xFF, 0xFF}, false, {}},
    {"cut: long item prefix alone", {0x75, 0x08, 0xFE}, false, {}},
    {"cut: long item without its tag", {0xFE, 0x02}, false, {}},
    {"cut: long item missing data", {0xFE, 0x04, 0x10, 0x01, 0x02, 0x03}, false, {}},
    {"cut: wheel descriptor inside Logical Maximum",
     {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF},
     false,
     {}},
};

TEST(ReportDescriptor, LengthsFromDescriptors) {
    for (const DescriptorCase& c : kCases) {
        SCOPED_TRACE(c.name);
        ReportLengths out = kUntouched;
        const bool ok = ParseExact(c.descriptor, &out);
        ASSERT_EQ(ok, c.ok);
        const ReportLengths& want = c.ok ? c.expected : kUntouched;
        EXPECT_EQ(out.input, want.input);
        EXPECT_EQ(out.output, want.output);
        EXPECT_EQ(out.feature, want.feature);
    }
}

// Cutting a descriptor at every byte: a cut between items leaves a shorter
// but well-formed descriptor; a cut inside one must fail without reading on.
TEST(ReportDescriptor, EveryCutInsideAnItemFails) {
    const std::vector<Bytes> items = {
        {0x06, 0x00, 0xFF},                    // Usage Page, 2 bytes
        {0xA1, 0x01},                          // Collection, 1 byte
        {0x77, 0x08, 0x00, 0x00, 0x00},        // Report Size, 4 bytes
        {0x85, 0x01},                          // Report ID
        {0xA4},                                // Push, no data
        {0x95, 0x0F},                          // Report Count
        {0xFE, 0x03, 0x20, 0x81, 0x02, 0x00},  // Long item, 3 data bytes
        {0x81, 0x02},                          // Input
        {0xB4},                                // Pop
        {0xFE, 0x00, 0x21},                    // Long item, no data
        {0x97, 0x02, 0x00, 0x00, 0x00},        // Report Count, 4 bytes
        {0x91, 0x02},                          // Output
        {0xC0},                                // End Collection
    };
    Bytes whole;
    std::vector<bool> boundary(1, true);  // boundary[n]: a cut after n bytes falls between items
    for (const Bytes& item : items) {
        for (size_t i = 0; i < item.size(); ++i) {
            whole.push_back(item[i]);
            boundary.push_back(i + 1 == item.size());
        }
    }

    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        ReportLengths out = kUntouched;
        EXPECT_EQ(ParseExact(Bytes(whole.begin(), whole.begin() + cut), &out), boundary[cut]);
    }

    ReportLengths out = kUntouched;
    ASSERT_TRUE(ParseExact(whole, &out));
    EXPECT_EQ(out.input, 16);
    EXPECT_EQ(out.output, 3);
    EXPECT_EQ(out.feature, 0);
}

}  // namespace
}  // namespace hid
}  // namespace zel
