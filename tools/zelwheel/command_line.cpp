#include "command_line.h"

#include "alias_rule.h"  // tools/common
#include "sim_wheels.h"
#include "text_rules.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace zelwheel {

namespace {

enum OptionBits : unsigned {
    OPT_TIMEOUT = 1u << 0,
    OPT_BIDIRECTIONAL = 1u << 1,
    OPT_REPEAT = 1u << 2,
    OPT_REPLY = 1u << 3,
    OPT_COUNT = 1u << 4,
    OPT_INTERVAL = 1u << 5,
    OPT_NO_AUTO_CLEAR = 1u << 6,
    OPT_CLEAR = 1u << 7,
};

struct CommandSpec {
    const char* name;
    int minArgs, maxArgs;  // positional arguments; maxArgs -1: any number
    unsigned options;
    const char* help;
};

const CommandSpec kCommands[] = {
    {"list", 0, 0, 0,
     "Usage: zelwheel list [--json]\n"
     "\n"
     "Lists the connected wheels: enumeration index, wheel ID, display name (with the\n"
     "alias, when the wheel holds one), slot count, firmware version and serial number\n"
     "(\"-\" where the firmware lacks the command). Each wheel is opened briefly to read\n"
     "its slot count. A wheel that cannot be opened is listed with the reason.\n"},
    {"info", 1, 1, OPT_NO_AUTO_CLEAR,
     "Usage: zelwheel info ID [--no-auto-clear] [--json]\n"
     "\n"
     "Shows what the library reports about one wheel: name, slot count, firmware,\n"
     "serial number, filter names, move direction setting, hardware error code, and\n"
     "the library's version and USB IDs.\n"},
    {"move", 2, 2, OPT_TIMEOUT | OPT_BIDIRECTIONAL | OPT_REPEAT | OPT_NO_AUTO_CLEAR,
     "Usage: zelwheel move ID POS|NAME [--bidirectional] [--repeat N] [--timeout SECONDS]\n"
     "                [--no-auto-clear] [--json]\n"
     "\n"
     "Moves the wheel to position POS (0-based, decimal: filter 1 is at position 0) or\n"
     "to the filter NAME (see 'zelwheel names'), and waits until it has settled\n"
     "there. On a terminal a progress line shows a spinner, the elapsed time and the\n"
     "target.\n"
     "\n"
     "  --bidirectional    move either way round (the shorter way); default one-way\n"
     "  --repeat N         re-issue a move that stopped off target at most N times before\n"
     "                     giving up (default 3; 0 re-issues nothing)\n"
     "  --timeout SECONDS  give up waiting after this long (default 30)\n"
     "  --no-auto-clear    do not clear a fault the wheel reports: it stays visible\n"},
    {"position", 1, 1, OPT_TIMEOUT | OPT_NO_AUTO_CLEAR,
     "Usage: zelwheel position ID [--timeout SECONDS] [--no-auto-clear] [--json]\n"
     "\n"
     "Shows the position (0-based) the wheel stands at; waits while it is still moving, at\n"
     "most --timeout seconds (default 30).\n"},
    {"calibrate", 1, 1, OPT_TIMEOUT | OPT_NO_AUTO_CLEAR,
     "Usage: zelwheel calibrate ID [--timeout SECONDS] [--no-auto-clear] [--json]\n"
     "\n"
     "Calibrates the wheel and waits until it has settled, at most --timeout seconds\n"
     "(default 30).\n"},
    {"alias", 1, 2, 0,
     "Usage: zelwheel alias ID [NEW] [--json]\n"
     "\n"
     "Shows the wheel's alias, or stores NEW and shows the name the wheel reports\n"
     "afterwards. An alias has 1 to 8 letters, digits, spaces and - _ + ( ) #, with no\n"
     "space at either end; \"\" clears it. It becomes part of the display name:\n"
     "ZEL(alias). Needs firmware 3.0.9 or later.\n"},
    {"raw", 2, -1, OPT_REPLY,
     "Usage: zelwheel raw ID HEX... [--reply] [--json]\n"
     "\n"
     "Sends one command report made of the given bytes, unchanged; byte 0 is the report\n"
     "ID (03). Bytes are hexadecimal, as separate words or run together (03 7e 5a 02 04,\n"
     "037e5a0204). At most 128 bytes; the rest of the report is zero.\n"
     "\n"
     "  --reply            read one reply report after the command and show it\n"},
    {"names", 1, -1, OPT_CLEAR,
     "Usage: zelwheel names ID [NAME...] [--clear] [--json]\n"
     "\n"
     "Shows the filter names, or stores NAME... for filters 1, 2, ... (positions 0, 1, ...)\n"
     "(zelwheel names 0 L R G B Ha OIII SII). The names are kept by the wheel's serial\n"
     "number in the settings file that the INDI driver and the Alpaca server read too\n"
     "($ZEL_FILTER_CONFIG, else ~/.config/zel_filter/wheels.json), so they follow the\n"
     "wheel to any port. 'zelwheel move ID NAME' moves by name. A name has 1 to 32\n"
     "printable characters, is not a number, and names one slot only. Needs firmware\n"
     "3.0.9 or later (the serial number).\n"
     "\n"
     "  --clear            forget the names (slots show as Filter 1, Filter 2, ...)\n"},
    {"doctor", 0, 0, 0,
     "Usage: zelwheel doctor [--json]\n"
     "\n"
     "Says whether a wheel can be used, and if not, why: the wheels the library lists\n"
     "and whether each opens, then every HID device of the machine with its USB IDs,\n"
     "product and device node, the wheels among them marked, and for each wheel node\n"
     "that cannot be opened the reason (permission, busy, gone) and the command that\n"
     "mends it (the udev rule, the group). Exit status 0 when a wheel is usable.\n"},
    {"watch", 0, 0, OPT_COUNT | OPT_INTERVAL,
     "Usage: zelwheel watch [--count N] [--interval SECONDS] [--json]\n"
     "\n"
     "Lists the wheels at start and after each device change, and shows each arrival\n"
     "and removal with its ID, until Ctrl-C or N listings. With --simulate, simulated\n"
     "wheels are unplugged and plugged in on a schedule so that there is something to\n"
     "see.\n"
     "\n"
     "  --count N          stop after N listings\n"
     "  --interval SECONDS time between listings, more than 0 (default 1), on the\n"
     "                     simulator or where no device news come; else each\n"
     "                     listing follows a device change\n"},
};

}  // namespace

