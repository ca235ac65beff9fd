// The report-descriptor parser of the Linux backend (ParseReportLengths).
//
// The first input byte picks one of two modes:
//  - raw: the rest is a descriptor as it comes. Checked: no read past its end
//    (it sits in a heap buffer of exactly its size), nothing written on
//    failure, the same answer twice, a type whose main items appear has a
//    length of at least 1 and one without has 0, no length above what the
//    largest fields seen could make, and trailing items that declare no field
//    change nothing.
//  - built: the rest describes fields (report ID, type, size, count, with
//    Push and Pop, and items that declare nothing in between), from which a
//    well-formed descriptor is written and its exact lengths worked out here;
//    the parser must give exactly those.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "hid/linux/report_descriptor.h"

using zel::hid::ParseReportLengths;
using zel::hid::ReportLengths;

namespace {

#define CHECK(cond)                                                                             \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

constexpr ReportLengths kUntouched = {0xA5A5, 0xA5A5, 0xA5A5};
constexpr uint64_t kMaxLength = 0xFFFF;

bool Same(const ReportLengths& a, const ReportLengths& b) {
    return a.input == b.input && a.output == b.output && a.feature == b.feature;
}

// Parses a copy held in a heap buffer of exactly the descriptor's size.
bool ParseExact(const std::vector<uint8_t>& d, ReportLengths* out) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[d.size()]);
    if (!d.empty()) std::memcpy(exact.get(), d.data(), d.size());
    return ParseReportLengths(exact.get(), d.size(), out);
}

uint64_t ByteLength(unsigned __int128 bits) {
    const unsigned __int128 bytes = (bits + 7) / 8 + 1;
    return bytes > kMaxLength ? kMaxLength : static_cast<uint64_t>(bytes);
}

// What an independent walk over the items finds: which types have main
// items, and a bound on any report's length from the largest Report Size and
// Report Count seen up to each main item.
struct Walk {
    bool framed = true;  // every item lies wholly inside the descriptor
    bool has[3] = {false, false, false};
    unsigned __int128 bound[3] = {0, 0, 0};
};

Walk WalkItems(const std::vector<uint8_t>& d) {
    Walk w;
    uint64_t maxSize = 0, maxCount = 0;
    size_t pos = 0;
    while (pos < d.size()) {
        const uint8_t prefix = d[pos];
        if (prefix == 0xFE) {  // long item: size, tag, data
            if (pos + 2 >= d.size() || pos + 3 + d[pos + 1] > d.size()) {
                w.framed = false;
                break;
            }
            pos += 3 + d[pos + 1];
            continue;
        }
        const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (pos + 1 + size > d.size()) {
            w.framed = false;
            break;
        }
        uint64_t value = 0;
        for (size_t i = 0; i < size; ++i) value |= uint64_t{d[pos + 1 + i]} << (8 * i);
        const unsigned type = (prefix >> 2) & 3, tag = prefix >> 4;
        if (type == 1 && tag == 7 && value > maxSize) maxSize = value;
        if (type == 1 && tag == 9 && value > maxCount) maxCount = value;
        if (type == 0 && (tag == 8 || tag == 9 || tag == 0xB)) {
            const int t = tag == 8 ? 0 : (tag == 9 ? 1 : 2);
            w.has[t] = true;
            w.bound[t] += static_cast<unsigned __int128>(maxSize) * maxCount;
        }
        pos += 1 + size;
    }
    return w;
}

void RawMode(const std::vector<uint8_t>& d) {
    ReportLengths a = kUntouched, b = kUntouched;
    const bool ok = ParseExact(d, &a);
    const bool again = ParseExact(d, &b);
    CHECK(ok == again);
    CHECK(Same(a, b));
    if (!ok) {
        CHECK(Same(a, kUntouched));
        return;
    }
    const Walk w = WalkItems(d);
    CHECK(w.framed);  // a descriptor that runs past its end is not accepted
    const uint16_t got[3] = {a.input, a.output, a.feature};
    for (int t = 0; t < 3; ++t) {
        if (w.has[t]) {
            CHECK(got[t] >= 1);
            CHECK(got[t] <= ByteLength(w.bound[t]));
        } else {
            CHECK(got[t] == 0);
        }
    }
    // Items that declare no field, appended: Usage (0x30), Logical Maximum
    // (255), Usage Page (vendor).
    std::vector<uint8_t> longer = d;
    const uint8_t tail[] = {0x09, 0x30, 0x26, 0xFF, 0x00, 0x06, 0x00, 0xFF};
    longer.insert(longer.end(), tail, tail + sizeof tail);
    ReportLengths c = kUntouched;
    CHECK(ParseExact(longer, &c));
    CHECK(Same(a, c));
}

