// Every fault the simulator build stages, driven through its public header
// alone as a user's program would, and the ZEL result it ends in. The table
// of cases is shared with the kernel test (tests/vm, uhid and usbhid in a
// guest), which plays each row on the hosts it names and expects the same.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "ZEL_filter_sim.h"
#include "tools/sim_lib/fault_cases.h"

namespace {

using zel::simlib::FaultCase;
using zel::simlib::kAnyValue;
using zel::simlib::ScriptFor;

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

// Every row of the shared table (tools/common/fault_cases.tsv), which the
// kernel test plays on uhid and usbhid too.
TEST_F(SimFaults, EachFaultEndsInTheResultOfARealHidStack) {
    std::vector<FaultCase> cases;
    std::string why;
    ASSERT_TRUE(zel::simlib::LoadFaultCases(&cases, &why)) << why;
    for (const FaultCase& c : cases) {
        std::string hosts;
        for (const std::string& host : c.kernelHosts) hosts += host + " ";
        SCOPED_TRACE(c.name + " (kernel hosts: " + (hosts.empty() ? "none" : hosts) + "; " + c.note + ")");
        TearDown();
        SetUp();
        const std::string script = ScriptFor(c.script, m_handle);
        const bool opens = c.act == zel::simlib::FaultAct::Open, lists = c.act == zel::simlib::FaultAct::Listing;
        int id = -1;
        if (c.beforeOpen) {
            Stage(script);
            if (!lists) {
                ASSERT_EQ(ZELGetNum(), 1);
                ASSERT_EQ(ZELGetID(0, &id), ZEL_OK);
            }
            if (!opens && !lists) {
                ASSERT_EQ(ZELOpen(id), ZEL_OK);
            }
        } else {
            id = OpenWheel();
            Stage(script);
        }
        int value = 0;
        EXPECT_EQ(zel::simlib::RunFaultAct(c.act, id, &value), c.result);
        if (c.value != kAnyValue) {
            EXPECT_EQ(value, c.value);
        }
    }
}

// The faults are one-shot unless counted: the wheel answers again afterwards.
TEST_F(SimFaults, ACountedFaultEndsAndTheWheelAnswersAgain) {
    const int id = OpenWheel();
    Stage(ScriptFor("wheel W fail-read 2", m_handle));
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
    Stage(ScriptFor("wheel W after 3 status-reads fail-read", m_handle));
    int position = 42;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ZELGetPosition(id, &position), ZEL_OK) << "read " << i + 1;
    EXPECT_EQ(ZELGetPosition(id, &position), ZEL_ERR_GENERAL);
    EXPECT_EQ(ZELGetPosition(id, &position), ZEL_OK);
}

// The firmware query goes unanswered once: the handshake sees 0.0.0, a later
// query is answered.
TEST_F(SimFaults, ASilentHandshakeLeavesTheLaterQueryAnswered) {
    Stage(ScriptFor("wheel W silent-firmware", m_handle));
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
    Stage(ScriptFor("wheel W held 300ms", m_handle));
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
        EXPECT_EQ(ZELSimRunScript(ScriptFor(b.script, m_handle).c_str(), message, sizeof message), b.line);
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
