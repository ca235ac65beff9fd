#include "simulation.h"

#include "sim_wheels.h"

namespace zelwheel {

int Simulation::AddWheel(int number) {
    const ZELSIM_WHEEL wheel = zel::frontend::DemoWheel(m_api, number);
    const int handle = m_api.SimAddWheel(&wheel);
    if (handle >= 0) m_handles.push_back(handle);
    ++m_added;
    return handle;
}

bool Simulation::Plug(const CommandLine& line) {
    for (int i = 0; i < line.simulate; ++i)
        if (AddWheel(i) < 0) return false;
    if (!m_handles.empty()) {
        if (line.simFault >= 0 &&
            m_api.SimInjectFault(m_handles[0], static_cast<unsigned char>(line.simFault)) != 0)
            return false;
        if (line.simOffTarget > 0 && m_api.SimStopOffTarget(m_handles[0], line.simOffTarget) != 0)
            return false;
    }
    return true;
}

void Simulation::BeforeListing(int n) {
    if (n < 2 || n % 2 != 0) return;
    if (m_unplugNext && !m_handles.empty()) {
        m_api.SimRemoveWheel(m_handles.front());
        m_handles.erase(m_handles.begin());
    } else {
        AddWheel(m_added);
    }
    m_unplugNext = !m_unplugNext;
}

}  // namespace zelwheel
