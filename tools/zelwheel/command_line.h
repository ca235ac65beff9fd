// The command line: global options, then one or more commands separated by a
// lone ",".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelwheel {

struct Invocation {
    std::string command;  // list, info, move, position, calibrate, alias, raw, watch, names, doctor
    bool json = false;
    bool hasId = false;          // the command names a wheel
    int id = -1;                 // the wheel ID, for the commands that take one
    bool noAutoClear = false;    // leave a wheel's fault standing instead of clearing it
    int position = -1;           // move; -1 with positionName: move by filter name
    std::string positionName;    // move: a filter name to look up in the settings
    double timeoutS = 30;        // move, position, calibrate
    bool bidirectional = false;  // move
    int repeat = 0;              // move: re-issue limit, when repeatSet
    bool repeatSet = false;
    bool setAlias = false;           // alias with NEW
    std::string newAlias;            // up to 8 bytes
    std::vector<uint8_t> bytes;      // raw
    bool reply = false;              // raw
    int count = -1;                  // watch: enumerations, -1 until Ctrl-C
    double intervalS = 1.0;          // watch
    std::vector<std::string> names;  // names: the filter names to store, by slot
    bool clearNames = false;         // names --clear
};

struct CommandLine {
    int simulate = -1;      // simulated wheels to plug in; -1: use the USB library
    int simFault = -1;      // hardware error code simulated wheel 0 starts faulted with
    int simOffTarget = 0;   // moves of simulated wheel 0 that stop one slot past the target
    std::string simScript;  // a fault script for the simulated wheels
    int simSpeed = -1;      // the simulator's wait scale in percent; -1: as on a real wheel
    std::string replay;     // a ZEL_TRACE file to replay as a simulated wheel
    std::string trace;      // ZEL_TRACE for the library: "1" (stderr) or a file; empty: as inherited
    bool help = false;      // print help and stop
    std::string helpTopic;  // the command to give help on; empty: general help
    bool version = false;   // print the versions and stop
    bool json = false;      // --json anywhere: a usage error is reported as JSON too
    std::vector<Invocation> commands;
    // Where a usage error was found: the command being read (empty before
    // the first), and its wheel ID when one was given.
    std::string errorCommand;
    bool errorHasId = false;
    int errorId = -1;
};

// False with a message on a usage error.
bool ParseCommandLine(int argc, char** argv, CommandLine* out, std::string* error);

// A decimal integer in [min, max]: digits with an optional leading '-', no
// base prefix, nothing around it ("08" is 8, "0x3" and " 3" are refused).
bool ParseDecimal(const std::string& text, long min, long max, long* out);

std::string GeneralHelp();
// Help on one command; empty for an unknown command.
std::string CommandHelp(const std::string& command);

}  // namespace zelwheel
