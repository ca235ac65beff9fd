// The table of staged faults and their results (tools/common/fault_cases.tsv,
// built in), and the act each case ends with, through the public API alone:
// the simulator test and the kernel test run the same rows.
#pragma once

#include <string>
#include <vector>

#include "ZEL_filter.h"

namespace zel {
namespace simlib {

enum class FaultAct {
    Open,         // ZELOpen after the listing
    Listing,      // ZELGetNum
    ReadAndList,  // ZELGetPosition, then ZELGetNum; ZEL_OK when the wheel's ID is free then
    Position,     // one ZELGetPosition
    FourReads,    // ZELGetPosition four times (repeat limit 3): the last result
    Move,         // ZELSetPosition to 2
    SlotCount,    // ZELGetProperty
    Firmware,     // ZELGetFirmwareVersion: value is 100 * major + 10 * minor + build
    Serial,       // ZELGetSerialNumber
};

// The value an act leaves alone, and what a case reads when it does not look.
constexpr int kUntouched = 42;
constexpr int kAnyValue = -1000;

struct FaultCase {
    std::string name;
    std::string script;  // "W" stands for the wheel's handle
    bool beforeOpen = false;
    FaultAct act = FaultAct::Position;
    ZEL_ERROR_CODE result = ZEL_OK;
    int value = kAnyValue;
    std::vector<std::string> kernelHosts;  // the kernel hosts that play it
    std::string note;

    bool PlayedOn(const std::string& host) const;
};

// Every row of the table. False, with the line and what is wrong, when a row
// does not read.
bool LoadFaultCases(std::vector<FaultCase>* cases, std::string* why);

// The script with each word "W" replaced by the wheel's handle.
std::string ScriptFor(const std::string& script, int handle);

// Does ACT on the open (or, for Open and Listing, listed) wheel ID; *value
// gets what it read, kUntouched when it read nothing.
ZEL_ERROR_CODE RunFaultAct(FaultAct act, int id, int* value);

}  // namespace simlib
}  // namespace zel
