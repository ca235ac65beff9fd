// The driver's naming, simulator settings and the reading of configurations
// saved by earlier versions.
#include "driver_rules.h"
#include "trace_tap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include <unistd.h>

namespace zelindi {
namespace {

// One row of the table: the two environment texts as ParseSimEnv takes them, null for a variable
// that is not set, and the plan expected back. expectSlots has one entry for each wheel, so its
// length equals expectWheels in every row.
struct SimCase {
    const char* wheels;
    const char* slots;
    int expectWheels;
    std::vector<int> expectSlots;
    // Only the number of warnings is compared in the loop; their wording is checked once, after
    // it.
    size_t warnings;
};

TEST(SimEnv, ValuesAndFallbacks) {
    // A list shorter than the wheel count is filled up with 0 in silence, while a longer one is
    // cut with a warning: "7,5,3" for two wheels gives {7, 5} and one. An entry left out, as
    // before the comma in ",6", is 0 without a warning, but a written 0 is refused, so "0,256"
    // gives two. A wheel count of 20 or one that is no number falls back to 2.
    const SimCase cases[] = {
        {nullptr, nullptr, 2, {0, 0}, 0},
        {"3", "7,5", 3, {7, 5, 0}, 0},
        {"0", nullptr, 0, {}, 0},
        {"16", nullptr, 16, std::vector<int>(16, 0), 0},
        {" 2 ", " 9 , 4", 2, {9, 4}, 0},
        {"", "", 2, {0, 0}, 0},
        {"2", ",6", 2, {0, 6}, 0},
        {"20", nullptr, 2, {0, 0}, 1},
        {"-1", nullptr, 2, {0, 0}, 1},
        {"abc", nullptr, 2, {0, 0}, 1},
        {"2x", nullptr, 2, {0, 0}, 1},
        {"2", "abc", 2, {0, 0}, 1},
        {"2", "0,256", 2, {0, 0}, 2},
        {"2", "7,5,3", 2, {7, 5}, 1},
        {"99999999999999999999", nullptr, 2, {0, 0}, 1},
    };
    for (const SimCase& c : cases) {
        // A null pointer must not reach the std::string constructor, so it is shown as "(unset)".
        SCOPED_TRACE(std::string(c.wheels ? c.wheels : "(unset)") + " / " + (c.slots ? c.slots : "(unset)"));
        const SimPlan plan = ParseSimEnv(c.wheels, c.slots);
        EXPECT_EQ(plan.wheels, c.expectWheels);
        EXPECT_EQ(plan.slots, c.expectSlots);
        EXPECT_EQ(plan.warnings.size(), c.warnings);
    }
    // A warning names the setting and the value that was not taken.
    const SimPlan bad = ParseSimEnv("20", "7,abc");
    // An assertion, since the next two checks index the list. The wheel count is reported first;
    // of "7,abc" only the second entry adds a warning.
    ASSERT_EQ(bad.warnings.size(), 2u);
    EXPECT_NE(bad.warnings[0].find("ZEL_SIM_WHEELS=20"), std::string::npos);
    EXPECT_NE(bad.warnings[1].find("'abc'"), std::string::npos);
}

// Names follow the serial, never the alias or the ID, and differ within the
// first 12 characters: the table plants names already taken, then names one.
TEST(DeviceName, FromTheSerialsEndNeverFromAliasOrId) {
    // The taken names are planted so that each row forces one more step of the rule: four
    // characters from the serial's end, then one more for each name already taken, up to "ZEL
    // 9ABCDEF1" with its 12 characters, then the whole serial, and at last a number behind it.
    struct Case {
        std::vector<std::string> taken;
        std::string serial;
        std::string name;
    } cases[] = {
        {{}, "123456789ABCDEF1", "ZEL DEF1"},
        {{"ZEL DEF2"}, "123456789ABCDEF1", "ZEL DEF1"},
        {{"ZEL DEF1"}, "023456789ABCDEF1", "ZEL CDEF1"},
        {{"ZEL DEF1", "ZEL CDEF1", "ZEL BCDEF1", "ZEL ABCDEF1", "ZEL 9ABCDEF1"},
         "023456789ABCDEF1",
         "ZEL 023456789ABCDEF1"},
        {{"ZEL DEF1", "ZEL CDEF1", "ZEL BCDEF1", "ZEL ABCDEF1", "ZEL 9ABCDEF1", "ZEL 123456789ABCDEF1"},
         "123456789ABCDEF1",
         "ZEL 123456789ABCDEF1 2"},
        {{}, "", "ZEL wheel 1"},
        {{"ZEL wheel 1"}, "", "ZEL wheel 2"},
    };
    for (const Case& c : cases) {
        const std::set<std::string> taken(c.taken.begin(), c.taken.end());
        // DeviceName keeps no list of its own and asks this callback about each candidate.
        const std::string name = DeviceName(c.serial, [&](const std::string& n) { return taken.count(n) != 0; });
        EXPECT_EQ(name, c.name) << c.serial;
        // The 12-character rule cannot hold for longer names: "ZEL 123456789ABCDEF1 2" begins just
        // like the taken name it evades. Names without a serial are left out as well.
        if (c.serial.empty() || name.size() > 12) continue;
        for (const std::string& other : c.taken) EXPECT_NE(other.substr(0, 12), name.substr(0, 12)) << other;
    }
}

// The order of the names matters, since WheelHub::readSettings takes the first one whose file can
// be used. A dot in the display name becomes an underscore, and the row with ID 0 also expects the
// name without a number, which the rows with ID 3 do not.
TEST(OldConfig, NamesOfEarlierVersions) {
    EXPECT_EQ(OldDeviceNames("ZEL", 3, ""), std::vector<std::string>{"ZEL #3"});
    EXPECT_EQ(OldDeviceNames("ZEL", 3, "00000000000000A1"),
              (std::vector<std::string>{"ZEL #3", "ZEL 00000000000000A1"}));
    EXPECT_EQ(
        OldDeviceNames("ZEL(R.d)", 0, "00000000000000A1"),
        (std::vector<std::string>{"ZEL(R_d)", "ZEL(R_d) #0", "ZEL 00000000000000A1", "ZEL(R_d) 00000000000000A1"}));
}

class OldConfigFile : public ::testing::Test {
protected:
    // Each test runs in a process of its own, side by side with the others.
    std::string path = ::testing::TempDir() + "/zel_old_config_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                       std::to_string(getpid()) + ".xml";
    // The stream is a temporary, closed at the end of the statement, so the text is in the file
    // before ReadOldConfig opens it. A second call replaces the earlier content.
    void write(const char* text) { std::ofstream(path) << text; }
    void TearDown() override { std::remove(path.c_str()); }
};

TEST_F(OldConfigFile, FilterNamesAndMoveMode) {
    write(
        "<INDIDriver>\n"
        "<newSwitchVector device='ZEL #0' name='DEBUG'>\n  <oneSwitch name='ENABLE'>\n      Off\n  </oneSwitch>\n"
        "</newSwitchVector>\n"
        "<newTextVector device='ZEL #0' name='FILTER_NAME'>\n"
        "  <oneText name='FILTER_SLOT_NAME_1'>\n      Lum\n  </oneText>\n"
        "  <oneText name='FILTER_SLOT_NAME_3'>\n      H alpha\n  </oneText>\n"
        "  <oneText name='FILTER_SLOT_NAME_4'>\n      S&amp;II &lt;3nm&gt;\n  </oneText>\n"
        "  <oneText name='BOGUS'>\n      x\n  </oneText>\n"
        "</newTextVector>\n"
        "<newSwitchVector device='ZEL #0' name='WHEEL_MOVE_MODE'>\n"
        "  <oneSwitch name='ONE_WAY'>\n      Off\n  </oneSwitch>\n"
        "  <oneSwitch name='BIDIRECTIONAL'>\n      On\n  </oneSwitch>\n"
        "</newSwitchVector>\n</INDIDriver>\n");
    OldConfig old;
    ASSERT_TRUE(ReadOldConfig(path, &old));
    // The position comes from the number in the element's name, so the absent slot 2 leaves a gap.
    // The white space around a value is gone, the entities are decoded, and BOGUS adds nothing.
    EXPECT_EQ(old.filterNames, (std::vector<std::string>{"Lum", "", "H alpha", "S&II <3nm>"}));
    EXPECT_EQ(old.moveMode, "bidirectional");
}

TEST_F(OldConfigFile, MissingOrForeignFilesGiveNothing) {
    OldConfig old;
    EXPECT_FALSE(ReadOldConfig(path + ".none", &old));
    write("<html><body>not a config</body></html>");
    EXPECT_FALSE(ReadOldConfig(path, &old));
    write("<INDIDriver><broken");
    EXPECT_FALSE(ReadOldConfig(path, &old));
    // None of the three failed reads may leave anything in the result.
    EXPECT_TRUE(old.empty());
}

// One TraceLine is used throughout, so the third parse also shows that the detail of the line
// before does not linger.
TEST(TraceLine, FieldsOfTheLibrarysTrace) {
    TraceLine line;
    ASSERT_TRUE(ParseTraceLine("8421.003117 t3 /dev/hidraw3 write 03 7e 5a 02", &line));
    EXPECT_EQ(line.time, "8421.003117");
    EXPECT_EQ(line.thread, "t3");
    EXPECT_EQ(line.device, "/dev/hidraw3");
    EXPECT_EQ(line.event, "write");
    EXPECT_EQ(line.detail, "03 7e 5a 02");
    ASSERT_TRUE(ParseTraceLine("1.000001 t1 sim:wheel:2 pause 200ms", &line));
    EXPECT_EQ(line.device, "sim:wheel:2");
    EXPECT_EQ(line.detail, "200ms");
    ASSERT_TRUE(ParseTraceLine("1.000001 t1 - read-failed", &line));
    EXPECT_EQ(line.event, "read-failed");
    EXPECT_EQ(line.detail, "");
    // Four of these have fewer than four fields. The last has two spaces in a row, which make an
    // empty field rather than being taken as one gap.
    for (const char* bad : {"", "1.0", "1.0 t1", "1.0 t1 dev", "1.0  t1 dev write"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseTraceLine(bad, &line));
    }
}

}  // namespace
}  // namespace zelindi
