// CFilterWheel: finding and opening the wheel, the firmware handshake, Close,
// and the locked report exchange SendCMD.
#include <thread>

#include "controller_fixture.h"

namespace zel {
namespace test {

using WheelLifecycle = ControllerFixture;

// ---------------------------------------------------------------------------
// Open

struct OpenRefusal {
    // Path rows leave the change empty and vary the path asked for; the other rows ask for the
    // right path and spoil one property of the interface.
    std::string name;
    std::function<void(hid::SimInterfaceConfig&)> change;  // applied to a wheel at /sim/wheel
    const char* openPath;
};

class OpenRefused : public ControllerFixture, public ::testing::WithParamInterface<OpenRefusal> {};

// Whichever step of Open refuses, the outcome is the same: it returns false, holds no handle and
// sends no firmware query. The model would answer as 3.1.0, so the silence on the wire comes from
// the controller and not from the wheel.
TEST_P(OpenRefused, LeavesNothingOpenAndWritesNothing) {
    hid::SimInterfaceConfig c;
    c.path = kPath;
    c.vendorId = ZEL_VENDOR_ID;
    c.productId = ZEL_PRODUCT_ID_1;
    c.model = std::make_shared<ScriptedWheel>(3, 1, 0);
    // An empty std::function throws when called, so the rows without a change have to be skipped.
    if (GetParam().change) GetParam().change(c);
    device = Bus().Add(c);

    CFilterWheel w;
    EXPECT_FALSE(w.Open(GetParam().openPath));
    EXPECT_FALSE(w.IsOpen());
    // This matters most for the rows that fail after the interface was opened, such as missing
    // capabilities or reports that are too long: Open has to give the handle back on those ways
    // out as well.
    EXPECT_EQ(Bus().OpenHandles(device), 0);
    EXPECT_TRUE(Bus().WireLog().empty());
    EXPECT_TRUE(Sleeps().empty());
    const uint8_t query[] = {0x03, 0x7E, 0x5A, 0x02, 0x04};
    // A refused Open leaves the controller as one that was never opened, so an exchange is turned
    // down before anything is written.
    EXPECT_EQ(w.SendCMD(query, 5, false, nullptr), ZEL_ERR_BAD_ID);
}

// The path has to match in full and in case: a prefix in either direction is no match. The length
// rows use 129, one more than the buffers hold; 128 is accepted in the suite below.
INSTANTIATE_TEST_SUITE_P(
    Open, OpenRefused,
    ::testing::Values(
        OpenRefusal{"NoInterfaceHasThePath", nullptr, "/sim/other"},
        OpenRefusal{"PathDiffersInCaseOnly", nullptr, "/sim/Wheel"},
        OpenRefusal{"PathIsAPrefixOfTheWheels", nullptr, "/sim/whee"},
        OpenRefusal{"WheelsPathIsAPrefixOfIt", nullptr, "/sim/wheel0"},
        OpenRefusal{"ForeignVendor", [](hid::SimInterfaceConfig& c) { c.vendorId = 0x046D; }, kPath},
        OpenRefusal{"ForeignProduct", [](hid::SimInterfaceConfig& c) { c.productId = 0x1234; }, kPath},
        OpenRefusal{"AttributesUnreadable", [](hid::SimInterfaceConfig& c) { c.failAttributes = true; }, kPath},
        OpenRefusal{"InterfaceWillNotOpen", [](hid::SimInterfaceConfig& c) { c.failOpen = true; }, kPath},
        OpenRefusal{"NoPreparsedData", [](hid::SimInterfaceConfig& c) { c.failPreparsed = true; }, kPath},
        OpenRefusal{"NoCapabilities", [](hid::SimInterfaceConfig& c) { c.failCaps = true; }, kPath},
        // No exchange may run past the 128-byte report buffers.
        OpenRefusal{"InputReportLongerThanBuffers", [](hid::SimInterfaceConfig& c) { c.inputLength = 129; }, kPath},
        OpenRefusal{"OutputReportLongerThanBuffers", [](hid::SimInterfaceConfig& c) { c.outputLength = 129; }, kPath}),
    CaseName());

// The values that may differ between wheels Open must accept: either product id and report lengths
// within the limits.
struct OpenAccept {
    std::string name;
    uint16_t productId;
    uint16_t inputLength;
    uint16_t outputLength;
};

class OpenAccepted : public ControllerFixture, public ::testing::WithParamInterface<OpenAccept> {};

// The handshake runs with the device's own report lengths.
TEST_P(OpenAccepted, HandshakesWithTheDevicesReportLengths) {
    // The interface is described field by field because the product id and both report lengths
    // change from row to row.
    hid::SimInterfaceConfig c;
    c.path = kPath;
    c.vendorId = ZEL_VENDOR_ID;
    c.productId = GetParam().productId;
    c.inputLength = GetParam().inputLength;
    c.outputLength = GetParam().outputLength;
    model = std::make_shared<ScriptedWheel>(3, 1, 0);
    c.model = model;
    device = Bus().Add(c);

    CFilterWheel w;
    ASSERT_TRUE(w.Open(kPath));
    EXPECT_TRUE(w.IsOpen());
    EXPECT_STREQ(w.Path(), kPath);
    // One handle remains: the one opened while searching has been closed again.
    EXPECT_EQ(Bus().OpenHandles(device), 1);
    ASSERT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Writes()[0], Report({0x03, 0x7E, 0x5A, 0x02, 0x04}, GetParam().outputLength));
    ASSERT_EQ(model->Requests().size(), 1u);
    // The read is sized by the input report length, independently of the output length used for
    // the write; the last row, with 16 in and 12 out, would show a mix-up.
    EXPECT_EQ(model->Requests()[0], ReadRequest(GetParam().inputLength));
    EXPECT_TRUE(w.ExtendedCmds());  // 3.1.0 arrived in the reply
}

// These are the edges of what Open accepts. 128 fills the buffers exactly. At the short end, the
// serial number reaches up to reply byte 15 and so needs 16 bytes of input, and an alias write
// takes 4 + 8 = 12 bytes of output.
INSTANTIATE_TEST_SUITE_P(Open, OpenAccepted,
                         ::testing::Values(OpenAccept{"FirstProductId", ZEL_PRODUCT_ID_1, 16, 16},
                                           OpenAccept{"SecondProductId", ZEL_PRODUCT_ID_2, 16, 16},
                                           OpenAccept{"ReportsAsLongAsTheBuffers", ZEL_PRODUCT_ID_1, 128, 128},
                                           OpenAccept{"ShortestReportsTheLayoutsNeed", ZEL_PRODUCT_ID_1, 16, 12}),
                         CaseName());

// Every interface the search opens before the match is closed again, the other
// wheel's included, and nothing after the match is opened at all.
TEST_F(WheelLifecycle, OpenSearchKeepsOnlyTheMatchOpen) {
    // The order of plugging in is part of the test: the search passes the mouse and wheelB before
    // it reaches the match, and wheelC comes after it.
    const int other = PlugOther("/sim/mouse");
    const int otherWheel = Plug("/sim/wheelB").device;
    model = std::make_shared<ScriptedWheel>(3, 1, 0);
    device = PlugModel(kPath, model);
    const int after = Plug("/sim/wheelC").device;

    CFilterWheel w;
    ASSERT_TRUE(w.Open(kPath));
    // The bus tells paths only through a handle: each interface on the way is
    // opened shared once to read it, and only the match is then claimed.
    EXPECT_EQ(Bus().TotalOpens(other), 1);
    EXPECT_EQ(Bus().TotalOpens(otherWheel), 1);
    // One open to read the path and one to claim the wheel. The interfaces passed on the way have
    // just the first, and wheelC, behind the match, has none.
    EXPECT_EQ(Bus().TotalOpens(device), 2);
    EXPECT_EQ(Bus().TotalOpens(after), 0);
    EXPECT_EQ(Bus().OpenHandles(other), 0);
    EXPECT_EQ(Bus().OpenHandles(otherWheel), 0);
    EXPECT_EQ(Bus().OpenHandles(device), 1);
    // Being looked at is not being talked to: a wheel with a different path gets no firmware
    // query, so a search cannot disturb one that another program is using.
    EXPECT_TRUE(SimFixture::Writes(otherWheel).empty());
    EXPECT_EQ(Writes().size(), 1u);
}

// True here means that the controller is open, not that it is open on the path given: the second
// call names another wheel that is present, and still succeeds without switching to it. A caller
// has to Close first to change wheels.
TEST_F(WheelLifecycle, OpenOnAnOpenControllerDoesNothing) {
    OpenScripted();
    Plug("/sim/second");
    // Taken after the first open, so the check below counts just what the two further calls add.
    const int opens = Bus().TotalOpens(device);

    EXPECT_TRUE(wheel->Open(kPath));
    EXPECT_TRUE(wheel->Open("/sim/second"));  // stays on the wheel it has
    EXPECT_EQ(Bus().TotalOpens(device), opens);
    EXPECT_STREQ(wheel->Path(), kPath);
    EXPECT_TRUE(Bus().WireLog().empty());
    EXPECT_TRUE(Sleeps().empty());
}

// The controller is opened in the test itself, because OpenScripted leaves the handshake out of
// the logs and here the handshake is what is looked at.
TEST_F(WheelLifecycle, OpenHandshakeIsOneFirmwareQueryAndSetsTheStartingFields) {
    model = std::make_shared<ScriptedWheel>(3, 1, 0);
    device = PlugModel(kPath, model);
    CFilterWheel w;
    ASSERT_TRUE(w.Open(kPath));

    const auto log = Bus().WireLog(device);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].kind, hid::WireRecord::Write);
    EXPECT_EQ(log[0].bytes, Report({0x03, 0x7E, 0x5A, 0x02, 0x04}, 16));
    EXPECT_EQ(log[1].kind, hid::WireRecord::Read);
    EXPECT_EQ(log[1].timeMs - log[0].timeMs, 200u);  // the wheel needs its 200 ms before the reply
    EXPECT_EQ(Sleeps(), std::vector<unsigned>{200});

    // The handshake asks for nothing but the firmware version, so positions and slot count are
    // still unknown after Open. The first status has to come from a later request.
    EXPECT_EQ(w.TargetPos(), POS_NONE);
    EXPECT_EQ(w.SlotCount(), POS_NONE);
    EXPECT_EQ(w.LastPos(), POS_NONE);
    EXPECT_EQ(w.RetryCount(), 0);
    EXPECT_EQ(w.HwError(), 0);
    EXPECT_FALSE(w.Bidirectional());
    EXPECT_EQ(w.RepeatLimit(), 3);
    EXPECT_TRUE(w.AutoClearError());
}

