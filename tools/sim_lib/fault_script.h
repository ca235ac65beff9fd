// The fault script of the simulator build: one step per line. Its grammar is
// described in docs/guides/testing-without-hardware.md and by ParseFaultScript.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zel {
namespace simlib {

struct ScriptStep {
    enum Kind { Speed, OtherDevice, Wheel } kind = Wheel;
    int line = 0;                          // from 1
    int percent = 0;                       // Speed
    uint16_t vendorId = 0, productId = 0;  // OtherDevice
    int handle = -1;                       // Wheel: the step's ZELSimStage arguments
    int after = 0;
    int fault = 0;
    int value = 0;
    int count = 1;
};

// Reads every line of text. False at the first bad line, with its number
// (from 1) and what is wrong with it; steps then holds the lines before it.
bool ParseFaultScript(const std::string& text, std::vector<ScriptStep>* steps, int* badLine, std::string* why);

}  // namespace simlib
}  // namespace zel