bool ParseDecimal(const std::string& text, long min, long max, long* out) {
    const size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    if (text.size() <= digits || text.size() - digits > 18) return false;
    for (size_t i = digits; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    errno = 0;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (errno != 0 || v < min || v > max) return false;
    *out = v;
    return true;
}

namespace {

const CommandSpec* FindCommand(const std::string& name) {
    for (const CommandSpec& spec : kCommands)
        if (name == spec.name) return &spec;
    return nullptr;
}

bool ParseInt(const std::string& text, long min, long max, long* out) { return ParseDecimal(text, min, max, out); }

bool ParseSeconds(const std::string& text, double* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(v) || v < 0 || v > 86400) return false;
    *out = v;
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ParseHexBytes(std::string text, std::vector<uint8_t>* out) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text = text.substr(2);
    if (text.empty() || text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

// Walks the arguments; an option's value is the next argument or follows "=".
class Args {
public:
    Args(int argc, char** argv) : m_args(argv + 1, argv + argc) {}
    bool Done() const { return m_pos >= m_args.size(); }
    const std::string& Peek() const { return m_args[m_pos]; }
    std::string Next() { return m_args[m_pos++]; }

    // Splits "--name=value" into its name and a pending value.
    std::string TakeOption() {
        std::string arg = Next();
        m_inline.clear();
        m_hasInline = false;
        size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            m_inline = arg.substr(eq + 1);
            m_hasInline = true;
            arg.resize(eq);
        }
        return arg;
    }
    bool Value(const std::string& option, std::string* value, std::string* error) {
        if (m_hasInline) {
            *value = m_inline;
            m_hasInline = false;
            return true;
        }
        if (Done()) {
            *error = option + " needs a value";
            return false;
        }
        *value = Next();
        return true;
    }
    bool HasInlineValue() const { return m_hasInline; }
    // A value given with "=" to an option that takes none.
    bool StrayValue(const std::string& option, std::string* error) {
        if (!m_hasInline) return false;
        *error = option + " takes no value";
        return true;
    }

private:
    std::vector<std::string> m_args;
    size_t m_pos = 0;
    std::string m_inline;
    bool m_hasInline = false;
};

// "-1" is a (bad) wheel ID, not an option.
bool IsOption(const std::string& arg) { return arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9'); }

// Options that concern the whole run, wherever they stand.
enum class Parsed { No, Yes, Failed };
Parsed ParseProcessOption(const std::string& option, Args& args, CommandLine* out, std::string* error) {
    std::string value;
    long n = 0;
    if (option == "--simulate") {
        if (!args.Value(option, &value, error)) return Parsed::Failed;
        if (!ParseInt(value, 0, 128, &n)) {
            *error = "--simulate takes a number of wheels from 0 to 128, not '" + value + "'";
            return Parsed::Failed;
        }
        out->simulate = static_cast<int>(n);
        return Parsed::Yes;
    }
    if (option == "--trace") {
        // Only "--trace=FILE" takes a file: a separate word would be read as the command.
        if (args.HasInlineValue()) {
            if (!args.Value(option, &value, error)) return Parsed::Failed;
            if (value.empty()) {
                *error = "--trace= needs a file name; --trace alone traces to stderr";
                return Parsed::Failed;
            }
            // The library reads "0" and "1" as off and stderr, not as files.
            out->trace = value == "0" || value == "1" ? "./" + value : value;
        } else {
            out->trace = "1";
        }
        return Parsed::Yes;
    }
    if (option == "--sim-fault") {
        if (!args.Value(option, &value, error)) return Parsed::Failed;
        if (!ParseInt(value, 0, 255, &n)) {
            *error = "--sim-fault takes a hardware error code from 0 to 255, not '" + value + "'";
            return Parsed::Failed;
        }
        out->simFault = static_cast<int>(n);
        return Parsed::Yes;
    }
    if (option == "--simulate-script" || option == "--replay") {
        if (!args.Value(option, &value, error)) return Parsed::Failed;
        if (value.empty()) {
            *error = option + " needs a file name";
            return Parsed::Failed;
        }
        (option == "--replay" ? out->replay : out->simScript) = value;
        return Parsed::Yes;
    }
    if (option == "--simulate-speed") {
        if (!args.Value(option, &value, error)) return Parsed::Failed;
        if (!zel::frontend::ParseSimulationSpeed(value, &out->simSpeed)) {
            *error = "--simulate-speed takes a percentage from 0 to 10000, not '" + value + "'";
            return Parsed::Failed;
        }
        return Parsed::Yes;
    }
    if (option == "--sim-off-target") {
        if (!args.Value(option, &value, error)) return Parsed::Failed;
        if (!ParseInt(value, 0, 1000, &n)) {
            *error = "--sim-off-target takes a number of moves, not '" + value + "'";
            return Parsed::Failed;
        }
        out->simOffTarget = static_cast<int>(n);
        return Parsed::Yes;
    }
    return Parsed::No;
}

bool ParseTimeout(Args& args, const std::string& option, double* out, std::string* error) {
    std::string value;
    if (!args.Value(option, &value, error)) return false;
    if (!ParseSeconds(value, out)) {
        *error = "--timeout takes a number of seconds, not '" + value + "'";
        return false;
    }
    return true;
}

// Looks like a number that is not a plain decimal slot ("0x3", "-1", "3.5",
// "+2"): a mistyped position rather than a filter name.
bool IsNumberLike(const std::string& text) {
    if (text.empty() || !std::strchr("0123456789+-.", text[0])) return false;
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return *end == '\0';
}

// The positional arguments of one command, checked and stored.
bool TakePositionals(const CommandSpec& spec, const std::vector<std::string>& pos, Invocation* inv,
                     std::string* error) {
    const int n = static_cast<int>(pos.size());
    if (n < spec.minArgs || (spec.maxArgs >= 0 && n > spec.maxArgs)) {
        *error =
            std::string("wrong number of arguments for ") + spec.name + " (see 'zelwheel " + spec.name + " --help')";
        return false;
    }
    long v = 0;
    if (spec.minArgs >= 1) {
        if (!ParseInt(pos[0], -2147483647L, 2147483647L, &v)) {
            *error = "a wheel ID is a number, not '" + pos[0] + "'";
            return false;
        }
        inv->id = static_cast<int>(v);
    }
    if (spec.minArgs >= 1) inv->hasId = true;
    if (inv->command == "move") {
        if (ParseInt(pos[1], 0, 255, &v)) {
            inv->position = static_cast<int>(v);
        } else if (IsNumberLike(pos[1])) {
            *error = "a position is a decimal slot number from 0, or a filter name; not '" + pos[1] + "'";
            return false;
        } else {
            inv->positionName = zel::frontend::ToUtf8(pos[1]);
        }
    } else if (inv->command == "names") {
        if (inv->clearNames && n > 1) {
            *error = "names --clear takes no names";
            return false;
        }
        for (int i = 1; i < n; ++i) {
            if (const auto problem = zel::frontend::FilterNameProblem(pos[i])) {
                *error = *problem;
                return false;
            }
            // Kept as UTF-8: an argument in another encoding reads as Latin-1.
            const std::string name = zel::frontend::ToUtf8(pos[i]);
            for (const std::string& earlier : inv->names)
                if (earlier == name) {
                    *error = "the name '" + name + "' is given to two slots; each name may name one slot";
                    return false;
                }
            inv->names.push_back(name);
        }
    } else if (inv->command == "alias" && n == 2) {
        if (const auto problem = zel::frontend::AliasProblem(pos[1])) {
            *error = *problem;
            return false;
        }
        inv->setAlias = true;
        inv->newAlias = pos[1];
    } else if (inv->command == "raw") {
        for (int i = 1; i < n; ++i) {
            if (!ParseHexBytes(pos[i], &inv->bytes)) {
                *error = "'" + pos[i] + "' is not a run of hexadecimal bytes";
                return false;
            }
        }
        if (inv->bytes.size() > 128) {
            *error = "a command report has at most 128 bytes";
            return false;
        }
    }
    return true;
}

// The options a command may take after its name. A flag sets its member of
// the invocation; an option with a value reads it with take. bit names the
// commands that take it (CommandSpec::options); 0: every command.
struct CommandOption {
    const char* name;
    unsigned bit;
    bool Invocation::*flag;
    bool (*take)(Args& args, const std::string& option, Invocation* inv, std::string* error);
};

bool TakeTimeout(Args& args, const std::string& option, Invocation* inv, std::string* error) {
    return ParseTimeout(args, option, &inv->timeoutS, error);
}

// A whole number from low to high as the option's value; what says what it counts.
bool TakeWholeNumber(Args& args, const std::string& option, long low, long high, const char* what, int* out,
                     std::string* error) {
    std::string value;
    long n = 0;
    if (!args.Value(option, &value, error)) return false;
    if (!ParseInt(value, low, high, &n)) {
        *error = option + " takes " + what + ", not '" + value + "'";
        return false;
    }
    *out = static_cast<int>(n);
    return true;
}

bool TakeRepeat(Args& args, const std::string& option, Invocation* inv, std::string* error) {
    if (!TakeWholeNumber(args, option, 0, 1000, "a number of re-issues", &inv->repeat, error)) return false;
    inv->repeatSet = true;
    return true;
}

bool TakeCount(Args& args, const std::string& option, Invocation* inv, std::string* error) {
    return TakeWholeNumber(args, option, 1, 1000000000, "a number of listings from 1", &inv->count, error);
}

bool TakeInterval(Args& args, const std::string& option, Invocation* inv, std::string* error) {
    std::string value;
    if (!args.Value(option, &value, error)) return false;
    if (!ParseSeconds(value, &inv->intervalS) || inv->intervalS <= 0) {
        *error = "--interval takes a number of seconds above 0, not '" + value + "'";
        return false;
    }
    return true;
}

const CommandOption kCommandOptions[] = {
    {"--json", 0, &Invocation::json, nullptr},
    {"--timeout", OPT_TIMEOUT, nullptr, TakeTimeout},
    {"--bidirectional", OPT_BIDIRECTIONAL, &Invocation::bidirectional, nullptr},
    {"--repeat", OPT_REPEAT, nullptr, TakeRepeat},
    {"--reply", OPT_REPLY, &Invocation::reply, nullptr},
    {"--no-auto-clear", OPT_NO_AUTO_CLEAR, &Invocation::noAutoClear, nullptr},
    {"--clear", OPT_CLEAR, &Invocation::clearNames, nullptr},
    {"--count", OPT_COUNT, nullptr, TakeCount},
    {"--interval", OPT_INTERVAL, nullptr, TakeInterval},
};

// One option after a command's name, other than --help and the run's own.
bool TakeCommandOption(const CommandSpec& spec, const std::string& option, Args& args, Invocation* inv,
                       std::string* error) {
    const CommandOption* known = nullptr;
    for (const CommandOption& o : kCommandOptions)
        if (option == o.name) known = &o;
    if (known && known->flag && args.StrayValue(option, error)) return false;
    if (!known || (known->bit != 0 && !(spec.options & known->bit))) {
        *error = "option " + option + " does not apply to " + spec.name + " (see 'zelwheel " + spec.name + " --help')";
        return false;
    }
    if (known->flag) {
        inv->*known->flag = true;
        return true;
    }
    return known->take(args, option, inv, error);
}

// The options before the first command: the run's own, and the defaults of
// every command.
bool ParseLeadingOptions(Args& args, CommandLine* out, Invocation* defaults, std::string* error) {
    while (!args.Done() && IsOption(args.Peek())) {
        const std::string option = args.TakeOption();
        Parsed p = ParseProcessOption(option, args, out, error);
        if (p == Parsed::Failed) return false;
        if (p == Parsed::Yes) continue;
        if (option == "--help" || option == "-h") {
            if (args.StrayValue(option, error)) return false;
            out->help = true;
        } else if (option == "--version") {
            if (args.StrayValue(option, error)) return false;
            out->version = true;
        } else if (option == "--no-auto-clear") {
            if (args.StrayValue(option, error)) return false;
            defaults->noAutoClear = true;
        } else if (option == "--json") {
            if (args.StrayValue(option, error)) return false;
            defaults->json = true;
        } else if (option == "--timeout") {
            if (!ParseTimeout(args, option, &defaults->timeoutS, error)) return false;
        } else {
            *error = "unknown option " + option + " (see 'zelwheel --help')";
            return false;
        }
    }
    return true;
}

// How reading one command ended: with the command, with a request for its
// help, or with a usage error.
enum class Read { kCommand, kHelp, kFailed };

// A command's arguments and options, up to the "," after them or the end.
Read ReadCommand(const CommandSpec& spec, Args& args, CommandLine* out, Invocation* inv, std::string* error) {
    std::vector<std::string> positionals;
    while (!args.Done() && args.Peek() != ",") {
        if (!IsOption(args.Peek())) {
            positionals.push_back(args.Next());
            long id = 0;
            if (positionals.size() == 1 && spec.minArgs >= 1 &&
                ParseInt(positionals[0], -2147483647L, 2147483647L, &id)) {
                out->errorHasId = true;
                out->errorId = static_cast<int>(id);
            }
            continue;
        }
        const std::string option = args.TakeOption();
        Parsed p = ParseProcessOption(option, args, out, error);
        if (p == Parsed::Failed) return Read::kFailed;
        if (p == Parsed::Yes) continue;
        if (option == "--help" || option == "-h") {
            if (args.StrayValue(option, error)) return Read::kFailed;
            out->help = true;
            out->helpTopic = inv->command;
            return Read::kHelp;
        }
        if (!TakeCommandOption(spec, option, args, inv, error)) return Read::kFailed;
    }
    return TakePositionals(spec, positionals, inv, error) ? Read::kCommand : Read::kFailed;
}

}  // namespace

bool ParseCommandLine(int argc, char** argv, CommandLine* out, std::string* error) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--json") out->json = true;
    Args args(argc, argv);
    Invocation defaults;  // --json and --timeout before the first command apply to all
    if (!ParseLeadingOptions(args, out, &defaults, error)) return false;
    if (out->help) return true;
    if (out->version && args.Done()) return true;

    while (!args.Done()) {
        std::string name = args.Next();
        if (name == "help") {
            out->help = true;
            // "help --help" is the general help; "help move" the help on move.
            if (!args.Done() && !IsOption(args.Peek())) out->helpTopic = args.Next();
            return true;
        }
        const CommandSpec* spec = FindCommand(name);
        if (!spec) {
            *error = "unknown command '" + name + "' (see 'zelwheel --help')";
            return false;
        }
        Invocation inv = defaults;
        inv.command = name;
        out->errorCommand = name;
        out->errorHasId = false;
        const Read read = ReadCommand(*spec, args, out, &inv, error);
        if (read != Read::kCommand) return read == Read::kHelp;
        out->commands.push_back(inv);
        if (!args.Done()) {
            args.Next();  // the ","
            if (args.Done()) {
                *error = "a ',' must be followed by another command";
                return false;
            }
        }
    }
    if (out->commands.empty()) {
        *error = "no command given (see 'zelwheel --help')";
        return false;
    }
    return true;
}

std::string GeneralHelp() {
    return "zelwheel: drive ZEL filter wheels from the command line.\n"
           "\n"
           "Usage: zelwheel [OPTIONS] COMMAND [ARGS] [, COMMAND [ARGS]]...\n"
           "\n"
           "Commands:\n"
           "  list                  the connected wheels: index, ID, name, slots, firmware, serial\n"
           "  info ID               what the library reports about one wheel\n"
           "  move ID POS|NAME      move to position POS (0-based) or to the filter NAME, and wait\n"
           "                        until the wheel settles\n"
           "  position ID           the position (0-based) the wheel stands at\n"
           "  calibrate ID          calibrate and wait until the wheel settles\n"
           "  alias ID [NEW]        show the alias, or store NEW (up to 8 bytes)\n"
           "  raw ID HEX...         send one raw command report, optionally read the reply\n"
           "  watch                 show wheels as they arrive and leave\n"
           "  names ID [NAME...]    show or store the filter names of the wheel's slots\n"
           "  doctor                why no wheel can be used, and what mends it\n"
           "  help [COMMAND]        this text, or the help on one command\n"
           "\n"
           "Options (before the command: for every command; after it: for that one):\n"
           "  --json                machine-readable output, one JSON object per line; failures\n"
           "                        too: {\"ok\":false,\"error\":{...}}\n"
           "  --timeout SECONDS     how long move, position and calibrate wait (default 30)\n"
           "  --trace, --trace=FILE log every HID report to and from the wheels, and every\n"
           "                        pause, to stderr or appended to FILE (sets ZEL_TRACE)\n"
           "  --no-auto-clear       leave a fault the wheel reports standing (move, position,\n"
           "                        calibrate, info), so that it can be seen\n"
           "  --help, -h            help on the command\n"
           "  --version             the versions of zelwheel and of the library\n"
           "\n"
           "Simulator (no hardware needed):\n"
           "  --simulate N          run on the simulator library with N simulated wheels in\n"
           "                        real time. Wheel 0: 7 slots, alias LRGB; wheel 1: 5 slots,\n"
           "                        alias NB; further wheels: 8 slots, firmware 3.0.8 (no\n"
           "                        serial-number or alias commands).\n"
           "  --sim-fault CODE      simulated wheel 0 starts in its fault state with this\n"
           "                        hardware error code (until the library's first status\n"
           "                        poll clears it)\n"
           "  --sim-off-target N    the next N moves of simulated wheel 0 stop one slot past\n"
           "                        the target\n"
           "  --simulate-script FILE\n"
           "                        stage the faults of a fault script on the simulated\n"
           "                        wheels (handles 0 to N-1): testing-without-hardware.md\n"
           "  --simulate-speed P    the library's waits and the wheels' travel take P% of\n"
           "                        their time (100: as on a real wheel; 0: none)\n"
           "  --replay FILE         a wheel that answers as the one recorded in a ZEL_TRACE\n"
           "                        file did; where the program leaves the recording, the\n"
           "                        replay says so and the wheel is gone\n"
           "Simulated wheels live as long as the process, so chain commands with a lone ','\n"
           "to act on the same wheels:  zelwheel --simulate 2 move 0 5 , position 0\n"
           "\n"
           "Wheel IDs are what 'zelwheel list' shows; the tool lists the wheels afresh on\n"
           "every command, and an ID stays the same while its wheel stays connected. IDs,\n"
           "slots and counts are decimal; raw bytes are hexadecimal.\n"
           "\n"
           "Exit status:\n"
           "  0    success\n"
           "  2    usage error, or a position outside the wheel's slots\n"
           "  3    no connected wheel has that ID (doctor: no wheel is connected)\n"
           "  4    the wheel was removed, or its device cannot be opened\n"
           "  5    the wheel is busy, reports a fault, or keeps stopping off target\n"
           "  6    the wheel did not settle within the timeout\n"
           "  7    any other failure (an exchange failed, the library cannot be loaded,\n"
           "       the settings file cannot be used, the output cannot be written)\n"
           "  8    the wheel's firmware lacks the command (serial number, alias, names)\n"
           "  130  interrupted (Ctrl-C), watch included\n"
           "With --json every failure is one JSON object on stdout:\n"
           "  {\"ok\":false,\"command\":...,\"id\":...,\"error\":{\"kind\":...,\"exit\":...,\"message\":...}}\n"
           "kinds: usage, not_found, removed, busy, off_target, timeout, other, unsupported,\n"
           "interrupted.\n";
}

std::string CommandHelp(const std::string& command) {
    const CommandSpec* spec = FindCommand(command);
    if (!spec) return "";
    return std::string(spec->help) +
           "\nCommon options: --json, --simulate N, --help; exit statuses: see 'zelwheel --help'.\n";
}

}  // namespace zelwheel
