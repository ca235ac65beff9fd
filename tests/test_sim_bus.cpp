// The simulated bus keeps an unplugged device only while a handle refers to
// it, so a long-running host on the simulator does not grow with every plug.
#include <cstdio>
#include <memory>

#ifdef __linux__
#include <unistd.h>
#endif

#include "hid/hid.h"
#include "sim_fixture.h"
#include "wheel/filter_wheel.h"

namespace zel {
namespace test {
namespace {

// Resident memory of this process, in bytes; -1 where the system does not say.
long ResidentBytes() {
#ifdef __linux__
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return n == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
#else
    return -1;
#endif
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class SimBusDevices : public SimFixture {};

// When an unplugged device goes: at once without a handle, with the last
// handle otherwise; its model with it.
struct FreeCase {
    const char* name;
    bool openBeforeUnplug;  // the library holds the wheel open when it is unplugged
    bool listAfterUnplug;   // ZELGetNum runs after the unplug (and closes the wheel)
    int liveAfterUnplug;
    int liveAtEnd;
};

const FreeCase kFreeCases[] = {
    {"NoHandleFreedAtOnce", false, false, 0, 0},
    {"OpenHandleKeepsIt", true, false, 1, 1},
    {"ClosingTheLastHandleFreesIt", true, true, 1, 0},
};

void PrintTo(const FreeCase& c, std::ostream* os) { *os << c.name; }

class FreeOnUnplug : public SimBusDevices, public ::testing::WithParamInterface<FreeCase> {};

TEST_P(FreeOnUnplug, DeviceAndModelGoWithTheLastHandle) {
    const FreeCase& c = GetParam();
    std::weak_ptr<sim::SimWheel> model;
    int device = -1;
    {
        auto w = Plug("/sim/leak/a");
        model = w.wheel;
        device = w.device;
    }
    ASSERT_EQ(ZELGetNum(), 1);
    if (c.openBeforeUnplug) {
        ASSERT_EQ(ZELOpen(0), ZEL_OK);
    }
    Bus().Remove(device);
    EXPECT_FALSE(Bus().IsPresent(device));
    EXPECT_EQ(Bus().LiveDevices(), c.liveAfterUnplug);
    if (c.openBeforeUnplug) {
        // Still reachable through its handle, which now fails as not connected.
        int position = 0;
        EXPECT_EQ(ZELGetPosition(0, &position), ZEL_ERR_REMOVED);
    }
    if (c.listAfterUnplug) {
        EXPECT_EQ(ZELGetNum(), 0);
    }
    EXPECT_EQ(Bus().LiveDevices(), c.liveAtEnd);
    EXPECT_EQ(model.expired(), c.liveAtEnd == 0);
    EXPECT_EQ(Bus().TransfersAfterClose(), 0);
}

INSTANTIATE_TEST_SUITE_P(SimBusDevices, FreeOnUnplug, ::testing::ValuesIn(kFreeCases),
                         [](const ::testing::TestParamInfo<FreeCase>& info) { return info.param.name; });

// One owner per device, as the platforms' exclusive lock: a second claim is
// refused while the first is held, in the same process too, and sends
// nothing; a shared open (a listing's) is not refused; once the owner lets
// go, the device may be claimed again.
TEST_F(SimBusDevices, ASecondOwnerIsRefusedUntilTheFirstLetsGo) {
    const int device = Plug("/sim/owned").device;
    hid::CHidEnumerator owner(hid::HidGetHidGuid()), other(hid::HidGetHidGuid());
    ASSERT_EQ(owner.CountInterfaces(), 1);
    ASSERT_EQ(other.CountInterfaces(), 1);
    ASSERT_TRUE(owner.ClaimInterface(0));
    EXPECT_FALSE(other.ClaimInterface(0)) << "a second owner";
    EXPECT_EQ(other.Handle(), nullptr);
    EXPECT_TRUE(other.OpenInterface(0)) << "a shared open while owned";
    other.CloseInterface();
    EXPECT_EQ(Bus().OpenHandles(device), 1);

    // A second controller of the same wheel: refused before any report.
    CFilterWheel first, second;
    owner.CloseInterface();
    ASSERT_TRUE(first.Open("/sim/owned"));
    const size_t wire = Bus().WireLog(device).size();
    EXPECT_FALSE(second.Open("/sim/owned"));
    EXPECT_EQ(Bus().WireLog(device).size(), wire) << "the refused controller sent reports";
    first.Close();
    EXPECT_TRUE(second.Open("/sim/owned")) << "claimed again once the owner has closed";
    second.Close();
    EXPECT_EQ(Bus().OpenHandles(device), 0);
}

// A host that keeps listing, opening and losing wheels: the bus holds no more
// devices, and the process no more memory, after 10,000 plugs than after 1,000.
TEST_F(SimBusDevices, TenThousandPlugsLeaveNothingBehind) {
    Bus().SetWireLogEnabled(false);
    constexpr int kWarmUp = 1000;
    constexpr int kCycles = 10000;
    long residentAfterWarmUp = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        const int device = Plug("/sim/leak/cycle" + std::to_string(cycle % 7)).device;
        ASSERT_EQ(ZELGetNum(), 1);
        int id = -1;
        ASSERT_EQ(ZELGetID(0, &id), ZEL_OK);
        ASSERT_EQ(ZELOpen(id), ZEL_OK);
        Bus().Remove(device);
        ASSERT_EQ(ZELGetNum(), 0);  // closes the wheel: its handle goes, the device with it
        ASSERT_EQ(Bus().LiveDevices(), 0) << "cycle " << cycle;
        Bus().ClearSleeps();  // the virtual clock's own record of pauses
        if (cycle + 1 == kWarmUp) residentAfterWarmUp = ResidentBytes();
    }
    EXPECT_EQ(Bus().OpenHandles(), 0);
    const long residentAtEnd = ResidentBytes();
    const long grown = residentAtEnd - residentAfterWarmUp;
    std::printf("resident memory grew %ld bytes over %d plugs\n", grown, kCycles - kWarmUp);
    // A device kept per plug would be several megabytes by now. Under a
    // sanitizer freed memory is held back on purpose, so only the device
    // count speaks there.
    if (!kSanitized && residentAfterWarmUp >= 0 && residentAtEnd >= 0) {
        EXPECT_LT(grown, 512 * 1024);
    }
}

}  // namespace
}  // namespace test
}  // namespace zel

