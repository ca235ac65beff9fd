// Every fault the simulator build stages, driven through its public header
// alone as a user's program would, and the ZEL result it ends in. Each case
// names where the kernel test (tests/vm, uhid and usbhid in a guest) shows
// the same result on a real HID stack, or says that it has no such case.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "ZEL_filter_sim.h"

namespace {

// What the case does once its steps are staged, and the result it reads.
enum class Act {
    Open,          // ZELOpen after the listing
    Listing,       // ZELGetNum
    ReadAndList,   // ZELGetPosition, then ZELGetNum
    Position,      // one ZELGetPosition
    FourReads,     // ZELGetPosition four times (repeat limit 3): the last result
    Move,          // ZELSetPosition to 2
    SlotCount,     // ZELGetProperty
    Firmware,      // ZELGetFirmwareVersion: value is 100 * major + 10 * minor + build
    Serial,        // ZELGetSerialNumber
};

enum class When { BeforeOpen, AfterOpen };

constexpr int kAny = -1000;

struct FaultCase {
    const char* name;
    const char* script;  // "W" stands for the wheel's handle
    When when;
    Act act;
    ZEL_ERROR_CODE result;
    int value;  // position, count or version read with the result; kAny: not looked at
    const char* reference;
};

const FaultCase kCases[] = {
    {"refused reply read", "wheel W fail-read", When::AfterOpen, Act::Position, ZEL_ERR_GENERAL, 42,
     "kernel-test.md, slow wheel: Get_Report refused (uhid EIO, USB STALL) gives ZEL_ERR_GENERAL, position untouched"},
    {"refused reply to a query", "wheel W fail-read", When::AfterOpen, Act::Firmware, ZEL_OK, 0,
     "kernel-test.md, slow wheel: a query's Get_Report refused gives ZEL_OK with version 0.0.0"},
    {"refused command write", "wheel W fail-write", When::AfterOpen, Act::Position, ZEL_ERR_GENERAL, 42,
     "none in the guests; a hidraw write error other than ENODEV on a present device"},
    {"vanishes during the exchange", "wheel W vanish", When::AfterOpen, Act::Position, ZEL_ERR_REMOVED, 42,
     "kernel-test.md, unplug during exchanges: the first failing call gives ZEL_ERR_REMOVED on every host"},
    {"gone from the next listing", "wheel W vanish", When::AfterOpen, Act::ReadAndList, ZEL_OK, 0,
     "kernel-test.md, unplug of A during a move: the next ZELGetNum closes the handle and frees the ID"},
    {"firmware query unanswered", "wheel W silent-firmware", When::BeforeOpen, Act::Serial, ZEL_ERR_UNSUPPORTED,
     kAny, "kernel-test.md, slow wheel: a handshake whose Get_Report is refused, then ZEL_ERR_UNSUPPORTED"},
    {"opens all the same", "wheel W silent-firmware", When::BeforeOpen, Act::Open, ZEL_OK, kAny,
     "kernel-test.md, slow wheel: ZELOpen gives ZEL_OK with the handshake's Get_Report refused"},
    {"busy for 20 s: position", "wheel W busy 20s", When::AfterOpen, Act::Position, ZEL_OK, -1,
     "kernel-test.md, moves: -1 with ZEL_OK seen while the wheel moves"},
    {"busy for 20 s: move", "wheel W busy 20s", When::AfterOpen, Act::Move, ZEL_ERR_MOVING, kAny,
     "none in the guests (a move is never asked of a moving wheel there)"},
    {"status 0: slot count", "wheel W state 0", When::AfterOpen, Act::SlotCount, ZEL_ERR_MOVING, 0,
     "none in the guests; the firmware model never reports state 0"},
    {"status 0: position", "wheel W state 0", When::AfterOpen, Act::Position, ZEL_OK, -1,
     "none in the guests; state 0 counts as busy"},
    {"unsettled readings", "wheel W unsettled always", When::AfterOpen, Act::FourReads, ZEL_ERR_FAULT, kAny,
     "none in the guests; the model always settles there"},
    {"zero readings", "wheel W zero-readings", When::AfterOpen, Act::Position, ZEL_OK, -1,
     "none in the guests; slot 0 is no slot"},
    {"report length 8: slot count", "wheel W report-length 8", When::BeforeOpen, Act::SlotCount, ZEL_OK, 0,
     "none in the guests (their reports are 16 bytes); the bytes past a short report read as 0"},
    {"report length 8: position", "wheel W report-length 8", When::BeforeOpen, Act::Position, ZEL_OK, -1,
     "none in the guests; the third reading is past the report, so never settled"},
    {"reports longer than 128 bytes", "wheel W report-length 200", When::BeforeOpen, Act::Open, ZEL_ERR_REMOVED,
     kAny, "none in the guests; refused before any report"},
    {"held by another program", "wheel W held forever", When::BeforeOpen, Act::Open, ZEL_ERR_REMOVED, kAny,
     "kernel-test.md, one owner: every ZELOpen of the second process gives ZEL_ERR_REMOVED"},
    {"still listed while held", "wheel W held forever", When::BeforeOpen, Act::Listing, ZEL_OK, 1,
     "kernel-test.md, one owner: every listing still lists W"},
    {"released again", "wheel W held forever\nwheel W released", When::BeforeOpen, Act::Open, ZEL_OK, kAny,
     "kernel-test.md, one owner: after the owner closes, a second process opens W"},
    {"other HID devices in the listing", "other-device 16C0:05DF\nother-device 046D:C52B", When::BeforeOpen,
     Act::Listing, ZEL_OK, 1,
     "kernel-test.md, listing: ZELGetNum gives 2 while hidapi lists 3; one wheel beside 30 other devices"},
    {"hardware fault", "wheel W fault 12", When::AfterOpen, Act::Position, ZEL_ERR_FAULT, -1,
     "none in the guests; the firmware model's fault reply"},
};

// The script with each word "W" replaced by the wheel's handle.
std::string WithHandle(const char* script, int handle) {
    std::string out;
    for (const char* p = script; *p; ++p) {
        const bool word = *p == 'W' && (p == script || p[-1] == ' ');
        out += word ? std::to_string(handle) : std::string(1, *p);
    }
    return out;
}

class SimFaults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ZELSimSetWaitScale(0), 0);
        ZELSIM_WHEEL config;
        ZELSimDefaultWheel(&config);
        m_handle = ZELSimAddWheel(&config);
        ASSERT_GE(m_handle, 0);
    }
    void TearDown() override {
        for (int h = 0; h <= m_handle + 8; ++h) ZELSimRemoveWheel(h);
        ZELGetNum();
    }

    // Lists the wheel and opens it, reads its slot count and settled position.
    int OpenWheel() {
        EXPECT_EQ(ZELGetNum(), 1);
        int id = -1;
        EXPECT_EQ(ZELGetID(0, &id), ZEL_OK);
        EXPECT_EQ(ZELOpen(id), ZEL_OK);
        ZEL_INFO info;
        EXPECT_EQ(ZELGetProperty(id, &info), ZEL_OK);
        int position = -1;
        EXPECT_EQ(ZELGetPosition(id, &position), ZEL_OK);
        EXPECT_EQ(position, 0);
        return id;
    }

    void Stage(const std::string& script) {
        char message[200];
        ASSERT_EQ(ZELSimRunScript(script.c_str(), message, sizeof message), 0) << message;
    }

    int m_handle = -1;
};

