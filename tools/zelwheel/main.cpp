// zelwheel: the command-line front end of the ZEL_filter library.
#include <csignal>
#include <cstdio>
#include <string>

#include "command_line.h"
#include "commands.h"
#include "output.h"
#include "simulation.h"
#include "zel_api_linked.h"  // tools/common

using namespace zelwheel;

namespace {

void OnInterrupt(int) {
    g_interrupted = 1;
}

void CatchInterrupt() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the tool at once
    sigaction(SIGINT, &action, nullptr);
}

int Run(const ZelApi& api, const Invocation& inv, Simulation* simulation) {
    const std::string& c = inv.command;
    if (c == "list") return RunList(api, inv);
    if (c == "info") return RunInfo(api, inv);
    if (c == "move") return RunMove(api, inv);
    if (c == "position") return RunPosition(api, inv);
    if (c == "calibrate") return RunCalibrate(api, inv);
    if (c == "alias") return RunAlias(api, inv);
    if (c == "raw") return RunRaw(api, inv);
    if (c == "watch") {
        std::function<void(int)> schedule;
        if (simulation) schedule = [simulation](int n) { simulation->BeforeListing(n); };
        return RunWatch(api, inv, schedule);
    }
    return PrintFailure(inv, Failure{EXIT_USAGE, "unknown command", -1});
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line;
    std::string error;
    if (!ParseCommandLine(argc, argv, &line, &error)) {
        std::fprintf(stderr, "zelwheel: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    if (line.help) {
        if (line.helpTopic.empty()) {
            std::fputs(GeneralHelp().c_str(), stdout);
            return EXIT_OK;
        }
        const std::string help = CommandHelp(line.helpTopic);
        if (help.empty()) {
            std::fprintf(stderr, "zelwheel: no command '%s' (see 'zelwheel --help')\n",
                         line.helpTopic.c_str());
            return EXIT_USAGE;
        }
        std::fputs(help.c_str(), stdout);
        return EXIT_OK;
    }
    if (line.simulate < 0 && (line.simFault >= 0 || line.simOffTarget > 0)) {
        std::fprintf(stderr, "zelwheel: --sim-fault and --sim-off-target need --simulate\n");
        return EXIT_USAGE;
    }

    ZelApi api = zel::frontend::LinkedApi();
    if (line.simulate >= 0 && !zel::frontend::LoadZelApi(true, &api, &error)) {
        return PrintFailure(line.commands.front(), Failure{EXIT_OTHER, error, -1});
    }
    Simulation simulation(api);
    if (line.simulate >= 0 && !simulation.Plug(line)) {
        return PrintFailure(line.commands.front(),
                            Failure{EXIT_OTHER, "the simulator refused to plug in a wheel", -1});
    }

    CatchInterrupt();
    for (const Invocation& inv : line.commands) {
        const int status = Run(api, inv, line.simulate >= 0 ? &simulation : nullptr);
        if (status != EXIT_OK) return status;
        // Ctrl-C is how a watch normally ends.
        if (g_interrupted) return inv.command == "watch" ? EXIT_OK : EXIT_INTERRUPTED;
    }
    return EXIT_OK;
}
