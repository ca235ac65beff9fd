// The faults of a wheel's replies, staged on top of the firmware model: what
// the wheel itself answers wrongly or not at all, whatever carries its
// reports. The simulated bus plays them, and so do the kernel test's hosts
// (tests/vm), so that a staged fault meets the same library code on both.
// Not locked: its owner calls it under the lock that orders its reports.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {
namespace sim {

class ReplyFaults {
public:
    // Whether FAULT (a ZELSIM_* code of ZEL_filter_sim.h) is one of these:
    // fail-read, silent-firmware, busy, state, unsettled, zero-readings.
    static bool Covers(int fault);
    // Stages such a fault now, with the value and count it takes (count -1:
    // every reply from now on). Returns false for any other fault.
    bool Stage(uint64_t nowMs, int fault, int value, int count);

    // Notes the query an output report carries: its reply is what the next
    // Get_Report fetches.
    void OnOutput(const uint8_t* data, size_t length);
    // Before the model answers a Get_Report: false when the wheel refuses it
    // (a fail-read, or a firmware query left silent).
    bool Answers();
    // After the model answered: rewrites a status reply of LENGTH bytes as
    // staged. Returns whether the reply was one to a status query.
    bool Rewrite(uint64_t nowMs, uint8_t* data, size_t length);

private:
    uint8_t m_lastQuery = 0;
    // Counts of replies still to change; -1: every one from now on.
    int m_failReads = 0;
    int m_silentFirmware = 0;
    int m_forcedStates = 0;
    int m_forcedState = 0;
    int m_unsettled = 0;
    int m_zeroReadings = 0;
    uint64_t m_busyUntil = 0;
};

}  // namespace sim
}  // namespace zel