TEST_F(SimFaults, EachFaultEndsInTheResultOfARealHidStack) {
    for (const FaultCase& c : kCases) {
        SCOPED_TRACE(std::string(c.name) + " (kernel reference: " + c.reference + ")");
        TearDown();
        SetUp();
        const std::string script = WithHandle(c.script, m_handle);
        int id = -1;
        if (c.when == When::BeforeOpen) {
            Stage(script);
            if (c.act != Act::Listing) {
                ASSERT_EQ(ZELGetNum(), 1);
                ASSERT_EQ(ZELGetID(0, &id), ZEL_OK);
            }
            if (c.act != Act::Open && c.act != Act::Listing) {
                ASSERT_EQ(ZELOpen(id), ZEL_OK);
            }
        } else {
            id = OpenWheel();
            Stage(script);
        }
        ZEL_ERROR_CODE result = ZEL_ERR_GENERAL;
        int value = 42;
        switch (c.act) {
            case Act::Open: result = ZELOpen(id); break;
            case Act::Listing:
                value = ZELGetNum();
                result = ZEL_OK;
                break;
            case Act::Position: result = ZELGetPosition(id, &value); break;
            case Act::ReadAndList:
                ZELGetPosition(id, &value);
                value = ZELGetNum();
                result = ZELOpen(id) == ZEL_ERR_BAD_ID ? ZEL_OK : ZEL_ERR_GENERAL;  // its ID is free
                break;
            case Act::FourReads:
                for (int i = 0; i < 4; ++i) result = ZELGetPosition(id, &value);
                break;
            case Act::Move: result = ZELSetPosition(id, 2); break;
            case Act::SlotCount: {
                ZEL_INFO info;
                result = ZELGetProperty(id, &info);
                value = info.SlotCount;
                break;
            }
            case Act::Firmware: {
                unsigned char major = 9, minor = 9, build = 9;
                result = ZELGetFirmwareVersion(id, &major, &minor, &build);
                value = 100 * major + 10 * minor + build;
                break;
            }
            case Act::Serial: {
                ZEL_SERIAL serial;
                result = ZELGetSerialNumber(id, &serial);
                break;
            }
        }
        EXPECT_EQ(result, c.result);
        if (c.value != kAny) {
            EXPECT_EQ(value, c.value);
        }
    }
}

