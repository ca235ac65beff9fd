// One failed HID transfer at a time, in every export that talks to the wheel:
// the code each failure gives, what the export hands back, and that the next
// call of the same export works again.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace zel {
namespace test {
namespace {

using Kind = hid::WireRecord::Kind;

// A wheel on the bus that fails its n-th write or n-th read from the moment
// it is armed. The bus fails only the next transfer, so the injector arms the
// bus as soon as transfer n - 1 of that kind has gone through.
class FailingWheel : public hid::SimDeviceModel {
public:
    // Calls are forwarded to a real SimWheel, so transfers that are not picked to fail behave as
    // they would on a healthy wheel.
    explicit FailingWheel(const sim::WheelConfig& config) : wheel(std::make_shared<sim::SimWheel>(config)) {}

    // Counts from the moment of the call, per kind, with n starting at 1. With n = 1 no transfer
    // precedes the target, so the bus is armed here; with n = 3 m_pendingAfter is 2 and the second
    // transfer of that kind arms it. The device field must already hold the bus's number for this
    // wheel, because Inject() addresses the bus with it.
    void Arm(Kind kind, int n, hid::SimFailure failure) {
        m_kind = kind;
        m_failure = failure;
        m_writes = m_reads = 0;
        m_pendingAfter = n - 1;
        if (m_pendingAfter == 0) Inject();
    }

    // Clears both kinds, so a failure that was armed but never met by the call under test cannot
    // hit a later call. The -1 also stops a countdown that is still running.
    void Disarm() {
        m_pendingAfter = -1;
        hid::SimBus::Instance().FailNextWrite(device, hid::SimFailure::None, 0);
        hid::SimBus::Instance().FailNextRead(device, hid::SimFailure::None, 0);
    }

    void OnOutputReport(uint64_t nowMs, const uint8_t* data, size_t length) override {
        // The wheel handles this report before the failure is armed, so transfer n - 1 completes
        // normally and the next one is hit.
        wheel->OnOutputReport(nowMs, data, length);
        // The counter moves only while writes are the armed kind, and its first value is 1, so the
        // idle value -1 of m_pendingAfter can never match.
        if (m_kind == Kind::Write && ++m_writes == m_pendingAfter) Inject();
    }

    bool OnGetInputReport(uint64_t nowMs, uint8_t* data, size_t length) override {
        const bool ok = wheel->OnGetInputReport(nowMs, data, length);
        // Reads are counted whatever the wheel answered, and the answer is passed on unchanged.
        if (m_kind == Kind::Read && ++m_reads == m_pendingAfter) Inject();
        return ok;
    }

    std::shared_ptr<sim::SimWheel> wheel;
    // Set by the test from SimBus::Add(), which needs this object first as its model; hence a
    // public field and not a constructor argument.
    int device = -1;

private:
    void Inject() {
        // Back to idle before arming the bus, so one Arm() injects at most once however many
        // transfers follow.
        m_pendingAfter = -1;
        if (m_kind == Kind::Write)
            hid::SimBus::Instance().FailNextWrite(device, m_failure);
        else
            hid::SimBus::Instance().FailNextRead(device, m_failure);
    }

