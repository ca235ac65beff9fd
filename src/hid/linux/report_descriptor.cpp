#include "hid/linux/report_descriptor.h"

namespace zel {
namespace hid {

namespace {

// Item prefix fields.
constexpr uint8_t kLongItemPrefix = 0xFE;
constexpr unsigned kTypeMain = 0;
constexpr unsigned kTypeGlobal = 1;

// Main item tags that declare report fields.
constexpr unsigned kTagInput = 0x8;
constexpr unsigned kTagOutput = 0x9;
constexpr unsigned kTagFeature = 0xB;

// Global item tags that shape the fields.
constexpr unsigned kTagReportSize = 0x7;
constexpr unsigned kTagReportId = 0x8;
constexpr unsigned kTagReportCount = 0x9;
constexpr unsigned kTagPush = 0xA;
constexpr unsigned kTagPop = 0xB;

constexpr int kStackDepth = 16;
constexpr int kReportIds = 256;
constexpr uint16_t kMaxLength = 0xFFFF;

enum ReportType { kInput = 0, kOutput = 1, kFeature = 2, kReportTypes = 3 };

// The part of the global state that decides field sizes. Push and Pop save and
// restore all of it, the report ID included, as the whole global state is saved.
struct GlobalState {
    uint32_t reportSize;
    uint32_t reportCount;
    uint32_t reportId;
};

struct ReportTally {
    uint64_t bits[kReportTypes];
    bool seen[kReportTypes];
};

// Any tally past this already saturates the byte length, so capping here keeps
// the running sums far from wrapping however many fields a descriptor declares.
constexpr uint64_t kBitsCap = (uint64_t{kMaxLength} + 1) * 8;

// a is a running tally, so never above kBitsCap.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return b >= kBitsCap - a ? kBitsCap : a + b; }

uint16_t ByteLength(uint64_t bits) {
    const uint64_t bytes = (bits + 7) / 8 + 1;
    return bytes > kMaxLength ? kMaxLength : static_cast<uint16_t>(bytes);
}

// One item of a descriptor. A long item carries no type or tag that matters:
// none is defined that affects report layout.
struct Item {
    bool isLong;
    unsigned type;
    unsigned tag;
    uint32_t data;
};

// Reads the item at *pos and steps past it; false when the item runs past
// the end of the descriptor.
bool NextItem(const uint8_t* descriptor, size_t length, size_t* pos, Item* item) {
    const uint8_t prefix = descriptor[*pos];
    const size_t remaining = length - *pos - 1;  // bytes after the prefix

    if (prefix == kLongItemPrefix) {
        // bDataSize, bLongItemTag, then the data.
        if (remaining < 2) {
            return false;
        }
        const size_t dataSize = descriptor[*pos + 1];
        if (remaining - 2 < dataSize) {
            return false;
        }
        *pos += 3 + dataSize;
        *item = {true, 0, 0, 0};
        return true;
    }

    const unsigned sizeCode = prefix & 0x3u;
    const size_t dataSize = sizeCode == 3 ? 4 : sizeCode;
    if (remaining < dataSize) {
        return false;
    }
    uint32_t data = 0;
    for (size_t i = 0; i < dataSize; ++i) {
        data |= static_cast<uint32_t>(descriptor[*pos + 1 + i]) << (8 * i);
    }
    *pos += 1 + dataSize;
    *item = {false, (prefix >> 2) & 0x3u, (prefix >> 4) & 0xFu, data};
    return true;
}

// The fields declared so far, by report ID and type, and the global state
// that shapes the next ones.
class FieldTally {
public:
    // A global item; false when it makes the lengths unknowable.
    bool Global(unsigned tag, uint32_t data) {
        switch (tag) {
            case kTagReportSize:
                m_global.reportSize = data;
                break;
            case kTagReportCount:
                m_global.reportCount = data;
                break;
            case kTagReportId:
                // Report IDs are one byte on the wire; a wider value cannot be
                // mapped to any report the device sends.
                if (data >= static_cast<uint32_t>(kReportIds)) {
                    return false;
                }
                m_global.reportId = data;
                break;
            case kTagPush:
                if (m_depth == kStackDepth) {
                    return false;
                }
                m_stack[m_depth++] = m_global;
                break;
            case kTagPop:
                if (m_depth == 0) {
                    return false;
                }
                m_global = m_stack[--m_depth];
                break;
            default:
                break;
        }
        return true;
    }

    // A main item: the fields of an input, output or feature item.
    void Main(unsigned tag) {
        int reportType;
        switch (tag) {
            case kTagInput:
                reportType = kInput;
                break;
            case kTagOutput:
                reportType = kOutput;
                break;
            case kTagFeature:
                reportType = kFeature;
                break;
            default:
                return;  // collections and the like carry no fields
        }
        // Both factors are 32-bit, so the product fits in 64 bits.
        const uint64_t bits = uint64_t{m_global.reportSize} * m_global.reportCount;
        ReportTally& report = m_tally[m_global.reportId];
        report.bits[reportType] = SaturatingAdd(report.bits[reportType], bits);
        report.seen[reportType] = true;
    }

    void Longest(ReportLengths* out) const {
        uint16_t longest[kReportTypes] = {0, 0, 0};
        for (const ReportTally& report : m_tally) {
            for (int t = 0; t < kReportTypes; ++t) {
                if (report.seen[t]) {
                    const uint16_t bytes = ByteLength(report.bits[t]);
                    if (bytes > longest[t]) {
                        longest[t] = bytes;
                    }
                }
            }
        }
        out->input = longest[kInput];
        out->output = longest[kOutput];
        out->feature = longest[kFeature];
    }

private:
    ReportTally m_tally[kReportIds] = {};
    GlobalState m_stack[kStackDepth] = {};
    int m_depth = 0;
    GlobalState m_global = {0, 0, 0};
};

}  // namespace

bool ParseReportLengths(const uint8_t* descriptor, size_t length, ReportLengths* out) {
    if (out == nullptr || (descriptor == nullptr && length != 0)) {
        return false;
    }

    FieldTally tally;
    size_t pos = 0;
    while (pos < length) {
        Item item;
        if (!NextItem(descriptor, length, &pos, &item)) {
            return false;
        }
        if (item.isLong) {
            continue;
        }
        if (item.type == kTypeGlobal) {
            if (!tally.Global(item.tag, item.data)) {
                return false;
            }
        } else if (item.type == kTypeMain) {
            tally.Main(item.tag);
        }
        // Local and reserved items do not change field sizes.
    }
    tally.Longest(out);
    return true;
}

}  // namespace hid
}  // namespace zel
