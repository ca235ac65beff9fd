/*
 * Models a wheel whose motion is stored as two slots with a start and an end time, so no thread or
 * timer runs: each call that is given the time first settles what is due by then. Output reports
 * change that state or record which query came last, and the following input request builds its
 * reply from the state at the moment of reading. The public methods lock m_mutex, and the private
 * helpers rely on it being held, since it cannot be locked twice by one thread. Callers must pass
 * times that do not run backwards.
 */
#include "sim/wheel_firmware.h"

#include <algorithm>
#include <cstring>

namespace zel {
namespace sim {

namespace {
// Wire constants, as the firmware sees them.
constexpr uint8_t kCommandId = 3, kReplyId = 1, kSync1 = 0x7E, kSync2 = 0x5A;
constexpr uint8_t kAction = 1, kQuery = 2, kSetAlias = 13;
constexpr uint8_t kCalibrate = 1, kMove = 2, kMoveBidir = 3, kClearError = 15;
// These are values of byte 4 in a query; 13 in byte 3 sets the alias instead, so the two bytes
// must not be mixed up.
constexpr uint8_t kStatus = 1, kFirmware = 4, kSerial = 12, kAliasQuery = 13;
constexpr uint8_t kIdle = 1, kFault = 6;
}  // namespace

WheelFirmware::WheelFirmware(const WheelConfig& config) : m_config(config) {
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires; a wheel without slots starts at 0.
    m_position = std::clamp(config.startPosition, 0, std::max(0, Total() - 1));
}

int WheelFirmware::Total() const { return Dual() ? m_config.slots + m_config.slotsB - 1 : m_config.slots; }

// One wheel stands at slot 1 while the other is in use, so the two share one position. With 7 and
// 5 slots there are 11: position 6 reads A 7, B 1, and position 7 reads A 1, B 2.
WheelFirmware::Readings WheelFirmware::SlotsOf(int position) const {
    if (!Dual()) return {position + 1, 0};
    if (position < m_config.slots) return {position + 1, 1};
    return {1, position - m_config.slots + 2};
}

void WheelFirmware::Advance(uint64_t nowMs) {
    // A due fault goes before the end of a move: it clears m_moving, so the check below cannot
    // carry the wheel on to its target.
    if (m_faultPending && nowMs >= m_faultAt) {
        m_faultPending = false;
        if (m_moving) {
            m_position = Here(nowMs);  // a fault stops the wheel where it is
            m_moving = false;
        }
        m_faulted = true;
        m_faultCode = m_faultAtCode;
    }
    if (m_moving && nowMs >= m_moveEnd) {
        m_moving = false;
        m_position = m_to;
    }
}

void WheelFirmware::StartMove(uint64_t nowMs, int target, bool bidirectional) {
    const int total = Total();
    if (total <= 0) return;
    // The remainder of a negative number is negative in C++, hence the second one: from 5 to 1 of
    // 7 slots, -4 becomes 3.
    int forward = ((target - m_position) % total + total) % total;
    int distance = forward;
    m_step = 1;
    // A tie goes forward. From 0 to 5 of 7 slots, forward is 5 and backward 2, so the wheel turns
    // back for 300 ms at 150 ms per slot.
    if (bidirectional && total - forward < forward) {
        distance = total - forward;
        m_step = -1;
    }
    m_from = m_position;
    m_to = target;
    m_moveStart = nowMs;
    m_moveEnd = nowMs + ScaledMs(static_cast<uint64_t>(distance) * m_config.msPerSlot);
    m_moving = distance > 0;
    if (!m_moving) m_position = target;
}

void WheelFirmware::HandleOutput(uint64_t nowMs, const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Advance(nowMs);
    uint8_t cmd[16] = {};
    // Short reports are padded with zeros, and bytes past the sixteenth are dropped.
    std::memcpy(cmd, data, std::min(length, sizeof cmd));
    if (cmd[0] != kCommandId || cmd[1] != kSync1 || cmd[2] != kSync2) return;

    if (cmd[3] == kQuery) {
        m_lastQuery = cmd[4];
        if (cmd[4] == kStatus) ++m_statusQueries;
        return;
    }
    if (cmd[3] == kSetAlias) {
        if (Extended()) std::memcpy(m_config.alias, cmd + 4, 8);
        return;
    }
    if (cmd[3] != kAction) return;

    switch (cmd[4]) {
        case kClearError:
            ++m_clearErrors;
            // A fault still pending from FaultAt is not cancelled.
            m_faulted = false;
            m_faultCode = 0;
            break;
        case kCalibrate:
            ++m_calibrations;
            if (m_faulted || m_moving) break;
            // Calibration turns the wheel back to its first slot.
            m_from = m_position;
            m_to = 0;
            // Until the end time, status replies show slots passing forward at the travel speed,
            // whatever calibrateMs is; then the position becomes 0.
            m_step = 1;
            m_moveStart = nowMs;
            m_moveEnd = nowMs + ScaledMs(m_config.calibrateMs);
            m_moving = true;
            break;
        case kMove:
        case kMoveBidir: {
            // Recorded before the checks, so refused moves appear in MoveArguments too.
            m_moveArgs.push_back(cmd[5]);
            const int target = static_cast<int>(cmd[5]) - 1;
            if (m_faulted || m_moving || target < 0 || target >= Total()) break;
            int stop = target;
            if (m_offTargetMoves > 0) {
                // Only an accepted move uses up a staged miss. With offset 1, a move to the last
                // slot wraps to the first.
                --m_offTargetMoves;
                stop = (target + m_offTargetOffset) % Total();
            }
            StartMove(nowMs, stop, cmd[4] == kMoveBidir);
            break;
        }
        default:
            break;
    }
}

bool WheelFirmware::HandleGetInput(uint64_t nowMs, uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Advance(nowMs);
    // The time has already advanced, so an unanswered request still lets moves finish and faults
    // start.
    if (m_failGetReports > 0) {
        --m_failGetReports;
        return false;
    }
    if (m_lastQuery == kFirmware && !m_config.answersFirmwareQuery) return false;

    uint8_t r[16] = {};
    r[0] = kReplyId;
    r[1] = kSync1;
    r[2] = kSync2;
    r[3] = m_lastQuery;
    switch (m_lastQuery) {
        case kStatus: {
            int state = kIdle;
            Readings first = SlotsOf(m_position), second = first, third = first;
            if (m_faulted) {
                state = kFault;
                r[5] = m_faultCode;
            } else if (m_moving) {
                state = STATE_MOVING;
                const int total = Total();
                // Example: 320 ms into a move from 0 to 3 at 150 ms per slot, here is 2 and next
                // is 3, so bytes 6 to 8 read 3, 4, 3.
                const int here = Here(nowMs);
                // A wheel without slots (only calibration moves it) has no next slot.
                const int next = total > 0 ? ((here + m_step) % total + total) % total : here;
                first = SlotsOf(here);
                second = SlotsOf(next);
                third = SlotsOf(here);
            }
            // Only the state byte is replaced; the fault code and slot readings stay real.
            if (m_forceState >= 0) state = m_forceState;
            r[4] = static_cast<uint8_t>(state);
            r[6] = static_cast<uint8_t>(first.a);
            r[7] = static_cast<uint8_t>(second.a);
            r[8] = static_cast<uint8_t>(third.a);
            r[9] = static_cast<uint8_t>(m_reportSlots >= 0 ? m_reportSlots : m_config.slots);
            if (Dual()) {
                r[10] = static_cast<uint8_t>(first.b);
                r[11] = static_cast<uint8_t>(second.b);
                r[12] = static_cast<uint8_t>(third.b);
                r[13] = static_cast<uint8_t>(m_config.slotsB);
            }
            break;
        }
        case kFirmware:
            r[4] = m_config.major;
            r[5] = m_config.minor;
            r[6] = m_config.build;
            break;
        case kSerial:
            // Older firmware still replies, with these bytes left zero.
            if (Extended()) std::memcpy(r + 4, m_config.serial, 12);
            break;
        case kAliasQuery:
            if (Extended()) std::memcpy(r + 4, m_config.alias, 8);
            break;
        default:
            break;
    }
    std::memcpy(data, r, std::min(length, sizeof r));
    return true;
}

void WheelFirmware::StopOffTarget(int moves, int offset) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_offTargetMoves = moves;
    m_offTargetOffset = offset;
}

// No time is passed in, so a move cut short leaves m_position at the slot it started from.
void WheelFirmware::Fault(uint8_t code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faulted = true;
    m_faultCode = code;
    m_moving = false;
}

// Holds one fault at a time: a second call replaces the first.
void WheelFirmware::FaultAt(uint64_t atMs, uint8_t code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faultPending = true;
    m_faultAt = atMs;
    m_faultAtCode = code;
}

void WheelFirmware::FailGetReports(int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failGetReports = count;
}

void WheelFirmware::ReportSlotCount(int slots) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reportSlots = slots;
}

