// watch: lists the wheels at start and again whenever the system says that
// HID devices came or went, and reports the differences. The simulated bus
// sends no such news: there the demo's plug schedule runs in timed rounds.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include "commands.h"
#include "hotplug.h"  // tools/common
#include "output.h"

namespace zelwheel {

int RunWatch(const ZelApi& api, const Invocation& inv, const std::function<void(int)>& beforeListing) {
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    auto event = [&](const char* kind, int id, const std::string& name) {
        if (inv.json) {
            json::Object fields;
            fields.Add("event", json::Str(kind)).Add("id", json::Num(id));
            if (!name.empty()) fields.Add("name", json::Str(name));
            fields.Add("time_s", json::Seconds(elapsed()));
            PrintJson(inv, fields);
        } else {
            std::printf("[%6.1f s] %s wheel %d%s%s\n", elapsed(), kind[0] == 'a' ? "+" : "-", id,
                        kind[0] == 'a' ? " arrived: " : " removed", name.c_str());
            std::fflush(stdout);
        }
    };

    // Set by the monitor's thread and read inside WaitUntil, under its lock.
    std::atomic<bool> changed{false};
    std::unique_ptr<zel::frontend::HotplugMonitor> monitor;
    std::string why;
    if (!api.simulated) {
        monitor = zel::frontend::WatchHidDevices(
            [&] {
                changed = true;
                WakeWaits();
            },
            &why);
        if (!monitor) std::fprintf(stderr, "zelwheel: %s; listing every --interval instead\n", why.c_str());
    }
    // Until the next device change or Ctrl-C: nothing wakes in between.
    auto waitForChange = [&] {
        WaitUntil([&] { return changed.load(); });
        changed = false;
    };

    if (!inv.json) {
        std::printf("watching for wheels (%s)\n", inv.count > 0 ? "stops after --count listings" : "Ctrl-C to stop");
        std::fflush(stdout);
    }
    std::map<int, bool> present;  // IDs of the last listing
    for (int round = 0; (inv.count < 0 || round < inv.count) && !g_interrupted; ++round) {
        // Rounded up: a short interval is a short pause, never none.
        if (round > 0 && monitor) waitForChange();
        if (round > 0 && !monitor) SleepMs(static_cast<unsigned>(std::ceil(inv.intervalS * 1000)));
        if (g_interrupted || std::ferror(stdout)) break;  // nobody sees the output any more
        if (beforeListing) beforeListing(round);
        std::map<int, bool> now;
        for (const ListedWheel& w : ListWheels(api))
            if (w.id >= 0) now[w.id] = true;
        // An ID that stays keeps its wheel; a freed ID is never handed to a
        // newcomer in the same listing, so a change of wheel shows as a change of ID.
        for (const auto& [id, yes] : present)
            if (!now.count(id)) event("removed", id, "");
        for (const auto& [id, yes] : now) {
            if (present.count(id)) continue;
            ZEL_INFO info{};
            api.GetProperty(id, &info);  // opens the wheel briefly for its alias
            event("arrived", id, info.Name);
        }
        present = now;
    }
    return EXIT_OK;
}

}  // namespace zelwheel
