// The wheels' saved per-slot settings, and the browser setup pages that edit
// them: plain HTML with no outside assets, so they work without a network.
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
                        std::vector<std::string>* names, std::vector<int>* offsets);

// What a setup form asks for, checked.
struct SetupChange {
    std::vector<std::string> names;  // per slot; empty: the default name
    std::vector<int> offsets;        // per slot
    bool aliasGiven = false;
    std::string alias;
};

// Reads the form fields name<slot>, offset<slot> and alias; false with *error
// (a sentence for the user) when any field breaks its rule.
bool ParseSetupForm(const RequestValues& form, int slots, SetupChange* change, std::string* error);

struct ServerPageInfo {
    std::string location;
    std::string version;
    std::string settingsPath;
    std::string noWheelHelp;  // shown when no wheel is plugged in
};

std::string SetupIndexHtml(const std::vector<WheelView>& wheels, const ServerPageInfo& info);

// message is shown above the form; isError colours it as a refusal.
std::string SetupWheelHtml(const WheelView& wheel, const std::vector<std::string>& names,
                           const std::vector<int>& offsets, const std::string& positionText,
                           const std::string& message, bool isError);

std::string SetupErrorHtml(const std::string& message);

}  // namespace zelalpaca