void WheelFirmware::ForceState(int state) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_forceState = state;
}

void WheelFirmware::SetMsPerSlot(unsigned ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config.msPerSlot = ms;
}

void WheelFirmware::SetTimeScale(unsigned percent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timeScale = percent;
}

int WheelFirmware::Here(uint64_t nowMs) const {
    const int total = Total();
    if (!m_moving || total <= 0) return m_position;
    // At least 1, because a time scale of 0 would otherwise divide by zero.
    const uint64_t perSlot = std::max<uint64_t>(1, ScaledMs(m_config.msPerSlot));
    const int passed = static_cast<int>((nowMs - m_moveStart) / perSlot);
    return ((m_from + m_step * passed) % total + total) % total;
}

int WheelFirmware::Position(uint64_t nowMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Advance(nowMs);
    return m_moving ? -1 : m_position;
}

bool WheelFirmware::Moving(uint64_t nowMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Advance(nowMs);
    return m_moving;
}

// Does not advance the time, so a fault staged with FaultAt shows only after another call has
// reached its moment.
bool WheelFirmware::Faulted() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faulted;
}

int WheelFirmware::ClearErrorCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clearErrors;
}

int WheelFirmware::StatusQueryCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_statusQueries;
}

std::vector<int> WheelFirmware::MoveArguments() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_moveArgs;
}

std::vector<uint8_t> WheelFirmware::Alias() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::vector<uint8_t>(m_config.alias, m_config.alias + 8);
}

int WheelFirmware::CalibrateCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calibrations;
}

}  // namespace sim
}  // namespace zel