    Kind m_kind = Kind::Write;
    hid::SimFailure m_failure = hid::SimFailure::None;
    int m_writes = 0, m_reads = 0;
    // Number of the transfer after which to inject, counted within m_kind; -1 means nothing is
    // pending.
    int m_pendingAfter = -1;
};

// What an export hands back, starting from recognisable patterns.
struct Outputs {
    // Patterns that are neither zero nor a plausible result let the checks tell an output left
    // alone from one that was zeroed or filled.
    Outputs() {
        std::memset(&info, 0xCC, sizeof info);
        std::memset(&serial, 0xA5, sizeof serial);
        std::memset(reply, 0xA5, sizeof reply);
    }
    int position = 0x5A5A5A5A;
    ZEL_INFO info;
    unsigned char major = 0xEE, minor = 0xEE, build = 0xEE;
    ZEL_SERIAL serial;
    // Longer than the 16 bytes a reply read fills, so ReplyZeroed can also check that the tail is
    // left alone.
    unsigned char reply[128];
};

// State of one test: the id that ZELGetID gave, the wheel behind it (shared with the bus as its
// model) and the output buffers of the current call.
struct Ctx {
    int id = 0;
    std::shared_ptr<FailingWheel> device;
    sim::WheelFirmware& firmware() { return device->wheel->firmware; }
    Outputs out;
};

std::vector<uint8_t> Serial(const Outputs& o) { return std::vector<uint8_t>(o.serial.Data, o.serial.Data + 8); }
std::vector<int> Version(const Outputs& o) { return {o.major, o.minor, o.build}; }
// Needs an info that ZELGetProperty has filled: the 0xCC pattern holds no terminating zero.
std::string Name(const Outputs& o) { return std::string(o.info.Name); }

// The serial number read back from a wheel built with Standard(), which leaves that part of the
// config at its default.
const std::vector<uint8_t> kSerial = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xFF};

// One export that talks to the wheel, with the state it needs.
struct Exercise {
    const char* name;
    sim::WheelConfig config;
    bool openFirst;                     // open and read the slot count before
    // Runs before the failing call and again before the good one, so it must set up the state anew
    // from whatever the failed call left behind.
    std::function<void(Ctx&)> prepare;  // before every call
    std::function<ZEL_ERROR_CODE(Ctx&)> call;
    // Judges the repeated call. The code it expects is not necessarily ZEL_OK: a faulted or a
    // closed wheel has its own normal result.
    std::function<void(Ctx&, ZEL_ERROR_CODE)> ok;  // a call that met no failure
};

sim::WheelConfig Standard() {
    sim::WheelConfig c;  // 7 slots, firmware 3.1.0
    // Gives the alias AB, which the property exercises expect as "ZEL(AB)" and the SetIdWrite row
    // expects to survive.
    c.alias[0] = 'A';
    c.alias[1] = 'B';
    return c;
}

sim::WheelConfig DualWheel() {
    sim::WheelConfig c = Standard();  // 7 + 5 slots
    // Firmware 16 takes the dual-wheel path: 7 + 5 - 1 = 11 slots once the handshake has read the
    // version, and 7 when it has not.
    c.major = 16;
    return c;
}

void Nothing(Ctx&) {}

const Exercise kGetPosition{"GetPosition",
                            Standard(),
                            true,
                            Nothing,
                            [](Ctx& c) { return ZELGetPosition(c.id, &c.out.position); },
                            [](Ctx& c, ZEL_ERROR_CODE code) {
                                EXPECT_EQ(code, ZEL_OK);
                                EXPECT_EQ(c.out.position, 0);
                            }};

// The healthy sequence is a status write, a status read and then a second write that clears the
// error. The call reports the fault and resets it in one go.
const Exercise kGetPositionFault{"GetPositionOfFaultedWheel",
                                 Standard(),
                                 true,
                                 [](Ctx& c) { c.firmware().Fault(12); },
                                 [](Ctx& c) { return ZELGetPosition(c.id, &c.out.position); },
                                 [](Ctx& c, ZEL_ERROR_CODE code) {
                                     EXPECT_EQ(code, ZEL_ERR_FAULT);
                                     EXPECT_EQ(c.out.position, -1);
                                     // The call itself cleared the fault, which is why prepare has
                                     // to raise it again for each call.
                                     EXPECT_FALSE(c.firmware().Faulted());
                                 }};

// The wheel stopped one slot past 3; the read re-issues the move.
const Exercise kGetPositionReissue{"GetPositionReissuingMove",
                                   Standard(),
                                   true,
                                   [](Ctx& c) {
                                       // Set before the move so that it applies to it: the wheel
                                       // is sent to slot 3 and comes to rest on slot 4.
                                       c.firmware().StopOffTarget(1);
                                       EXPECT_EQ(ZELSetPosition(c.id, 3), ZEL_OK);
                                       // Lets the move finish. The position read then finds a
                                       // wheel at rest on the wrong slot, not one still turning.
                                       hid::SimBus::Instance().AdvanceMs(5000);
                                       hid::SimBus::Instance().ClearSleeps();
                                   },
                                   [](Ctx& c) { return ZELGetPosition(c.id, &c.out.position); },
                                   [](Ctx& c, ZEL_ERROR_CODE code) {
                                       EXPECT_EQ(code, ZEL_OK);
                                       // The wheel is moving again after the re-issue, so the
                                       // position is -1 even though the code is ZEL_OK.
                                       EXPECT_EQ(c.out.position, -1);
                                       // Move arguments count from 1 while the export counts from
                                       // 0, so target slot 3 is sent as 4.
                                       EXPECT_EQ(c.firmware().MoveArguments().back(), 4);
                                   }};

const Exercise kSetPosition{"SetPosition",
                            Standard(),
                            true,
                            Nothing,
                            [](Ctx& c) { return ZELSetPosition(c.id, 3); },
                            [](Ctx& c, ZEL_ERROR_CODE code) {
                                EXPECT_EQ(code, ZEL_OK);
                                // Slot 3 goes out as 4, since the firmware's move argument is the
                                // slot plus one.
                                EXPECT_EQ(c.firmware().MoveArguments().back(), 4);
                            }};

const Exercise kCalibrate{"Calibrate",
                          Standard(),
                          true,
                          Nothing,
                          [](Ctx& c) { return ZELCalibrate(c.id); },
                          [](Ctx& c, ZEL_ERROR_CODE code) {
                              EXPECT_EQ(code, ZEL_OK);
                              // The firmware counts over the whole test. A total of 1 after a
                              // failed and a good call shows that the failed write never reached
                              // it; otherwise this would be 2.
                              EXPECT_EQ(c.firmware().CalibrateCount(), 1);
                          }};

// Sends the same five bytes with or without asking for the reply. The reply buffer is passed in
// both cases, so the no-reply exercise can check that it stays untouched.
ZEL_ERROR_CODE SendFirmwareQuery(Ctx& c, bool readReply) {
    unsigned char query[5] = {0x03, 0x7E, 0x5A, 0x02, 0x04};
    return ZELSendCMD(c.id, query, 5, readReply, c.out.reply);
}

const Exercise kSendNoReply{"SendCmdWithoutReply",
                            Standard(),
                            true,
                            Nothing,
                            [](Ctx& c) { return SendFirmwareQuery(c, false); },
                            [](Ctx& c, ZEL_ERROR_CODE code) {
                                EXPECT_EQ(code, ZEL_OK);
                                // Holds because the test puts fresh patterns into the buffers
                                // before this call.
                                EXPECT_EQ(c.out.reply[0], 0xA5);
                            }};

const Exercise kSendReply{
    "SendCmdWithReply",
    Standard(),
    true,
    Nothing,
    [](Ctx& c) { return SendFirmwareQuery(c, true); },
    [](Ctx& c, ZEL_ERROR_CODE code) {
        EXPECT_EQ(code, ZEL_OK);
        // The three version bytes sit at offsets 4 to 6 of the reply, here 3, 1, 0 for firmware
        // 3.1.0.
        EXPECT_EQ(std::vector<uint8_t>(c.out.reply + 4, c.out.reply + 7), (std::vector<uint8_t>{3, 1, 0}));
    }};

const Exercise kFirmware{"GetFirmwareVersion",
                         Standard(),
                         true,
                         Nothing,
                         [](Ctx& c) { return ZELGetFirmwareVersion(c.id, &c.out.major, &c.out.minor, &c.out.build); },
                         [](Ctx& c, ZEL_ERROR_CODE code) {
                             EXPECT_EQ(code, ZEL_OK);
                             EXPECT_EQ(Version(c.out), (std::vector<int>{3, 1, 0}));
                         }};

const Exercise kSerialNumber{"GetSerialNumber",
                             Standard(),
                             true,
                             Nothing,
                             [](Ctx& c) { return ZELGetSerialNumber(c.id, &c.out.serial); },
                             [](Ctx& c, ZEL_ERROR_CODE code) {
                                 EXPECT_EQ(code, ZEL_OK);
                                 EXPECT_EQ(Serial(c.out), kSerial);
                             }};

const Exercise kSetId{"SetID",
                      Standard(),
                      true,
                      Nothing,
                      [](Ctx& c) {
                          // The initialiser zeroes the rest of the array, which gives the five
                          // trailing zeros expected below.
                          ZEL_ALIAS alias = {{'N', 'E', 'W'}};
                          return ZELSetID(c.id, alias);
                      },
                      [](Ctx& c, ZEL_ERROR_CODE code) {
                          EXPECT_EQ(code, ZEL_OK);
                          EXPECT_EQ(c.firmware().Alias(), (std::vector<uint8_t>{'N', 'E', 'W', 0, 0, 0, 0, 0}));
                      }};

const Exercise kPropertyOpen{"GetPropertyOfOpenWheel",
                             Standard(),
                             true,
                             Nothing,
                             [](Ctx& c) { return ZELGetProperty(c.id, &c.out.info); },
                             [](Ctx& c, ZEL_ERROR_CODE code) {
                                 EXPECT_EQ(code, ZEL_OK);
                                 EXPECT_EQ(Name(c.out), "ZEL(AB)");
                                 EXPECT_EQ(c.out.info.SlotCount, 7);
                             }};

// ZEL_ERR_NOT_OPEN is the normal result here. The name is still filled in, alias included, while
// the slot count stays 0.
const Exercise kPropertyClosed{"GetPropertyOfClosedWheel",
                               Standard(),
                               false,
                               Nothing,
                               [](Ctx& c) { return ZELGetProperty(c.id, &c.out.info); },
                               [](Ctx& c, ZEL_ERROR_CODE code) {
                                   EXPECT_EQ(code, ZEL_ERR_NOT_OPEN);
                                   EXPECT_EQ(Name(c.out), "ZEL(AB)");
                                   EXPECT_EQ(c.out.info.SlotCount, 0);
                               }};

// The handshake decides the dual-wheel layout (slot count 7 + 5 - 1) and the
// serial-number command; both show what it found.
void ExpectHandshake(Ctx& c, bool found) {
    ZEL_INFO info;
    EXPECT_EQ(ZELGetProperty(c.id, &info), ZEL_OK);
    EXPECT_EQ(info.SlotCount, found ? 11 : 7);
    ZEL_SERIAL serial;
    EXPECT_EQ(ZELGetSerialNumber(c.id, &serial), found ? ZEL_OK : ZEL_ERR_UNSUPPORTED);
}

// Closing in prepare makes the second ZELOpen start from a closed wheel, so it goes through the
// handshake again and ExpectHandshake can demand the full result.
const Exercise kOpen{"OpenHandshake",
                     DualWheel(),
                     false,
                     [](Ctx& c) { ZELClose(c.id); },
                     [](Ctx& c) { return ZELOpen(c.id); },
                     [](Ctx& c, ZEL_ERROR_CODE code) {
                         EXPECT_EQ(code, ZEL_OK);
                         ExpectHandshake(c, true);
                     }};

// The failed transfer and what it gives.
enum class Outcome {
    Mapped,  // ZEL_ERR_REMOVED when not connected, ZEL_ERR_GENERAL otherwise
    Fixed,   // the row's code, whatever the failure
};

struct Case {
    const char* name;
    const Exercise* exercise;
    Kind kind;
    // Writes and reads are numbered separately: in a sequence of write, read, write, the last is
    // write 2.
    int n;  // 1st, 2nd ... transfer of that kind within the call
    Outcome outcome;
    // Used only with Outcome::Fixed; Mapped rows carry ZEL_OK as a filler.
    ZEL_ERROR_CODE fixed;
    // The exact sleeps of the failed call, in order. They show how far it got: a query sleeps 200
    // between its write and its read, so a failed write leaves that entry out and a failed read
    // has it.
    std::vector<unsigned> sleeps;
    // May be null when the export hands nothing back.
    std::function<void(Ctx&)> outputs;  // what the failed call handed back
};

void PositionUntouched(Ctx& c) { EXPECT_EQ(c.out.position, 0x5A5A5A5A); }
void ReplyUntouched(Ctx& c) {
    EXPECT_EQ(std::vector<uint8_t>(c.out.reply, c.out.reply + 128), std::vector<uint8_t>(128, 0xA5));
}
// A failed reply read leaves the report ID, then zeros up to the input length.
void ReplyZeroed(Ctx& c) {
    std::vector<uint8_t> expected(128, 0xA5);
    // The input report is 16 bytes: byte 0 becomes 0x01, bytes 1 to 15 become 0, and bytes 16 to
    // 127 keep the 0xA5 pattern.
    std::fill(expected.begin(), expected.begin() + 16, 0);
    expected[0] = 0x01;
    EXPECT_EQ(std::vector<uint8_t>(c.out.reply, c.out.reply + 128), expected);
}
// Builds the check for a property row. Only the pointer to the name is captured, so pass a string
// literal or something else that outlives the table.
std::function<void(Ctx&)> NameAndSlots(const char* name, int slots) {
    return [name, slots](Ctx& c) {
        EXPECT_EQ(Name(c.out), name);
        EXPECT_EQ(c.out.info.SlotCount, slots);
    };
}

// Rows follow the order of transfers within each export. In the re-issue exercise, write 1 and
// read 1 are the position's own status poll, write 2 and read 2 the poll before the move, and
// write 3 the move itself, the same steps SetPosition takes alone. The names become part of test
// names, so they must be unique and contain only letters, digits and underscores.
const Case kCases[] = {
    {"GetPositionStatusWrite", &kGetPosition, Kind::Write, 1, Outcome::Mapped, ZEL_OK, {}, PositionUntouched},
    {"GetPositionStatusRead", &kGetPosition, Kind::Read, 1, Outcome::Mapped, ZEL_OK, {}, PositionUntouched},

    {"FaultStatusWrite", &kGetPositionFault, Kind::Write, 1, Outcome::Mapped, ZEL_OK, {}, PositionUntouched},
    {"FaultStatusRead", &kGetPositionFault, Kind::Read, 1, Outcome::Mapped, ZEL_OK, {}, PositionUntouched},
    {"FaultClearErrorWrite",
     &kGetPositionFault,
     Kind::Write,
     2,
     Outcome::Mapped,
     ZEL_OK,
     {},
     [](Ctx& c) {
         // The transfer error takes the place of the fault result, so the position is not set to
         // -1 either.
         PositionUntouched(c);
         // The clearing command never arrived, so the wheel keeps its fault.
         EXPECT_TRUE(c.firmware().Faulted());
     }},

    // A failed re-issue is not reported: the read still gives -1.
    {"ReissueStatusWrite", &kGetPositionReissue, Kind::Write, 1, Outcome::Mapped, ZEL_OK, {}, PositionUntouched},
    {"ReissueStatusRead", &kGetPositionReissue, Kind::Read, 1, Outcome::Mapped, ZEL_OK, {}, PositionUntouched},
    {"ReissueMovePollWrite",
     &kGetPositionReissue,
     Kind::Write,
     2,
     Outcome::Fixed,
     ZEL_OK,
     {},
     [](Ctx& c) { EXPECT_EQ(c.out.position, -1); }},
    {"ReissueMovePollRead",
     &kGetPositionReissue,
     Kind::Read,
     2,
     Outcome::Fixed,
     ZEL_OK,
     {},
     [](Ctx& c) { EXPECT_EQ(c.out.position, -1); }},
    {"ReissueMoveWrite",
     &kGetPositionReissue,
     Kind::Write,
     3,
     Outcome::Fixed,
     ZEL_OK,
     {},
     [](Ctx& c) { EXPECT_EQ(c.out.position, -1); }},

    {"SetPositionStatusWrite", &kSetPosition, Kind::Write, 1, Outcome::Mapped, ZEL_OK, {}, nullptr},
    {"SetPositionStatusRead", &kSetPosition, Kind::Read, 1, Outcome::Mapped, ZEL_OK, {}, nullptr},
    {"SetPositionMoveWrite", &kSetPosition, Kind::Write, 2, Outcome::Mapped, ZEL_OK, {}, nullptr},

    {"CalibrateWrite", &kCalibrate, Kind::Write, 1, Outcome::Mapped, ZEL_OK, {}, nullptr},

    {"SendCmdWithoutReplyWrite", &kSendNoReply, Kind::Write, 1, Outcome::Mapped, ZEL_OK, {}, ReplyUntouched},
    {"SendCmdWithReplyWrite", &kSendReply, Kind::Write, 1, Outcome::Mapped, ZEL_OK, {}, ReplyUntouched},
    {"SendCmdWithReplyRead", &kSendReply, Kind::Read, 1, Outcome::Fixed, ZEL_OK, {200}, ReplyZeroed},

    {"FirmwareWrite",
     &kFirmware,
     Kind::Write,
     1,
     Outcome::Mapped,
     ZEL_OK,
     {},
     [](Ctx& c) {
         // The query failed before any reply was awaited, so the three bytes keep their pattern.
         // The serial number differs: its buffer is zeroed even when the write fails.
         EXPECT_EQ(Version(c.out), (std::vector<int>{0xEE, 0xEE, 0xEE}));
     }},
    {"FirmwareRead",
     &kFirmware,
     Kind::Read,
     1,
     Outcome::Fixed,
     ZEL_OK,
     {200},
     [](Ctx& c) {
         // A failed reply read is not reported. The code is ZEL_OK and the version comes from the
         // zeroed reply, as 0.0.0.
         EXPECT_EQ(Version(c.out), (std::vector<int>{0, 0, 0}));
     }},

    {"SerialWrite",
     &kSerialNumber,
     Kind::Write,
     1,
     Outcome::Mapped,
     ZEL_OK,
     {},
     [](Ctx& c) { EXPECT_EQ(Serial(c.out), std::vector<uint8_t>(8, 0)); }},
    {"SerialRead",
     &kSerialNumber,
     Kind::Read,
     1,
     Outcome::Fixed,
     ZEL_OK,
     {200},
     [](Ctx& c) { EXPECT_EQ(Serial(c.out), std::vector<uint8_t>(8, 0)); }},

    {"SetIdWrite",
     &kSetId,
     Kind::Write,
     1,
     Outcome::Mapped,
     ZEL_OK,
     {},
     [](Ctx& c) {
         // The old alias is still in place, padded with zeros to 8 bytes.
         EXPECT_EQ(c.firmware().Alias(), (std::vector<uint8_t>{'A', 'B', 0, 0, 0, 0, 0, 0}));
     }},

    // Open wheel: alias query and reply, then the slot count's status poll.
    // A failed alias step only drops the alias from the name.
    {"PropertyOpenAliasWrite", &kPropertyOpen, Kind::Write, 1, Outcome::Fixed, ZEL_OK, {100}, NameAndSlots("ZEL", 7)},
    {"PropertyOpenAliasRead",
     &kPropertyOpen,
     Kind::Read,
     1,
     Outcome::Fixed,
     ZEL_OK,
     {200, 100},
     NameAndSlots("ZEL", 7)},
    {"PropertyOpenSlotCountWrite",
     &kPropertyOpen,
     Kind::Write,
     2,
     Outcome::Mapped,
     ZEL_OK,
     {200, 100},
     NameAndSlots("ZEL(AB)", 0)},
    {"PropertyOpenSlotCountRead",
     &kPropertyOpen,
     Kind::Read,
     2,
     Outcome::Mapped,
     ZEL_OK,
     {200, 100},
     NameAndSlots("ZEL(AB)", 0)},

    // Closed wheel: the short opening's handshake, then the alias query.
    // Nothing is reported; a failed handshake leaves no alias command.
    {"PropertyClosedHandshakeWrite",
     &kPropertyClosed,
     Kind::Write,
     1,
     Outcome::Fixed,
     ZEL_ERR_NOT_OPEN,
     {},
     NameAndSlots("ZEL", 0)},
    {"PropertyClosedHandshakeRead",
     &kPropertyClosed,
     Kind::Read,
     1,
     Outcome::Fixed,
     ZEL_ERR_NOT_OPEN,
     {200},
     NameAndSlots("ZEL", 0)},
    {"PropertyClosedAliasWrite",
     &kPropertyClosed,
     Kind::Write,
     2,
     Outcome::Fixed,
     ZEL_ERR_NOT_OPEN,
     {200, 100},
     NameAndSlots("ZEL", 0)},
    {"PropertyClosedAliasRead",
     &kPropertyClosed,
     Kind::Read,
     2,
     Outcome::Fixed,
     ZEL_ERR_NOT_OPEN,
     {200, 200, 100},
     NameAndSlots("ZEL", 0)},

    // The wheel opens all the same, as firmware 0.0.0.
    {"OpenHandshakeWrite",
     &kOpen,
     Kind::Write,
     1,
     Outcome::Fixed,
     ZEL_OK,
     {},
     [](Ctx& c) { ExpectHandshake(c, false); }},
    {"OpenHandshakeRead",
     &kOpen,
     Kind::Read,
     1,
     Outcome::Fixed,
     ZEL_OK,
     {200},
     [](Ctx& c) { ExpectHandshake(c, false); }},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case. It
// makes a failing test print the row's name and not the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The parameter is the pair that Combine() produces: a row of the table and the way its transfer
// fails.
class FaultInjection : public SimFixture, public ::testing::WithParamInterface<std::tuple<Case, hid::SimFailure>> {};

TEST_P(FaultInjection, OneFailedTransfer) {
    const Case& row = std::get<0>(GetParam());
    const hid::SimFailure failure = std::get<1>(GetParam());
    const Exercise& ex = *row.exercise;

    Ctx c;
    c.device = std::make_shared<FailingWheel>(ex.config);
    hid::SimInterfaceConfig config;
    config.path = "/sim/a";
    config.vendorId = ZEL_VENDOR_ID;
    config.productId = ZEL_PRODUCT_ID_1;
    config.model = c.device;
    // Must come before Arm(), which uses this number to tell the bus which device to fail.
    c.device->device = Bus().Add(config);
    // With exactly one wheel found, index 0 below can only be the one just added.
    ASSERT_EQ(ZELGetNum(), 1);
    ASSERT_EQ(ZELGetID(0, &c.id), ZEL_OK);
    if (ex.openFirst) {
        ASSERT_EQ(ZELOpen(c.id), ZEL_OK);
        // A local, so that the patterns in c.out.info are still intact when the call under test
        // runs.
        ZEL_INFO info;
        ASSERT_EQ(ZELGetProperty(c.id, &info), ZEL_OK);
    }
    // Comes before the logs are cleared and the failure is armed, because prepare may talk to the
    // wheel itself, as the re-issue exercise does with ZELSetPosition. Those transfers must not
    // count towards n.
    ex.prepare(c);
    Bus().ClearWireLog();
    Bus().ClearSleeps();

    c.device->Arm(row.kind, row.n, failure);
    const ZEL_ERROR_CODE code = ex.call(c);
    // Directly after the call, so that the checks and the repeated call below meet a working bus.
    c.device->Disarm();
    // For example, GetPositionStatusWrite expects ZEL_ERR_REMOVED when disconnected and
    // ZEL_ERR_GENERAL otherwise, while SendCmdWithReplyRead expects ZEL_OK for both.
    const ZEL_ERROR_CODE expected = row.outcome == Outcome::Fixed              ? row.fixed
                                    : failure == hid::SimFailure::Disconnected ? ZEL_ERR_REMOVED
                                                                               : ZEL_ERR_GENERAL;
    EXPECT_EQ(code, expected);
    // Compared before the row's output check, which may call exports that add sleeps of their own.
    EXPECT_EQ(Bus().Sleeps(), row.sleeps);

    // Exactly the intended transfer failed: the call did make it.
    int seen = 0, failed = 0, failedAt = 0;
    // For a row with n = 2, the first transfer of the kind must be ok and the second not, giving
    // failed = 1 and failedAt = 2. If the export stopped making the second one, failed would stay
    // 0 and the row would no longer pass unnoticed.
    for (const auto& r : Bus().WireLog(c.device->device)) {
        if (r.kind != row.kind) continue;
        ++seen;
        if (!r.ok) {
            ++failed;
            failedAt = seen;
        }
    }
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(failedAt, row.n);
    // Only after the wire log has been read: ExpectHandshake adds transfers to it.
    if (row.outputs) row.outputs(c);

    // The next call of the same export works.
    c.out = Outputs();
    ex.prepare(c);
    ex.ok(c, ex.call(c));

    ZELClose(c.id);
    // No handle may be left over from either call, including the ones ZELGetProperty opens briefly
    // on a closed wheel.
    EXPECT_EQ(Bus().OpenHandles(), 0);
    EXPECT_EQ(Bus().TransfersAfterClose(), 0);
}

// Every value other than Disconnected maps to the same suffix. A third failure in the list below
// needs its own name here, because GoogleTest rejects duplicate test names.
std::string FailureName(hid::SimFailure f) { return f == hid::SimFailure::Disconnected ? "NotConnected" : "General"; }

// Runs each row with both failures, for example as GetPositionStatusWrite_NotConnected and
// GetPositionStatusWrite_General.
INSTANTIATE_TEST_SUITE_P(Exports, FaultInjection,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(hid::SimFailure::Disconnected, hid::SimFailure::General)),
                         [](const ::testing::TestParamInfo<std::tuple<Case, hid::SimFailure>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    FailureName(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace test
}  // namespace zel
