/*
 * Plays staged faults on a simulated wheel by standing between the bus and the firmware model. A
 * staged step is applied at once or waits in a queue that answered status queries count down;
 * applying it hands the fault to the reply faults, the bus or the firmware model. Output reports
 * are noted for their query before the model handles them, and input reports pass the fault
 * checks, then the model, then the rewriting of status replies. The mutex guards the staged state
 * and is released around calls into the model's report handlers.
 */
#include "sim/sim_wheel.h"

#include <algorithm>
#include <limits>

#include "ZEL_filter.h"
#include "ZEL_filter_sim.h"

namespace zel {
namespace sim {

void SimWheel::SetDevice(int device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_device = device;
}

bool SimWheel::Stage(int afterStatusReads, int fault, int value, int count) {
    if (fault < ZELSIM_FAIL_READ || fault > ZELSIM_OFF_TARGET) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    const Step step{std::max(0, afterStatusReads), fault, value, count};
    if (step.after == 0)
        ApplyLocked(step, hid::SimBus::Instance().NowMs());
    else
        m_pending.push_back(step);
    return true;
}

void SimWheel::ApplyLocked(const Step& step, uint64_t nowMs) {
    // Reply faults are taken here; false means the fault belongs to the bus or the firmware model
    // below.
    if (m_replies.Stage(nowMs, step.fault, step.value, step.count)) return;
    hid::SimBus& bus = hid::SimBus::Instance();
    switch (step.fault) {
        case ZELSIM_FAIL_WRITE:
            bus.FailNextWrite(m_device, hid::SimFailure::General,
                              step.count < 0 ? std::numeric_limits<int>::max() : step.count);
            break;
        case ZELSIM_VANISH:
            m_vanish = true;
            break;
        case ZELSIM_REPORT_LENGTH:
            bus.SetReportLengths(m_device, static_cast<uint16_t>(step.value), static_cast<uint16_t>(step.count));
            break;
        case ZELSIM_HELD:
            // The hold is passed as an end time: value 500 at nowMs 2000 gives 2500, a negative
            // value the largest time, and 0 gives time 0, which ends a hold.
            bus.SetHeldElsewhere(m_device, step.value < 0    ? std::numeric_limits<uint64_t>::max()
                                           : step.value == 0 ? 0
                                                             : nowMs + static_cast<uint64_t>(step.value));
            break;
        case ZELSIM_HW_FAULT:
            firmware.Fault(static_cast<uint8_t>(step.value));
            break;
        case ZELSIM_OFF_TARGET:
            firmware.StopOffTarget(step.count);
            break;
        default:
            break;
    }
}

void SimWheel::OnOutputReport(uint64_t nowMs, const uint8_t* data, size_t length) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_replies.OnOutput(data, length);
    }
    firmware.HandleOutput(nowMs, data, length);
}

bool SimWheel::OnGetInputReport(uint64_t nowMs, uint8_t* data, size_t length) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_vanish) {
        // Pulled out while the library waits for the reply: the bus fails
        // this read as not connected and lists the device no more.
        m_vanish = false;
        const int device = m_device;
        lock.unlock();
        hid::SimBus::Instance().Remove(device);
        return false;
    }
    // A refused read returns before the model runs and does not count towards the queued steps.
    if (!m_replies.Answers()) return false;
    lock.unlock();
    if (!firmware.HandleGetInput(nowMs, data, length)) return false;
    lock.lock();
    if (!m_replies.Rewrite(nowMs, data, length)) return true;
    // This status read counts towards the steps staged for later.
    std::vector<Step> due;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        // A step staged with after 3 goes to 2, 1, 0 and falls due on the third status reply. That
        // reply is already rewritten, so a reply fault first shows in a later one.
        if (--it->after <= 0) {
            due.push_back(*it);
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    for (const Step& step : due) ApplyLocked(step, nowMs);
    return true;
}

PluggedWheel PlugWheel(const std::string& path, const WheelConfig& config, uint16_t inputLength, uint16_t outputLength,
                       bool secondProduct) {
    auto wheel = std::make_shared<SimWheel>(config);
    wheel->firmware.SetTimeScale(hid::SimBus::Instance().WaitScale());
    hid::SimInterfaceConfig c;
    c.path = path;
    c.vendorId = ZEL_VENDOR_ID;
    c.productId = secondProduct ? ZEL_PRODUCT_ID_2 : ZEL_PRODUCT_ID_1;
    c.inputLength = inputLength;
    c.outputLength = outputLength;
    c.model = wheel;
    const int device = hid::SimBus::Instance().Add(std::move(c));
    // The handle exists only once Add returns, and bus faults such as a refused write need it to
    // reach this wheel.
    wheel->SetDevice(device);
    return {device, wheel};
}

}  // namespace sim
}  // namespace zel