// A firmware version and the two flags that the handshake must derive from it.
struct Handshake {
    std::string name;
    uint8_t major, minor, build;
    bool dualWheel;
    bool extendedCmds;
};

// Checks the flags through the real handshake: the version travels in the wheel's reply, so
// decoding and threshold are tested together.
class HandshakeVersion : public ControllerFixture, public ::testing::WithParamInterface<Handshake> {};

// The version test weighs the parts (100, 10, 1) instead of comparing them in
// turn, and the dual-wheel layout starts at major 16.
TEST_P(HandshakeVersion, SelectsLayoutAndExtendedCommands) {
    const Handshake& h = GetParam();
    OpenScripted(h.major, h.minor, h.build);
    EXPECT_EQ(wheel->DualWheel(), h.dualWheel);
    EXPECT_EQ(wheel->ExtendedCmds(), h.extendedCmds);
}

INSTANTIATE_TEST_SUITE_P(
    Open, HandshakeVersion,
    ::testing::Values(Handshake{"V0_0_0", 0, 0, 0, false, false}, Handshake{"V3_0_8", 3, 0, 8, false, false},
                      Handshake{"V3_0_9", 3, 0, 9, false, true}, Handshake{"V3_1_0", 3, 1, 0, false, true},
                      Handshake{"V2_11_0", 2, 11, 0, false, true}, Handshake{"V2_10_8", 2, 10, 8, false, false},
                      Handshake{"V0_30_9", 0, 30, 9, false, true}, Handshake{"V0_0_255", 0, 0, 255, false, false},
                      Handshake{"V15_0_0", 15, 0, 0, false, true}, Handshake{"V16_0_0", 16, 0, 0, true, true},
                      Handshake{"V255_255_255", 255, 255, 255, true, true}),
    CaseName());

