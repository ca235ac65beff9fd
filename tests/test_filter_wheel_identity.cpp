// CFilterWheel: firmware version, serial number and alias.
#include "controller_fixture.h"

namespace zel {
namespace test {

using WheelIdentity = ControllerFixture;

namespace {
const auto kGeneral = hid::SimFailure::General;
const auto kGone = hid::SimFailure::Disconnected;

// Taking the array by reference fixes its size at eight in the type, so a buffer of another length
// does not compile. Serial and alias share this helper, and the vector it returns is compared and
// printed byte by byte by gtest.
std::vector<uint8_t> Data(const unsigned char (&data)[8]) { return std::vector<uint8_t>(data, data + 8); }

// A reply of `length` bytes with `payload` from byte 4 on and noise elsewhere.
std::vector<uint8_t> ReplyWith(const std::vector<uint8_t>& payload, size_t length = 16) {
    // The payload must fit behind the four leading bytes, since the copy checks no bounds: the
    // default 16 leaves room for twelve. Bytes it does not cover keep the noise, so a decoder that
    // reads one position too far gives a wrong value instead of a plausible zero.
    std::vector<uint8_t> r(length, kNoise);
    std::copy(payload.begin(), payload.end(), r.begin() + 4);
    return r;
}
}  // namespace

// ---------------------------------------------------------------------------
// Firmware version

TEST_F(WheelIdentity, FirmwareVersionIsOneQueryAndItsReplyBytes) {
    // Opening runs a handshake of its own, but its traffic and pauses are not in the logs read
    // below, so the single write, read and pause belong to the version query alone.
    OpenScripted(16, 0, 0);
    // Bytes 0 to 3 of the reply are not looked at, nor anything after byte 6.
    model->SetReply(0x04, ReplyWith({0x03, 0x00, 0x09}));
    unsigned char major = 0, minor = 0, build = 0;
    ASSERT_EQ(wheel->GetFirmwareVersion(&major, &minor, &build), ZEL_OK);
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(build, 9);
    EXPECT_EQ(Writes(), std::vector<std::vector<uint8_t>>{Report({0x03, 0x7E, 0x5A, 0x02, 0x04}, 16)});
    EXPECT_EQ(Reads().size(), 1u);
    EXPECT_EQ(Sleeps(), std::vector<unsigned>{200});
    // What the handshake found stays for the life of the controller.
    EXPECT_TRUE(wheel->DualWheel());
    // The version just read, 3.0.9, also counts as extended (309), so the check above is the
    // telling one: taking the flags from the new reply would have turned the dual-wheel layout
    // off.
    EXPECT_TRUE(wheel->ExtendedCmds());
}

// The opposite direction to the test above: the handshake sees 3.0.8, weighed as 308 and too old
// for the extended commands, and a later reply of 3.1.2 (312) is returned to the caller without
// switching them on.
TEST_F(WheelIdentity, LaterVersionReadsLeaveTheHandshakeResult) {
    OpenScripted(3, 0, 8);
    model->SetFirmware(3, 1, 2);
    unsigned char major = 0, minor = 0, build = 0;
    ASSERT_EQ(wheel->GetFirmwareVersion(&major, &minor, &build), ZEL_OK);
    EXPECT_EQ(major * 100 + minor * 10 + build, 312);
    EXPECT_FALSE(wheel->ExtendedCmds());
    EXPECT_FALSE(wheel->DualWheel());
}

TEST_F(WheelIdentity, FirmwareVersionOfAnUnansweredQueryIsZero) {
    OpenScripted();
    Bus().FailNextRead(device, kGeneral);
    unsigned char major = 7, minor = 7, build = 7;
    ASSERT_EQ(wheel->GetFirmwareVersion(&major, &minor, &build), ZEL_OK);
    EXPECT_EQ(major + minor + build, 0);
}

// ---------------------------------------------------------------------------
// Serial number

struct SerialCase {
    // Becomes the readable part of the generated test name through CaseName().
    std::string name;
    std::vector<uint8_t> payload;  // reply bytes 4 to 15
    std::vector<uint8_t> serial;
};

// The fixture is already a gtest test class, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second test base.
class SerialDecoding : public ControllerFixture, public ::testing::WithParamInterface<SerialCase> {};

// Twelve reply bytes pack into eight. The second term of each byte is added,
// not merged by bits, so values above 15 carry.
TEST_P(SerialDecoding, PacksTwelveReplyBytesIntoEight) {
    // 3.0.9 is the lowest 3.0 build that has the serial command (309). The input report is 32
    // bytes long and the output report 16, so the reply has a tail that the decoder must ignore.
    OpenScripted(3, 0, 9, 32, 16);
    model->SetReply(0x0C, ReplyWith(GetParam().payload, 32));  // noise in bytes 16 to 31 too
    ZEL_SERIAL serial;
    std::memset(&serial, 0xEE, sizeof serial);
    ASSERT_EQ(wheel->GetSerialNumber(&serial), ZEL_OK);
    EXPECT_EQ(Data(serial.Data), GetParam().serial);
    EXPECT_EQ(Writes(), std::vector<std::vector<uint8_t>>{Report({0x03, 0x7E, 0x5A, 0x02, 0x0C}, 16)});
    EXPECT_EQ(Sleeps(), std::vector<unsigned>{200});
}

// The rows fit this packing of reply bytes b0 to b11: three sums of (b0<<4)+b1 for the pairs b0 to
// b5, then (b6<<4)+(b7>>4) and so on up to b10, and last (b10<<4)+b11. In the second row 0xC3,
// 0xD4 gives 0x30+0xD4 = 0x104, kept as 0x04. With all ones, 0xF0+0xFF = 0x1EF gives 0xEF, where a
// bitwise OR would give 0xFF.
INSTANTIATE_TEST_SUITE_P(
    Serial, SerialDecoding,
    ::testing::Values(
        SerialCase{"OneDigitPerByteThenTwo",
                   {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x89, 0xAB, 0xCD, 0xEF, 0x0F},
                   {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xFF}},
        SerialCase{"HighBitsDropAndWholeBytesCarry",
                   {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x17, 0x28, 0x39, 0x4A, 0x5B, 0x6C},
                   {0xC2, 0x04, 0x46, 0x72, 0x83, 0x94, 0xA5, 0x1C}},
        SerialCase{"AllOnesAddNotOr", std::vector<uint8_t>(12, 0xFF), {0xEF, 0xEF, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF}},
        SerialCase{"Zeros", std::vector<uint8_t>(12, 0), std::vector<uint8_t>(8, 0)}),
    CaseName());

// One failure, applied in turn to every identity operation it can reach. The result is the same
// for all of them, because they share one exchange and its error mapping.
struct IdentityFailureCase {
    std::string name;
    bool failWrite;
    hid::SimFailure failure;
    ZEL_ERROR_CODE result;
};

class IdentityFailure : public ControllerFixture, public ::testing::WithParamInterface<IdentityFailureCase> {};

// A failed write reaches the caller; a failed reply read does not, and reads
// as zeros. The serial and the alias come back zero either way; the version
// outputs are written only on success.
TEST_P(IdentityFailure, LeavesZerosOrTheOldVersion) {
    // The firmware is 3.1.0 so that the serial and alias reads get as far as the wire; an older
    // one would refuse them before the armed failure could strike. The scripted alias is all
    // letters, so zeros in the result cannot have come from the device.
    const IdentityFailureCase& c = GetParam();
    OpenScripted(3, 1, 0);
    model->SetReply(0x0D, ReplyWith({'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}));
    // Arms one failure for the next transfer, so it has to be called again before each operation.
    auto fail = [&] {
        if (c.failWrite)
            Bus().FailNextWrite(device, c.failure);
        else
            Bus().FailNextRead(device, c.failure);
    };
    // The 200 ms pause sits between write and read: a failed write returns before it, while a
    // failed read has already waited.
    const std::vector<unsigned> wait = c.failWrite ? std::vector<unsigned>{} : std::vector<unsigned>{200};

    fail();
    unsigned char major = 7, minor = 7, build = 7;
    EXPECT_EQ(wheel->GetFirmwareVersion(&major, &minor, &build), c.result);
    if (c.result == ZEL_OK) {
        EXPECT_EQ(major + minor + build, 0);
    } else {
        // Three untouched sevens add up to 21, so none of the outputs was written.
        EXPECT_EQ(major + minor + build, 21);
    }
    EXPECT_EQ(Sleeps(), wait);
    // Drops the pauses recorded so far; without it the next comparison would see those of two
    // operations.
    Forget();

    fail();
    ZEL_SERIAL serial;
    std::memset(&serial, 0xEE, sizeof serial);
    EXPECT_EQ(wheel->GetSerialNumber(&serial), c.result);
    // The 0xEE fill is gone whatever the result, so a caller that ignores the error code sees an
    // empty serial, not stale memory.
    EXPECT_EQ(Data(serial.Data), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(Sleeps(), wait);
    Forget();

    fail();
    ZEL_ALIAS alias;
    std::memset(&alias, 0xEE, sizeof alias);
    EXPECT_EQ(wheel->GetAlias(&alias), c.result);
    EXPECT_EQ(Data(alias.Data), std::vector<uint8_t>(8, 0));
    // The alias read's extra pause comes whether or not its exchange succeeded.
    std::vector<unsigned> aliasWait = wait;
    // This gives {200, 100} after a failed read and {100} alone after a failed write.
    aliasWait.push_back(100);
    EXPECT_EQ(Sleeps(), aliasWait);
    Forget();

    // SetAlias reads no reply, so an armed read failure would not touch it and just the write rows
    // apply. Its pause follows a successful write, hence none here.
    if (c.failWrite) {
        fail();
        EXPECT_EQ(wheel->SetAlias(alias), c.result);
        EXPECT_TRUE(Sleeps().empty());
    }
}

// The kind of failure matters on the write side alone, where a gone device becomes ZEL_ERR_REMOVED
// and anything general ZEL_ERR_GENERAL. On the read side both rows end in ZEL_OK.
INSTANTIATE_TEST_SUITE_P(Identity, IdentityFailure,
                         ::testing::Values(IdentityFailureCase{"WriteFails", true, kGeneral, ZEL_ERR_GENERAL},
                                           IdentityFailureCase{"WriteToGoneDevice", true, kGone, ZEL_ERR_REMOVED},
                                           IdentityFailureCase{"ReplyNotRead", false, kGeneral, ZEL_OK},
                                           IdentityFailureCase{"ReplyFromGoneDevice", false, kGone, ZEL_OK}),
                         CaseName());

// Unlike the armed failures above, the removal lasts, so every operation that follows fails at its
// write.
TEST_F(WheelIdentity, UnpluggedWheelReportsRemoved) {
    OpenScripted();
    Bus().Remove(device);
    unsigned char major = 7, minor = 7, build = 7;
    EXPECT_EQ(wheel->GetFirmwareVersion(&major, &minor, &build), ZEL_ERR_REMOVED);
    EXPECT_EQ(major + minor + build, 21);
    ZEL_SERIAL serial;
    std::memset(&serial, 0xEE, sizeof serial);
    EXPECT_EQ(wheel->GetSerialNumber(&serial), ZEL_ERR_REMOVED);
    EXPECT_EQ(Data(serial.Data), std::vector<uint8_t>(8, 0));
    ZEL_ALIAS alias;
    std::memset(&alias, 0xEE, sizeof alias);
    EXPECT_EQ(wheel->GetAlias(&alias), ZEL_ERR_REMOVED);
    EXPECT_EQ(Data(alias.Data), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(wheel->SetAlias(alias), ZEL_ERR_REMOVED);
    // Four operations leave one pause: no write succeeded, so there is no 200, and the 100 is the
    // one that follows an alias read.
    EXPECT_EQ(Sleeps(), std::vector<unsigned>{100});
}

// Firmware without the serial-number and alias commands is never asked for
// them, and the refusal costs no wait. The version query works with every
// firmware.
TEST_F(WheelIdentity, OldFirmwareRefusesSerialAndAliasAtOnce) {
    // 3.0.8 weighs 308, one below the first version that has these commands.
    OpenScripted(3, 0, 8);
    ZEL_SERIAL serial;
    std::memset(&serial, 0xEE, sizeof serial);
    EXPECT_EQ(wheel->GetSerialNumber(&serial), ZEL_ERR_UNSUPPORTED);
    EXPECT_EQ(Data(serial.Data), std::vector<uint8_t>(8, 0));
    ZEL_ALIAS alias;
    std::memset(&alias, 0xEE, sizeof alias);
    EXPECT_EQ(wheel->GetAlias(&alias), ZEL_ERR_UNSUPPORTED);
    EXPECT_EQ(Data(alias.Data), std::vector<uint8_t>(8, 0));
    // These two checks must stay ahead of the version query below, which does write and wait.
    EXPECT_TRUE(Bus().WireLog().empty());
    EXPECT_TRUE(Sleeps().empty());

    unsigned char major = 0, minor = 0, build = 0;
    EXPECT_EQ(wheel->GetFirmwareVersion(&major, &minor, &build), ZEL_OK);
    EXPECT_EQ(build, 8);
}

// ---------------------------------------------------------------------------
// Alias

TEST_F(WheelIdentity, AliasIsReplyBytesFourToElevenAsTheyCome) {
    OpenScripted();
    // The letters from X on sit in reply bytes 12 to 15, right behind the alias, and would show up
    // if more than eight bytes were taken or the zeros were skipped.
    model->SetReply(0x0D, ReplyWith({'A', 'B', 0, 0, 0, 0, 0, 0, 'X', 'Y', 'Z', 'W'}));
    ZEL_ALIAS alias;
    std::memset(&alias, 0xEE, sizeof alias);
    ASSERT_EQ(wheel->GetAlias(&alias), ZEL_OK);
    EXPECT_EQ(Data(alias.Data), (std::vector<uint8_t>{'A', 'B', 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Writes(), std::vector<std::vector<uint8_t>>{Report({0x03, 0x7E, 0x5A, 0x02, 0x0D}, 16)});
    // First the 200 ms between write and read, then the alias read's own 100 ms.
    EXPECT_EQ(Sleeps(), (std::vector<unsigned>{200, 100}));

    // Eight bytes with no terminator and bytes that are no text come back unchanged.
    model->SetReply(0x0D, ReplyWith({0xFF, 0x01, 'c', 0x80, 0, 'f', 'g', 0x7F}));
    ASSERT_EQ(wheel->GetAlias(&alias), ZEL_OK);
    EXPECT_EQ(Data(alias.Data), (std::vector<uint8_t>{0xFF, 0x01, 'c', 0x80, 0, 'f', 'g', 0x7F}));
}

// The alias needs exactly eight entries, because the test copies it into an uninitialised
// ZEL_ALIAS. The expected report is the whole one on the wire, padding included.
struct AliasWriteCase {
    std::string name;
    uint8_t minor;  // firmware 3.minor.0
    uint16_t outputLength;
    std::vector<uint8_t> alias;
    std::vector<uint8_t> written;
};

class AliasWrite : public ControllerFixture, public ::testing::WithParamInterface<AliasWriteCase> {};

// The alias goes out as it is, in a 16-byte command cut to the output report.
// The controller leaves the firmware check to its caller.
TEST_P(AliasWrite, SendsTheEightBytesUnchanged) {
    const AliasWriteCase& c = GetParam();
    OpenScripted(3, c.minor, 0, 16, c.outputLength);
    ZEL_ALIAS alias;
    std::copy(c.alias.begin(), c.alias.end(), alias.Data);
    EXPECT_EQ(wheel->SetAlias(alias), ZEL_OK);
    EXPECT_EQ(Writes(), std::vector<std::vector<uint8_t>>{c.written});
    // Even without a reply to fetch, the 200 ms after the write are kept.
    EXPECT_TRUE(Reads().empty());
    EXPECT_EQ(Sleeps(), std::vector<unsigned>{200});
}

// Four command bytes and eight alias bytes make twelve, so the 12-byte report still carries the
// whole alias, while 16 and 32 bytes end in 4 and 20 zeros. In the fourth row the Z behind the
// zeros must arrive as 0x5A, which shows that the alias is not handled as a C string. The last row
// has firmware 3.0.0, for which GetAlias would refuse.
INSTANTIATE_TEST_SUITE_P(
    Alias, AliasWrite,
    ::testing::Values(
        AliasWriteCase{"Letters",
                       1,
                       16,
                       {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'},
                       Report({0x03, 0x7E, 0x5A, 0x0D, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48}, 16)},
        AliasWriteCase{"ZeroTailUpToAWideReport",
                       1,
                       32,
                       {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'},
                       Report({0x03, 0x7E, 0x5A, 0x0D, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48}, 32)},
        AliasWriteCase{"CutToTheShortestReport",
                       1,
                       12,
                       {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'},
                       Report({0x03, 0x7E, 0x5A, 0x0D, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48}, 12)},
        AliasWriteCase{"BytesAfterAZeroStillSent",
                       1,
                       16,
                       {'A', 0, 0xFF, 0x80, 0, 0, 0, 'Z'},
                       Report({0x03, 0x7E, 0x5A, 0x0D, 0x41, 0x00, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x5A}, 16)},
        AliasWriteCase{"OldFirmwareStillSent",
                       0,
                       16,
                       {'A', 'B', 0, 0, 0, 0, 0, 0},
                       Report({0x03, 0x7E, 0x5A, 0x0D, 0x41, 0x42}, 16)}),
    CaseName());

// The simulated firmware stands in for scripted replies here, so the bytes have to survive both
// the write layout and the read layout. The alias fills all eight places and leaves no room for a
// terminator.
TEST_F(WheelIdentity, AliasWrittenIsTheAliasReadBack) {
    sim::WheelConfig config;
    OpenFirmware(config);
    ZEL_ALIAS alias = {{'F', 'i', 'l', 't', 'e', 'r', 's', '1'}};
    ASSERT_EQ(wheel->SetAlias(alias), ZEL_OK);
    ZEL_ALIAS back;
    ASSERT_EQ(wheel->GetAlias(&back), ZEL_OK);
    EXPECT_EQ(Data(back.Data), Data(alias.Data));
}

}  // namespace test
}  // namespace zel
