// The other front ends' settings store, driven from the command line, so the
// Python tests can check that both sides share one file.
//   settings_peer PATH show SERIAL            names and offsets, one per line
//   settings_peer PATH names SERIAL A,B,C     saves filter names
//   settings_peer PATH append SERIAL N        N updates, each appending an offset
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "settings_store.h"

namespace zf = zel::frontend;

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    zf::SettingsStore store(argv[1]);
    const std::string command = argv[2], serial = argv[3];
    std::string error;
    if (command == "show") {
        zf::WheelSettings s;
        if (!store.Get(serial, &s, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        for (const std::string& name : s.filterNames) std::printf("name %s\n", name.c_str());
        for (int offset : s.focusOffsets) std::printf("offset %d\n", offset);
        for (const auto& [key, value] : s.extra) std::printf("extra %s=%s\n", key.c_str(), value.c_str());
        return 0;
    }
    if (command == "names" && argc == 5) {
        std::vector<std::string> names;
        std::stringstream in(argv[4]);
        for (std::string name; std::getline(in, name, ',');) names.push_back(name);
        return store.Update(
                   serial, [&](zf::WheelSettings& s) { s.filterNames = names; }, &error)
                   ? 0
                   : 1;
    }
    if (command == "append" && argc == 5) {
        const int rounds = std::atoi(argv[4]);
        for (int r = 0; r < rounds; ++r)
            if (!store.Update(
                    serial, [&](zf::WheelSettings& s) { s.focusOffsets.push_back(r); }, &error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
        return 0;
    }
    return 2;
}