// A way for the handshake to fail, and the pauses it leaves: none if the write fails, 200 ms if
// the reply is lost after it.
struct HandshakeFault {
    std::string name;
    bool failWrite;
    hid::SimFailure failure;  // None: the wheel writes its reply, then fails the read
    std::vector<unsigned> sleeps;
};

class HandshakeFailure : public ControllerFixture, public ::testing::WithParamInterface<HandshakeFault> {};

// A wheel that does not answer the firmware query is still open, read as
// 0.0.0 for the life of the controller, whatever it would answer later.
TEST_P(HandshakeFailure, OpensAsVersionZero) {
    model = std::make_shared<ScriptedWheel>(16, 1, 0);  // dual-wheel, extended, had it answered
    device = PlugModel(kPath, model);
    // The failure has to be armed before Open, since the handshake runs inside it. The None row
    // goes through the model, which fills in its reply before it fails; the bus failures below and
    // above give the controller no reply.
    if (GetParam().failWrite)
        Bus().FailNextWrite(device, GetParam().failure);
    else if (GetParam().failure == hid::SimFailure::None)
        model->FailReadsAfterWriting(1);
    else
        Bus().FailNextRead(device, GetParam().failure);

    CFilterWheel w;
    // Open succeeds even if the device is reported gone during the handshake, so a true result
    // does not prove that the wheel answers.
    ASSERT_TRUE(w.Open(kPath));
    EXPECT_TRUE(w.IsOpen());
    EXPECT_EQ(Sleeps(), GetParam().sleeps);
    // Both flags would be true for 16.1.0. This holds in the broken-off row too, where the reply
    // bytes had been written before the read failed: a failed read counts as zeros, not as
    // whatever has arrived.
    EXPECT_FALSE(w.DualWheel());
    EXPECT_FALSE(w.ExtendedCmds());
    EXPECT_EQ(w.TargetPos(), POS_NONE);
    EXPECT_EQ(w.SlotCount(), POS_NONE);
    EXPECT_EQ(w.LastPos(), POS_NONE);

    unsigned char major = 0, minor = 0, build = 0;
    // The failure was used up by the handshake, so this query gets the real version. The caller
    // sees major 16, yet the layout stays as the handshake set it.
    ASSERT_EQ(w.GetFirmwareVersion(&major, &minor, &build), ZEL_OK);
    EXPECT_EQ(major, 16);
    EXPECT_FALSE(w.DualWheel());
    ZEL_SERIAL serial;
    // The refusal rests on the stored flag and not on the version just read; closing and opening
    // again is what runs a new handshake.
    EXPECT_EQ(w.GetSerialNumber(&serial), ZEL_ERR_UNSUPPORTED);
}