// Writes a short item with the smallest data size that holds value, or a
// chosen larger one.
void Item(std::vector<uint8_t>& d, uint8_t typeTag, uint32_t value, unsigned minSize) {
    unsigned size = value > 0xFFFF ? 4 : (value > 0xFF ? 2 : (value > 0 ? 1 : 0));
    if (minSize > size) size = minSize > 2 ? 4 : minSize;
    d.push_back(static_cast<uint8_t>(typeTag | (size == 4 ? 3 : size)));
    for (unsigned i = 0; i < size; ++i) d.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void BuiltMode(FuzzedDataProvider& fdp) {
    struct State {
        uint32_t size = 0, count = 0, id = 0;
    };
    State g;
    std::vector<State> stack;
    std::vector<uint8_t> d;
    // Bits per (report ID, type), summed exactly.
    std::vector<unsigned __int128> bits(256 * 3, 0);
    std::vector<bool> seen(256 * 3, false);

    static const uint8_t kMains[3] = {0x80, 0x90, 0xB0};
    const int steps = fdp.ConsumeIntegralInRange<int>(0, 64);
    for (int s = 0; s < steps && fdp.remaining_bytes() > 0; ++s) {
        const unsigned minSize = fdp.ConsumeIntegralInRange<unsigned>(0, 4);
        switch (fdp.ConsumeIntegralInRange<int>(0, 9)) {
            case 0:
                g.id = fdp.ConsumeIntegralInRange<uint32_t>(1, 255);
                Item(d, 0x84, g.id, minSize);
                break;
            case 1:
                g.size =
                    fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<uint32_t>(0, 32) : fdp.ConsumeIntegral<uint32_t>();
                Item(d, 0x74, g.size, minSize);
                break;
            case 2:
                g.count =
                    fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<uint32_t>(0, 64) : fdp.ConsumeIntegral<uint32_t>();
                Item(d, 0x94, g.count, minSize);
                break;
            case 3:
            case 4:
            case 5: {
                const int t = fdp.ConsumeIntegralInRange<int>(0, 2);
                Item(d, kMains[t], fdp.ConsumeIntegral<uint8_t>(), minSize);
                bits[g.id * 3 + t] += static_cast<unsigned __int128>(g.size) * g.count;
                seen[g.id * 3 + t] = true;
                break;
            }
            case 6:
                if (stack.size() < 8) {
                    stack.push_back(g);
                    Item(d, 0xA4, 0, 0);  // Push
                }
                break;
            case 7:
                if (!stack.empty()) {
                    g = stack.back();
                    stack.pop_back();
                    Item(d, 0xB4, 0, 0);  // Pop
                }
                break;
            case 8: {  // items that declare nothing: collection, usage, usage page, logical range
                static const uint8_t kOthers[] = {0xA0, 0xC0, 0x08, 0x04, 0x14, 0x24, 0x34, 0x18, 0x28};
                Item(d, kOthers[fdp.ConsumeIntegralInRange<size_t>(0, sizeof kOthers - 1)],
                     fdp.ConsumeIntegral<uint16_t>(), minSize);
                break;
            }
            default: {  // a long item
                const std::vector<uint8_t> data = fdp.ConsumeBytes<uint8_t>(fdp.ConsumeIntegralInRange<size_t>(0, 8));
                d.push_back(0xFE);
                d.push_back(static_cast<uint8_t>(data.size()));
                d.push_back(fdp.ConsumeIntegral<uint8_t>());
                d.insert(d.end(), data.begin(), data.end());
                break;
            }
        }
    }

    uint64_t expected[3] = {0, 0, 0};
    for (int id = 0; id < 256; ++id)
        for (int t = 0; t < 3; ++t)
            if (seen[id * 3 + t] && ByteLength(bits[id * 3 + t]) > expected[t])
                expected[t] = ByteLength(bits[id * 3 + t]);

    ReportLengths got = kUntouched;
    CHECK(ParseExact(d, &got));
    CHECK(got.input == expected[0]);
    CHECK(got.output == expected[1]);
    CHECK(got.feature == expected[2]);
    RawMode(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Null with no bytes is an empty descriptor; a missing output is refused.
    ReportLengths none = kUntouched;
    CHECK(ParseReportLengths(nullptr, 0, &none) && none.input == 0 && none.output == 0 && none.feature == 0);
    CHECK(!ParseReportLengths(data, size, nullptr));

    if (size == 0) return 0;
    if ((data[0] & 1) == 0) {
        RawMode(std::vector<uint8_t>(data + 1, data + size));
    } else {
        FuzzedDataProvider fdp(data + 1, size - 1);
        BuiltMode(fdp);
    }
    return 0;
}
