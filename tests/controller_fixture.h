// Fixture for tests of one CFilterWheel on the simulated bus: a wheel whose
// every reply the test sets byte for byte, a controller opened on it, and
// readers for what went over the wire.
//
// Expected wire bytes are written as literals, not with the library's protocol
// constants, so that a wrong constant shows up as a wrong byte.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "wheel/filter_wheel.h"

namespace zel {
namespace test {

// Where the wheel under test is plugged in.
constexpr const char* kPath = "/sim/wheel";

// State bytes of the status reply, as the wheel sends them.
constexpr int kIdle = 1;
constexpr int kBusy = 2;
constexpr int kFault = 6;

// Bytes of a reply that the controller never reads. They carry this value so
// that reading one shows.
constexpr uint8_t kNoise = 0xA5;

// A report of `length` bytes that starts with `head` and is zero behind it.
inline std::vector<uint8_t> Report(std::initializer_list<int> head, size_t length) {
    std::vector<uint8_t> v(length, 0);
    size_t i = 0;
    for (int b : head) v[i++] = static_cast<uint8_t>(b);
    return v;
}

// One status reply, field by field. Slot readings are 1-based.
struct Status {
    int state = kIdle;
    int hwError = 0;
    int a1 = 1, a2 = 1, a3 = 1, slotsA = 7;
    int b1 = 0, b2 = 0, b3 = 0, slotsB = 0;

    std::vector<uint8_t> Reply() const {
        std::vector<uint8_t> r(16, kNoise);
        r[0] = 0x01;
        const int fields[] = {state, hwError, a1, a2, a3, slotsA, b1, b2, b3, slotsB};
        for (size_t i = 0; i < 10; ++i) r[4 + i] = static_cast<uint8_t>(fields[i]);
        return r;
    }
};

inline Status At(int state, int a1, int a2, int a3, int slotsA = 7) {
    Status s;
    s.state = state;
    s.a1 = a1;
    s.a2 = a2;
    s.a3 = a3;
    s.slotsA = slotsA;
    return s;
}
inline Status Idle(int slot, int slotsA = 7) { return At(kIdle, slot, slot, slot, slotsA); }
inline Status Faulted(int code, int slot = 1) {
    Status s = Idle(slot);
    s.state = kFault;
    s.hwError = code;
    return s;
}
inline Status DualAt(int state, int a1, int a2, int a3, int b1, int b2, int b3, int slotsA = 5, int slotsB = 5) {
    Status s = At(state, a1, a2, a3, slotsA);
    s.b1 = b1;
    s.b2 = b2;
    s.b3 = b3;
    s.slotsB = slotsB;
    return s;
}
inline Status DualIdle(int a, int b, int slotsA = 5, int slotsB = 5) {
    return DualAt(kIdle, a, a, a, b, b, b, slotsA, slotsB);
}

// A wheel that answers each Get_Report with the reply set for the query that
// was last written. It records every read request as the controller handed it
// over, and can run a hook after each status reply it serves (to inject a
// failure into the exchange that follows).
class ScriptedWheel : public hid::SimDeviceModel {
public:
    ScriptedWheel(uint8_t major, uint8_t minor, uint8_t build) {
        SetFirmware(major, minor, build);
        SetStatus(Status());
        SetReply(0x0C, {0x01, kNoise, kNoise, kNoise, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x89, 0xAB, 0xCD, 0xEF,
                        0x0F});
        SetReply(0x0D, {0x01, kNoise, kNoise, kNoise, 0, 0, 0, 0, 0, 0, 0, 0, kNoise, kNoise, kNoise, kNoise});
    }

    void OnOutputReport(uint64_t, const uint8_t* data, size_t length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (length > 4 && data[3] == 0x02) m_lastQuery = data[4];
    }

    bool OnGetInputReport(uint64_t, uint8_t* data, size_t length) override {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.emplace_back(data, data + length);
            const std::vector<uint8_t>& reply = m_replies[m_lastQuery];
            if (!reply.empty()) std::memcpy(data, reply.data(), std::min(length, reply.size()));
            if (m_failingReads > 0) {
                --m_failingReads;
                return false;
            }
            if (m_lastQuery == 0x01) hook = m_afterStatusRead;
        }
        if (hook) hook();
        return true;
    }

    // The reply to one query code, from byte 0 on.
    void SetReply(uint8_t query, std::vector<uint8_t> reply) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_replies[query] = std::move(reply);
    }
    void SetStatus(const Status& status) { SetReply(0x01, status.Reply()); }
    void SetFirmware(uint8_t major, uint8_t minor, uint8_t build) {
        std::vector<uint8_t> r(16, kNoise);
        r[0] = 0x01;
        r[4] = major;
        r[5] = minor;
        r[6] = build;
        SetReply(0x04, r);
    }
    // The next `count` reads fill the buffer with the reply and then fail, as
    // a device may that breaks off a transfer.
    void FailReadsAfterWriting(int count) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failingReads = count;
    }
    void AfterStatusRead(std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_afterStatusRead = std::move(hook);
    }
    // Read requests, each as the buffer stood when the controller handed it over.
    std::vector<std::vector<uint8_t>> Requests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