// The faults are one-shot unless counted: the wheel answers again afterwards.
TEST_F(SimFaults, ACountedFaultEndsAndTheWheelAnswersAgain) {
    const int id = OpenWheel();
    Stage(WithHandle("wheel W fail-read 2", m_handle));
    int position = 42;
    EXPECT_EQ(ZELGetPosition(id, &position), ZEL_ERR_GENERAL);
    EXPECT_EQ(ZELGetPosition(id, &position), ZEL_ERR_GENERAL);
    EXPECT_EQ(ZELGetPosition(id, &position), ZEL_OK);
    EXPECT_EQ(position, 0);
}

// "after N status-reads" holds a step back until the wheel has answered N
// more status queries: one position read is one.
TEST_F(SimFaults, AStepWaitsForItsStatusReads) {
    const int id = OpenWheel();
    Stage(WithHandle("wheel W after 3 status-reads fail-read", m_handle));
    int position = 42;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ZELGetPosition(id, &position), ZEL_OK) << "read " << i + 1;
    EXPECT_EQ(ZELGetPosition(id, &position), ZEL_ERR_GENERAL);
    EXPECT_EQ(ZELGetPosition(id, &position), ZEL_OK);
}

// The firmware query goes unanswered once: the handshake sees 0.0.0, a later
// query is answered.
TEST_F(SimFaults, ASilentHandshakeLeavesTheLaterQueryAnswered) {
    Stage(WithHandle("wheel W silent-firmware", m_handle));
    ASSERT_EQ(ZELGetNum(), 1);
    int id = -1;
    ASSERT_EQ(ZELGetID(0, &id), ZEL_OK);
    ASSERT_EQ(ZELOpen(id), ZEL_OK);
    unsigned char major = 0, minor = 0, build = 0;
    EXPECT_EQ(ZELGetFirmwareVersion(id, &major, &minor, &build), ZEL_OK);
    EXPECT_EQ(100 * major + 10 * minor + build, 310);
    ZEL_SERIAL serial;
    EXPECT_EQ(ZELGetSerialNumber(id, &serial), ZEL_ERR_UNSUPPORTED);  // decided at the handshake
}

