#include "setup_page.h"

#include "alias_rule.h"  // tools/common
#include "text_rules.h"  // tools/common

namespace zelalpaca {

namespace {

std::string Escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

const char kStyle[] =
    "body{font-family:sans-serif;margin:2em;max-width:46em}"
    "table{border-collapse:collapse}td,th{padding:.25em .75em;text-align:left}"
    ".error{color:#a00;font-weight:bold}.ok{color:#060;font-weight:bold}"
    "input[type=text]{width:16em}";

std::string Page(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + Escape(title) +
           "</title><style>" + kStyle + "</style></head><body>\n" + body + "</body></html>\n";
}

}  // namespace

AscomError SlotSettings(const WheelView& wheel, const zel::frontend::SettingsStore& store,
                        std::vector<std::string>* names, std::vector<int>* offsets) {
    zel::frontend::WheelSettings saved;
    std::string error;
    if (!wheel.identity.serial.empty() && !store.Get(wheel.identity.serial, &saved, &error))
        return {kSettingsError, error};
    names->clear();
    offsets->clear();
    for (int slot = 0; slot < wheel.identity.slots; ++slot) {
        names->push_back(zel::frontend::FilterName(saved, slot));
        offsets->push_back(zel::frontend::FocusOffset(saved, slot));
    }
    return {};
}

bool ParseSetupForm(const RequestValues& form, int slots, SetupChange* change, std::string* error) {
    change->names.assign(static_cast<size_t>(slots), "");
    change->offsets.assign(static_cast<size_t>(slots), 0);
    for (int slot = 0; slot < slots; ++slot) {
        std::string label = zel::frontend::SlotLabel(slot);
        label[0] = 'S';
        // An empty name gives the slot its default name back. Browsers may
        // send Latin-1: kept as UTF-8.
        if (const auto name = form.Get("name" + std::to_string(slot)); name && !name->empty()) {
            if (const auto problem = zel::frontend::FilterNameProblem(*name)) {
                *error = label + ": " + *problem + ".";
                return false;
            }
            change->names[static_cast<size_t>(slot)] = zel::frontend::ToUtf8(*name);
        }
        if (const auto offset = form.Get("offset" + std::to_string(slot)); offset && !offset->empty()) {
            int& value = change->offsets[static_cast<size_t>(slot)];
            if (!ParseInt32(*offset, &value)) {
                *error = label + ": the focus offset must be a whole number, not \"" + zel::frontend::ToUtf8(*offset) +
                         "\".";
                return false;
            }
            if (const auto problem = zel::frontend::FocusOffsetProblem(value)) {
                *error = label + ": " + *problem + ".";
                return false;
            }
        }
    }
    if (const auto alias = form.Get("alias")) {
        if (const auto problem = zel::frontend::AliasProblem(*alias)) {
            *error = "Alias: " + *problem;
            return false;
        }
        change->aliasGiven = true;
        change->alias = *alias;
    }
    return true;
}

std::string SetupIndexHtml(const std::vector<WheelView>& wheels, const ServerPageInfo& info) {
    std::string body = "<h1>zel-alpaca</h1>\n<p>ASCOM Alpaca server for ZEL filter wheels, version " +
                       Escape(info.version) + ", at " + Escape(info.location) + ".</p>\n";
    body += "<p>Settings file: <code>" + Escape(info.settingsPath) + "</code>. The port and the address to listen "
            "on are set on the command line (<code>--port</code>, <code>--bind</code>).</p>\n";
    if (!info.noWheelHelp.empty()) body += "<pre id=\"help\">" + Escape(info.noWheelHelp) + "</pre>\n";
    if (wheels.empty()) {
        body += "<p id=\"none\">No filter wheel has been found yet.</p>\n";
    } else {
        body += "<table><tr><th>Device</th><th>Name</th><th>Serial</th><th>State</th></tr>\n";
        for (const WheelView& w : wheels) {
            const std::string n = std::to_string(w.number);
            body += "<tr><td><a href=\"/setup/v1/filterwheel/" + n + "/setup\">filterwheel " + n + "</a></td><td>" +
                    Escape(w.name) + "</td><td>" + Escape(w.identity.serial.empty() ? "-" : w.identity.serial) +
                    "</td><td>" + (!w.present ? "unplugged" : w.connected ? "connected" : "not connected") +
                    "</td></tr>\n";
        }
        body += "</table>\n";
    }
    return Page("zel-alpaca setup", body);
}

std::string SetupWheelHtml(const WheelView& wheel, const std::vector<std::string>& names,
                           const std::vector<int>& offsets, const std::string& positionText,
                           const std::string& message, bool isError) {
    const std::string n = std::to_string(wheel.number);
    const bool keepable = !wheel.identity.serial.empty();
    std::string body = "<p><a href=\"/setup\">All wheels</a></p>\n<h1>" + Escape(wheel.name) + "</h1>\n";
    if (!message.empty())
        body += std::string("<p id=\"message\" class=\"") + (isError ? "error" : "ok") + "\">" + Escape(message) +
                "</p>\n";
    body += "<table>"
            "<tr><th>Device number</th><td>" + n + "</td></tr>"
            "<tr><th>Serial</th><td id=\"serial\">" + Escape(keepable ? wheel.identity.serial : "none") + "</td></tr>"
            "<tr><th>Firmware</th><td id=\"firmware\">" + Escape(wheel.identity.firmware) + "</td></tr>"
            "<tr><th>Slots</th><td>" + std::to_string(wheel.identity.slots) + "</td></tr>"
            "<tr><th>Position</th><td id=\"position\">" + Escape(positionText) + "</td></tr></table>\n";
    if (!keepable) {
        body += "<p>This wheel's firmware has no serial number, so its settings cannot be kept for it.</p>\n";
        return Page(wheel.name + " setup", body);
    }
    body += "<form method=\"post\" action=\"/setup/v1/filterwheel/" + n + "/setup\">\n<table>"
            "<tr><th>Slot (" + std::string(zel::frontend::kSlotNumbering) +
            ", as Position)</th><th>Filter name</th><th>Focus offset</th></tr>\n";
    for (size_t slot = 0; slot < names.size(); ++slot) {
        const std::string s = std::to_string(slot);
        body += "<tr><td>" + s + "</td><td><input type=\"text\" name=\"name" + s + "\" id=\"name" + s +
                "\" maxlength=\"" + std::to_string(zel::frontend::kFilterNameMaxChars) + "\" value=\"" +
                Escape(names[slot]) +
                "\"></td><td><input type=\"text\" name=\"offset" + s + "\" id=\"offset" + s +
                "\" inputmode=\"numeric\" value=\"" + std::to_string(offsets[slot]) + "\"></td></tr>\n";
    }
    body += "</table>\n<p>" + Escape(std::string(zel::frontend::kFilterNameRule)) + " (an empty one: \"Filter N\"); " +
            Escape(zel::frontend::kFocusOffsetRule) + ".</p>\n<p><label>Alias (shown as ZEL(alias); empty clears it): <input type=\"text\" name=\"alias\" "
            "id=\"alias\" maxlength=\"8\" value=\"" +
            Escape(zel::frontend::AliasFromName(wheel.identity.displayName)) + "\"></label></p>\n<p>" +
            Escape(zel::frontend::kAliasRule) +
            "</p>\n<p><button type=\"submit\" id=\"save\">Save</button></p>\n</form>\n";
    return Page(wheel.name + " setup", body);
}

std::string SetupErrorHtml(const std::string& message) {
    return Page("zel-alpaca setup", "<p><a href=\"/setup\">All wheels</a></p>\n<p id=\"message\" class=\"error\">" +
                                        Escape(message) + "</p>\n");
}

}  // namespace zelalpaca
