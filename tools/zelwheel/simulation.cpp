#include "simulation.h"

#include <cstring>

namespace zelwheel {

int Simulation::AddWheel(int number) {
    ZELSIM_WHEEL wheel;
    m_api.SimDefaultWheel(&wheel);
    if (number == 0) {
        std::memcpy(wheel.alias, "LRGB", 4);
    } else if (number == 1) {
        wheel.slots = 5;
        std::memcpy(wheel.alias, "NB", 2);
    } else {
        // Older firmware: no serial-number and alias commands.
        wheel.slots = 8;
        wheel.major = 3;
        wheel.minor = 0;
        wheel.build = 8;
    }
    // A serial of its own: the last raw byte is the serial's last digit.
    wheel.serial[11] = static_cast<unsigned char>((number + 1) % 16);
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
