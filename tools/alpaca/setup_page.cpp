#include "setup_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "alias_rule.h"  // tools/common
#include "text_rules.h"  // tools/common

namespace zelalpaca {

const char kMoveModeKey[] = "indi.move_mode";

bool MovesEitherWay(const zel::frontend::WheelSettings& settings) {
    const auto mode = settings.extra.find(kMoveModeKey);
    return mode != settings.extra.end() && mode->second == "bidirectional";
}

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
    "input[type=text]{width:16em}"
    "#wheel .rim{fill:#eee;stroke:#555;stroke-width:2}"
    "#wheel .slot{cursor:pointer}#wheel .slot circle{fill:#fff;stroke:#555;stroke-width:1.5}"
    "#wheel .slot text{font-size:8px;text-anchor:middle;pointer-events:none}"
    "#wheel .slot.current circle{fill:#7c7;stroke:#060;stroke-width:3}"
    "#wheel .slot.target circle{fill:#fd8;stroke:#a60;stroke-width:3;stroke-dasharray:4 2}"
    "#moves button{margin:.15em}";

// Follows the wheel on its page: polls its state (quickly while it moves),
// marks the current and the target slot, and moves it when a slot is clicked.
const char kControlScript[] =
    "(function(){var svg=document.getElementById('wheel');if(!svg)return;"
    "var n=svg.getAttribute('data-device'),timer=null;"
    "var slots=[].slice.call(svg.querySelectorAll('.slot'));"
    "function say(text,bad){var m=document.getElementById('control-message');m.textContent=text;"
    "m.className=bad?'error':'ok';}"
    "function draw(s){slots.forEach(function(g){var k=+g.getAttribute('data-slot');"
    "g.classList.toggle('current',s.position===k);g.classList.toggle('target',s.moving&&s.target===k);});"
    "svg.setAttribute('data-position',s.position);svg.setAttribute('data-moving',s.moving?'1':'0');"
    "var m=document.getElementById('control-message');if(!s.moving&&m.className==='ok')m.textContent='';"
    "document.getElementById('position').textContent=!s.connected?'not connected':"
    "s.moving?'moving'+(s.target>=0?' to '+s.target:''):(s.position>=0?String(s.position):'unknown');}"
    "function poll(){clearTimeout(timer);fetch('/setup/v1/filterwheel/'+n+'/state',{cache:'no-store'})"
    ".then(function(r){return r.json();}).then(function(s){draw(s);timer=setTimeout(poll,s.moving?200:2000);})"
    ".catch(function(){timer=setTimeout(poll,5000);});}"
    "svg.addEventListener('click',function(e){var g=e.target.closest('.slot');if(!g)return;"
    "fetch('/api/v1/filterwheel/'+n+'/position',{method:'PUT',headers:{'Content-Type':"
    "'application/x-www-form-urlencoded'},body:'Position='+g.getAttribute('data-slot')})"
    ".then(function(r){return r.json();}).then(function(j){if(j.ErrorNumber)say(j.ErrorMessage,true);"
    "else say('Moving to slot '+(+g.getAttribute('data-slot')+1)+'.',false);poll();})"
    ".catch(function(){say('The server did not answer.',true);});});"
    "poll();})();";

std::string Page(const std::string& title, const std::string& body, const std::string& head = "") {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + Escape(title) +
           "</title><style>" + kStyle + "</style>" + head + "</head><body>\n" + body + "</body></html>\n";
}

// A short form of a filter name for the drawing, cut at a character boundary.
std::string ShortName(const std::string& name) {
    constexpr size_t kShown = 9;
    size_t bytes = 0, chars = 0;
    while (bytes < name.size() && chars < kShown) {
        ++bytes;
        while (bytes < name.size() && (static_cast<unsigned char>(name[bytes]) & 0xC0) == 0x80) ++bytes;
        ++chars;
    }
    return bytes < name.size() ? name.substr(0, bytes) + "\xE2\x80\xA6" : name;  // "..." as one character
}

std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// The wheel seen from the front: its slots round the rim, slot 1 at the top.
std::string WheelSvg(const WheelView& wheel, const std::vector<std::string>& names, const WheelControl& control) {
    const int slots = static_cast<int>(names.size());
    const double ring = 68.0;
    const double pi = 3.14159265358979323846;
    const double radius = slots > 1 ? std::min(28.0, ring * std::sin(pi / slots) - 3.0) : 28.0;
    std::string svg = "<svg id=\"wheel\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"-110 -110 220 220\" "
                      "width=\"330\" height=\"330\" role=\"img\" data-device=\"" + std::to_string(wheel.number) +
                      "\" data-position=\"" + std::to_string(control.position) + "\" data-moving=\"" +
                      (wheel.moving ? "1" : "0") + "\"><title>" + Escape(wheel.name) +
                      "</title><circle class=\"rim\" r=\"104\"/>";
    for (int k = 0; k < slots; ++k) {
        const double angle = 2.0 * pi * k / slots;
        std::string cls = "slot";
        if (k == control.position && !wheel.moving) cls += " current";
        if (wheel.moving && k == control.target) cls += " target";
        svg += "<g class=\"" + cls + "\" data-slot=\"" + std::to_string(k) + "\" id=\"slot" + std::to_string(k) +
               "\" transform=\"translate(" + Number(ring * std::sin(angle)) + "," + Number(-ring * std::cos(angle)) +
               ")\"><title>Slot " + std::to_string(k + 1) + ": " + Escape(names[static_cast<size_t>(k)]) +
               "</title><circle r=\"" + Number(radius) + "\"/><text y=\"-2\">" + std::to_string(k + 1) +
               "</text><text y=\"8\">" + Escape(ShortName(names[static_cast<size_t>(k)])) + "</text></g>";
    }
    return svg + "</svg>\n";
}

}  // namespace