// "held 300ms": the other program lets the wheel go after that long on the
// real clock, whatever the speed; until then every opening is refused.
TEST_F(SimFaults, AHoldForATimeEndsByItself) {
    ASSERT_EQ(ZELGetNum(), 1);
    int id = -1;
    ASSERT_EQ(ZELGetID(0, &id), ZEL_OK);
    const auto start = std::chrono::steady_clock::now();
    Stage(WithHandle("wheel W held 300ms", m_handle));
    ASSERT_EQ(ZELOpen(id), ZEL_ERR_REMOVED);
    ZEL_ERROR_CODE opened = ZEL_ERR_REMOVED;
    while (opened == ZEL_ERR_REMOVED && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        opened = ZELOpen(id);
    EXPECT_EQ(opened, ZEL_OK);
    // The bus's clock counts whole milliseconds: the hold may end up to one early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(299));
}

TEST_F(SimFaults, BadScriptLinesApplyNothingAndSayWhy) {
    struct Bad {
        const char* script;
        int line;
        const char* says;
    };
    const Bad kBad[] = {
        {"wheel W fail-read\nwheel W explode", 2, "no wheel step 'explode'"},
        {"wheel W busy 20", 1, "a time such as 20s"},
        {"wheel W after 3 fail-read", 1, "'after' takes a number from 1 and 'status-reads'"},
        {"wheel W state 300", 1, "state byte from 0 to 255"},
        {"speed fast", 1, "percentage from 0 to 10000"},
        {"other-device 16C0-05DF", 1, "VVVV:PPPP"},
        {"# comment\n\nwheel 9999 vanish", 3, "no simulated wheel 9999"},
        {"wheel W fail-read 0", 1, "a count is a number from 1 or 'always'"},
        {"wheel W vanish now", 1, "unexpected 'now'"},
        {"move 0 3", 1, "a line starts with 'wheel', 'speed' or 'other-device'"},
    };
    const int id = OpenWheel();
    for (const Bad& b : kBad) {
        SCOPED_TRACE(b.script);
        char message[200] = "x";
        EXPECT_EQ(ZELSimRunScript(WithHandle(b.script, m_handle).c_str(), message, sizeof message), b.line);
        EXPECT_NE(std::string(message).find(b.says), std::string::npos) << message;
        int position = 42;
        EXPECT_EQ(ZELGetPosition(id, &position), ZEL_OK);  // the good line before it was not applied
    }
    char message[100];
    EXPECT_EQ(ZELSimLoadScript("/nonexistent/faults.txt", message, sizeof message), -1);
    EXPECT_NE(std::string(message).find("cannot read /nonexistent/faults.txt"), std::string::npos);
}

TEST_F(SimFaults, StageRefusesUnknownHandlesAndFaults) {
    EXPECT_EQ(ZELSimStage(m_handle + 100, 0, ZELSIM_VANISH, 0, 1), -1);
    EXPECT_EQ(ZELSimStage(m_handle, 0, 0, 0, 1), -1);
    EXPECT_EQ(ZELSimStage(m_handle, 0, ZELSIM_OFF_TARGET + 1, 0, 1), -1);
    EXPECT_EQ(ZELSimSetWaitScale(-1), -1);
    EXPECT_EQ(ZELSimSetWaitScale(10001), -1);
}

// A script from a file, as the front ends load one: lines apply in order.
TEST_F(SimFaults, AScriptFileAppliesItsSteps) {
    char path[] = "/tmp/zel-faults-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "# a wheel that another program holds\nspeed 0\nwheel " + std::to_string(m_handle) +
                             " held forever   # until released\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    char message[100];
    EXPECT_EQ(ZELSimLoadScript(path, message, sizeof message), 0) << message;
    std::remove(path);
    ASSERT_EQ(ZELGetNum(), 1);
    int id = -1;
    ASSERT_EQ(ZELGetID(0, &id), ZEL_OK);
    EXPECT_EQ(ZELOpen(id), ZEL_ERR_REMOVED);
}

}  // namespace
