// A wheel that replays a ZEL_TRACE recording: it answers each report as the
// recorded device did, in order, and unplugs itself at the first request the
// recording did not see, saying where.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "hid/sim/sim_bus.h"

namespace zel {
namespace simlib {

struct RecordedTransfer {
    bool write = false;
    bool ok = true;
    unsigned long error = 0;
    std::vector<uint8_t> bytes;
};

struct Recording {
    std::string label;  // the device's label in the trace, its path here
    std::vector<RecordedTransfer> transfers;
    uint16_t inputLength = 16, outputLength = 16;
};

// The first device of a trace with at least one report. False with a reason
// when the text holds none.
bool ReadRecording(const std::string& text, Recording* out, std::string* why);

class RecordedWheel : public hid::SimDeviceModel {
public:
    explicit RecordedWheel(Recording recording) : m_recording(std::move(recording)) {}
    void SetDevice(int device);
    void OnOutputReport(uint64_t nowMs, const uint8_t* data, size_t length) override;
    bool AcceptOutputReport(uint64_t nowMs, const uint8_t* data, size_t length) override;
    bool OnGetInputReport(uint64_t nowMs, uint8_t* data, size_t length) override;
    // Empty while the replay follows the recording.
    std::string Divergence();

private:
    bool DivergeLocked(const std::string& got);
    void PassedLocked();

    std::mutex m_mutex;
    Recording m_recording;
    int m_device = -1;
    size_t m_next = 0;
    std::string m_divergence;
};

}  // namespace simlib
}  // namespace zel