private:
    std::mutex m_mutex;
    uint8_t m_lastQuery = 0;
    std::map<uint8_t, std::vector<uint8_t>> m_replies;
    std::function<void()> m_afterStatusRead;
    int m_failingReads = 0;
    std::vector<std::vector<uint8_t>> m_requests;
};

class ControllerFixture : public SimFixture {
protected:
    void TearDown() override {
        wheel.reset();
        SimFixture::TearDown();
    }

    // Plugs a device with the wheel's USB identity and the given model.
    static int PlugModel(const std::string& path, std::shared_ptr<hid::SimDeviceModel> model, uint16_t inputLength = 16,
                         uint16_t outputLength = 16) {
        hid::SimInterfaceConfig c;
        c.path = path;
        c.vendorId = ZEL_VENDOR_ID;
        c.productId = ZEL_PRODUCT_ID_1;
        c.inputLength = inputLength;
        c.outputLength = outputLength;
        c.model = std::move(model);
        return Bus().Add(std::move(c));
    }

    // Plugs a scripted wheel and opens a controller on it. The wire log and the
    // recorded sleeps start empty after the handshake.
    void OpenScripted(uint8_t major = 3, uint8_t minor = 1, uint8_t build = 0, uint16_t inputLength = 16,
                      uint16_t outputLength = 16) {
        model = std::make_shared<ScriptedWheel>(major, minor, build);
        device = PlugModel(kPath, model, inputLength, outputLength);
        wheel = std::make_unique<CFilterWheel>();
        ASSERT_TRUE(wheel->Open(kPath));
        Bus().ClearWireLog();
        Bus().ClearSleeps();
    }

    // Opens a controller on a wheel run by the firmware model.
    sim::PluggedWheel OpenFirmware(const sim::WheelConfig& config) {
        sim::PluggedWheel plugged = Plug(kPath, config);
        device = plugged.device;
        wheel = std::make_unique<CFilterWheel>();
        EXPECT_TRUE(wheel->Open(kPath));
        Bus().ClearWireLog();
        Bus().ClearSleeps();
        return plugged;
    }

    // Lets the scripted wheel report `slots` slots and has the controller read
    // them, so that SetPosition accepts positions. The status reply is left
    // idle at slot 1 and the wire log empty.
    void ReadSlotCount(int slots) {
        model->SetStatus(Idle(1, slots));
        int count = 0;
        ASSERT_EQ(wheel->GetSlotCount(&count), ZEL_OK);
        ASSERT_EQ(count, slots);
        Forget();
    }

    // Forgets the wire traffic and the waits so far.
    static void Forget() {
        Bus().ClearWireLog();
        Bus().ClearSleeps();
    }

    std::vector<std::vector<uint8_t>> Writes() const { return SimFixture::Writes(device); }

    std::vector<hid::WireRecord> Reads() const {
        std::vector<hid::WireRecord> out;
        for (auto& r : Bus().WireLog(device))
            if (r.kind == hid::WireRecord::Read) out.push_back(r);
        return out;
    }

    static std::vector<unsigned> Sleeps() { return Bus().Sleeps(); }

    // Slot arguments of the move commands written, in order.
    std::vector<int> MovesSent() const {
        std::vector<int> out;
        for (auto& w : Writes())
            if (w.size() > 5 && w[3] == 0x01 && (w[4] == 0x02 || w[4] == 0x03)) out.push_back(w[5]);
        return out;
    }

    int ClearsSent() const {
        int n = 0;
        for (auto& w : Writes()) n += w.size() > 4 && w[3] == 0x01 && w[4] == 0x0F;
        return n;
    }

    // The commands of the protocol, padded with zeros to the output report length.
    static std::vector<uint8_t> StatusQuery(size_t length = 16) {
        return Report({0x03, 0x7E, 0x5A, 0x02, 0x01}, length);
    }
    static std::vector<uint8_t> ClearError(size_t length = 16) {
        return Report({0x03, 0x7E, 0x5A, 0x01, 0x0F}, length);
    }
    static std::vector<uint8_t> MoveOneWay(int slot, size_t length = 16) {
        return Report({0x03, 0x7E, 0x5A, 0x01, 0x02, slot}, length);
    }
    static std::vector<uint8_t> MoveEitherWay(int slot, size_t length = 16) {
        return Report({0x03, 0x7E, 0x5A, 0x01, 0x03, slot}, length);
    }

    // A read request as the controller must hand it over: report ID 1, then zeros.
    static std::vector<uint8_t> ReadRequest(size_t length = 16) { return Report({0x01}, length); }

    int device = -1;
    std::shared_ptr<ScriptedWheel> model;
    std::unique_ptr<CFilterWheel> wheel;
};

// A case of a table prints as its name.
template <class Case>
auto operator<<(std::ostream& os, const Case& c) -> decltype(c.name, os) {
    return os << c.name;
}

// Names the cases of a table after their `name` field.
struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        return info.param.name;
    }
};

}  // namespace test
}  // namespace zel
