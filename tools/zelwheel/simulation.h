// The simulated wheels of --simulate: what they are and how watch plugs and
// unplugs them.
#pragma once

#include <string>
#include <vector>

#include "command_line.h"
#include "zel_api.h"  // tools/common

namespace zelwheel {

using zel::frontend::ZelApi;

class Simulation {
public:
    explicit Simulation(const ZelApi& api) : m_api(api) {}

    // Sets the speed, plugs in the wheels of the command line (or the
    // recorded one of --replay) and applies the fault script; false with a
    // message if the simulator refused one of them.
    bool Plug(const CommandLine& line, std::string* error);

    // Once the replayed wheel has left its recording: says where on stderr,
    // once.
    void ReportDivergence();

    // Before listing n (from 0) of watch: listings 2, 4, 6, ... unplug the
    // oldest wheel or plug a new one in, by turns, so that a freed ID is seen
    // to be handed out again.
    void BeforeListing(int n);

private:
    int AddWheel(int number);

    const ZelApi& m_api;
    std::vector<int> m_handles;  // plugged in, oldest first
    int m_added = 0;
    bool m_unplugNext = true;
    int m_replayed = -1;  // the handle of the --replay wheel
    bool m_divergenceTold = false;
};

}  // namespace zelwheel
