// A model of the wheel's firmware: answers the queries and carries out the
// actions of the wheel's report protocol. It knows nothing of how reports
// reach it: the simulated bus and the kernel's uhid both drive it, passing the
// time in milliseconds on every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace zel {
namespace sim {

struct WheelConfig {
    int slots = 7;   // wheel A
    int slotsB = 5;  // wheel B, used by dual-wheel firmware (major above 15)
    uint8_t major = 3;
    uint8_t minor = 1;
    uint8_t build = 0;
    uint8_t alias[8] = {};
    uint8_t serial[12] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x89, 0xAB, 0xCD, 0xEF, 0x0F};
    unsigned msPerSlot = 150;  // travel time per slot
    unsigned calibrateMs = 1000;
    int startPosition = 0;  // 0-based, in the combined numbering
    bool answersFirmwareQuery = true;
};

class WheelFirmware {
public:
    explicit WheelFirmware(const WheelConfig& config = WheelConfig());

    // One output report, as written (byte 0 is the report ID).
    void HandleOutput(uint64_t nowMs, const uint8_t* data, size_t length);
    // One Get_Report(Input): fills data with the reply to the last query.
    // Returns false when the wheel does not answer.
    bool HandleGetInput(uint64_t nowMs, uint8_t* data, size_t length);

    // Scripted misbehaviour.
    void StopOffTarget(int moves, int offset = 1);  // next moves stop offset slots past the target
    void Fault(uint8_t code);                       // enter the fault state now
    void FaultAt(uint64_t atMs, uint8_t code);      // enter it at a given time
    void FailGetReports(int count);                 // next Get_Report requests are not answered
    void ReportSlotCount(int slots);                // report this slot count instead (-1: the real one)
    void ForceState(int state);                     // report this state byte (-1: the real one)
    void SetMsPerSlot(unsigned ms);
    // Travel and calibration take this percentage of their time (100: as
    // configured, 0: at once), from the next move on.
    void SetTimeScale(unsigned percent);

    // Inspection.
    int Position(uint64_t nowMs);  // 0-based; -1 while moving
    bool Moving(uint64_t nowMs);
    bool Faulted();
    int ClearErrorCount();
    int StatusQueryCount();
    std::vector<int> MoveArguments();  // slot bytes of every move received
    std::vector<uint8_t> Alias();
    int CalibrateCount();

    // State byte while moving.
    static constexpr uint8_t STATE_MOVING = 2;

private:
    struct Readings {
        int a, b;  // 1-based slots of wheel A and B
    };
    void Advance(uint64_t nowMs);
    int Here(uint64_t nowMs) const;  // slot passed at this moment of a move
    Readings SlotsOf(int position) const;
    int Total() const;
    bool Dual() const { return m_config.major > 15; }
    bool Extended() const { return 100 * m_config.major + 10 * m_config.minor + m_config.build >= 309; }
    void StartMove(uint64_t nowMs, int target, bool bidirectional);
    uint64_t ScaledMs(uint64_t ms) const { return ms * m_timeScale / 100; }

    std::mutex m_mutex;
    WheelConfig m_config;
    int m_position;  // settled position, combined numbering
    bool m_moving = false;
    int m_from = 0;
    int m_to = 0;
    int m_step = 1;  // +1 forward, -1 backward
    uint64_t m_moveStart = 0;
    uint64_t m_moveEnd = 0;
    bool m_faulted = false;
    uint8_t m_faultCode = 0;
    uint64_t m_faultAt = 0;
    uint8_t m_faultAtCode = 0;
    bool m_faultPending = false;
    uint8_t m_lastQuery = 0;
    int m_offTargetMoves = 0;
    int m_offTargetOffset = 1;
    int m_failGetReports = 0;
    int m_reportSlots = -1;
    int m_forceState = -1;
    int m_clearErrors = 0;
    int m_statusQueries = 0;
    int m_calibrations = 0;
    std::vector<int> m_moveArgs;
    unsigned m_timeScale = 100;
};

}  // namespace sim
}  // namespace zel
