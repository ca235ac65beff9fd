#include "recorded_wheel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace zel {
namespace simlib {

namespace {

std::string Hex(const uint8_t* bytes, size_t length) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        if (i) out += ' ';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xF];
    }
    return out;
}

std::string Describe(const RecordedTransfer& t) {
    std::string out = t.write ? "write" : "read";
    if (!t.ok) out += "-failed error=" + std::to_string(t.error);
    if (t.write || t.ok) out += " " + Hex(t.bytes.data(), t.bytes.size());
    return out;
}

// A recorded failure that says the device had gone: the simulated bus's and
// Windows' "not connected", or ENODEV from Linux hidraw.
bool Disconnected(unsigned long error) { return error == hid::kSimErrorDisconnected || error == 19; }

}  // namespace

bool ReadRecording(const std::string& text, Recording* out, std::string* why) {
    *out = Recording();
    std::istringstream in(text);
    std::string raw;
    bool lengthsSeen[2] = {false, false};
    while (std::getline(in, raw)) {
        std::istringstream line(raw);
        std::string time, thread, device, event;
        if (!(line >> time >> thread >> device >> event) || device == "-") continue;
        const bool write = event == "write" || event == "write-failed";
        const bool read = event == "read" || event == "read-failed";
        if (!write && !read) continue;
        if (out->label.empty()) out->label = device;
        if (device != out->label) continue;
        RecordedTransfer t;
        t.write = write;
        t.ok = event == "write" || event == "read";
        std::string word;
        while (line >> word) {
            if (word.compare(0, 6, "error=") == 0) {
                t.error = std::strtoul(word.c_str() + 6, nullptr, 10);
                continue;
            }
            char* end = nullptr;
            const unsigned long b = std::strtoul(word.c_str(), &end, 16);
            if (word.size() != 2 || *end || b > 0xFF) {
                *why = "a report byte '" + word + "' that is not two hex digits";
                return false;
            }
            t.bytes.push_back(static_cast<uint8_t>(b));
        }
        if (t.bytes.size() > 128) {
            *why = "a report longer than 128 bytes";
            return false;
        }
        // A report's length is the device's report length.
        if (write && !lengthsSeen[1] && !t.bytes.empty()) {
            out->outputLength = static_cast<uint16_t>(t.bytes.size());
            lengthsSeen[1] = true;
        }
        if (read && t.ok && !lengthsSeen[0] && !t.bytes.empty()) {
            out->inputLength = static_cast<uint16_t>(t.bytes.size());
            lengthsSeen[0] = true;
        }
        out->transfers.push_back(std::move(t));
    }
    if (out->transfers.empty()) {
        *why = "no report of any device is recorded in it";
        return false;
    }
    return true;
}

void RecordedWheel::SetDevice(int device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_device = device;
}

std::string RecordedWheel::Divergence() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_divergence;
}

bool RecordedWheel::DivergeLocked(const std::string& got) {
    const size_t n = m_next + 1;
    m_divergence = "request " + std::to_string(n) + ": expected " +
                   (m_next < m_recording.transfers.size() ? Describe(m_recording.transfers[m_next])
                                                          : "nothing (the recording ends after request " +
                                                                std::to_string(m_recording.transfers.size()) + ")") +
                   ", got " + got;
    // From here on the wheel is gone: this transfer and every later one fail
    // as on a removed device.
    hid::SimBus::Instance().Remove(m_device);
    return false;
}

// The transfer at m_next was replayed; a recorded plain write failure that
// comes next is armed on the bus, which refuses that write before the model
// sees it.
void RecordedWheel::PassedLocked() {
    ++m_next;
    if (m_next < m_recording.transfers.size()) {
        const RecordedTransfer& t = m_recording.transfers[m_next];
        if (t.write && !t.ok && !Disconnected(t.error)) {
            hid::SimBus::Instance().FailNextWrite(m_device, hid::SimFailure::General);
            ++m_next;
        }
    }
}

void RecordedWheel::OnOutputReport(uint64_t nowMs, const uint8_t* data, size_t length) {
    AcceptOutputReport(nowMs, data, length);
}

bool RecordedWheel::AcceptOutputReport(uint64_t, const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_divergence.empty()) return false;
    const std::string got = "write " + Hex(data, length);
    if (m_next >= m_recording.transfers.size()) return DivergeLocked(got);
    const RecordedTransfer& t = m_recording.transfers[m_next];
    if (!t.write || t.bytes.size() != length || !std::equal(t.bytes.begin(), t.bytes.end(), data))
        return DivergeLocked(got);
    const bool gone = !t.ok;  // recorded as a write to a device no longer there
    PassedLocked();
    if (gone) hid::SimBus::Instance().Remove(m_device);
    return !gone;
}

bool RecordedWheel::OnGetInputReport(uint64_t, uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_divergence.empty()) return false;
    if (m_next >= m_recording.transfers.size() || m_recording.transfers[m_next].write) {
        DivergeLocked("read");
        return false;
    }
    const RecordedTransfer t = m_recording.transfers[m_next];
    PassedLocked();
    if (!t.ok) {
        if (Disconnected(t.error)) hid::SimBus::Instance().Remove(m_device);
        return false;
    }
    std::memcpy(data, t.bytes.data(), std::min(length, t.bytes.size()));
    return true;
}

}  // namespace simlib
}  // namespace zel
