// The IDs the hidraw listing takes from the names in /sys, without opening
// the node or reading a uevent. A path that does not have the expected shape
// must give no IDs at all (the listing then reads the uevent), never wrong ones.

#include "hid/linux/sysfs_ids.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace zel {
namespace hid {
namespace {

constexpr uint16_t kUntouched = 0xA5A5;

struct Ids {
    bool ok;
    uint16_t vendor;
    uint16_t product;
};

// Every text is handed over in a heap buffer of exactly its own size, so a
// read past its end shows up under AddressSanitizer.
template <typename Parse>
Ids ParseExact(Parse parse, const std::string& text) {
    std::unique_ptr<char[]> exact(new char[text.size() + 1]);
    std::memcpy(exact.get(), text.c_str(), text.size() + 1);
    Ids ids{false, kUntouched, kUntouched};
    ids.ok = parse(exact.get(), &ids.vendor, &ids.product);
    return ids;
}

TEST(SysfsIds, NodePathsOfEveryTransportGiveTheParentsIds) {
    const struct {
        const char* path;
        uint16_t vendor, product;
    } cases[] = {
        // USB, behind a hub port and an interface.
        {"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:1209:5A01.0007/hidraw/hidraw3", 0x1209, 0x5A01},
        // uhid: a virtual device, instance past four digits.
        {"/sys/devices/virtual/misc/uhid/0003:16C0:05DF.1A2B3/hidraw/hidraw12", 0x16C0, 0x05DF},
        // Bluetooth, and lower-case hexadecimal.
        {"/sys/devices/virtual/misc/uhid/0005:04c8:e02a.000F/hidraw/hidraw0", 0x04C8, 0xE02A},
        // I2C, IDs at the edges of 16 bits.
        {"/sys/devices/platform/i2c-1/i2c-ELAN0001:00/0018:0000:FFFF.0001/hidraw/hidraw1", 0x0000, 0xFFFF},
        // Relative, as the class link's own text.
        {"../../devices/virtual/misc/uhid/0003:1209:5A02.0003/hidraw/hidraw2", 0x1209, 0x5A02},
    };
    for (const auto& c : cases) {
        const Ids ids = ParseExact(HidIdsFromNodePath, c.path);
        EXPECT_TRUE(ids.ok) << c.path;
        EXPECT_EQ(ids.vendor, c.vendor) << c.path;
        EXPECT_EQ(ids.product, c.product) << c.path;
    }
}

TEST(SysfsIds, NodePathsOfAnotherShapeGiveNoIds) {
    const char* cases[] = {
        "",
        "hidraw3",
        "/hidraw/hidraw3",
        "0003:1209:5A01.0007/hidraw/hidraw3",                          // no slash before the name
        "/sys/devices/virtual/misc/uhid/0003:1209:5A01.0007/hidraw/",  // no node
        "/sys/devices/virtual/misc/uhid/0003:1209:5A01.0007/hidraw3",  // no hidraw directory
        "/sys/devices/virtual/misc/uhid/0003:1209:5A01.0007/input/hidraw3",
        "/sys/devices/virtual/misc/uhid/0003:1209:5A01.0007/hidrawx/hidraw3",
        "/sys/devices/virtual/misc/uhid/0003:1209:5A01/hidraw/hidraw3",  // no instance
        "/sys/devices/virtual/misc/uhid/0003:1209:5A01./hidraw/hidraw3",
        "/sys/devices/virtual/misc/uhid/0003:1209.0007/hidraw/hidraw3",        // no product
        "/sys/devices/virtual/misc/uhid/0003::5A01.0007/hidraw/hidraw3",       // empty vendor
        "/sys/devices/virtual/misc/uhid/:1209:5A01.0007/hidraw/hidraw3",       // empty bus
        "/sys/devices/virtual/misc/uhid/0003:12345:5A01.0007/hidraw/hidraw3",  // vendor past 16 bits
        "/sys/devices/virtual/misc/uhid/0003:1209:5A011.0007/hidraw/hidraw3",  // product past 16 bits
        "/sys/devices/virtual/misc/uhid/00003:1209:5A01.0007/hidraw/hidraw3",  // bus past 16 bits
        "/sys/devices/virtual/misc/uhid/0003:12G9:5A01.0007/hidraw/hidraw3",   // not hexadecimal
        "/sys/devices/virtual/misc/uhid/0003:+209:5A01.0007/hidraw/hidraw3",
        "/sys/devices/virtual/misc/uhid/0003:1209:5A01.0007x/hidraw/hidraw3",  // trailing text
        "/sys/devices/virtual/misc/uhid/0003:1209:5A01.123456789/hidraw/hidraw3",
        "/sys/devices/virtual/misc/uhid/ 0003:1209:5A01.0007/hidraw/hidraw3",
    };
    for (const char* path : cases) {
        const Ids ids = ParseExact(HidIdsFromNodePath, path);
        EXPECT_FALSE(ids.ok) << path;
        EXPECT_EQ(ids.vendor, kUntouched) << path;
        EXPECT_EQ(ids.product, kUntouched) << path;
    }
    uint16_t vendor = kUntouched, product = kUntouched;
    EXPECT_FALSE(HidIdsFromNodePath(nullptr, &vendor, &product));
    EXPECT_FALSE(HidIdsFromNodePath("/x/0003:1209:5A01.0007/hidraw/hidraw3", nullptr, &product));
    EXPECT_FALSE(HidIdsFromNodePath("/x/0003:1209:5A01.0007/hidraw/hidraw3", &vendor, nullptr));
    EXPECT_EQ(vendor, kUntouched);
    EXPECT_EQ(product, kUntouched);
}

// The names of /sys/bus/hid/devices, where the listing keeps to a few IDs: a
// name that does not parse there makes it list every hidraw node instead.
TEST(SysfsIds, DeviceNames) {
    const struct {
        const char* name;
        bool ok;
        uint16_t vendor, product;
    } cases[] = {
        {"0003:1209:5A01.0007", true, 0x1209, 0x5A01},
        {"0005:04c8:E02A.1A2B3", true, 0x04C8, 0xE02A},
        {"0018:0000:FFFF.0001", true, 0x0000, 0xFFFF},
        {"0003:1209:5A01", false, kUntouched, kUntouched},
        {"0003:1209:5A01.", false, kUntouched, kUntouched},
        {"0003:1209:5A01.0007/", false, kUntouched, kUntouched},
        {"0003:12345:5A01.0007", false, kUntouched, kUntouched},
        {"0003:1209:5A01.0007 ", false, kUntouched, kUntouched},
        {"hidraw3", false, kUntouched, kUntouched},
        {".", false, kUntouched, kUntouched},
        {"", false, kUntouched, kUntouched},
    };
    for (const auto& c : cases) {
        const Ids ids = ParseExact(HidIdsFromDeviceName, c.name);
        EXPECT_EQ(ids.ok, c.ok) << c.name;
        EXPECT_EQ(ids.vendor, c.vendor) << c.name;
        EXPECT_EQ(ids.product, c.product) << c.name;
    }
    uint16_t vendor = kUntouched, product = kUntouched;
    EXPECT_FALSE(HidIdsFromDeviceName(nullptr, &vendor, &product));
    EXPECT_EQ(vendor, kUntouched);
}

TEST(SysfsIds, HidIdValues) {
    const struct {
        const char* text;
        bool ok;
        uint16_t vendor, product;
    } cases[] = {
        {"0003:00001209:00005A01", true, 0x1209, 0x5A01},
        {"0005:000004C8:0000E02A", true, 0x04C8, 0xE02A},
        {"0018:00000000:0000FFFF", true, 0x0000, 0xFFFF},
        {"0003:00010000:00005A01", false, kUntouched, kUntouched},  // vendor past 16 bits
        {"0003:00001209:00010000", false, kUntouched, kUntouched},
        {"0003:00001209", false, kUntouched, kUntouched},
        {"0003:00001209:00005A01x", false, kUntouched, kUntouched},
        {"", false, kUntouched, kUntouched},
        {"zz", false, kUntouched, kUntouched},
    };
    for (const auto& c : cases) {
        const Ids ids = ParseExact(ParseHidId, c.text);
        EXPECT_EQ(ids.ok, c.ok) << c.text;
        EXPECT_EQ(ids.vendor, c.vendor) << c.text;
        EXPECT_EQ(ids.product, c.product) << c.text;
    }
}

}  // namespace
}  // namespace hid
}  // namespace zel
