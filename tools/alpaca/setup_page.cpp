/*
 * Builds the HTML of the setup pages as strings and checks the settings form that comes back from
 * them. SlotSettings reads the names and focus offsets kept for a wheel, SetupWheelHtml puts them
 * with the text from StateText into a page whose forms post to one address per wheel, and
 * ParseSetupForm turns the posted fields into a SetupChange or an error text. The field names
 * written by SettingsFormHtml must match those ParseSetupForm reads. Nothing here saves a setting,
 * moves a wheel or keeps state between calls: that is left to the caller. Slots count from 0 in
 * the code and the field names, from 1 in the filter numbers shown.
 */
#include "setup_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "alias_rule.h"   // tools/common
#include "page_assets.h"  // made from page/
#include "text_rules.h"   // tools/common

namespace zelalpaca {

// Key in the extra map of a wheel's settings; MovesEitherWay looks it up, and its value uses the
// same word as the form's movemode field.
const char kMoveModeKey[] = "indi.move_mode";

// True only for the exact value "bidirectional": a missing key or any other text means one way.
bool MovesEitherWay(const zel::frontend::WheelSettings& settings) {
    const auto mode = settings.extra.find(kMoveModeKey);
    return mode != settings.extra.end() && mode->second == "bidirectional";
}

namespace {

// Covers element text and attribute values in either kind of quotes. Other bytes pass unchanged,
// so UTF-8 sequences stay whole. Apply it once to plain text: a second pass turns "&lt;" into
// "&amp;lt;" and the reader sees the entity.
std::string Escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Every page: the stylesheet, night mode chosen before the page is drawn,
// and a bar with the way back and the night mode button.
std::string Page(const std::string& title, const std::string& body, const std::string& head = "",
                 const std::string& back = "") {
    // Only title is escaped in this function; body, head and back go in as they are, so callers
    // must escape any outside text in them first. An empty back, as on the index page, shows the
    // program's name in place of the link.
    std::string bar =
        "<header class=\"bar\">" +
        (back.empty() ? std::string("<span>zel-alpaca</span>") : "<a href=\"" + back + "\">All wheels</a>") +
        "<button type=\"button\" id=\"night\" aria-pressed=\"false\" hidden>Night mode</button></header>\n";
    // The theme script stands in the head so that it runs before the body is drawn; the toggle
    // script stands at the end because the button it works on must already exist.
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
           Escape(title) + "</title><style>" + page::kStyle + "</style><script>" + page::kThemeScript + "</script>" +
           head + "</head><body>\n" + bar + "<main>\n" + body + "</main>\n<script>" + page::kNightToggleScript +
           "</script>\n</body></html>\n";
}

// A short form of a filter name for the drawing, cut at a character boundary.
std::string ShortName(const std::string& name) {
    // Counted in characters, not bytes: an accented letter of two bytes uses up one of the nine.
    constexpr size_t kShown = 9;
    size_t bytes = 0, chars = 0;
    while (bytes < name.size() && chars < kShown) {
        // Steps over the lead byte; the loop below then takes the continuation bytes (binary
        // 10xxxxxx) that belong to the same character, so a cut never falls inside one.
        ++bytes;
        while (bytes < name.size() && (static_cast<unsigned char>(name[bytes]) & 0xC0) == 0x80) ++bytes;
        ++chars;
    }
    // Bytes left over mean the name was longer than nine characters: "Luminance" comes back whole,
    // "Luminance2" becomes "Luminance" and the ellipsis.
    return bytes < name.size() ? name.substr(0, bytes) + "\xE2\x80\xA6" : name;  // "..." as one character
}

// Rounds to one decimal to keep the SVG attributes short: 49.497 becomes "49.5".
std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// The wheel seen from the front: its slots round the rim, filter 1 at the
// top. For the pointer alone (large targets, a tap moves the wheel): the
// buttons under it do the same for the keyboard and for screen readers.
std::string WheelSvg(const WheelView& wheel, const std::vector<std::string>& names, const WheelControl& control) {
    // The number of names decides how many slots are drawn, so names must hold one entry for each
    // slot of the wheel.
    const int slots = static_cast<int>(names.size());
    const double ring = 70.0;
    const double pi = 3.14159265358979323846;
    // Neighbouring centres lie 2 * ring * sin(pi / slots) apart, so half of that less 3 leaves a
    // gap of 6 units between circles. Eight slots give 70 * 0.383 - 3 = 23.8; up to six slots
    // reach the cap of 30, which keeps the circles (70 + 30 = 100) inside the rim at 106. A single
    // slot needs its own case, since sin(pi) is 0 and the radius would be negative.
    const double radius = slots > 1 ? std::min(30.0, ring * std::sin(pi / slots) - 3.0) : 30.0;
    std::string svg =
        "<svg id=\"wheel\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"-110 -110 220 220\" "
        "aria-hidden=\"true\" focusable=\"false\" data-device=\"" +
        std::to_string(wheel.number) + "\" data-position=\"" + std::to_string(control.position) + "\" data-moving=\"" +
        (wheel.moving ? "1" : "0") + "\"><circle class=\"rim\" r=\"106\"/>";
    for (int k = 0; k < slots; ++k) {
        // Clockwise from the top: SVG's y axis points down, hence the minus before the cosine
        // below. With eight slots, slot 0 lands at (0, -70) and slot 1 at (49.5, -49.5).
        const double angle = 2.0 * pi * k / slots;
        std::string cls = "slot";
        // A slot is marked current only at rest and target only during a move, so none carries
        // both classes. A negative position or target matches no slot and marks nothing.
        if (k == control.position && !wheel.moving) cls += " current";
        if (wheel.moving && k == control.target) cls += " target";
        // The name is shortened before it is escaped; the other way round, the cut could fall
        // inside an entity such as "&amp;" and its characters would count towards the nine.
        svg += "<g class=\"" + cls + "\" data-slot=\"" + std::to_string(k) + "\" id=\"slot" + std::to_string(k) +
               "\" transform=\"translate(" + Number(ring * std::sin(angle)) + "," + Number(-ring * std::cos(angle)) +
               ")\"><circle r=\"" + Number(radius) + "\"/><text class=\"num\" y=\"-1\">" + std::to_string(k + 1) +
               "</text><text y=\"11\">" + Escape(ShortName(names[static_cast<size_t>(k)])) + "</text></g>";
    }
    return svg + "</svg>\n";
}

// Changes only an ASCII small letter at the start; empty text, or text that begins with a digit or
// a UTF-8 sequence, comes back as it was.
std::string Capitalised(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

}  // namespace

// Fills names and offsets with one entry per slot, in slot order, as the page functions expect
// them. Both pointers must be valid; problems may be null.
AscomError SlotSettings(const WheelView& wheel, const zel::frontend::SettingsStore& store,
                        std::vector<std::string>* names, std::vector<int>* offsets,
                        std::vector<std::string>* problems) {
    zel::frontend::WheelSettings saved;
    std::string error;
    // A wheel without a serial number has no key in the store, so the lookup is skipped and the
    // loop below works from an empty WheelSettings. A failed read returns before the output
    // vectors are touched.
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

// Stops at the first problem with its text in error; change may then be partly filled and must not
// be used. The move mode and alias flags are set to true here but never cleared, so pass a fresh
// SetupChange for each form. slots must not be negative, since it is cast to an unsigned size.
bool ParseSetupForm(const RequestValues& form, int slots, SetupChange* change, std::string* error) {
    // Starting values for fields that are missing or empty: both give the slot an empty name and
    // an offset of 0.
    change->names.assign(static_cast<size_t>(slots), "");
    change->offsets.assign(static_cast<size_t>(slots), 0);
    for (int slot = 0; slot < slots; ++slot) {
        // Starts the error texts, so that the user can tell which row is meant.
        const std::string label = Capitalised(zel::frontend::FilterAtPosition(slot));
        // An empty name gives the slot its default name back. Browsers may
        // send Latin-1: kept as UTF-8.
        if (const auto name = form.Get("name" + std::to_string(slot)); name && !name->empty()) {
            // The rule is checked on the bytes as they were sent; the conversion to UTF-8 comes
            // only after the name has passed.
            if (const auto problem = zel::frontend::FilterNameProblem(*name)) {
                *error = label + ": " + *problem + ".";
                return false;
            }
            change->names[static_cast<size_t>(slot)] = zel::frontend::ToUtf8(*name);
        }
        if (const auto offset = form.Get("offset" + std::to_string(slot)); offset && !offset->empty()) {
            // A reference into the vector: ParseInt32 writes the number straight into its slot.
            int& value = change->offsets[static_cast<size_t>(slot)];
            if (!ParseInt32(*offset, &value)) {
                *error = label + ": the focus offset must be a whole number, not \"" + zel::frontend::ToUtf8(*offset) +
                         "\".";
                return false;
            }
            // Reached only with a number that parsed; whether its value is allowed is a separate
            // rule with its own message.
            if (const auto problem = zel::frontend::FocusOffsetProblem(value)) {
                *error = label + ": " + *problem + ".";
                return false;
            }
        }
    }
    // A form without this field leaves moveModeGiven alone, so the caller can tell "not sent" from
    // "one_way". Read eitherWay only when moveModeGiven is set.
    if (const auto mode = form.Get("movemode")) {
        if (*mode != "one_way" && *mode != "bidirectional") {
            *error = "Move mode: one_way or bidirectional, not \"" + *mode + "\".";
            return false;
        }
        change->moveModeGiven = true;
        change->eitherWay = *mode == "bidirectional";
    }
    // Unlike names and offsets, an empty alias is not skipped: it goes through AliasProblem too
    // and, if accepted, is reported with aliasGiven set. That is how clearing the alias differs
    // from a form without the field.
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

// The order of the tests matters: an unplugged wheel is reported as such whatever its other fields
// say, and a move hides the last position. The second part of the result is the filter's name,
// empty when there is none to show.
WheelStateText StateText(const WheelView& wheel, const WheelControl& control, const std::vector<std::string>& names) {
    namespace zf = zel::frontend;
    // Looks the name up with a bounds check: with three names, position 5 gives an empty name
    // rather than a read past the end.
    const auto name = [&names](int position) {
        return position >= 0 && static_cast<size_t>(position) < names.size() ? names[static_cast<size_t>(position)]
                                                                             : std::string();
    };
    if (!wheel.present) return {"Unplugged.", ""};
    if (!wheel.connected) return {"Not connected.", ""};
    if (wheel.moving)
        return control.target >= 0
                   ? WheelStateText{"Moving to " + zf::FilterAtPosition(control.target) + ".", name(control.target)}
                   : WheelStateText{"Moving.", ""};
    // A negative position means it is not known; it must not reach FilterAtPosition or the name
    // lookup.
    if (control.position >= 0) return {"At " + zf::FilterAtPosition(control.position) + ".", name(control.position)};
    return {"Position not known.", ""};
}

std::string SetupIndexHtml(const std::vector<WheelView>& wheels, const ServerPageInfo& info) {
    std::string body = "<h1>zel-alpaca</h1>\n<p>ASCOM Alpaca server for ZEL filter wheels, version " +
                       Escape(info.version) + ", at " + Escape(info.location) + ".</p>\n";
    body += "<p class=\"note\">Settings file: <code>" + Escape(info.settingsPath) +
            "</code>. The port and the address "
            "to listen on are set on the command line (<code>--port</code>, <code>--bind</code>).</p>\n";
    // Depends only on the text the caller passes, not on whether the list of wheels is empty.
    if (!info.noWheelHelp.empty()) body += "<pre id=\"help\">" + Escape(info.noWheelHelp) + "</pre>\n";
    if (wheels.empty()) {
        body += "<p id=\"none\">No filter wheel has been found yet.</p>\n";
    } else {
        body +=
            "<h2>Filter wheels</h2>\n<table><thead><tr><th scope=\"col\">Device</th><th scope=\"col\">Name</th>"
            "<th scope=\"col\">Serial</th><th scope=\"col\">State</th></tr></thead><tbody>\n";
        for (const WheelView& w : wheels) {
            const std::string n = std::to_string(w.number);
            // The link must match the address SetupWheelHtml builds for its forms. As in
            // StateText, present is tested before connected, so an unplugged wheel shows as
            // "unplugged" even if connected is still set.
            body += "<tr><td><a href=\"/setup/v1/filterwheel/" + n + "/setup\">filterwheel " + n + "</a></td><td>" +
                    Escape(w.name) + "</td><td>" + Escape(w.identity.serial.empty() ? "-" : w.identity.serial) +
                    "</td><td>" +
                    (!w.present    ? "unplugged"
                     : w.connected ? "connected"
                                   : "not connected") +
                    "</td></tr>\n";
        }
        body += "</tbody></table>\n";
    }
    return Page("zel-alpaca setup", body);
}

namespace {

// The buttons that move the wheel (connected), or the one that connects it.
std::string MoveControlHtml(const WheelView& wheel, const std::vector<std::string>& names, const WheelControl& control,
                            const std::string& action) {
    namespace zf = zel::frontend;
    std::string body;
    // A connected wheel with slots gets the drawing and the move buttons, otherwise a wheel that
    // is present gets the Connect button; one that is neither gets an empty string.
    if (wheel.connected && !names.empty()) {
        body += "<h2>Move</h2>\n<div class=\"control\">" + WheelSvg(wheel, names, control) +
                "<form method=\"post\" action=\"" + action +
                "\" id=\"moves\"><p id=\"control-message\" role=\"alert\">"
                "</p><div class=\"grid\">";
        // Each button submits the form by itself and the browser sends only the pressed one's
        // value, so moving works without scripts: the button for filter 4 posts move=3.
        // ParseSetupForm does not read move or connect; the caller has to look for them.
        for (size_t slot = 0; slot < names.size(); ++slot) {
            const int k = static_cast<int>(slot);
            // The same test as in WheelSvg, so that the drawing and the buttons mark the same
            // slot.
            const bool current = k == control.position && !wheel.moving;
            body += "<button type=\"submit\" name=\"move\" value=\"" + std::to_string(slot) + "\" id=\"move" +
                    std::to_string(slot) + "\"" + (current ? " aria-current=\"true\"" : "") + "><span class=\"n\">" +
                    Capitalised(zf::FilterLabel(k)) + "</span><span class=\"f\">" + Escape(names[slot]) +
                    "</span></button>";
        }
        body += "</div></form></div>\n";
    } else if (wheel.present) {
        body += "<form method=\"post\" action=\"" + action +
                "\"><p>The wheel is not connected. <button type=\"submit\" class=\"primary\" name=\"connect\" "
                "value=\"1\" id=\"connect\">Connect</button></p></form>\n";
    }
    return body;
}

// The wheel's facts: device number, serial, firmware and filter count.
std::string WheelFactsHtml(const WheelView& wheel, bool keepable) {
    // When keepable is false the serial reads "none", in line with the note SetupWheelHtml shows
    // in place of the settings form.
    const std::string n = std::to_string(wheel.number);
    std::string body;
    body +=
        "<h2>Wheel</h2>\n<table class=\"facts\">"
        "<tr><th scope=\"row\">Device number</th><td>" +
        n +
        "</td></tr>"
        "<tr><th scope=\"row\">Serial</th><td id=\"serial\">" +
        Escape(keepable ? wheel.identity.serial : "none") +
        "</td></tr><tr><th scope=\"row\">Firmware</th><td id=\"firmware\">" + Escape(wheel.identity.firmware) +
        "</td></tr><tr><th scope=\"row\">Filters</th><td>" + std::to_string(wheel.identity.slots) +
        "</td></tr></table>\n";
    return body;
}

// The form of the settings kept for the wheel's serial number.
std::string SettingsFormHtml(const WheelView& wheel, const std::vector<std::string>& names,
                             const std::vector<int>& offsets, const WheelControl& control, const std::string& action) {
    namespace zf = zel::frontend;
    std::string body;
    body += "<h2>Settings</h2>\n<form method=\"post\" action=\"" + action +
            "\">\n"
            "<p class=\"note\" id=\"numbering\">" +
            Capitalised(zf::kFilterNumbering) +
            " (the position is Alpaca's <code>Position</code>).</p>\n"
            "<table class=\"filters\" aria-describedby=\"numbering\"><caption class=\"sr\">Filter names and "
            "focus offsets</caption><thead><tr><th scope=\"col\">Filter</th><th scope=\"col\">Name</th>"
            "<th scope=\"col\">Focus offset</th></tr></thead><tbody>\n";
    // The loop runs over names but also indexes offsets, so offsets must be at least as long;
    // SlotSettings fills both to the same length.
    for (size_t slot = 0; slot < names.size(); ++slot) {
        const int k = static_cast<int>(slot);
        const std::string s = std::to_string(slot);
        const std::string filter = Capitalised(zf::FilterLabel(k));
        // The row shows the filter number from 1 while its fields count from 0: row 4 posts name3
        // and offset3. The maxlength limits typing in the browser only, so ParseSetupForm checks
        // the name again.
        body += "<tr><th scope=\"row\">" + std::to_string(slot + 1) + "<span class=\"pos\">" + zf::PositionLabel(k) +
                "</span></th><td><input type=\"text\" name=\"name" + s + "\" id=\"name" + s + "\" aria-label=\"" +
                filter + " name\" maxlength=\"" + std::to_string(zf::kFilterNameMaxChars) + "\" value=\"" +
                Escape(names[slot]) + "\"></td><td><input type=\"text\" name=\"offset" + s + "\" id=\"offset" + s +
                "\" aria-label=\"" + filter + " focus offset\" inputmode=\"numeric\" value=\"" +
                std::to_string(offsets[slot]) + "\"></td></tr>\n";
    }
    // The alias field is filled from the wheel's display name through AliasFromName, not from the
    // settings store. Exactly one of the two radio buttons is checked, so a browser sends movemode
    // with each save.
    body +=
        "</tbody></table>\n<p class=\"note\">" + Escape(std::string(zf::kFilterNameRule)) +
        " (an empty one: \"Filter N\"); " + Escape(zf::kFocusOffsetRule) +
        ".</p>\n<p><label for=\"alias\">Alias (shown as ZEL(alias); empty clears it)</label>"
        "<input type=\"text\" name=\"alias\" id=\"alias\" maxlength=\"8\" aria-describedby=\"alias-rule\" value=\"" +
        Escape(zf::AliasFromName(wheel.identity.displayName)) + "\"></p>\n<p id=\"alias-rule\" class=\"note\">" +
        Escape(zf::kAliasRule) +
        "</p>\n<fieldset><legend>Moves</legend><label><input type=\"radio\" name=\"movemode\" value=\"one_way\" "
        "id=\"oneway\"" +
        (control.eitherWay ? "" : " checked") +
        "> one way</label><label><input type=\"radio\" name=\"movemode\" value=\"bidirectional\" "
        "id=\"eitherway\"" +
        (control.eitherWay ? " checked" : "") +
        "> either way (the shorter turn)</label></fieldset>\n"
        "<p><button type=\"submit\" class=\"primary\" id=\"save\">Save</button></p>\n</form>\n";
    return body;
}

}  // namespace

std::string SetupWheelHtml(const WheelView& wheel, const std::vector<std::string>& names,
                           const std::vector<int>& offsets, const WheelControl& control, const std::string& message,
                           bool isError) {
    const std::string n = std::to_string(wheel.number);
    // The serial number is the key under which settings are kept; without one there is nothing to
    // save them under.
    const bool keepable = !wheel.identity.serial.empty();
    const WheelStateText state = StateText(wheel, control, names);
    std::string body = "<h1>" + Escape(wheel.name) + "</h1>\n";
    // An empty message leaves the paragraph out; isError only chooses its class.
    if (!message.empty())
        body += std::string("<p id=\"message\" role=\"alert\" class=\"") + (isError ? "error" : "ok") + "\">" +
                Escape(message) + "</p>\n";
    body +=
        "<section class=\"now\" aria-label=\"Current filter\"><p class=\"label\" aria-hidden=\"true\">Filter</p>"
        "<p id=\"current-name\">" +
        Escape(state.name) + "</p><p id=\"state\" role=\"status\">" + Escape(state.line) + "</p></section>\n";
    // The move, connect and settings forms all post to this address, so the caller tells them
    // apart by the fields they send.
    const std::string action = "/setup/v1/filterwheel/" + n + "/setup";
    body += MoveControlHtml(wheel, names, control, action);
    body += WheelFactsHtml(wheel, keepable);
    // With scripts off the page reloads itself while the wheel moves.
    const std::string head =
        wheel.moving ? "<noscript><meta http-equiv=\"refresh\" content=\"1; url=" + action + "\"></noscript>" : "";
    // Goes after the rest of the body, so the elements are already there when it runs; a wheel
    // that is not connected gets no script.
    const std::string script = wheel.connected ? std::string("<script>") + page::kControlScript + "</script>\n" : "";
    // Only the settings form is left out here: the wheel can still be moved or connected from this
    // page.
    if (!keepable) {
        body += "<p>This wheel's firmware has no serial number, so its settings cannot be kept for it.</p>\n";
        return Page(wheel.name + " setup", body + script, head, "/setup");
    }
    body += SettingsFormHtml(wheel, names, offsets, control, action);
    // The name goes in unescaped because Page escapes the title itself; escaping it here too would
    // show entities in the title.
    return Page(wheel.name + " setup", body + script, head, "/setup");
}

// Takes plain text and escapes it, so error texts from ParseSetupForm, which may quote what the
// user typed, can be passed as they are.
std::string SetupErrorHtml(const std::string& message) {
    return Page("zel-alpaca setup", "<p id=\"message\" role=\"alert\" class=\"error\">" + Escape(message) + "</p>\n",
                "", "/setup");
}

}  // namespace zelalpaca
