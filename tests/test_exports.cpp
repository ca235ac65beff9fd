// The exported per-wheel operations, ZELOpen and ZELClose, driven the way a
// host drives them.
#include <array>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "id_exports.h"
#include "sim_fixture.h"

namespace zel {
namespace test {
namespace {

// Hosts compare results as signed 32-bit values, on every compiler and ABI.
static_assert(std::is_same<std::underlying_type<_ZEL_ERROR_CODE>::type, int>::value, "result codes are a signed int");

using Unsigneds = std::vector<unsigned>;

// Overrides the version parts and leaves the rest of the configuration at its defaults. The tests
// choose versions around the point where the extended commands begin: 3.0.8 lacks the alias and
// serial commands, while 3.0.9 has the alias.
sim::WheelConfig Firmware(uint8_t major, uint8_t minor, uint8_t build) {
    sim::WheelConfig c;
    c.major = major;
    c.minor = minor;
    c.build = build;
    return c;
}

// Takes the configuration by value, so a shared constant such as k310 stays unchanged when a table
// row is built from it. Exactly eight bytes are copied, zeros included, because an alias has no
// terminator when it fills its field.
sim::WheelConfig WithAlias(sim::WheelConfig c, std::array<uint8_t, 8> alias) {
    std::memcpy(c.alias, alias.data(), 8);
    return c;
}

// Packs a text into an alias field: "F1" becomes 'F', '1' and six zeros, and "ABCDEFGH" fills the
// array with no zero left. The bound is tested before the character, so a longer text is cut at
// eight without looking at the ninth.
std::array<uint8_t, 8> Text8(const char* s) {
    std::array<uint8_t, 8> a{};
    for (size_t i = 0; i < 8 && s[i]; ++i) a[i] = static_cast<uint8_t>(s[i]);
    return a;
}

// Name as 64 bytes: the text, then zeros.
std::string Name64(const std::string& text) { return text + std::string(64 - text.size(), '\0'); }

// The three per-wheel settings, as far as a host can see them.
struct Settings {
    bool bidirectional;  // ZELGetDirection
    int moveSubcode;     // byte 4 of the move written: 2 one-way, 3 either way
    int reissues;        // moves re-issued before ZELGetPosition gave ZEL_ERR_FAULT
    bool clearsFaults;   // the read that saw a fault sent the clear-error action
    // Compares the four fields by hand. A setting added to the struct has to be added here and in
    // PrintTo as well, or the tests that compare whole records will not notice it.
    bool operator==(const Settings& o) const {
        return bidirectional == o.bidirectional && moveSubcode == o.moveSubcode && reissues == o.reissues &&
               clearsFaults == o.clearsFaults;
    }
};

// GoogleTest finds this by argument-dependent lookup and prints it when a comparison of two
// Settings fails; without it the message would show raw bytes.
void PrintTo(const Settings& s, std::ostream* os) {
    *os << "{bidirectional " << s.bidirectional << ", move sub-code " << s.moveSubcode << ", re-issues " << s.reissues
        << ", clears faults " << s.clearsFaults << "}";
}

// What Observe reads from a wheel just opened with no setter called: a one-way move with sub-code
// 2, three re-issues before the fault, and a clear-error action sent by the read that sees a
// fault.
const Settings kDefaults{false, 0x02, 3, true};

// Common fixture of the tests below. The parameterised fixtures derive from it, and plain tests
// use it under the alias Exports, so that they are listed under that name.
class ExportsTest : public SimFixture {
protected:
    // Plugs a wheel at /sim/a and enumerates; returns it with its ID in m_id.
    sim::PluggedWheel Ready(const sim::WheelConfig& config = sim::WheelConfig()) {
        // Expects the bus to be empty beforehand, since exactly one wheel must be counted; loops
        // that call this more than once run ResetAll first. The checks are EXPECT and not ASSERT
        // because GoogleTest's fatal assertions need a function that returns void.
        auto w = Plug("/sim/a", config);
        EXPECT_EQ(ZELGetNum(), 1);
        EXPECT_EQ(ZELGetID(0, &m_id), ZEL_OK);
        return w;
    }

    // Called just before the call under test, so that exact comparisons of traffic and pauses do
    // not pick up what the enumeration, the opening or earlier calls left behind.
    static void ClearRecords() {
        Bus().ClearWireLog();
        Bus().ClearSleeps();
    }

    // Reads the settings of the open wheel back through its behaviour. Leaves
    // the wheel idle and free of faults.
    static Settings Observe(int id, const sim::PluggedWheel& w) {
        // Starts zeroed, so the early return below yields move sub-code 0. That matches neither a
        // one-way nor an either-way expectation, and the caller's comparison fails instead of
        // passing by accident.
        Settings s{};
        EXPECT_EQ(ZELGetDirection(id, &s.bidirectional), ZEL_OK);
        // The slot count is needed twice: ZELSetPosition refuses positions until it has been read,
        // and the target below is taken modulo it.
        ZEL_INFO info;
        EXPECT_EQ(ZELGetProperty(id, &info), ZEL_OK);
        int pos = -1;
        // Five seconds let a move still under way come to rest. At 150 ms a slot, a full turn of
        // seven slots takes 1050 ms.
        Bus().AdvanceMs(5000);
        EXPECT_EQ(ZELGetPosition(id, &pos), ZEL_OK);  // also the settled position a long move needs
        // Stops before the modulo could divide by zero or a position of -1 could be taken for a
        // slot.
        if (pos < 0 || info.SlotCount <= 0) return s;

        // A wheel that keeps stopping one slot past its target.
        w.wheel->firmware.StopOffTarget(1000);
        // The firmware keeps the arguments of earlier moves too, so the re-issues are counted from
        // this mark. The target is the next slot, wrapping from 6 to 0 on a seven-slot wheel, and
        // so differs from the current one.
        const size_t movesBefore = w.wheel->firmware.MoveArguments().size();
        EXPECT_EQ(ZELSetPosition(id, (pos + 1) % info.SlotCount), ZEL_OK);
        const auto writes = Writes(w.device);
        // The log is not cleared here and a status poll goes out ahead of the move, so the move is
        // the last write and not the first. Without any write the result is -1, which no
        // expectation contains.
        s.moveSubcode = writes.empty() ? -1 : writes.back()[4];
        ZEL_ERROR_CODE code = ZEL_OK;
        // Every read comes a second after the one before, long enough for a one-slot move to end
        // off its target again. The limit of twenty reads keeps the test from hanging if the fault
        // is not reported; the check after the loop then fails.
        for (int i = 0; i < 20 && code == ZEL_OK; ++i) {
            Bus().AdvanceMs(1000);
            code = ZELGetPosition(id, &pos);
        }
        EXPECT_EQ(code, ZEL_ERR_FAULT);
        // The first move was the host's own and is taken off: with the default limit the firmware
        // has received four more moves, and 4 - 1 gives 3 re-issues.
        s.reissues = static_cast<int>(w.wheel->firmware.MoveArguments().size() - movesBefore) - 1;
        // Turns the off-target stops off again, so that later moves of the same test land where
        // they are sent.
        w.wheel->firmware.StopOffTarget(0);

        // Taken before the fault is raised, so clear-error actions from earlier in the test do not
        // count as the answer to this fault.
        const int clears = w.wheel->firmware.ClearErrorCount();
        w.wheel->firmware.Fault(0x21);
        EXPECT_EQ(ZELGetPosition(id, &pos), ZEL_ERR_FAULT);
        s.clearsFaults = w.wheel->firmware.ClearErrorCount() > clears;
        int hw = 0;
        // The code must still be readable after the read has cleared the fault on the wheel, and
        // equally when clearing is switched off, so this check holds for both settings.
        EXPECT_EQ(ZELGetHWErrorCode(id, &hw), ZEL_OK);
        EXPECT_EQ(hw, 0x21);
        // With automatic clearing off the wheel is still faulted here. Sending the clear-error
        // action as a raw command gives the caller back a wheel without a fault, which a later
        // Observe in the same test relies on.
        if (w.wheel->firmware.Faulted()) {
            unsigned char clear[5] = {0x03, 0x7E, 0x5A, 0x01, 0x0F};  // the host clears it itself
            EXPECT_EQ(ZELSendCMD(id, clear, 5, false, nullptr), ZEL_OK);
        }
        return s;
    }

