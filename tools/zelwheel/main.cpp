// zelwheel: the command-line front end of the ZEL_filter library.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "output.h"
#include "platform.h"  // tools/common
#include "simulation.h"
#include "zel_api_linked.h"  // tools/common

using namespace zelwheel;

namespace {

void OnInterrupt() { Interrupt(); }

// Matches the command name exactly and hands back the exit status of the command it ran.
// simulation is null for real wheels, and that alone decides what doctor is told and whether watch
// gets a plug schedule.
int Run(const ZelApi& api, const Invocation& inv, Simulation* simulation) {
    // An interrupt that arrives between two commands of a chain keeps the next one from starting.
    if (g_interrupted) return EXIT_INTERRUPTED;
    const std::string& c = inv.command;
    if (c == "list") return RunList(api, inv);
    if (c == "info") return RunInfo(api, inv);
    if (c == "move") return RunMove(api, inv);
    if (c == "position") return RunPosition(api, inv);
    if (c == "calibrate") return RunCalibrate(api, inv);
    if (c == "alias") return RunAlias(api, inv);
    if (c == "raw") return RunRaw(api, inv);
    if (c == "names") return RunNames(api, inv);
    if (c == "doctor") return RunDoctor(api, inv, simulation != nullptr);
    if (c == "watch") {
        std::function<void(int)> schedule;
        if (simulation) schedule = [simulation](int n) { simulation->BeforeListing(n); };
        return RunWatch(api, inv, schedule);
    }
    return PrintFailure(inv, Failure{EXIT_USAGE, "unknown command", -1});
}

int Version(const CommandLine& line) {
    const ZelApi api = zel::frontend::LinkedApi();
    const char* raw = api.GetSDKVersion();
    const std::string sdk = zel::frontend::SdkVersionText(raw);
    if (line.json) {
        Invocation inv;
        inv.command = "version";
        PrintJson(inv, json::Object()
                           .Add("version", json::Str(ZELWHEEL_VERSION))
                           .Add("sdk_version", json::Str(sdk))
                           .Add("sdk_version_raw", json::Str(raw)));
    } else {
        std::printf("zelwheel %s\nlibrary %s, SDK version %s\n", ZELWHEEL_VERSION,
                    zel::frontend::LibraryFileName(false), sdk.c_str());
    }
    return EXIT_OK;
}

// What main returns: the status, made a failure when stdout lost output.
int Finish(int status) {
    // StdoutWritten is asked first, so lost output is reported even when the command failed. An
    // earlier failure keeps its status: 4 stays 4, while 0 becomes 7.
    if (!StdoutWritten() && status == EXIT_OK) return EXIT_OTHER;
    return status;
}

int Main(int argc, char** argv) {
    CommandLine line;
    std::string error;
    if (!ParseCommandLine(argc, argv, &line, &error)) return PrintUsageError(line, error);
    if (line.version && !line.help) return Version(line);  // as other tools: the version, and nothing else
    if (line.help) {
        if (line.helpTopic.empty() || line.helpTopic == "help") {
            std::fputs(GeneralHelp().c_str(), stdout);
            return EXIT_OK;
        }
        const std::string help = CommandHelp(line.helpTopic);
        if (help.empty()) {
            std::fprintf(stderr, "zelwheel: no command '%s' (see 'zelwheel --help')\n", line.helpTopic.c_str());
            return EXIT_USAGE;
        }
        std::fputs(help.c_str(), stdout);
        return EXIT_OK;
    }
    // Before the library's first call: it reads ZEL_TRACE then.
    if (!line.trace.empty()) zel::frontend::SetEnvironment("ZEL_TRACE", line.trace.c_str());
    // A negative simulate or simFault means the option was not given. --replay alone is not enough
    // here, because Plug applies both settings to the first wheel that --simulate plugged in.
    if (line.simulate < 0 && (line.simFault >= 0 || line.simOffTarget > 0)) {
        std::fprintf(stderr, "zelwheel: --sim-fault and --sim-off-target need --simulate\n");
        return EXIT_USAGE;
    }
    const bool simulated = line.simulate >= 0 || !line.replay.empty();
    if (!simulated && (!line.simScript.empty() || line.simSpeed >= 0)) {
        std::fprintf(stderr, "zelwheel: --simulate-script and --simulate-speed need --simulate or --replay\n");
        return EXIT_USAGE;
    }

    ZelApi api = zel::frontend::LinkedApi();
    // Refills the same table from the simulator, so the commands run unchanged on either library.
    // It must come before Plug, which calls the simulator's controls through this table.
    if (simulated && !zel::frontend::LoadZelApi(true, &api, &error)) {
        return PrintFailure(line.commands.front(), Failure{EXIT_OTHER, error, -1});
    }
    // Built for real wheels too, where it stays idle: without a replay handle ReportDivergence
    // returns at once. It keeps a reference to api, so api must be declared before it and outlive
    // it.
    Simulation simulation(api);
    if (simulated && !simulation.Plug(line, &error)) {
        return PrintFailure(line.commands.front(), Failure{EXIT_OTHER, error, -1});
    }

    zel::frontend::CatchInterrupt(OnInterrupt);
    for (const Invocation& inv : line.commands) {
        const int status = Run(api, inv, simulated ? &simulation : nullptr);
        // Told before the status is looked at, so the user also hears of it when the command
        // failed.
        simulation.ReportDivergence();
        if (status != EXIT_OK) return status;
        // Also after a watch: Ctrl-C ends it, and the chain with it.
        if (g_interrupted) {
            // RunWatch returns EXIT_OK on Ctrl-C, so a reader of its JSON events gets a closing
            // object that says the stream was interrupted. Both paths end in status 130.
            if (inv.json && inv.command == "watch")
                return PrintFailure(inv, Failure{EXIT_INTERRUPTED, "interrupted", -1});
            return EXIT_INTERRUPTED;
        }
        // Output that cannot be written ends the chain: nobody sees the rest.
        if (!StdoutWritten()) return EXIT_OTHER;
    }
    return EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = zel::frontend::CommandLineArguments(argc, argv);
    std::vector<char*> pointers;
    // The pointers lead into the strings of args, so args must neither change nor go away before
    // Main returns.
    for (std::string& arg : args) pointers.push_back(&arg[0]);
    pointers.push_back(nullptr);
    return Finish(Main(static_cast<int>(args.size()), pointers.data()));
}