INSTANTIATE_TEST_SUITE_P(
    Open, HandshakeFailure,
    ::testing::Values(HandshakeFault{"WriteFails", true, hid::SimFailure::General, {}},
                      HandshakeFault{"WriteFindsDeviceGone", true, hid::SimFailure::Disconnected, {}},
                      HandshakeFault{"ReplyNotRead", false, hid::SimFailure::General, {200}},
                      HandshakeFault{"ReplyFindsDeviceGone", false, hid::SimFailure::Disconnected, {200}},
                      HandshakeFault{"ReadBrokenOffAfterTheReply", false, hid::SimFailure::None, {200}}),
    CaseName());

// ---------------------------------------------------------------------------
// Close, and controllers without a device

TEST_F(WheelLifecycle, CloseReleasesTheDeviceOnceAndDestructionAfterItTouchesNothing) {
    // Close, a second Close and the destructor run one after another on the same controller. Just
    // the first has a handle to release, and the later ones must neither reopen the device nor use
    // the handle that is gone.
    OpenScripted();
    const int opens = Bus().TotalOpens(device);
    EXPECT_EQ(Bus().OpenHandles(device), 1);
    wheel->Close();
    EXPECT_FALSE(wheel->IsOpen());
    EXPECT_EQ(Bus().OpenHandles(device), 0);
    wheel->Close();
    wheel.reset();
    EXPECT_EQ(Bus().OpenHandles(device), 0);
    EXPECT_EQ(Bus().TotalOpens(device), opens) << "closing opened the device again";
    EXPECT_TRUE(Bus().WireLog().empty());
    EXPECT_EQ(Bus().TransfersAfterClose(), 0);
}

// Here no Close comes first, so the destructor alone has to give the handle back. It does so
// silently: the wheel is sent no farewell command.
TEST_F(WheelLifecycle, DestroyingAnOpenControllerReleasesTheDevice) {
    OpenScripted();
    wheel.reset();
    EXPECT_EQ(Bus().OpenHandles(device), 0);
    EXPECT_TRUE(Bus().WireLog().empty());
}

// Unplugging does not close the handle for the controller. It stays the controller's to release,
// and Close must do so without trying to reach the device.
TEST_F(WheelLifecycle, CloseAfterUnplugStillReleasesTheHandle) {
    OpenScripted();
    Bus().Remove(device);
    wheel->Close();
    EXPECT_EQ(Bus().OpenHandles(device), 0);
    EXPECT_EQ(Bus().TransfersAfterClose(), 0);
}