    // Stays -1 until Ready or the test itself fills it. The exports refuse -1 as a bad ID, so a
    // test that forgets to enumerate fails visibly instead of addressing wheel 0.
    int m_id = -1;
};

using Exports = ExportsTest;

// Takes one wheel through a whole session. The order matters: the slot count has to be read before
// a position is accepted, and a settled position has to be known before a move may go either way
// round.
TEST_F(Exports, HostCallingOrderEndToEnd) {
    auto w = Plug("/sim/a", WithAlias(sim::WheelConfig(), Text8("F1")));
    ASSERT_EQ(ZELGetNum(), 1);
    int id = -1;
    ASSERT_EQ(ZELGetID(0, &id), ZEL_OK);
    ASSERT_EQ(id, 0);

    ZEL_INFO info;
    // The name is filled in although the result is ZEL_ERR_NOT_OPEN, because the call opens the
    // wheel briefly to read the alias. The handle count below shows that this opening has been
    // closed again.
    EXPECT_EQ(ZELGetProperty(id, &info), ZEL_ERR_NOT_OPEN);
    EXPECT_EQ(std::string(info.Name, 64), Name64("ZEL(F1)"));
    EXPECT_EQ(info.SlotCount, 0);
    EXPECT_EQ(Bus().OpenHandles(), 0);

    // Drops the traffic of that brief opening, so the next two checks describe ZELOpen alone: one
    // firmware query, padded with zeros to the 16-byte output report, and one pause of 200 ms.
    ClearRecords();
    ASSERT_EQ(ZELOpen(id), ZEL_OK);
    EXPECT_EQ(Writes(w.device), (std::vector<std::vector<uint8_t>>{Bytes({0x03, 0x7E, 0x5A, 0x02, 0x04}, 16)}));
    EXPECT_EQ(Bus().Sleeps(), (Unsigneds{200}));

    // Until the slot count is read every position is refused, without traffic.
    ClearRecords();
    EXPECT_EQ(ZELSetPosition(id, 3), ZEL_ERR_BAD_VALUE);
    EXPECT_TRUE(Bus().WireLog().empty());

    // This call makes the slot count known to the library; the same ZELSetPosition that was
    // refused above would be refused again without it.
    ASSERT_EQ(ZELGetProperty(id, &info), ZEL_OK);
    EXPECT_EQ(info.ID, id);
    EXPECT_EQ(std::string(info.Name, 64), Name64("ZEL(F1)"));
    EXPECT_EQ(info.SlotCount, 7);

    EXPECT_EQ(ZELSetDirection(id, true), ZEL_OK);
    EXPECT_EQ(ZELSetRepeatTime(id, 5), ZEL_OK);
    EXPECT_EQ(ZELSetClearErr(id, false), ZEL_OK);
    // Starts as the opposite of the expected value, so the check cannot pass unless the getter has
    // written its result.
    bool bidirectional = false;
    EXPECT_EQ(ZELGetDirection(id, &bidirectional), ZEL_OK);
    EXPECT_TRUE(bidirectional);

    int pos = -1;
    ASSERT_EQ(ZELGetPosition(id, &pos), ZEL_OK);  // a move either way needs a settled position
    EXPECT_EQ(pos, 0);

    ClearRecords();
    const uint64_t start = Bus().NowMs();
    ASSERT_EQ(ZELSetPosition(id, 5), ZEL_OK);
    // Byte 4 is 3 because the direction was set to either way, and byte 5 is the target counted
    // from one: position 5 goes out as 6. The last write is looked at because the log may hold a
    // status poll before it.
    EXPECT_EQ(Writes(w.device).back(), Bytes({0x03, 0x7E, 0x5A, 0x01, 0x03, 0x06}, 16));
    EXPECT_EQ(Bus().Sleeps(), (Unsigneds{200}));
    // Two slots backwards at 150 ms each: settled 300 ms after the command.
    int polls = 0;
    // ZELSetPosition has already used 200 ms. The reads therefore fall at 200, 250 and 300 ms
    // after the start; the first two give -1 for a wheel still turning and the third gives 5,
    // which makes three polls.
    for (pos = -1; pos < 0 && polls < 20; ++polls) {
        if (polls > 0) Bus().AdvanceMs(50);
        ASSERT_EQ(ZELGetPosition(id, &pos), ZEL_OK);
    }
    EXPECT_EQ(pos, 5);
    EXPECT_EQ(polls, 3);
    EXPECT_EQ(Bus().NowMs() - start, 300u);
    // A single entry also shows that none of the polls took the turning wheel for one that had
    // missed its target and sent the move again.
    EXPECT_EQ(w.wheel->firmware.MoveArguments(), (std::vector<int>{6}));

    unsigned char major = 0, minor = 0, build = 0;
    EXPECT_EQ(ZELGetFirmwareVersion(id, &major, &minor, &build), ZEL_OK);
    EXPECT_EQ((std::vector<int>{major, minor, build}), (std::vector<int>{3, 1, 0}));
    ZEL_SERIAL serial;
    EXPECT_EQ(ZELGetSerialNumber(id, &serial), ZEL_OK);
    EXPECT_EQ(std::vector<uint8_t>(serial.Data, serial.Data + 8),
              (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xFF}));
    // Eight characters fill the alias completely, with no zero to end it. The property read that
    // follows must show the new name, so an alias remembered from before the change would be
    // noticed.
    ZEL_ALIAS alias = {{'N', 'E', 'W', 'N', 'A', 'M', 'E', '1'}};
    EXPECT_EQ(ZELSetID(id, alias), ZEL_OK);
    EXPECT_EQ(w.wheel->firmware.Alias(), (std::vector<uint8_t>{'N', 'E', 'W', 'N', 'A', 'M', 'E', '1'}));
    EXPECT_EQ(ZELGetProperty(id, &info), ZEL_OK);
    EXPECT_EQ(std::string(info.Name, 64), Name64("ZEL(NEWNAME1)"));
    int hw = -1;
    EXPECT_EQ(ZELGetHWErrorCode(id, &hw), ZEL_OK);
    EXPECT_EQ(hw, 0);

