#include "hid/linux/sysfs_ids.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace zel {
namespace hid {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A run of 1 to maxDigits hexadecimal digits at *text, ended by `end`; moves
// *text past the ending character.
bool HexField(const char** text, const char* limit, size_t maxDigits, char end, unsigned long* value) {
    const char* at = *text;
    unsigned long result = 0;
    size_t digits = 0;
    for (; at < limit && HexDigit(*at) >= 0; ++at, ++digits) {
        if (digits == maxDigits) return false;
        result = result * 16u + static_cast<unsigned long>(HexDigit(*at));
    }
    if (digits == 0) return false;
    if (end != '\0') {
        if (at == limit || *at != end) return false;
        ++at;
    } else if (at != limit) {
        return false;
    }
    *value = result;
    *text = at;
    return true;
}

}  // namespace

namespace {

// The fields of a HID device's name, from NAME up to LIMIT.
bool ParseDeviceName(const char* name, const char* limit, uint16_t* vendorId, uint16_t* productId) {
    // The kernel prints each field with at least four digits; the bus is 16
    // bits, the IDs are 16 bits on every transport, the instance a counter.
    unsigned long bus = 0, vendor = 0, product = 0, instance = 0;
    const char* text = name;
    if (!HexField(&text, limit, 4, ':', &bus) || !HexField(&text, limit, 4, ':', &vendor) ||
        !HexField(&text, limit, 4, '.', &product) || !HexField(&text, limit, 8, '\0', &instance)) {
        return false;
    }
    *vendorId = static_cast<uint16_t>(vendor);
    *productId = static_cast<uint16_t>(product);
    return true;
}

}  // namespace

bool HidIdsFromDeviceName(const char* name, uint16_t* vendorId, uint16_t* productId) {
    if (name == nullptr || vendorId == nullptr || productId == nullptr) {
        return false;
    }
    return ParseDeviceName(name, name + std::strlen(name), vendorId, productId);
}

bool HidIdsFromNodePath(const char* syspath, uint16_t* vendorId, uint16_t* productId) {
    if (syspath == nullptr || vendorId == nullptr || productId == nullptr) {
        return false;
    }
    // Three components from the end: the HID device, "hidraw", the node.
    const char* end = syspath + std::strlen(syspath);
    const char* slashes[3] = {nullptr, nullptr, nullptr};
    const char* at = end;
    for (int found = 0; found < 3;) {
        if (at == syspath) return false;
        --at;
        if (*at == '/') slashes[found++] = at;
    }
    const char* node = slashes[0] + 1;
    const char* classDir = slashes[1] + 1;
    const char* name = slashes[2] + 1;
    if (node == end || static_cast<size_t>(slashes[0] - classDir) != 6 || std::strncmp(classDir, "hidraw", 6) != 0) {
        return false;
    }
    return ParseDeviceName(name, slashes[1], vendorId, productId);
}

bool ParseHidId(const char* text, uint16_t* vendorId, uint16_t* productId) {
    unsigned bus = 0, vendor = 0, product = 0;
    char tail = 0;
    if (text == nullptr || vendorId == nullptr || productId == nullptr ||
        std::sscanf(text, "%x:%x:%x%c", &bus, &vendor, &product, &tail) != 3 || vendor > 0xFFFFu || product > 0xFFFFu) {
        return false;
    }
    *vendorId = static_cast<uint16_t>(vendor);
    *productId = static_cast<uint16_t>(product);
    return true;
}

}  // namespace hid
}  // namespace zel