// Four ways to hold a controller without a device: no Open at all, an Open that found nothing, and
// Close after a handshake with firmware that lacks or has the extended commands. The last two
// differ because the handshake result outlives Close.
enum class NoDevice { Created, NotFound, Closed, ClosedExtended };

struct NoDeviceCase {
    std::string name;
    NoDevice state;
};

class WithoutDevice : public ControllerFixture, public ::testing::WithParamInterface<NoDeviceCase> {};

// Every operation that talks to the wheel refuses with ZEL_ERR_BAD_ID, writes
// none of its outputs and sends nothing. The serial-number and alias reads
// first ask whether the firmware has them, which only a handshake can say.
TEST_P(WithoutDevice, EveryOperationRefusesWithBadId) {
    const NoDevice state = GetParam().state;
    // Build 9 gives 309 and build 8 gives 308, so just the ClosedExtended state leaves the
    // extended flag set.
    model = std::make_shared<ScriptedWheel>(3, 0, state == NoDevice::ClosedExtended ? 9 : 8);
    // The wheel is plugged in for every state, so a refusal comes from the controller having no
    // handle and not from an empty bus.
    device = PlugModel(kPath, model);
    wheel = std::make_unique<CFilterWheel>();
    if (state == NoDevice::NotFound) {
        ASSERT_FALSE(wheel->Open("/sim/absent"));
    }
    if (state == NoDevice::Closed || state == NoDevice::ClosedExtended) {
        ASSERT_TRUE(wheel->Open(kPath));
        wheel->Close();
    }
    const bool extended = state == NoDevice::ClosedExtended;
    // Clears the traffic and pauses of the handshake in the two closed states; the empty wire log
    // checked at the end must speak for the refused operations alone.
    Forget();

    CFilterWheel& w = *wheel;
    EXPECT_FALSE(w.IsOpen());
    EXPECT_EQ(w.PollStatus(), ZEL_ERR_BAD_ID);
    // 77 is an arbitrary marker: finding it afterwards shows that the refused call did not write
    // to its output.
    int position = 77;
    EXPECT_EQ(w.GetPosition(&position), ZEL_ERR_BAD_ID);
    EXPECT_EQ(position, 77);
    EXPECT_EQ(w.SetPosition(0, true), ZEL_ERR_BAD_ID);
    int slots = 77;
    EXPECT_EQ(w.GetSlotCount(&slots), ZEL_ERR_BAD_ID);
    EXPECT_EQ(slots, 77);
    EXPECT_EQ(w.Calibrate(), ZEL_ERR_BAD_ID);

    const uint8_t query[] = {0x03, 0x7E, 0x5A, 0x02, 0x04};
    uint8_t reply[128];
    std::memset(reply, 0xEE, sizeof reply);
    EXPECT_EQ(w.SendCMD(query, 5, true, reply), ZEL_ERR_BAD_ID);
    // The whole buffer is compared, first byte included: the refusal comes before the buffer is
    // prepared for a read, which would have set a report id and zeros.
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + 128), std::vector<uint8_t>(128, 0xEE));

    unsigned char major = 7, minor = 7, build = 7;
    EXPECT_EQ(w.GetFirmwareVersion(&major, &minor, &build), ZEL_ERR_BAD_ID);
    EXPECT_EQ(major + minor + build, 21);

    ZEL_SERIAL serial;
    std::memset(&serial, 0xEE, sizeof serial);
    // The firmware check comes before the device check, so a controller without the extended flag
    // answers ZEL_ERR_UNSUPPORTED even though it has no device either. The serial and the alias
    // are zeroed under both codes.
    EXPECT_EQ(w.GetSerialNumber(&serial), extended ? ZEL_ERR_BAD_ID : ZEL_ERR_UNSUPPORTED);
    EXPECT_EQ(std::vector<uint8_t>(serial.Data, serial.Data + 8), std::vector<uint8_t>(8, 0));

    ZEL_ALIAS alias;
    std::memset(&alias, 0xEE, sizeof alias);
    EXPECT_EQ(w.GetAlias(&alias), extended ? ZEL_ERR_BAD_ID : ZEL_ERR_UNSUPPORTED);
    EXPECT_EQ(std::vector<uint8_t>(alias.Data, alias.Data + 8), std::vector<uint8_t>(8, 0));
    // SetAlias makes no firmware check, so it reports the missing device in all four states.
    EXPECT_EQ(w.SetAlias(alias), ZEL_ERR_BAD_ID);

    EXPECT_TRUE(Bus().WireLog().empty());
    EXPECT_EQ(Bus().TransfersAfterClose(), 0);
    EXPECT_EQ(Bus().OpenHandles(device), 0);
    // The alias read keeps its pause even when the exchange was refused; an
    // unsupported alias read returns at once.
    EXPECT_EQ(Sleeps(), extended ? std::vector<unsigned>{100} : std::vector<unsigned>{});
}

