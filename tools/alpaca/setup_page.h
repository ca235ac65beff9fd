// The wheels' saved per-slot settings, and the browser setup pages that edit
// them: HTML with their own style and scripts (page/) and no outside assets,
// so they work without a network.
#pragma once

#include <string>
#include <vector>

#include "request_values.h"
#include "settings_store.h"  // tools/common
#include "wheel.h"

namespace zelalpaca {

// The name and focus offset of every slot of the wheel: saved ones, else the
// defaults ("Filter N", 0). kSettingsError when the settings file cannot be read.
AscomError SlotSettings(const WheelView& wheel, const zel::frontend::SettingsStore& store,
                        std::vector<std::string>* names, std::vector<int>* offsets,
                        std::vector<std::string>* problems = nullptr);

// The move mode per wheel serial, shared with the INDI driver (its key and
// values): "bidirectional" lets a move take the shorter way, anything else
// (the default) turns one way only.
extern const char kMoveModeKey[];
bool MovesEitherWay(const zel::frontend::WheelSettings& settings);

// What a setup form asks for, checked.
struct SetupChange {
    std::vector<std::string> names;  // per slot; empty: the default name
    std::vector<int> offsets;        // per slot
    bool aliasGiven = false;
    std::string alias;
    bool moveModeGiven = false;
    bool eitherWay = false;
};

// Reads the form fields name<slot>, offset<slot>, alias and movemode
// ("one_way" or "bidirectional"); false with *error
// (a sentence for the user) when any field breaks its rule.
bool ParseSetupForm(const RequestValues& form, int slots, SetupChange* change, std::string* error);

struct ServerPageInfo {
    std::string location;
    std::string version;
    std::string settingsPath;
    std::string noWheelHelp;  // shown when no wheel is plugged in
};

std::string SetupIndexHtml(const std::vector<WheelView>& wheels, const ServerPageInfo& info);

// Where the wheel is, for the drawing on its page.
struct WheelControl {
    int position = -1;  // the slot it is at; -1 while it moves or when not known
    int target = -1;    // while it moves: the slot it goes to, when known
    bool eitherWay = false;
};

// What the wheel's page shows in large type and in its live state line:
// "At filter 5 (position 4).", "Moving to filter 7 (position 6).", ... and
// the name of the filter it is at or moving to (empty when none).
struct WheelStateText {
    std::string line;
    std::string name;
};
WheelStateText StateText(const WheelView& wheel, const WheelControl& control, const std::vector<std::string>& names);

// The wheel's page: the current filter's name and a state line, a drawing of
// its slots and a button per filter that move it (a small script follows
// its moves and moves it without reloading; with scripts off the buttons are
// a plain form), and its settings. message is shown above; isError colours
// it as a refusal.
std::string SetupWheelHtml(const WheelView& wheel, const std::vector<std::string>& names,
                           const std::vector<int>& offsets, const WheelControl& control, const std::string& message,
                           bool isError);

std::string SetupErrorHtml(const std::string& message);

}  // namespace zelalpaca