namespace zel {
namespace test {

// The wait scale belongs to the simulated platform: the library asks for its
// fixed waits unchanged (the sleeps recorded are the requested ones), the
// clock advances by the scaled time, and a wheel's travel scales with it.
TEST_F(SimBusDevices, TheWaitScaleShortensSleepsAndTravelNotTheRequests) {
    struct Row {
        unsigned percent;
        uint64_t advanced;  // by a 200 ms sleep
        uint64_t travel;    // of a three-slot move at 150 ms a slot
    };
    const Row kRows[] = {{100, 200, 450}, {50, 100, 225}, {0, 0, 0}, {200, 400, 900}};
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.percent);
        ResetAll();
        Bus().SetWaitScale(row.percent);
        auto wheel = Plug("sim:scale");
        const uint64_t before = Bus().NowMs();
        Bus().Sleep(200);
        EXPECT_EQ(Bus().NowMs() - before, row.advanced);
        EXPECT_EQ(Bus().Sleeps(), std::vector<unsigned>{200});
        const uint8_t move[16] = {3, 0x7E, 0x5A, 1, 2, 4};  // to position 3
        wheel.wheel->firmware.HandleOutput(Bus().NowMs(), move, sizeof move);
        const uint64_t start = Bus().NowMs();
        if (row.travel > 0) {
            Bus().AdvanceMs(row.travel - 1);
            EXPECT_EQ(wheel.wheel->firmware.Position(Bus().NowMs()), -1);
        }
        Bus().AdvanceMs(start + row.travel - Bus().NowMs());
        EXPECT_EQ(wheel.wheel->firmware.Position(Bus().NowMs()), 3);
    }
}

}  // namespace test
}  // namespace zel