// The first three rows expect ZEL_ERR_UNSUPPORTED from the serial and alias reads, the last one
// ZEL_ERR_BAD_ID.
INSTANTIATE_TEST_SUITE_P(Close, WithoutDevice,
                         ::testing::Values(NoDeviceCase{"NeverOpened", NoDevice::Created},
                                           NoDeviceCase{"OpenFoundNoWheel", NoDevice::NotFound},
                                           NoDeviceCase{"Closed", NoDevice::Closed},
                                           NoDeviceCase{"ClosedWithExtendedFirmware", NoDevice::ClosedExtended}),
                         CaseName());

// ---------------------------------------------------------------------------
// SendCMD

enum class ReplyAfter { Untouched, DeviceReply, IdThenZeros };

// One call of SendCMD with the failure to inject, and everything it may leave behind: the report
// on the wire, the result, the pauses and the state of the reply buffer.
struct SendCase {
    std::string name;
    std::vector<uint8_t> command;
    // Kept apart from the size of the command, so that a row can pass fewer bytes than the buffer
    // holds, none, or a negative number.
    int length;
    uint16_t outputLength;
    uint16_t inputLength;
    // Whether a reply is asked for and whether a buffer is passed are set separately: a read goes
    // out when both are true, and with either missing the exchange ends after its write and pause.
    bool readReply;
    bool replyBuffer;
    bool failWrite;
    bool failRead;
    hid::SimFailure failure;       // None with failRead: the wheel writes its reply, then fails the read
    std::vector<uint8_t> written;  // the one report expected on the wire
    ZEL_ERROR_CODE result;
    std::vector<unsigned> sleeps;
    // Also tells the test whether a read is expected: Untouched stands for no read, the other two
    // for one that worked or failed.
    ReplyAfter reply;
};

class SendCmd : public ControllerFixture, public ::testing::WithParamInterface<SendCase> {};

namespace {
// 0x20 is no query of the wheel's: the scripted wheel answers it with this.
std::vector<uint8_t> HostReply() {
    // Sixteen different bytes, 0x30 to 0x3F and none of them zero, so a shifted, cut or cleared
    // reply shows at once.
    std::vector<uint8_t> r(16);
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(0x30 + i);
    return r;
}

// Works out the expected wire log and the expected buffer from the row, then compares both in
// full, so an extra transfer or a stray byte fails the test as well.
TEST_P(SendCmd, WritesOneReportThenWaitsThenReads) {
    const SendCase& c = GetParam();
    OpenScripted(3, 1, 0, c.inputLength, c.outputLength);
    model->SetReply(0x20, HostReply());
    if (c.failWrite) Bus().FailNextWrite(device, c.failure);
    // A read can fail in two places: at the bus, before the wheel has any part in it, or in the
    // wheel after it has written its reply. The second leaves real bytes in the buffer, which the
    // controller must throw away.
    const bool wheelBreaksOff = c.failRead && c.failure == hid::SimFailure::None;
    if (c.failRead && !wheelBreaksOff) Bus().FailNextRead(device, c.failure);
    if (wheelBreaksOff) model->FailReadsAfterWriting(1);

    // As large as the longest report Open accepts, and filled with a marker so that bytes written
    // beyond the input report length are noticed.
    uint8_t reply[128];
    std::memset(reply, 0xEE, sizeof reply);
    EXPECT_EQ(wheel->SendCMD(c.command.data(), c.length, c.readReply, c.replyBuffer ? reply : nullptr), c.result);

    ASSERT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Writes()[0], c.written);
    EXPECT_EQ(Sleeps(), c.sleeps);

    // A failed read still appears in the wire log, so rows with IdThenZeros expect two records
    // just like those with a reply.
    const bool readMade = c.reply != ReplyAfter::Untouched;
    const auto log = Bus().WireLog(device);
    ASSERT_EQ(log.size(), readMade ? 2u : 1u);
    if (readMade) {
        EXPECT_EQ(log[1].timeMs - log[0].timeMs, 200u);
        // A read failed by the bus does not reach the wheel's model, so there is no request to
        // look at in that case.
        if (!c.failRead || wheelBreaksOff) {
            EXPECT_EQ(model->Requests().back(), ReadRequest(c.inputLength));
        }
    }

