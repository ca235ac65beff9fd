/*
 * Sets up the simulated wheels and changes them while watch runs. Plug comes first: it fills
 * m_handles, which BeforeListing then shrinks and grows, and m_replayed, which ReportDivergence
 * needs. Every simulator call goes through the table given to the constructor, so that table must
 * hold the simulator's functions by then.
 */
#include "simulation.h"

#include <cstdio>

#include "sim_wheels.h"

namespace zelwheel {

int Simulation::AddWheel(int number) {
    const ZELSIM_WHEEL wheel = zel::frontend::DemoWheel(m_api, number);
    const int handle = m_api.SimAddWheel(&wheel);
    if (handle >= 0) m_handles.push_back(handle);
    // Counts refused wheels too, so their numbers are not used again.
    ++m_added;
    return handle;
}

bool Simulation::Plug(const CommandLine& line, std::string* error) {
    zel::frontend::SimulationOptions options;
    options.speedPercent = line.simSpeed;
    options.scriptPath = line.simScript;
    if (!zel::frontend::ApplySimulationSpeed(m_api, options, error)) return false;
    *error = "the simulator refused to plug in a wheel";
    for (int i = 0; i < line.simulate; ++i)
        if (AddWheel(i) < 0) return false;
    // The fault and the missed target go to the first wheel only; --simulate 0 leaves none to take
    // them.
    if (!m_handles.empty()) {
        if (line.simFault >= 0 && m_api.SimInjectFault(m_handles[0], static_cast<unsigned char>(line.simFault)) != 0)
            return false;
        if (line.simOffTarget > 0 && m_api.SimStopOffTarget(m_handles[0], line.simOffTarget) != 0) return false;
    }
    if (!line.replay.empty()) {
        m_replayed = m_api.SimAddRecordedWheel(line.replay.c_str());
        if (m_replayed < 0) {
            *error = "cannot replay " + line.replay + ": it cannot be read, or records no report";
            return false;
        }
    }
    return zel::frontend::ApplySimulationScript(m_api, options, error);
}

void Simulation::ReportDivergence() {
    if (m_replayed < 0 || m_divergenceTold) return;
    char message[1024] = {};
    if (m_api.SimReplayDivergence(m_replayed, message, sizeof message) != 1) return;
    std::fprintf(stderr, "zelwheel: the replay left the recording at %s\n", message);
    m_divergenceTold = true;
}

void Simulation::BeforeListing(int n) {
    if (n < 2 || n % 2 != 0) return;
    // Starting with two wheels, listing 2 removes wheel 0, listing 4 adds wheel 2 and listing 6
    // removes wheel 1. With none left to unplug, one is added instead.
    if (m_unplugNext && !m_handles.empty()) {
        m_api.SimRemoveWheel(m_handles.front());
        m_handles.erase(m_handles.begin());
    } else {
        AddWheel(m_added);
    }
    m_unplugNext = !m_unplugNext;
}

}  // namespace zelwheel