    EXPECT_EQ(ZELClose(id), ZEL_OK);
    EXPECT_EQ(Bus().OpenHandles(), 0);
    EXPECT_EQ(Bus().TransfersAfterClose(), 0);
    // Closing does not take the ID away: the answer is "not open" and not "bad ID".
    EXPECT_EQ(ZELGetPosition(id, &pos), ZEL_ERR_NOT_OPEN);
}

// The three settings are moved away from their defaults first, so a second ZELOpen that built a
// new controller would show up in the final comparison. The empty log and the unchanged open count
// rule out a second handshake or handle.
TEST_F(Exports, OpenTwiceKeepsControllerAndSettings) {
    auto w = Ready();
    ASSERT_EQ(ZELOpen(m_id), ZEL_OK);
    ASSERT_EQ(ZELSetDirection(m_id, true), ZEL_OK);
    ASSERT_EQ(ZELSetRepeatTime(m_id, 1), ZEL_OK);
    ASSERT_EQ(ZELSetClearErr(m_id, false), ZEL_OK);
    // A starting mark and not zero, because the enumeration has opened the device too.
    const int opens = Bus().TotalOpens(w.device);
    ClearRecords();

    EXPECT_EQ(ZELOpen(m_id), ZEL_OK);
    EXPECT_TRUE(Bus().WireLog().empty());
    EXPECT_TRUE(Bus().Sleeps().empty());
    EXPECT_EQ(Bus().TotalOpens(w.device), opens);
    EXPECT_EQ(Observe(m_id, w), (Settings{true, 0x03, 1, false}));
}

TEST_F(Exports, ReopenStartsFromDefaults) {
    auto w = Ready();
    ASSERT_EQ(ZELOpen(m_id), ZEL_OK);
    ASSERT_EQ(ZELSetDirection(m_id, true), ZEL_OK);
    ASSERT_EQ(ZELSetRepeatTime(m_id, 0), ZEL_OK);
    ASSERT_EQ(ZELSetClearErr(m_id, false), ZEL_OK);
    // Shows that the settings had taken effect before the close. Without this step the defaults
    // found after reopening would prove nothing.
    EXPECT_EQ(Observe(m_id, w), (Settings{true, 0x03, 0, false}));

    ASSERT_EQ(ZELClose(m_id), ZEL_OK);
    ASSERT_EQ(ZELOpen(m_id), ZEL_OK);
    EXPECT_EQ(Observe(m_id, w), kDefaults);
}

// Besides the refusal, this checks that a refused setting is not kept for later: the wheel opened
// afterwards has to behave by the defaults.
TEST_F(Exports, SettersOnClosedWheelChangeNothing) {
    auto w = Ready();
    ClearRecords();
    EXPECT_EQ(ZELSetDirection(m_id, true), ZEL_ERR_NOT_OPEN);
    EXPECT_EQ(ZELSetRepeatTime(m_id, 0), ZEL_ERR_NOT_OPEN);
    EXPECT_EQ(ZELSetClearErr(m_id, false), ZEL_ERR_NOT_OPEN);
    EXPECT_TRUE(Bus().WireLog().empty());
    ASSERT_EQ(ZELOpen(m_id), ZEL_OK);
    EXPECT_EQ(Observe(m_id, w), kDefaults);
}

TEST_F(Exports, RepeatLimitOfZeroOrLessReissuesNothing) {
    auto w = Ready();
    // The limit of 1 is the counter-check: it shows that Observe can see a re-issue at all, so the
    // zeros measured for 0 and -5 mean something. Closing at the end of each pass makes the next
    // one start from the defaults.
    for (int limit : {0, -5, 1}) {
        SCOPED_TRACE("repeat limit " + std::to_string(limit));
        ASSERT_EQ(ZELOpen(m_id), ZEL_OK);
        EXPECT_EQ(ZELSetRepeatTime(m_id, limit), ZEL_OK);
        EXPECT_EQ(Observe(m_id, w).reissues, limit > 0 ? limit : 0);
        ASSERT_EQ(ZELClose(m_id), ZEL_OK);
    }
}

TEST_F(Exports, CloseTwiceAndCloseOfNeverOpenedWheelAreOk) {
    auto w = Ready();
    ClearRecords();
    EXPECT_EQ(ZELClose(m_id), ZEL_OK);  // never opened
    EXPECT_TRUE(Bus().WireLog().empty());
    EXPECT_EQ(Bus().TotalOpens(w.device), 1);  // only the enumeration's

    ASSERT_EQ(ZELOpen(m_id), ZEL_OK);
    EXPECT_EQ(ZELClose(m_id), ZEL_OK);
    // Cleared after the first close, so the silence checked below belongs to the second close
    // alone.
    ClearRecords();
    EXPECT_EQ(ZELClose(m_id), ZEL_OK);
    EXPECT_TRUE(Bus().WireLog().empty());
    EXPECT_TRUE(Bus().Sleeps().empty());
    EXPECT_EQ(Bus().OpenHandles(), 0);
    int pos = 0;
    EXPECT_EQ(ZELGetPosition(m_id, &pos), ZEL_ERR_NOT_OPEN);
}

TEST_F(Exports, OpenOfWheelGoneSinceEnumerationIsRemovedAndIdStaysClosed) {
    // Each change is made after the enumeration and before ZELOpen. The library still holds the ID
    // at that point and learns of the change only by trying to open the device.
    struct Case {
        const char* name;
        std::function<void(int device)> change;
    };
    const Case cases[] = {
        {"unplugged", [](int device) { hid::SimBus::Instance().Remove(device); }},
        {"path now names another device",
         [](int device) {
             // The path stays in use but leads to a device of another kind, so finding the path
             // again is not enough for ZELOpen to succeed.
             hid::SimBus::Instance().Remove(device);
             PlugOther("/sim/a");
         }},
        {"device cannot be opened", [](int device) { hid::SimBus::Instance().SetFailOpen(device, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the bus and the library's state between cases; Ready counts exactly one wheel,
        // and the wheel of the case before would upset that.
        ResetAll();
        auto w = Ready();
        c.change(w.device);
        EXPECT_EQ(ZELOpen(m_id), ZEL_ERR_REMOVED);
        EXPECT_EQ(Bus().OpenHandles(), 0);
        EXPECT_TRUE(Writes(w.device).empty());
        // Set to 7 so that the check two lines on shows that a call refused on a closed wheel
        // leaves the caller's variable alone.
        int pos = 7;
        EXPECT_EQ(ZELGetPosition(m_id, &pos), ZEL_ERR_NOT_OPEN);
        EXPECT_EQ(pos, 7);
        EXPECT_EQ(ZELClose(m_id), ZEL_OK);  // still assigned until the next ZELGetNum
    }
}

TEST_F(Exports, OpenRefusesDeviceWhoseReportLengthsAreUnusable) {
    // A wheel whose capabilities cannot be read, or whose reports are longer
    // than the library's buffers, is not opened.
    struct Case {
        const char* name;
        bool failPreparsed, failCaps;
        uint16_t in, out;
    };
    // Every row spoils one property and keeps the others usable, so a refusal can be put down to
    // that property. The lengths of 129 are refused one at a time, once for input and once for
    // output.
    for (const Case& c :
         {Case{"preparsed data", true, false, 16, 16}, Case{"caps", false, true, 16, 16},
          Case{"input report 129", false, false, 129, 16}, Case{"output report 129", false, false, 16, 129}}) {
        SCOPED_TRACE(c.name);
        ResetAll();
        // Built by hand because the rows need the failure flags of the interface, which the Plug
        // calls in these tests do not set.
        hid::SimInterfaceConfig config;
        config.path = "/sim/a";
        config.vendorId = ZEL_VENDOR_ID;
        config.productId = ZEL_PRODUCT_ID_1;
        config.failPreparsed = c.failPreparsed;
        config.failCaps = c.failCaps;
        config.inputLength = c.in;
        config.outputLength = c.out;
        config.model = std::make_shared<sim::SimWheel>(sim::WheelConfig());
        const int device = Bus().Add(config);
        // The enumeration still lists such a wheel and gives it ID 0; the refusal comes from
        // ZELOpen, which must also give back the handle it had opened.
        ASSERT_EQ(ZELGetNum(), 1);
        EXPECT_EQ(ZELOpen(0), ZEL_ERR_REMOVED);
        EXPECT_EQ(Bus().OpenHandles(), 0);
        EXPECT_TRUE(Writes(device).empty());
    }
}

// ---------------------------------------------------------------------------
// Display names.

struct NameCase {
    const char* name;
    sim::WheelConfig config;
    // Whether the test calls ZELOpen before the property is read. A closed wheel gives its name
    // but no slot count, so its rows expect ZEL_ERR_NOT_OPEN and 0.
    bool open;
    // The text alone; the test pads it to the 64 bytes of the field and so checks the zeros behind
    // it as well.
    std::string expectedName;
    ZEL_ERROR_CODE code;
    int slotCount;
    Unsigneds sleeps;  // of the ZELGetProperty call alone
    int aliasQueries;
};

// Has to stand before the table that uses it: objects at namespace scope with dynamic
// initialisation are set up in the order of their definition within one source file.
const sim::WheelConfig k310 = Firmware(3, 1, 0);

// The pauses tell the paths apart. An open wheel takes 200 ms for the alias query and 100 ms after
// it; a closed one takes another 200 ms first for the handshake of its brief opening. Without the
// alias command, the open wheel pauses not at all and the closed one for its handshake alone.
// Version 2.11.0 has the command although its major number is below that of 3.0.9, so the parts
// cannot be compared one after another.
const NameCase kNameCases[] = {
    {"NoAliasClosed", k310, false, "ZEL", ZEL_ERR_NOT_OPEN, 0, {200, 200, 100}, 1},
    {"NoAliasOpen", k310, true, "ZEL", ZEL_OK, 7, {200, 100}, 1},
    {"TwoCharsClosed", WithAlias(k310, Text8("AB")), false, "ZEL(AB)", ZEL_ERR_NOT_OPEN, 0, {200, 200, 100}, 1},
    {"TwoCharsOpen", WithAlias(k310, Text8("AB")), true, "ZEL(AB)", ZEL_OK, 7, {200, 100}, 1},
    {"EightBytesClosed",
     WithAlias(k310, Text8("ABCDEFGH")),
     false,
     "ZEL(ABCDEFGH)",
     ZEL_ERR_NOT_OPEN,
     0,
     {200, 200, 100},
     1},
    {"EightBytesOpen", WithAlias(k310, Text8("ABCDEFGH")), true, "ZEL(ABCDEFGH)", ZEL_OK, 7, {200, 100}, 1},
    {"AliasEndsAtFirstZero",
     WithAlias(k310, {'A', 'B', 0, 'D', 'E', 'F', 'G', 'H'}),
     true,
     "ZEL(AB)",
     ZEL_OK,
     7,
     {200, 100},
     1},
    {"FirstAliasByteZero",
     WithAlias(k310, {0, 'B', 'C', 'D', 'E', 'F', 'G', 'H'}),
     true,
     "ZEL",
     ZEL_OK,
     7,
     {200, 100},
     1},
    {"BytesAboveAscii",
     WithAlias(k310, {0xC4, 0x80, 0xFF, 0, 0, 0, 0, 0}),
     true,
     "ZEL(\xC4\x80\xFF)",
     ZEL_OK,
     7,
     {200, 100},
     1},
    {"FirmwareWithoutAliasOpen", WithAlias(Firmware(3, 0, 8), Text8("AB")), true, "ZEL", ZEL_OK, 7, {}, 0},
    {"FirmwareWithoutAliasClosed",
     WithAlias(Firmware(3, 0, 8), Text8("AB")),
     false,
     "ZEL",
     ZEL_ERR_NOT_OPEN,
     0,
     {200},
     0},
    {"FirstFirmwareWithAlias", WithAlias(Firmware(3, 0, 9), Text8("AB")), true, "ZEL(AB)", ZEL_OK, 7, {200, 100}, 1},
    {"VersionPartsAreWeightedNotCompared",
     WithAlias(Firmware(2, 11, 0), Text8("AB")),
     true,
     "ZEL(AB)",
     ZEL_OK,
     7,
     {200, 100},
     1},
    {"DualWheelSlotCount", WithAlias(Firmware(16, 0, 0), Text8("AB")), true, "ZEL(AB)", ZEL_OK, 11, {200, 100}, 1},
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class DisplayName : public ExportsTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(DisplayName, Property) {
    const NameCase& c = GetParam();
    Plug("/sim/first");  // the wheel under test gets ID 1, not 0
    auto w = Plug("/sim/a", c.config);
    ASSERT_EQ(ZELGetNum(), 2);
    const int id = 1;
    if (c.open) {
        ASSERT_EQ(ZELOpen(id), ZEL_OK);
    }
    // Leaves out the enumeration and the optional ZELOpen, so the pauses and alias queries counted
    // below are those of the property call alone.
    ClearRecords();

    ZEL_INFO info;
    // The pattern shows up every byte the call leaves unwritten. With a zeroed record, a name
    // whose tail had not been filled would pass unnoticed.
    std::memset(&info, 0xCC, sizeof info);
    EXPECT_EQ(ZELGetProperty(id, &info), c.code);
    EXPECT_EQ(info.ID, id);
    EXPECT_EQ(std::string(info.Name, 64), Name64(c.expectedName));
    EXPECT_EQ(info.SlotCount, c.slotCount);
    EXPECT_EQ(Bus().Sleeps(), c.sleeps);
    int aliasQueries = 0;
    // The comparison yields a bool that is added as 0 or 1. Indexing up to byte 4 relies on the
    // writes being whole output reports, 16 bytes here, even for short commands.
    for (const auto& bytes : Writes(w.device)) aliasQueries += bytes[3] == 0x02 && bytes[4] == 0x0D;
    EXPECT_EQ(aliasQueries, c.aliasQueries);

    // A wheel that was not open is closed again; an open one stays open.
    EXPECT_EQ(Bus().OpenHandles(), c.open ? 1 : 0);
    bool dir = false;
    EXPECT_EQ(ZELGetDirection(id, &dir), c.open ? ZEL_OK : ZEL_ERR_NOT_OPEN);
}

// The case names become part of the test names. GoogleTest accepts letters, digits and underscores
// there and needs the names to be unique, so a new row must keep to that.
INSTANTIATE_TEST_SUITE_P(Exports, DisplayName, ::testing::ValuesIn(kNameCases),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

// No ZELGetNum follows the unplugging, so the ID stays assigned. The brief opening for the alias
// fails before any traffic, and the name falls back to plain "ZEL" with no pause at all.
TEST_F(Exports, PropertyOfClosedWheelUnpluggedSinceEnumeration) {
    auto w = Ready(WithAlias(sim::WheelConfig(), Text8("AB")));
    Bus().Remove(w.device);
    ClearRecords();
    ZEL_INFO info;
    std::memset(&info, 0xCC, sizeof info);
    EXPECT_EQ(ZELGetProperty(m_id, &info), ZEL_ERR_NOT_OPEN);
    EXPECT_EQ(info.ID, m_id);
    EXPECT_EQ(std::string(info.Name, 64), Name64("ZEL"));
    EXPECT_EQ(info.SlotCount, 0);
    EXPECT_TRUE(Bus().WireLog().empty());
    EXPECT_TRUE(Bus().Sleeps().empty());
    EXPECT_EQ(Bus().OpenHandles(), 0);
}

TEST_F(Exports, SlotCountIsWrittenOnlyWhenTheWheelGivesOne) {
    // State 0 means the wheel gives no slot count; every other state, a
    // fault included, carries one.
    struct Case {
        int state;
        ZEL_ERROR_CODE code;
        int slotCount;
    };
    auto w = Ready();
    ASSERT_EQ(ZELOpen(m_id), ZEL_OK);
    // State 0 has to come first. Its extra check expects positions to be refused because no slot
    // count is known yet, and the rows after it make the count known.
    for (const Case& c : {Case{0, ZEL_ERR_MOVING, 0}, Case{2, ZEL_OK, 7}, Case{6, ZEL_OK, 7}}) {
        SCOPED_TRACE("state " + std::to_string(c.state));
        w.wheel->firmware.ForceState(c.state);
        ZEL_INFO info;
        EXPECT_EQ(ZELGetProperty(m_id, &info), c.code);
        EXPECT_EQ(info.SlotCount, c.slotCount);
        if (c.state == 0) {
            EXPECT_EQ(ZELSetPosition(m_id, 1), ZEL_ERR_BAD_VALUE);  // still not read
        }
    }
}

// ---------------------------------------------------------------------------
// Closed and invalid IDs.

}  // namespace
// Stands outside the unnamed namespace because IdExport comes from a header. Argument-dependent
// lookup searches the namespace of the type itself and would not find an overload hidden in the
// unnamed one.
void PrintTo(const IdExport& e, std::ostream* os) { *os << e.name; }
namespace {

// Runs once for each export that works on a single wheel, so an export added to the list with
// perWheel set is covered here without a new test.
class ClosedWheel : public ExportsTest, public ::testing::WithParamInterface<IdExport> {};

TEST_P(ClosedWheel, NotOpenAndNothingWritten) {
    const IdExport& e = GetParam();
    Ready();
    ClearRecords();
    // Holds the output variables the calls write to. Comparing it with a freshly made one
    // afterwards shows whether a refused call has changed any of them.
    ExportOutputs out;
    EXPECT_EQ(e.call(m_id, out), ZEL_ERR_NOT_OPEN);
    EXPECT_EQ(Bus().OpenHandles(), 0);
    // ZELGetProperty fills ID and name first and opens the wheel for a moment
    // (see DisplayName); every other export does nothing at all.
    if (std::string(e.name) == "ZELGetProperty") return;
    EXPECT_TRUE(out == ExportOutputs());
    EXPECT_TRUE(Bus().WireLog().empty());
    EXPECT_TRUE(Bus().Sleeps().empty());
}

// Leaves out the exports that take an ID but are not marked perWheel, for which ZEL_ERR_NOT_OPEN
// is not the answer to expect: ZELOpen and ZELClose both succeed on a closed wheel.
std::vector<IdExport> PerWheelExports() {
    std::vector<IdExport> v;
    for (const IdExport& e : IdTakingExports())
        if (e.perWheel) v.push_back(e);
    return v;
}

INSTANTIATE_TEST_SUITE_P(Exports, ClosedWheel, ::testing::ValuesIn(PerWheelExports()),
                         [](const ::testing::TestParamInfo<IdExport>& info) { return info.param.name; });

struct BadIdCase {
    const char* name;
    int id;
};
// The extremes of int would expose a range check that does arithmetic on the ID first. The value 5
// looks like an ordinary ID but belongs to no wheel, since the test plugs in two and they receive
// 0 and 1.
const BadIdCase kBadIds[] = {
    {"Minus1", -1}, {"Id128", 128}, {"IntMax", INT_MAX}, {"IntMin", INT_MIN}, {"UnassignedInRange", 5},
};

void PrintTo(const BadIdCase& c, std::ostream* os) { *os << c.name; }

class BadId : public ExportsTest, public ::testing::WithParamInterface<std::tuple<BadIdCase, int>> {};

TEST_P(BadId, RefusedWithoutEffect) {
    const BadIdCase& bad = std::get<0>(GetParam());
    // The second parameter is an index into the list and not the export itself, which lets the
    // generator be a plain range of numbers.
    const IdExport& e = IdTakingExports()[std::get<1>(GetParam())];
    Plug("/sim/a");
    Plug("/sim/b");
    ASSERT_EQ(ZELGetNum(), 2);
    ASSERT_EQ(ZELOpen(0), ZEL_OK);  // an open wheel that must not be touched
    ClearRecords();

    ExportOutputs out;
    EXPECT_EQ(e.call(bad.id, out), ZEL_ERR_BAD_ID);
    EXPECT_TRUE(out == ExportOutputs());
    EXPECT_TRUE(Bus().WireLog().empty());
    EXPECT_TRUE(Bus().Sleeps().empty());
    // The one handle is that of wheel 0, opened above: the refused call has neither closed it nor
    // opened another. This matters most when the export under test is one that opens or closes.
    EXPECT_EQ(Bus().OpenHandles(), 1);
    // Starts true so that the false expected below must have been written by the getter, which
    // also shows wheel 0 still answering with its default direction.
    bool dir = true;
    EXPECT_EQ(ZELGetDirection(0, &dir), ZEL_OK);
    EXPECT_FALSE(dir);
}

// Combines every bad ID with every export that takes an ID, so a longer list of exports extends
// the tests by itself.
INSTANTIATE_TEST_SUITE_P(Exports, BadId,
                         ::testing::Combine(::testing::ValuesIn(kBadIds),
                                            ::testing::Range(0, static_cast<int>(IdTakingExports().size()))),
                         [](const ::testing::TestParamInfo<std::tuple<BadIdCase, int>>& info) {
                             // Gives names such as ZELGetProperty_Minus1. The ID is spelled out in
                             // the case name because a minus sign is not allowed in a test name.
                             return std::string(IdTakingExports()[std::get<1>(info.param)].name) + "_" +
                                    std::get<0>(info.param).name;
                         });

// The first answer comes from a wheel that is plugged in but closed. After the removal it is the
// new ZELGetNum that frees the ID and turns the same call's answer into ZEL_ERR_BAD_ID.
TEST_F(Exports, NotOpenOnAssignedIdBadIdOnFreedOne) {
    auto w = Ready();
    int pos = 0;
    EXPECT_EQ(ZELGetPosition(m_id, &pos), ZEL_ERR_NOT_OPEN);
    Bus().Remove(w.device);
    ASSERT_EQ(ZELGetNum(), 0);
    EXPECT_EQ(ZELGetPosition(m_id, &pos), ZEL_ERR_BAD_ID);
}

// A required pointer that is null is refused with ZEL_ERR_GENERAL only where
// the call would first use it: every code it gives before that point (a bad
// ID, a wheel not open, a wheel gone) is the one it gives with a valid pointer.
// Nothing the host can see is written either way.
enum class WheelState { NotOpen, OpenUnplugged, Open };

struct NullCase {
    const char* name;
    std::function<ZEL_ERROR_CODE(int, ExportOutputs&)> call;
    // The expected code for a closed wheel, for one unplugged while open, and for one open and
    // present. A call that talks to the wheel before it uses the pointer gives ZEL_ERR_REMOVED in
    // the second state; one that uses it earlier gives ZEL_ERR_GENERAL there too.
    ZEL_ERROR_CODE notOpen, unplugged, open;
};

// ZELGetDirection answers without asking the wheel, so unplugging makes no difference to it,
// whereas ZELGetPosition meets the lost device first. The three firmware rows leave out one
// pointer at a time and pass real ones for the others, which must stay unwritten as well.
const NullCase kNullCases[] = {
    {"GetPosition", [](int id, ExportOutputs&) { return ZELGetPosition(id, nullptr); }, ZEL_ERR_NOT_OPEN,
     ZEL_ERR_REMOVED, ZEL_ERR_GENERAL},
    {"GetDirection", [](int id, ExportOutputs&) { return ZELGetDirection(id, nullptr); }, ZEL_ERR_NOT_OPEN,
     ZEL_ERR_GENERAL, ZEL_ERR_GENERAL},
    // The record is filled before anything else happens.
    {"GetProperty", [](int id, ExportOutputs&) { return ZELGetProperty(id, nullptr); }, ZEL_ERR_GENERAL,
     ZEL_ERR_GENERAL, ZEL_ERR_GENERAL},
    {"FirmwareMajor", [](int id, ExportOutputs& o) { return ZELGetFirmwareVersion(id, nullptr, &o.minor, &o.build); },
     ZEL_ERR_NOT_OPEN, ZEL_ERR_REMOVED, ZEL_ERR_GENERAL},
    {"FirmwareMinor", [](int id, ExportOutputs& o) { return ZELGetFirmwareVersion(id, &o.major, nullptr, &o.build); },
     ZEL_ERR_NOT_OPEN, ZEL_ERR_REMOVED, ZEL_ERR_GENERAL},
    {"FirmwareBuild", [](int id, ExportOutputs& o) { return ZELGetFirmwareVersion(id, &o.major, &o.minor, nullptr); },
     ZEL_ERR_NOT_OPEN, ZEL_ERR_REMOVED, ZEL_ERR_GENERAL},
    {"GetSerialNumber", [](int id, ExportOutputs&) { return ZELGetSerialNumber(id, nullptr); }, ZEL_ERR_NOT_OPEN,
     ZEL_ERR_REMOVED, ZEL_ERR_GENERAL},
    // The command bytes are read before anything is written to the wheel.
    {"SendCmdNullCommand", [](int id, ExportOutputs& o) { return ZELSendCMD(id, nullptr, 5, true, o.reply); },
     ZEL_ERR_NOT_OPEN, ZEL_ERR_GENERAL, ZEL_ERR_GENERAL},
};

void PrintTo(const NullCase& c, std::ostream* os) { *os << c.name; }

class NullPointer : public ExportsTest, public ::testing::WithParamInterface<NullCase> {};

TEST_P(NullPointer, CodeOfAValidPointerUpToTheFirstUse) {
    const NullCase& c = GetParam();
    const struct {
        WheelState state;
        ZEL_ERROR_CODE expected;
    } rows[] = {{WheelState::NotOpen, c.notOpen}, {WheelState::OpenUnplugged, c.unplugged}, {WheelState::Open, c.open}};
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.state));
        ResetAll();
        auto w = Ready();
        if (row.state != WheelState::NotOpen) {
            ASSERT_EQ(ZELOpen(m_id), ZEL_OK);
        }
        // Removed after ZELOpen and without a new enumeration, so the library still takes the
        // wheel for open and finds out during the call.
        if (row.state == WheelState::OpenUnplugged) Bus().Remove(w.device);
        ExportOutputs out;
        // A bad ID comes before everything else, in all three states and for a null pointer too:
        // -1 is out of range, and 5 is not assigned with a single wheel plugged in.
        EXPECT_EQ(c.call(-1, out), ZEL_ERR_BAD_ID);
        EXPECT_EQ(c.call(5, out), ZEL_ERR_BAD_ID);
        EXPECT_EQ(c.call(m_id, out), row.expected);
        EXPECT_TRUE(out == ExportOutputs());
    }
}

// Refused where it is first needed, and not earlier: a null serial record on
// firmware without the command still hears that the command is missing.
TEST_F(Exports, NullSerialOnFirmwareWithoutTheCommand) {
    // Version 3.0.8 lacks the serial command. The library knows the version from the handshake of
    // ZELOpen and can refuse without traffic, which the empty log confirms.
    Ready(Firmware(3, 0, 8));
    ASSERT_EQ(ZELOpen(m_id), ZEL_OK);
    ClearRecords();
    EXPECT_EQ(ZELGetSerialNumber(m_id, nullptr), ZEL_ERR_UNSUPPORTED);
    EXPECT_TRUE(Bus().WireLog().empty());
}

INSTANTIATE_TEST_SUITE_P(Exports, NullPointer, ::testing::ValuesIn(kNullCases),
                         [](const ::testing::TestParamInfo<NullCase>& info) { return info.param.name; });

// The index is judged before the pointer. With one wheel listed, -1 and 1 lie just outside the
// list on either side, and only index 0 gets as far as the null pointer.
TEST_F(Exports, GetIdWithNullPointer) {
    Ready();
    EXPECT_EQ(ZELGetID(-1, nullptr), ZEL_ERR_BAD_INDEX);
    EXPECT_EQ(ZELGetID(1, nullptr), ZEL_ERR_BAD_INDEX);
    EXPECT_EQ(ZELGetID(0, nullptr), ZEL_ERR_GENERAL);
}

TEST_F(Exports, HwErrorCodeMayBeNull) {
    auto w = Ready();
    ASSERT_EQ(ZELOpen(m_id), ZEL_OK);
    w.wheel->firmware.Fault(12);
    int pos = 0;
    // This read makes the library learn of the fault: it stores the wheel's code and gives -1 as
    // the position.
    ASSERT_EQ(ZELGetPosition(m_id, &pos), ZEL_ERR_FAULT);
    EXPECT_EQ(pos, -1);
    // A null pointer is accepted here, unlike in the other getters. The call after it still
    // delivers 12, so asking without a pointer does not use up the stored code.
    EXPECT_EQ(ZELGetHWErrorCode(m_id, nullptr), ZEL_OK);
    int hw = 0;
    EXPECT_EQ(ZELGetHWErrorCode(m_id, &hw), ZEL_OK);
    EXPECT_EQ(hw, 12);
}

TEST_F(Exports, FirmwareWithoutExtendedCommands) {
    auto w = Ready(WithAlias(Firmware(3, 0, 8), Text8("OLD")));
    ASSERT_EQ(ZELOpen(m_id), ZEL_OK);
    ClearRecords();
    ZEL_ALIAS alias = {{'N', 'E', 'W'}};
    EXPECT_EQ(ZELSetID(m_id, alias), ZEL_ERR_UNSUPPORTED);
    ZEL_SERIAL serial;
    // Filled with a pattern to show that the refused call still writes the record: all eight bytes
    // come back as zero and not as 0xA5.
    std::memset(&serial, 0xA5, sizeof serial);
    EXPECT_EQ(ZELGetSerialNumber(m_id, &serial), ZEL_ERR_UNSUPPORTED);
    EXPECT_EQ(std::vector<uint8_t>(serial.Data, serial.Data + 8), std::vector<uint8_t>(8, 0));
    EXPECT_TRUE(Bus().WireLog().empty());
    EXPECT_TRUE(Bus().Sleeps().empty());
    // The alias the wheel started with is still there, so the refusal of ZELSetID happened before
    // anything reached the firmware.
    EXPECT_EQ(w.wheel->firmware.Alias(), (std::vector<uint8_t>{'O', 'L', 'D', 0, 0, 0, 0, 0}));

    unsigned char major = 0, minor = 0, build = 0;
    EXPECT_EQ(ZELGetFirmwareVersion(m_id, &major, &minor, &build), ZEL_OK);
    EXPECT_EQ((std::vector<int>{major, minor, build}), (std::vector<int>{3, 0, 8}));
}

// ---------------------------------------------------------------------------
// Raw host commands.

struct HostCommandCase {
    const char* name;
    std::vector<uint8_t> command;  // empty: a null pointer
    // Passed to ZELSendCMD as it stands and not derived from the vector, so that it can be shorter
    // than the command, zero or negative. A row must not make it longer than the bytes it
    // supplies, or the call would read past them.
    int length;
    bool readReply;
    // False passes a null reply pointer. A reply is read only if this and readReply are both true,
    // as the last two rows show from either side.
    bool replyBuffer;
    std::vector<uint8_t> wire;  // the one output report expected
    bool replyRead;
};

// A report of length bytes that starts with head and is zero behind.
std::vector<uint8_t> Head(std::initializer_list<int> head, size_t length) {
    // The head must not be longer than length, because the loop writes through the index without a
    // check. Head({0x55, 0xAA, 0x01}, 16) gives those three bytes and thirteen zeros.
    std::vector<uint8_t> v(length, 0);
    size_t i = 0;
    for (int b : head) v[i++] = static_cast<uint8_t>(b);
    return v;
}

// Gives 1, 2, 3 and so on, so that all bytes differ up to n = 255 and a shifted or wrongly cut
// report is noticed. Count(20) sent through a 16-byte report must arrive as Count(16).
std::vector<uint8_t> Count(int n) {
    std::vector<uint8_t> v;
    for (int i = 1; i <= n; ++i) v.push_back(static_cast<uint8_t>(i));
    return v;
}

// The expected report is 16 bytes long whatever the length sent: shorter commands are filled up
// with zeros, longer ones are cut, and a length of zero or less leaves nothing but zeros.
const HostCommandCase kHostCommands[] = {
    {"FirmwareQueryWithReply",
     {0x03, 0x7E, 0x5A, 0x02, 0x04},
     5,
     true,
     true,
     Head({0x03, 0x7E, 0x5A, 0x02, 0x04}, 16),
     true},
    {"ForeignBytesGoOutUnchanged", {0x55, 0xAA, 0x01}, 3, true, true, Head({0x55, 0xAA, 0x01}, 16), true},
    {"LengthBelowBufferSendsOnlyLength",
     {0x03, 0x7E, 0x5A, 0x02, 0x04},
     3,
     false,
     false,
     Head({0x03, 0x7E, 0x5A}, 16),
     false},
    {"LongerThanOutputReportIsCut", Count(20), 20, false, false, Count(16), false},
    {"LengthZeroNullCommandSendsZeros", {}, 0, false, false, std::vector<uint8_t>(16, 0), false},
    {"NegativeLengthSendsZeros", {0x03, 0x7E}, -3, false, false, std::vector<uint8_t>(16, 0), false},
    {"NoReplyWantedLeavesBufferUntouched",
     {0x03, 0x7E, 0x5A, 0x02, 0x04},
     5,
     false,
     true,
     Head({0x03, 0x7E, 0x5A, 0x02, 0x04}, 16),
     false},
    {"ReplyWantedWithoutBufferReadsNothing",
     {0x03, 0x7E, 0x5A, 0x02, 0x04},
     5,
     true,
     false,
     Head({0x03, 0x7E, 0x5A, 0x02, 0x04}, 16),
     false},
};

void PrintTo(const HostCommandCase& c, std::ostream* os) { *os << c.name; }

class HostCommand : public ExportsTest, public ::testing::WithParamInterface<HostCommandCase> {};

TEST_P(HostCommand, OnTheWire) {
    const HostCommandCase& c = GetParam();
    auto w = Ready();
    ASSERT_EQ(ZELOpen(m_id), ZEL_OK);
    ClearRecords();
    std::vector<uint8_t> command = c.command;
    const std::vector<uint8_t> commandBefore = command;
    // Much larger than the 16-byte input report, and filled with a pattern, so that a write beyond
    // the report, or a write when no reply is due, shows.
    unsigned char reply[128];
    std::memset(reply, 0xA5, sizeof reply);
    const uint64_t start = Bus().NowMs();

    EXPECT_EQ(ZELSendCMD(m_id, command.empty() ? nullptr : command.data(), c.length, c.readReply,
                         c.replyBuffer ? reply : nullptr),
              ZEL_OK);
    EXPECT_EQ(command, commandBefore);
    // The pause follows the command whether or not a reply is read, so a host that wants none
    // still waits 200 ms.
    EXPECT_EQ(Bus().Sleeps(), (Unsigneds{200}));
    const auto log = Bus().WireLog(w.device);
    // Has to be a fatal check: the lines below index the log and would run past its end if a
    // record were absent.
    ASSERT_EQ(log.size(), c.replyRead ? 2u : 1u);
    EXPECT_EQ(log[0].kind, hid::WireRecord::Write);
    EXPECT_EQ(log[0].bytes, c.wire);
    EXPECT_EQ(log[0].timeMs, start);
    if (c.replyRead) {
        // The reply is read 200 ms after the command and handed over as read.
        EXPECT_EQ(log[1].kind, hid::WireRecord::Read);
        EXPECT_EQ(log[1].timeMs, start + 200);
        EXPECT_EQ(std::vector<uint8_t>(reply, reply + 16), log[1].bytes);
        EXPECT_EQ(std::vector<uint8_t>(reply + 16, reply + 128), std::vector<uint8_t>(112, 0xA5));
        // The size is tested first because one row with a reply sends three bytes only. For the
        // firmware query the version stands in bytes 4 to 6 of the reply, here 3, 1, 0.
        if (c.command.size() >= 5 && c.command[3] == 0x02 && c.command[4] == 0x04) {
            EXPECT_EQ(std::vector<uint8_t>(reply + 4, reply + 7), (std::vector<uint8_t>{3, 1, 0}));
        }
    } else {
        EXPECT_EQ(std::vector<uint8_t>(reply, reply + 128), std::vector<uint8_t>(128, 0xA5));
    }
}

INSTANTIATE_TEST_SUITE_P(Exports, HostCommand, ::testing::ValuesIn(kHostCommands),
                         [](const ::testing::TestParamInfo<HostCommandCase>& info) { return info.param.name; });

// A host's reply buffer sized exactly to the wheel's input report: nothing is
// written past it, and for a wheel without input reports nothing at all. The
// buffer is on the heap so that AddressSanitizer sees a write past its end;
// the empty one points just past a one-byte allocation, since the sanitizer
// lets a zero-byte allocation take one byte unseen.
struct ReplyLengthCase {
    const char* name;
    uint16_t inputLength;
    // Whether an input report is asked for at all. A wheel with an input length of 0 gets the
    // command and the pause, but no read follows.
    bool readGoesOut;
};

const ReplyLengthCase kReplyLengths[] = {
    {"NoInputReports", 0, false},
    {"ReportIdOnly", 1, true},
    {"TwoBytes", 2, true},
    {"Whole", 16, true},
};

void PrintTo(const ReplyLengthCase& c, std::ostream* os) { *os << c.name; }

class ExactReplyBuffer : public ExportsTest, public ::testing::WithParamInterface<ReplyLengthCase> {};

TEST_P(ExactReplyBuffer, NothingWrittenPastTheInputReport) {
    const ReplyLengthCase& c = GetParam();
    auto w = Plug("/sim/a", sim::WheelConfig(), c.inputLength, 16);
    ASSERT_EQ(ZELGetNum(), 1);
    ASSERT_EQ(ZELGetID(0, &m_id), ZEL_OK);
    ASSERT_EQ(ZELOpen(m_id), ZEL_OK);
    ClearRecords();

    // At least one byte is allocated. With an input length of 0 the reply pointer is then set one
    // past that byte, a valid pointer that may not be written through.
    std::unique_ptr<unsigned char[]> storage(new unsigned char[c.inputLength ? c.inputLength : 1]);
    unsigned char* reply = storage.get() + (c.inputLength ? 0 : 1);
    std::memset(storage.get(), 0xA5, c.inputLength ? c.inputLength : 1);
    unsigned char query[] = {0x03, 0x7E, 0x5A, 0x02, 0x04};
    EXPECT_EQ(ZELSendCMD(m_id, query, 5, true, reply), ZEL_OK);
    EXPECT_EQ(Bus().Sleeps(), (Unsigneds{200}));
    const auto log = Bus().WireLog(w.device);
    // Two records mean the command and the read of its reply; one means the call went without the
    // read and still returned ZEL_OK.
    ASSERT_EQ(log.size(), c.readGoesOut ? 2u : 1u);
    if (c.readGoesOut) {
        EXPECT_EQ(log[1].kind, hid::WireRecord::Read);
        EXPECT_EQ(std::vector<uint8_t>(reply, reply + c.inputLength), log[1].bytes);
        // The report ID comes first, so even a buffer of a single byte receives it.
        EXPECT_EQ(reply[0], 0x01);
    } else {
        EXPECT_EQ(storage[0], 0xA5);  // the byte in front of the empty buffer
    }
}

INSTANTIATE_TEST_SUITE_P(Exports, ExactReplyBuffer, ::testing::ValuesIn(kReplyLengths),
                         [](const ::testing::TestParamInfo<ReplyLengthCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// What ZELGetNum does to open wheels. Wheel a (ID 0) is open; wheel b (ID 1)
// is open only where the row says so.

enum class After { Open, ClosedKeepsId, Freed };

// Handed to the row's functions by reference, so a change can put a newly plugged wheel in place
// of the old one and the check then looks at the new device.
struct SweepWheels {
    sim::PluggedWheel a, b;
};

struct SweepCase {
    const char* name;
    bool openB;
    // Runs once the wheels are open and before the ZELGetNum under test.
    std::function<void(SweepWheels&)> change;
    int count;
    After a, b;
    // Runs after the common checks and may be null when a row has nothing to add.
    std::function<void(SweepWheels&)> check;
};

// Two things decide an open wheel's fate: the one status poll the sweep sends it, and whether the
// new enumeration lists it. Not being listed closes it and frees its ID even if the poll
// succeeded; a poll that finds it disconnected closes it but leaves the ID while it is listed. A
// general failure or a fault closes nothing.
const SweepCase kSweepCases[] = {
    {"UnchangedWheelStaysOpenAfterOnePoll", false, [](SweepWheels&) {}, 2, After::Open, After::ClosedKeepsId,
     [](SweepWheels& w) { EXPECT_EQ(w.a.wheel->firmware.StatusQueryCount(), 1); }},
    {"UnpluggedWheelClosedAndFreed", false, [](SweepWheels& w) { hid::SimBus::Instance().Remove(w.a.device); }, 1,
     After::Freed, After::ClosedKeepsId, nullptr},
    {"NoWheelLeftClosesEveryWheel", true,
     [](SweepWheels& w) {
         hid::SimBus::Instance().Remove(w.a.device);
         hid::SimBus::Instance().Remove(w.b.device);
     },
     0, After::Freed, After::Freed, nullptr},
    // Still reachable through their open handles, so their position reads
    // succeed; with no wheel listed they are closed all the same.
    {"NoWheelListedClosesReachableWheels", true,
     [](SweepWheels& w) {
         hid::SimBus::Instance().SetFailOpen(w.a.device, true);
         hid::SimBus::Instance().SetFailOpen(w.b.device, true);
     },
     0, After::Freed, After::Freed,
     [](SweepWheels& w) {
         EXPECT_EQ(w.a.wheel->firmware.StatusQueryCount(), 1);
         EXPECT_EQ(w.b.wheel->firmware.StatusQueryCount(), 1);
     }},
    {"ReachableWheelNoLongerListed", false,
     [](SweepWheels& w) { hid::SimBus::Instance().SetFailOpen(w.a.device, true); }, 1, After::Freed,
     After::ClosedKeepsId, nullptr},
    {"DisconnectedPollClosesListedWheel", false,
     [](SweepWheels& w) { hid::SimBus::Instance().FailNextWrite(w.a.device, hid::SimFailure::Disconnected); }, 2,
     After::ClosedKeepsId, After::ClosedKeepsId, nullptr},
    {"GeneralPollFailureKeepsListedWheelOpen", false,
     [](SweepWheels& w) { hid::SimBus::Instance().FailNextWrite(w.a.device, hid::SimFailure::General); }, 2,
     After::Open, After::ClosedKeepsId, nullptr},
    {"FaultedWheelStaysOpenAndIsCleared", false, [](SweepWheels& w) { w.a.wheel->firmware.Fault(3); }, 2, After::Open,
     After::ClosedKeepsId,
     [](SweepWheels& w) {
         // The sweep's poll treats a fault as a position read does: it clears the fault on the
         // wheel and keeps the code 3 for ZELGetHWErrorCode.
         EXPECT_EQ(w.a.wheel->firmware.ClearErrorCount(), 1);
         int hw = 0;
         EXPECT_EQ(ZELGetHWErrorCode(0, &hw), ZEL_OK);
         EXPECT_EQ(hw, 3);
     }},
    {"ReplugAtSamePathClosesButKeepsId", false,
     [](SweepWheels& w) {
         // The old handle is dead while the path lists a wheel again, so the wheel is closed but
         // its ID lives on. Opening ID 0 afterwards has to reach the new device.
         hid::SimBus::Instance().Remove(w.a.device);
         w.a = sim::PlugWheel("/sim/a");
     },
     2, After::ClosedKeepsId, After::ClosedKeepsId,
     [](SweepWheels& w) {
         EXPECT_EQ(ZELOpen(0), ZEL_OK);
         EXPECT_EQ(hid::SimBus::Instance().OpenHandles(w.a.device), 1);
     }},
    {"SweepReissuesMissedMove", false,
     [](SweepWheels& w) {
         // The slot count must be read first or the move to 3 would be refused. One off-target
         // stop is set up, and two seconds let the wheel come to rest there. The sweep's poll then
         // finds it in the wrong slot and sends the move again, so the argument 4, target 3
         // counted from one, appears twice.
         ZEL_INFO info;
         EXPECT_EQ(ZELGetProperty(0, &info), ZEL_OK);
         w.a.wheel->firmware.StopOffTarget(1);
         EXPECT_EQ(ZELSetPosition(0, 3), ZEL_OK);
         hid::SimBus::Instance().AdvanceMs(2000);
     },
     2, After::Open, After::ClosedKeepsId,
     [](SweepWheels& w) {
         EXPECT_EQ(w.a.wheel->firmware.MoveArguments(), (std::vector<int>{4, 4}));
     }},
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

class Sweep : public ExportsTest, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(Sweep, GetNumClosesWheelsWhoseDeviceHasGone) {
    const SweepCase& c = GetParam();
    // The elements of a braced list are evaluated from left to right, so /sim/a is plugged first.
    // The rows rely on it having ID 0.
    SweepWheels w{Plug("/sim/a"), Plug("/sim/b")};
    ASSERT_EQ(ZELGetNum(), 2);
    ASSERT_EQ(ZELOpen(0), ZEL_OK);
    if (c.openB) {
        ASSERT_EQ(ZELOpen(1), ZEL_OK);
    }
    c.change(w);

    EXPECT_EQ(ZELGetNum(), c.count);
    int open = 0;
    for (int id : {0, 1}) {
        const After expected = id == 0 ? c.a : c.b;
        bool dir = false;
        // Reading the direction causes no traffic, so it tells the three outcomes apart without
        // disturbing the poll counts that some rows check afterwards.
        const ZEL_ERROR_CODE code = ZELGetDirection(id, &dir);
        EXPECT_EQ(code, expected == After::Open            ? ZEL_OK
                        : expected == After::ClosedKeepsId ? ZEL_ERR_NOT_OPEN
                                                           : ZEL_ERR_BAD_ID)
            << "ID " << id;
        open += expected == After::Open;
    }
    // Counts handles on the bus and not IDs, which catches a wheel that is reported closed while
    // its handle is still held.
    EXPECT_EQ(Bus().OpenHandles(), open);
    EXPECT_EQ(Bus().TransfersAfterClose(), 0);
    // Has to follow the handle count, because the check of the replugged wheel opens ID 0 again.
    if (c.check) c.check(w);
}

INSTANTIATE_TEST_SUITE_P(Exports, Sweep, ::testing::ValuesIn(kSweepCases),
                         [](const ::testing::TestParamInfo<SweepCase>& info) { return info.param.name; });

}  // namespace
}  // namespace test
}  // namespace zel