    // Only the first input-report-length bytes of the reply buffer are the
    // controller's to write.
    std::vector<uint8_t> expected(128, 0xEE);
    // This is the buffer as it stands after a failed read: the report id 0x01 and zeros up to the
    // input report length, with the marker behind it.
    if (c.reply != ReplyAfter::Untouched) {
        std::fill(expected.begin(), expected.begin() + c.inputLength, 0);
        expected[0] = 0x01;
    }
    // The device's bytes replace the id and the zeros from the start. With a 64-byte input report
    // that makes 16 reply bytes, 48 zeros and 64 bytes of marker; the smaller of the two lengths
    // keeps the copy inside the report.
    if (c.reply == ReplyAfter::DeviceReply) {
        const auto r = HostReply();
        std::copy(r.begin(), r.begin() + std::min<size_t>(r.size(), c.inputLength), expected.begin());
    }
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + 128), expected);
}

// The last byte picks the reply that the test scripts for 0x20.
const std::vector<uint8_t> kHostQuery = {0x03, 0x7E, 0x5A, 0x02, 0x20};

// Counts from 1, so a byte of the command can be told from zero padding. Counting(20) cut to a
// 16-byte report must equal Counting(16).
std::vector<uint8_t> Counting(int n) {
    std::vector<uint8_t> v(n);
    for (int i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i + 1);
    return v;
}

// Short names, so that each row of the table below stays readable.
const auto kNone = hid::SimFailure::None;
const auto kGeneral = hid::SimFailure::General;
const auto kGone = hid::SimFailure::Disconnected;
}  // namespace

// One case a row, as a table reads.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Exchange, SendCmd,
    ::testing::Values(
        SendCase{"QueryPaddedToOutputLength", kHostQuery, 5, 16, 16, true, true, false, false, kNone,
                 Report({0x03, 0x7E, 0x5A, 0x02, 0x20}, 16), ZEL_OK, {200}, ReplyAfter::DeviceReply},
        SendCase{"LongerThanOutputReportIsCut", Counting(20), 20, 16, 16, false, false, false, false, kNone,
                 Counting(16), ZEL_OK, {200}, ReplyAfter::Untouched},
        SendCase{"ShortCommandZeroFilled", {0x03, 0x7E, 0x5A}, 3, 16, 16, false, false, false, false, kNone,
                 Report({0x03, 0x7E, 0x5A}, 16), ZEL_OK, {200}, ReplyAfter::Untouched},
        SendCase{"OnlyLengthBytesOfTheBufferSent", Counting(8), 4, 16, 16, false, false, false, false, kNone,
                 Report({1, 2, 3, 4}, 16), ZEL_OK, {200}, ReplyAfter::Untouched},
        SendCase{"ZeroLengthSendsZerosReportIdIncluded", Counting(8), 0, 16, 16, false, false, false, false, kNone,
                 Report({}, 16), ZEL_OK, {200}, ReplyAfter::Untouched},
        SendCase{"NegativeLengthSendsZeros", Counting(8), -3, 16, 16, false, false, false, false, kNone, Report({}, 16),
                 ZEL_OK, {200}, ReplyAfter::Untouched},
        SendCase{"WideReportsServedWhole", kHostQuery, 5, 64, 64, true, true, false, false, kNone,
                 Report({0x03, 0x7E, 0x5A, 0x02, 0x20}, 64), ZEL_OK, {200}, ReplyAfter::DeviceReply},
        SendCase{"ReplyNotWantedLeavesBuffer", kHostQuery, 5, 16, 16, false, true, false, false, kNone,
                 Report({0x03, 0x7E, 0x5A, 0x02, 0x20}, 16), ZEL_OK, {200}, ReplyAfter::Untouched},
        SendCase{"ReplyWantedWithoutBufferReadsNothing", kHostQuery, 5, 16, 16, true, false, false, false, kNone,
                 Report({0x03, 0x7E, 0x5A, 0x02, 0x20}, 16), ZEL_OK, {200}, ReplyAfter::Untouched},
        SendCase{"FailedWriteNoWaitNoRead", kHostQuery, 5, 16, 16, true, true, true, false, kGeneral,
                 Report({0x03, 0x7E, 0x5A, 0x02, 0x20}, 16), ZEL_ERR_GENERAL, {}, ReplyAfter::Untouched},
        SendCase{"WriteToGoneDevice", kHostQuery, 5, 16, 16, true, true, true, false, kGone,
                 Report({0x03, 0x7E, 0x5A, 0x02, 0x20}, 16), ZEL_ERR_REMOVED, {}, ReplyAfter::Untouched},
        SendCase{"FailedReadStillOk", kHostQuery, 5, 16, 16, true, true, false, true, kGeneral,
                 Report({0x03, 0x7E, 0x5A, 0x02, 0x20}, 16), ZEL_OK, {200}, ReplyAfter::IdThenZeros},
        // Whatever a broken-off read left in the buffer is not a reply.
        SendCase{"ReadBrokenOffLeavesNoPartialReply", kHostQuery, 5, 16, 16, true, true, false, true, kNone,
                 Report({0x03, 0x7E, 0x5A, 0x02, 0x20}, 16), ZEL_OK, {200}, ReplyAfter::IdThenZeros},
        SendCase{"ReadFromGoneDeviceStillOk", kHostQuery, 5, 16, 16, true, true, false, true, kGone,
                 Report({0x03, 0x7E, 0x5A, 0x02, 0x20}, 16), ZEL_OK, {200}, ReplyAfter::IdThenZeros}),
    CaseName());
