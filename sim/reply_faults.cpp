#include "sim/reply_faults.h"

#include <algorithm>

#include "ZEL_filter_sim.h"
#include "sim/wheel_firmware.h"

namespace zel {
namespace sim {

namespace {
// The wire as the wheel knows it, kept apart from the library's own names so
// that a wrong constant there cannot pass unseen.
constexpr uint8_t kQuery = 2, kStatus = 1, kFirmware = 4;
constexpr size_t kCommand = 3, kSubcode = 4, kState = 4, kSlotA1 = 6, kSlotA2 = 7;
constexpr size_t kReadings[] = {6, 7, 8, 10, 11, 12};  // three of wheel A, three of wheel B

// Takes one from a count of replies to change; -1 never runs out.
bool Take(int* count) {
    if (*count == 0) return false;
    if (*count > 0) --*count;
    return true;
}
}  // namespace

bool ReplyFaults::Covers(int fault) {
    switch (fault) {
        case ZELSIM_FAIL_READ:
        case ZELSIM_SILENT_FIRMWARE:
        case ZELSIM_BUSY:
        case ZELSIM_STATE:
        case ZELSIM_UNSETTLED:
        case ZELSIM_ZERO_READINGS:
            return true;
        default:
            return false;
    }
}

bool ReplyFaults::Stage(uint64_t nowMs, int fault, int value, int count) {
    switch (fault) {
        case ZELSIM_FAIL_READ:
            m_failReads = count;
            break;
        case ZELSIM_SILENT_FIRMWARE:
            m_silentFirmware = count;
            break;
        case ZELSIM_BUSY:
            m_busyUntil = nowMs + static_cast<uint64_t>(std::max(0, value));
            break;
        case ZELSIM_STATE:
            m_forcedState = value;
            m_forcedStates = count;
            break;
        case ZELSIM_UNSETTLED:
            m_unsettled = count;
            break;
        case ZELSIM_ZERO_READINGS:
            m_zeroReadings = count;
            break;
        default:
            return false;
    }
    return true;
}

void ReplyFaults::OnOutput(const uint8_t* data, size_t length) {
    if (length > kSubcode && data[kCommand] == kQuery) m_lastQuery = data[kSubcode];
}

bool ReplyFaults::Answers() {
    if (Take(&m_failReads)) return false;
    return !(m_lastQuery == kFirmware && Take(&m_silentFirmware));
}

bool ReplyFaults::Rewrite(uint64_t nowMs, uint8_t* data, size_t length) {
    if (m_lastQuery != kStatus) return false;
    auto set = [&](size_t i, uint8_t v) {
        if (i < length) data[i] = v;
    };
    if (nowMs < m_busyUntil) set(kState, WheelFirmware::STATE_MOVING);
    if (Take(&m_forcedStates)) set(kState, static_cast<uint8_t>(m_forcedState));
    // The second reading disagrees with the first.
    if (Take(&m_unsettled) && length > kSlotA2) data[kSlotA2] = data[kSlotA1] == 1 ? 2 : 1;
    if (Take(&m_zeroReadings))
        for (size_t i : kReadings) set(i, 0);
    return true;
}

}  // namespace sim
}  // namespace zel
