/*
 * Takes one simulated wheel through the C API, from listing and opening to a move and a close that
 * leaves no handle open.
 */
#include "sim_fixture.h"

namespace zel {
namespace test {

using Smoke = SimFixture;

TEST_F(Smoke, ListOpenMoveClose) {
    auto w = Plug("/sim/wheel0");
    ASSERT_EQ(ZELGetNum(), 1);
    int id = -5;
    ASSERT_EQ(ZELGetID(0, &id), ZEL_OK);
    EXPECT_EQ(id, 0);
    ASSERT_EQ(ZELOpen(id), ZEL_OK);
    ZEL_INFO info;
    ASSERT_EQ(ZELGetProperty(id, &info), ZEL_OK);
    EXPECT_STREQ(info.Name, "ZEL");
    EXPECT_EQ(info.SlotCount, 7);
    ASSERT_EQ(ZELSetPosition(id, 3), ZEL_OK);
    int pos = -1;
    // At most 100 polls of 50 ms, so 5 s of virtual time; a negative position keeps the loop
    // going.
    for (int i = 0; i < 100 && pos < 0; ++i) {
        Bus().AdvanceMs(50);  // the host polls while virtual time passes
        ASSERT_EQ(ZELGetPosition(id, &pos), ZEL_OK);
    }
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(ZELClose(id), ZEL_OK);
    EXPECT_EQ(Bus().OpenHandles(), 0);
}

}  // namespace test
}  // namespace zel