// clang-format on

// ---------------------------------------------------------------------------
// MapLastError

TEST_F(WheelLifecycle, MapLastErrorFollowsTheCallThatFailedOnThisThread) {
    // MapLastError takes no argument and turns the calling thread's last system error into a
    // result code. It therefore has to be asked on the thread whose call failed, before another
    // call there changes the error.
    OpenScripted();
    const uint8_t query[] = {0x03, 0x7E, 0x5A, 0x02, 0x04};

    Bus().FailNextWrite(device, hid::SimFailure::Disconnected);
    EXPECT_EQ(wheel->SendCMD(query, 5, false, nullptr), ZEL_ERR_REMOVED);
    EXPECT_EQ(CFilterWheel::MapLastError(), ZEL_ERR_REMOVED);

    // Another thread's failure is not this thread's error.
    std::thread other([&] {
        // A new thread starts with no error, and a code of 0 falls into the general case: the
        // result is ZEL_ERR_GENERAL and not ZEL_OK, so it cannot be used to ask whether something
        // failed.
        EXPECT_EQ(CFilterWheel::MapLastError(), ZEL_ERR_GENERAL);  // no error yet: 0
        Bus().FailNextWrite(device, hid::SimFailure::General);
        EXPECT_EQ(wheel->SendCMD(query, 5, false, nullptr), ZEL_ERR_GENERAL);
    });
    // Joining first makes sure that the other thread's failure has happened before this thread
    // looks at its own error again. The earlier ZEL_ERR_REMOVED must still be there.
    other.join();
    EXPECT_EQ(CFilterWheel::MapLastError(), ZEL_ERR_REMOVED);
}

// A device without input reports: a reply buffer is left as it was (it may
// have no byte at all), no read goes out, and a status poll, which needs its
// reply, fails.
TEST_F(ControllerFixture, DeviceWithoutInputReportsAnswersNothing) {
    // An input length of 0 passes Open, which refuses reports that are too long. The handshake
    // gets no reply from such a device, but an unanswered handshake does not stop it from opening.
    OpenScripted(3, 1, 0, /*inputLength=*/0, /*outputLength=*/16);
    uint8_t reply[16];
    std::memset(reply, 0xEE, sizeof reply);
    const uint8_t query[] = {0x03, 0x7E, 0x5A, 0x02, 0x04};
    // The write went through, and that alone decides the result. In contrast to a failed read, not
    // even the report id is put into the buffer, because a report of length 0 gives the controller
    // no byte to write.
    EXPECT_EQ(wheel->SendCMD(query, 5, true, reply), ZEL_OK);
    for (size_t i = 0; i < sizeof reply; ++i) EXPECT_EQ(reply[i], 0xEE) << i;
    // SendCMD reports success without a reply, so the poll has to notice for itself that no status
    // came and must not take an empty buffer for one.
    EXPECT_EQ(wheel->PollStatus(), ZEL_ERR_GENERAL);
    for (const auto& r : Bus().WireLog(device)) EXPECT_EQ(r.kind, hid::WireRecord::Write);
}

}  // namespace test
}  // namespace zel