AscomError SlotSettings(const WheelView& wheel, const zel::frontend::SettingsStore& store,
                        std::vector<std::string>* names, std::vector<int>* offsets,
                        std::vector<std::string>* problems) {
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
    if (problems != nullptr) *problems = saved.problems;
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
    if (const auto mode = form.Get("movemode")) {
        if (*mode != "one_way" && *mode != "bidirectional") {
            *error = "Move mode: one_way or bidirectional, not \"" + *mode + "\".";
            return false;
        }
        change->moveModeGiven = true;
        change->eitherWay = *mode == "bidirectional";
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
                           const WheelControl& control, const std::string& message, bool isError) {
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
    const std::string action = "/setup/v1/filterwheel/" + n + "/setup";
    body += "<h2>Move</h2>\n";
    if (wheel.connected && !names.empty()) {
        body += WheelSvg(wheel, names, control);
        body += "<p id=\"control-message\"></p>\n<form method=\"post\" action=\"" + action +
                "\" id=\"moves\"><p>Move to: ";
        for (size_t slot = 0; slot < names.size(); ++slot)
            body += "<button type=\"submit\" name=\"move\" value=\"" + std::to_string(slot) + "\" id=\"move" +
                    std::to_string(slot) + "\">" + std::to_string(slot + 1) + ": " + Escape(names[slot]) +
                    "</button> ";
        body += "</p></form>\n";
    } else if (wheel.present) {
        body += "<form method=\"post\" action=\"" + action +
                "\"><p>The wheel is not connected. <button type=\"submit\" name=\"connect\" value=\"1\" "
                "id=\"connect\">Connect</button></p></form>\n";
    } else {
        body += "<p>The wheel is unplugged.</p>\n";
    }
    // With scripts off the page reloads itself while the wheel moves.
    const std::string head = wheel.moving ? "<noscript><meta http-equiv=\"refresh\" content=\"1; url=" + action +
                                                "\"></noscript>"
                                          : "";
    const std::string script = wheel.connected ? std::string("<script>") + kControlScript + "</script>\n" : "";
    if (!keepable) {
        body += "<p>This wheel's firmware has no serial number, so its settings cannot be kept for it.</p>\n";
        return Page(wheel.name + " setup", body + script, head);
    }
    body += "<h2>Settings</h2>\n<form method=\"post\" action=\"" + action + "\">\n<table>"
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
            "</p>\n<p>Moves: <label><input type=\"radio\" name=\"movemode\" value=\"one_way\" id=\"oneway\"" +
            (control.eitherWay ? "" : " checked") +
            "> one way</label> <label><input type=\"radio\" name=\"movemode\" value=\"bidirectional\" "
            "id=\"eitherway\"" + (control.eitherWay ? " checked" : "") +
            "> either way (the shorter turn)</label></p>\n"
            "<p><button type=\"submit\" id=\"save\">Save</button></p>\n</form>\n";
    return Page(wheel.name + " setup", body + script, head);
}

std::string SetupErrorHtml(const std::string& message) {
    return Page("zel-alpaca setup", "<p><a href=\"/setup\">All wheels</a></p>\n<p id=\"message\" class=\"error\">" +
                                        Escape(message) + "</p>\n");
}

}  // namespace zelalpaca
