// Enumeration and wheel-ID assignment: ZELGetNum, ZELGetID, and the two
// exports that touch no table.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "id_exports.h"
#include "sim_fixture.h"

namespace zel {
namespace test {
namespace {

// One wheel as the registry should report it: at its enumeration index, the
// device path and the ID bound to it (-1: counted but without ID).
struct Bound {
    // Key into m_devices. For an entry with a real ID the path must have been plugged by an
    // earlier step, as CheckEnumeration looks up its device there.
    std::string path;
    int id;
};

// One action of a scenario. A single struct serves all kinds: the plug, unplug and listing kinds
// read paths, Enumerate reads count and expected, Open reads id and code, and fields a kind does
// not use keep neutral values. Do, Num and OpenGives fill in the right set.
struct Step {
    enum Kind {
        PlugWheels,         // wheels with the first product ID
        PlugSecondProduct,  // wheels with the second product ID
        PlugOther,          // HID devices that are not wheels
        PlugWrongVendor,    // wheel product ID, other vendor
        PlugWrongProduct,   // wheel vendor, other product
        PlugFailingOpen,    // wheels whose device cannot be opened
        PlugFailingAttributes,
        Unplug,
        ListFirst,  // the bus lists these first, in this order
        AllowOpen,  // devices that failed to open open again
        Enumerate,  // ZELGetNum, then check count, index -> ID and ID -> path
        Open,       // ZELOpen(id) gives code; closed again when it opened
    };
    Kind kind;
    std::vector<std::string> paths;
    // What ZELGetNum must return. CheckEnumeration also uses it as the first index past the end.
    int count = 0;
    // Entry i describes index i, so the order matters. Give one entry for each counted wheel:
    // CheckEnumeration looks up just the indices listed here.
    std::vector<Bound> expected;
    int id = 0;
    ZEL_ERROR_CODE code = ZEL_OK;
};

// The three builders initialize Step by position, so their values must follow the order in which
// its fields are declared.
Step Do(Step::Kind kind, std::vector<std::string> paths) { return Step{kind, std::move(paths), 0, {}, 0, ZEL_OK}; }
Step Num(int count, std::vector<Bound> expected) {
    return Step{Step::Enumerate, {}, count, std::move(expected), 0, ZEL_OK};
}
Step OpenGives(int id, ZEL_ERROR_CODE code) { return Step{Step::Open, {}, 0, {}, id, code}; }

// Pads to three digits: Name(5) is "/sim/w005". The buffer has room for the text of any int.
std::string Name(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "/sim/w%03d", i);
    return buf;
}
// Half-open range: Names(0, 128) gives "/sim/w000" to "/sim/w127", 128 wheels, and from >= to
// gives none.
std::vector<std::string> Names(int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i < to; ++i) v.push_back(Name(i));
    return v;
}
// Wheels Name(from)..Name(to - 1) with IDs firstId, firstId + 1, ...
std::vector<Bound> Run(int from, int to, int firstId) {
    // The ID advances with the name: Run(6, 128, 6) gives 122 entries, from w006 with ID 6 to w127
    // with ID 127.
    std::vector<Bound> v;
    for (int i = from; i < to; ++i) v.push_back({Name(i), firstId + i - from});
    return v;
}
// Works on its own copy of a. Entries of b get the indices after those of a: 5 wheels, then 122,
// put "/sim/new" at index 127.
std::vector<Bound> Cat(std::vector<Bound> a, const std::vector<Bound>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The name becomes part of the GoogleTest test name, so it must be unique and made of letters,
// digits and underscores. Steps share one fixture and build on the state left by the steps before
// them.
struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

// The rules these rows pin down: an ID stays with its path until an enumeration finds the path
// gone, and a newcomer takes the lowest ID that was free before the call began. With a on 0 and b
// on 1, swapping a for d in one go gives d ID 2, not 0, and d keeps 2 afterwards. When all 128 IDs
// were taken, the newcomer is counted with ID -1 and gets the freed one at the next call.
const Scenario kScenarios[] = {
    {"FirstEnumerationFollowsListingOrder",
     {Do(Step::PlugWheels, {"/sim/c", "/sim/a", "/sim/b"}), Num(3, {{"/sim/c", 0}, {"/sim/a", 1}, {"/sim/b", 2}})}},
    {"IdsStayWhenListingOrderChanges",
     {Do(Step::PlugWheels, {"/sim/a", "/sim/b", "/sim/c"}), Num(3, {{"/sim/a", 0}, {"/sim/b", 1}, {"/sim/c", 2}}),
      Do(Step::ListFirst, {"/sim/c", "/sim/a", "/sim/b"}), Num(3, {{"/sim/c", 2}, {"/sim/a", 0}, {"/sim/b", 1}})}},
    {"EnumeratingTwiceChangesNoId",
     {Do(Step::PlugWheels, {"/sim/a", "/sim/b"}), Num(2, {{"/sim/a", 0}, {"/sim/b", 1}}),
      Num(2, {{"/sim/a", 0}, {"/sim/b", 1}})}},
    {"UnplugOfIdZeroLeavesIdOneAtIndexZero",
     {Do(Step::PlugWheels, {"/sim/a", "/sim/b"}), Num(2, {{"/sim/a", 0}, {"/sim/b", 1}}), Do(Step::Unplug, {"/sim/a"}),
      Num(1, {{"/sim/b", 1}}), OpenGives(0, ZEL_ERR_BAD_ID)}},
    {"ReplugTakesLowestFreeId",
     {Do(Step::PlugWheels, {"/sim/a", "/sim/b"}), Num(2, {{"/sim/a", 0}, {"/sim/b", 1}}), Do(Step::Unplug, {"/sim/a"}),
      Num(1, {{"/sim/b", 1}}), Do(Step::PlugWheels, {"/sim/a"}), Num(2, {{"/sim/b", 1}, {"/sim/a", 0}})}},
    {"ReplugNeedNotGetItsFormerId",
     {Do(Step::PlugWheels, {"/sim/a", "/sim/b", "/sim/c"}), Num(3, {{"/sim/a", 0}, {"/sim/b", 1}, {"/sim/c", 2}}),
      Do(Step::Unplug, {"/sim/a", "/sim/b"}), Num(1, {{"/sim/c", 2}}), Do(Step::PlugWheels, {"/sim/b"}),
      Num(2, {{"/sim/c", 2}, {"/sim/b", 0}})}},
    {"NewcomerNeverTakesIdFreedInSameCall",
     {Do(Step::PlugWheels, {"/sim/a", "/sim/b"}), Num(2, {{"/sim/a", 0}, {"/sim/b", 1}}), Do(Step::Unplug, {"/sim/a"}),
      Do(Step::PlugWheels, {"/sim/d"}), Num(2, {{"/sim/b", 1}, {"/sim/d", 2}}), Num(2, {{"/sim/b", 1}, {"/sim/d", 2}}),
      OpenGives(0, ZEL_ERR_BAD_ID)}},
    {"FullTableNewcomerWaitsForNextEnumeration",
     {Do(Step::PlugWheels, Names(0, 128)), Num(128, Run(0, 128, 0)), Do(Step::Unplug, {Name(5)}),
      Do(Step::PlugWheels, {"/sim/new"}), Num(128, Cat(Cat(Run(0, 5, 0), Run(6, 128, 6)), {{"/sim/new", -1}})),
      Num(128, Cat(Cat(Run(0, 5, 0), Run(6, 128, 6)), {{"/sim/new", 5}}))}},
    {"WheelsBeyond128AreNotCounted",
     {Do(Step::PlugWheels, Names(0, 255)), Num(128, Run(0, 128, 0)), Do(Step::Unplug, {Name(0)}),
      // The 129th wheel moves up into the table but finds no free ID yet.
      Num(128, Cat(Run(1, 128, 1), {{Name(128), -1}})), Num(128, Cat(Run(1, 128, 1), {{Name(128), 0}}))}},
    {"DevicesThatAreNotWheelsLeaveNoTrace",
     {Do(Step::PlugOther, {"/sim/mouse"}), Do(Step::PlugWheels, {"/sim/a"}), Do(Step::PlugWrongVendor, {"/sim/vendor"}),
      Do(Step::PlugWrongProduct, {"/sim/product"}), Do(Step::PlugWheels, {"/sim/b"}),
      Num(2, {{"/sim/a", 0}, {"/sim/b", 1}})}},
    {"FailedOpenIsPassedOver",
     {Do(Step::PlugFailingOpen, {"/sim/a"}), Do(Step::PlugWheels, {"/sim/b"}), Num(1, {{"/sim/b", 0}}),
      Do(Step::AllowOpen, {"/sim/a"}), Num(2, {{"/sim/a", 1}, {"/sim/b", 0}})}},
    {"FailedAttributeReadIsPassedOver",
     {Do(Step::PlugFailingAttributes, {"/sim/a"}), Do(Step::PlugWheels, {"/sim/b"}), Num(1, {{"/sim/b", 0}})}},
    {"PathsDifferingOnlyInCaseAreTwoWheels",
     {Do(Step::PlugWheels, {"/sim/Wheel", "/sim/wheel"}), Num(2, {{"/sim/Wheel", 0}, {"/sim/wheel", 1}}),
      Do(Step::ListFirst, {"/sim/wheel"}), Num(2, {{"/sim/wheel", 1}, {"/sim/Wheel", 0}})}},
    // The longest path a table entry holds: all of it counts.
    {"LongestPathsDifferingInLastByte",
     {Do(Step::PlugWheels, {std::string(510, 'p') + "a", std::string(510, 'p') + "b"}),
      Num(2, {{std::string(510, 'p') + "a", 0}, {std::string(510, 'p') + "b", 1}}),
      Do(Step::ListFirst, {std::string(510, 'p') + "b"}),
      Num(2, {{std::string(510, 'p') + "b", 1}, {std::string(510, 'p') + "a", 0}})}},
    {"BothProductIdsCount",
     {Do(Step::PlugSecondProduct, {"/sim/a"}), Do(Step::PlugWheels, {"/sim/b"}),
      Num(2, {{"/sim/a", 0}, {"/sim/b", 1}})}},
    {"NoWheelGivesZero", {Do(Step::PlugOther, {"/sim/mouse"}), Num(0, {})}},
    {"LastWheelLeavingFreesEveryId",
     {Do(Step::PlugWheels, {"/sim/a", "/sim/b"}), Num(2, {{"/sim/a", 0}, {"/sim/b", 1}}),
      Do(Step::Unplug, {"/sim/a", "/sim/b"}), Num(0, {}), OpenGives(0, ZEL_ERR_BAD_ID), OpenGives(1, ZEL_ERR_BAD_ID)}},
};

class RegistryScenario : public SimFixture, public ::testing::WithParamInterface<Scenario> {
protected:
    // Carries out one step. A failed ASSERT inside CheckEnumeration ends just that function, so
    // the caller has to test for fatal failures itself.
    void Apply(const Step& step) {
        auto& bus = Bus();
        switch (step.kind) {
            case Step::PlugWheels:
            case Step::PlugSecondProduct:
            case Step::PlugOther:
            case Step::PlugWrongVendor:
            case Step::PlugWrongProduct:
            case Step::PlugFailingOpen:
            case Step::PlugFailingAttributes:
                // Replugging a path overwrites its entry, so later steps act on the new device and
                // not on the removed one.
                for (const auto& p : step.paths) m_devices[p] = PlugOne(step.kind, p);
                break;
            case Step::Unplug:
                // at() throws for a path that was not plugged before, where operator[] would
                // quietly insert device 0.
                for (const auto& p : step.paths) bus.Remove(m_devices.at(p));
                break;
            case Step::ListFirst: {
                std::vector<int> order;
                for (const auto& p : step.paths) order.push_back(m_devices.at(p));
                bus.SetListingOrder(order);
                break;
            }
            case Step::AllowOpen:
                for (const auto& p : step.paths) bus.SetFailOpen(m_devices.at(p), false);
                break;
            case Step::Enumerate:
                CheckEnumeration(step);
                break;
            case Step::Open: {
                const ZEL_ERROR_CODE code = ZELOpen(step.id);
                EXPECT_EQ(code, step.code) << "ZELOpen(" << step.id << ")";
                // A wheel left open here would break the check for zero open handles at the next
                // Enumerate step.
                if (code == ZEL_OK) ZELClose(step.id);
                break;
            }
        }
    }

    // Plugs one device of the given kind and returns its bus number, which Apply stores under the
    // path.
    int PlugOne(Step::Kind kind, const std::string& path) {
        switch (kind) {
            case Step::PlugWheels:
                return sim::PlugWheel(path).device;
            case Step::PlugSecondProduct:
                return sim::PlugWheel(path, sim::WheelConfig(), 16, 16, true).device;
            case Step::PlugOther:
                return PlugOther(path);
            case Step::PlugWrongVendor:
                // This case and the next each get one of the two IDs wrong and keep the other
                // valid, so a match on vendor or product alone would count the device and fail the
                // scenario.
                return PlugOther(path, ZEL_VENDOR_ID + 1, ZEL_PRODUCT_ID_1);
            case Step::PlugWrongProduct:
                return PlugOther(path, ZEL_VENDOR_ID, ZEL_PRODUCT_ID_2 + 1);
            case Step::PlugFailingAttributes: {
                // Vendor and product are those of a wheel, so that the failing attribute read is
                // what keeps the device out.
                hid::SimInterfaceConfig c;
                c.path = path;
                c.vendorId = ZEL_VENDOR_ID;
                c.productId = ZEL_PRODUCT_ID_1;
                c.failAttributes = true;
                return Bus().Add(c);
            }
            // Handles PlugFailingOpen. The wheel is plugged first because SetFailOpen needs its
            // device number.
            default: {
                const int device = sim::PlugWheel(path).device;
                Bus().SetFailOpen(device, true);
                return device;
            }
        }
    }

    // Calls ZELGetNum exactly once, before the lookups, since another call can change the result:
    // a wheel reported with ID -1 may get a real one the next time.
    void CheckEnumeration(const Step& step) {
        EXPECT_EQ(ZELGetNum(), step.count);
        // Every interface that the listing opened is closed again.
        EXPECT_EQ(Bus().OpenHandles(), 0);

        // Indexed by wheel ID, not by enumeration index; consulted in the last loop.
        std::vector<bool> assigned(128, false);
        for (size_t i = 0; i < step.expected.size(); ++i) {
            const Bound& b = step.expected[i];
            // The path is cut to 24 characters because some scenarios use paths of 511.
            SCOPED_TRACE("index " + std::to_string(i) + " (" + b.path.substr(0, 24) + ")");
            // -7 is neither an ID nor -1, so an output that was not written stands out. A counted
            // wheel without ID must have -1 written even though the call returns
            // ZEL_ERR_BAD_INDEX.
            int id = -7;
            const ZEL_ERROR_CODE code = ZELGetID(static_cast<int>(i), &id);
            EXPECT_EQ(id, b.id);
            EXPECT_EQ(code, b.id >= 0 ? ZEL_OK : ZEL_ERR_BAD_INDEX);
            // Without the expected ID there is nothing meaningful to open, and a wrong ID has
            // already been reported above.
            if (b.id < 0 || id != b.id) continue;
            assigned[b.id] = true;
            // The ID opens exactly the device at that path.
            ASSERT_EQ(ZELOpen(b.id), ZEL_OK);
            // One handle on the expected device and one on the whole bus together rule out that
            // another device was opened as well.
            EXPECT_EQ(Bus().OpenHandles(m_devices.at(b.path)), 1);
            EXPECT_EQ(Bus().OpenHandles(), 1);
            // Closed before the next round, which again expects a single handle, and before the
            // last loop, which expects ZEL_ERR_NOT_OPEN.
            ZELClose(b.id);
        }

        // Out-of-range indices leave *ID as it was.
        for (int index : {-1, step.count}) {
            int id = -7;
            EXPECT_EQ(ZELGetID(index, &id), ZEL_ERR_BAD_INDEX) << "index " << index;
            EXPECT_EQ(id, -7) << "index " << index;
        }

        // No other ID is assigned: unassigned IDs are refused, assigned ones
        // are merely not open.
        for (int k = 0; k < 128; ++k) {
            // Runs after the opens above, so it also shows that opening hands out no ID: with the
            // full table, ID 5 must still be refused after 127 wheels were opened and closed.
            bool dir = false;
            EXPECT_EQ(ZELGetDirection(k, &dir), assigned[k] ? ZEL_ERR_NOT_OPEN : ZEL_ERR_BAD_ID) << "ID " << k;
        }
    }

    // Path to the bus number of the device last plugged there. Entries remain after an unplug.
    std::map<std::string, int> m_devices;
};

TEST_P(RegistryScenario, Steps) {
    const auto& steps = GetParam().steps;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        Apply(steps[i]);
        // Later steps build on this one, so going on after a fatal failure would just add
        // misleading errors.
        if (HasFatalFailure()) return;
    }
}

// Scenario names serve as suffixes, as in Registry/RegistryScenario.Steps/ReplugTakesLowestFreeId.
INSTANTIATE_TEST_SUITE_P(Registry, RegistryScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

using Registry = SimFixture;

TEST_F(Registry, NoIdBeforeAnyWheelWasFound) {
    int id = -7;
    EXPECT_EQ(ZELGetID(0, &id), ZEL_ERR_BAD_INDEX);
    EXPECT_EQ(id, -7);
    for (const IdExport& e : IdTakingExports()) {
        // 0 and 127 are the two ends of the ID range, so the refusal is due to the ID being
        // unassigned.
        for (int k : {0, 1, 127}) {
            // Fresh for each call, so a write is blamed on the export that made it.
            ExportOutputs out;
            EXPECT_EQ(e.call(k, out), ZEL_ERR_BAD_ID) << e.name << "(" << k << ")";
            EXPECT_TRUE(out == ExportOutputs()) << e.name << " wrote an output";
        }
    }
    EXPECT_TRUE(Bus().WireLog().empty());
}

TEST_F(Registry, FormerIdsAreRefusedByEveryExportOnceNoWheelIsLeft) {
    auto a = Plug("/sim/a");
    auto b = Plug("/sim/b");
    ASSERT_EQ(ZELGetNum(), 2);
    // Leaves one wheel open, so that the enumeration after the removal has a handle to close as
    // well as IDs to free.
    ASSERT_EQ(ZELOpen(1), ZEL_OK);
    Bus().Remove(a.device);
    Bus().Remove(b.device);
    EXPECT_EQ(ZELGetNum(), 0);
    EXPECT_EQ(Bus().OpenHandles(), 0);
    // Drops what was logged up to here, so the final check covers just the refused calls.
    Bus().ClearWireLog();
    for (const IdExport& e : IdTakingExports()) {
        for (int k : {0, 1}) {
            ExportOutputs out;
            EXPECT_EQ(e.call(k, out), ZEL_ERR_BAD_ID) << e.name << "(" << k << ")";
            EXPECT_TRUE(out == ExportOutputs()) << e.name << " wrote an output";
        }
    }
    EXPECT_TRUE(Bus().WireLog().empty());
}

// A listing that cannot be taken says nothing about the devices: it is not an
// unplug, so open wheels stay open and IDs stay bound until a listing works.
TEST_F(Registry, FailedListingClosesNothingAndFreesNoId) {
    Plug("/sim/a");
    Plug("/sim/b");
    ASSERT_EQ(ZELGetNum(), 2);
    ASSERT_EQ(ZELOpen(1), ZEL_OK);

    Bus().SetListingFails(true);
    // The count and the index lookup go empty, while the ID bindings checked below survive.
    EXPECT_EQ(ZELGetNum(), 0);
    int id = -7;
    EXPECT_EQ(ZELGetID(0, &id), ZEL_ERR_BAD_INDEX);
    EXPECT_EQ(id, -7);
    int position = -7;
    // Answered through the handle opened before the listing failed.
    EXPECT_EQ(ZELGetPosition(1, &position), ZEL_OK);
    EXPECT_EQ(position, 0);
    // ZEL_ERR_REMOVED rather than ZEL_ERR_BAD_ID shows that ID 0 is still bound.
    EXPECT_EQ(ZELOpen(0), ZEL_ERR_REMOVED);  // opening lists too
    EXPECT_EQ(Bus().OpenHandles(), 1);

    Bus().SetListingFails(false);
    EXPECT_EQ(ZELGetNum(), 2);
    for (int index : {0, 1}) {
        ASSERT_EQ(ZELGetID(index, &id), ZEL_OK);
        EXPECT_EQ(id, index);
    }
    // The wheel was not reopened, so success here means its handle also outlived the enumeration
    // that worked again.
    EXPECT_EQ(ZELGetPosition(1, &position), ZEL_OK);
}

TEST_F(Registry, ProductIds) {
    // A null array is allowed and asks for the count alone.
    EXPECT_EQ(ZELGetProductIDs(nullptr), 2);
    // The third element is a guard: it must still be -1 after two IDs are written.
    int ids[3] = {-1, -1, -1};
    EXPECT_EQ(ZELGetProductIDs(ids), 2);
    EXPECT_EQ(ids[0], ZEL_PRODUCT_ID_1);
    EXPECT_EQ(ids[1], ZEL_PRODUCT_ID_2);
    EXPECT_EQ(ids[2], -1);
}

TEST_F(Registry, SdkVersionIsConstantAcrossEnumeration) {
    const char* before = ZELGetSDKVersion();
    EXPECT_STREQ(before, "1, 7");
    Plug("/sim/a");
    ASSERT_EQ(ZELGetNum(), 1);
    // Compares the pointers, not the text: the same string must be returned after an enumeration.
    EXPECT_EQ(ZELGetSDKVersion(), before);
    EXPECT_STREQ(ZELGetSDKVersion(), "1, 7");
}

}  // namespace
}  // namespace test
}  // namespace zel
