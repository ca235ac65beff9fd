// CFilterWheel: status polling, position reading with its settle checks and
// re-issued moves, one-way and bidirectional moves with the two-hop split,
// slot count and calibration.
#include <climits>

#include "controller_fixture.h"

namespace zel {
namespace test {

using WheelMotion = ControllerFixture;

namespace {
// The two simulated failures used in the tables below. General is expected to come back as
// ZEL_ERR_GENERAL and Disconnected as ZEL_ERR_REMOVED, whether the transfer that fails is a read
// or a write.
const auto kGeneral = hid::SimFailure::General;
const auto kGone = hid::SimFailure::Disconnected;
}  // namespace

// ---------------------------------------------------------------------------
// PollStatus

TEST_F(WheelMotion, StatusPollIsOneWriteAndOneReadWithoutWait) {
    // The input length (32) and the output length (64) differ, so a poll that mixed the two up
    // would fail either the written-bytes check or the read-request check below.
    OpenScripted(3, 1, 0, 32, 64);
    // Requests are counted from here, so any made while the wheel was being opened do not matter.
    const size_t before = model->Requests().size();
    ASSERT_EQ(wheel->PollStatus(), ZEL_OK);

    const auto log = Bus().WireLog(device);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].bytes, StatusQuery(64));
    EXPECT_EQ(log[1].kind, hid::WireRecord::Read);
    // Equal times on the virtual clock show that nothing waited between the query and its reply.
    EXPECT_EQ(log[1].timeMs, log[0].timeMs);
    EXPECT_TRUE(Sleeps().empty());
    ASSERT_EQ(model->Requests().size(), before + 1);
    EXPECT_EQ(model->Requests().back(), ReadRequest(32));
}

// One poll of a scripted reply. clearSent says whether a clear command must follow the reply, and
// hwError is the code that HwError() must give afterwards, 0 when the reply was no fault.
struct FaultPoll {
    std::string name;
    bool autoClear;
    Status reply;
    bool clearSent;
    int hwError;
};

class PollFault : public ControllerFixture, public ::testing::WithParamInterface<FaultPoll> {};

// A fault reply is recorded, and cleared at once when the setting says so:
// two writes within one exchange, with the reply between them and no wait.
TEST_P(PollFault, RecordsTheCodeAndClearsWhenAsked) {
    OpenScripted();
    wheel->SetAutoClearError(GetParam().autoClear);
    model->SetStatus(GetParam().reply);
    ASSERT_EQ(wheel->PollStatus(), ZEL_OK);

    // The expected writes are built in wire order, query first and clear second, so the comparison
    // checks the order as well as the number of commands.
    std::vector<std::vector<uint8_t>> writes = {StatusQuery()};
    if (GetParam().clearSent) writes.push_back(ClearError());
    EXPECT_EQ(Writes(), writes);
    EXPECT_EQ(Reads().size(), 1u);
    EXPECT_TRUE(Sleeps().empty());
    EXPECT_EQ(wheel->HwError(), GetParam().hwError);
}

// The state byte decides and the code byte is just payload. A fault with code 0 is still cleared,
// while idle and busy replies carrying 0x0C send no clear and leave HwError at 0. The 0xFF row
// must give 255; a code taken through a signed byte would come out as -1.
INSTANTIATE_TEST_SUITE_P(Poll, PollFault,
                         ::testing::Values(FaultPoll{"FaultCleared", true, Faulted(0x0C), true, 12},
                                           FaultPoll{"FaultKeptWhenClearingOff", false, Faulted(0x0C), false, 12},
                                           FaultPoll{"CodeIsUnsigned", true, Faulted(0xFF), true, 255},
                                           FaultPoll{"CodeZeroFault", true, Faulted(0), true, 0},
                                           FaultPoll{"IdleIgnoresTheCodeByte", true,
                                                     [] {
                                                         // A leftover code in a reply that is not a fault: if
                                                         // the poll looked at this byte without checking the
                                                         // state first, it would record 12 here.
                                                         Status s = Idle(3);
                                                         s.hwError = 0x0C;
                                                         return s;
                                                     }(),
                                                     false, 0},
                                           FaultPoll{"BusyIgnoresTheCodeByte", true,
                                                     [] {
                                                         Status s = At(kBusy, 2, 3, 2);
                                                         s.hwError = 0x0C;
                                                         return s;
                                                     }(),
                                                     false, 0}),
                         CaseName());

// The code lives until the next poll that reads a reply without a fault;
// polls that fail leave it alone.
TEST_F(WheelMotion, HardwareErrorSurvivesFailedPollsUntilAGoodReply) {
    OpenScripted();
    model->SetStatus(Faulted(0x0C));
    ASSERT_EQ(wheel->PollStatus(), ZEL_OK);
    // The wheel is healthy from here on, so any poll that did get a reply would reset the code to
    // 0. That the code stays 12 below therefore comes from the failed transfers and not from the
    // reply.
    model->SetStatus(Idle(2));

    Bus().FailNextWrite(device, kGeneral);
    EXPECT_EQ(wheel->PollStatus(), ZEL_ERR_GENERAL);
    EXPECT_EQ(wheel->HwError(), 12);
    Bus().FailNextRead(device, kGone);
    EXPECT_EQ(wheel->PollStatus(), ZEL_ERR_REMOVED);
    EXPECT_EQ(wheel->HwError(), 12);

    // The injected failures each hit one transfer, so this poll goes through, reads the idle reply
    // and drops the recorded code.
    EXPECT_EQ(wheel->PollStatus(), ZEL_OK);
    EXPECT_EQ(wheel->HwError(), 0);
}

// A poll of a faulted wheel has three transfers that can fail: the query write, the reply read and
// the clear write. Each row breaks one of them with one kind of failure.
struct PollFailureCase {
    std::string name;
    enum Where { StatusWrite, StatusRead, ClearWrite } where;
    hid::SimFailure failure;
    ZEL_ERROR_CODE result;
    // Counts attempted writes, including the one that fails. A failed query therefore gives 1 and
    // a failed clear gives 2.
    size_t writes;
};

class PollFailure : public ControllerFixture, public ::testing::WithParamInterface<PollFailureCase> {};

TEST_P(PollFailure, EndsTheExchangeWithTheMappedError) {
    const PollFailureCase& c = GetParam();
    OpenScripted();
    // A faulted reply is needed to reach the third transfer. Automatic clearing is not switched on
    // here, so these rows also depend on it being on after Open.
    model->SetStatus(Faulted(0x0C));
    if (c.where == PollFailureCase::StatusWrite) Bus().FailNextWrite(device, c.failure);
    if (c.where == PollFailureCase::StatusRead) Bus().FailNextRead(device, c.failure);
    // The clear's failure can be armed only after the reply has been read. Armed before the poll,
    // it would hit the next write, which is the status query, and the row would test the wrong
    // transfer.
    if (c.where == PollFailureCase::ClearWrite)
        model->AfterStatusRead([this, &c] { Bus().FailNextWrite(device, c.failure); });

    EXPECT_EQ(wheel->PollStatus(), c.result);
    EXPECT_EQ(Writes().size(), c.writes);
    EXPECT_TRUE(Sleeps().empty());
}

// The result depends on the kind of failure and not on the transfer it hits. A poll whose clear
// fails returns that error even though the fault reply itself was read correctly.
INSTANTIATE_TEST_SUITE_P(
    Poll, PollFailure,
    ::testing::Values(PollFailureCase{"QueryNotWritten", PollFailureCase::StatusWrite, kGeneral, ZEL_ERR_GENERAL, 1},
                      PollFailureCase{"QueryToGoneDevice", PollFailureCase::StatusWrite, kGone, ZEL_ERR_REMOVED, 1},
                      PollFailureCase{"ReplyNotRead", PollFailureCase::StatusRead, kGeneral, ZEL_ERR_GENERAL, 1},
                      PollFailureCase{"ReplyFromGoneDevice", PollFailureCase::StatusRead, kGone, ZEL_ERR_REMOVED, 1},
                      PollFailureCase{"ClearNotWritten", PollFailureCase::ClearWrite, kGeneral, ZEL_ERR_GENERAL, 2},
                      PollFailureCase{"ClearToGoneDevice", PollFailureCase::ClearWrite, kGone, ZEL_ERR_REMOVED, 2}),
    CaseName());

// ---------------------------------------------------------------------------
// GetPosition, single-wheel layout

struct ReadCase {
    std::string name;
    int target;  // POS_NONE: no move commanded since Open
    Status reply;
    // Expected output, counted from 0, whereas the readings in the reply count slots from 1: reply
    // slot 5 is position 4.
    int position;
    ZEL_ERROR_CODE result;
    int lastPos;             // the wheel was last read settled at position 1
    std::vector<int> moves;  // slot arguments of the moves this read sends
    int retryCount;
};

// Each row feeds one status reply to GetPosition and checks what the read hands out, what it
// stores and what it sends. The wheel has 7 slots and was last settled at position 1.
class ReadPosition : public ControllerFixture, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadPosition, InterpretsOneReply) {
    const ReadCase& c = GetParam();
    OpenScripted();
    // The slot count has to be read first, because SetPosition refuses each position until it is
    // known and the rows with a target could not be set up.
    ReadSlotCount(7);
    model->SetStatus(Idle(2));
    // 77 is a marker that no row expects, so an output left unwritten can be told apart from a
    // written -1.
    int position = 77;
    // A settled read without a target stores its position, so LastPos is 1 from here. Rows that
    // expect lastPos 1 check that their reply did not replace it.
    ASSERT_EQ(wheel->GetPosition(&position), ZEL_OK);
    ASSERT_EQ(position, 1);
    if (c.target != POS_NONE) {
        ASSERT_EQ(wheel->SetPosition(c.target, true), ZEL_OK);
    }
    // Drops the setup traffic, so that MovesSent below holds just the moves caused by the read
    // under test and not the host's own move to the target.
    Forget();

    model->SetStatus(c.reply);
    position = 77;
    EXPECT_EQ(wheel->GetPosition(&position), c.result);
    EXPECT_EQ(position, c.position);
    EXPECT_EQ(wheel->LastPos(), c.lastPos);
    EXPECT_EQ(MovesSent(), c.moves);
    EXPECT_EQ(wheel->RetryCount(), c.retryCount);
    // A re-issue steers toward the existing target and must not change it.
    EXPECT_EQ(wheel->TargetPos(), c.target);
}

// A position is stored only when the wheel is idle, all three readings agree, and they match the
// target if there is one. With target 3, Idle(6) reads as position 5, so the read gives -1, sends
// slot 4 and counts one re-issue. Slot 0 gives 0 - 1 = -1, which is handed out but not stored, and
// without a target it is not counted as an attempt either.
INSTANTIATE_TEST_SUITE_P(
    Read, ReadPosition,
    ::testing::Values(ReadCase{"BusyGivesNoPosition", 3, At(kBusy, 3, 4, 3), -1, ZEL_OK, 1, {}, 0},
                      ReadCase{"StateZeroCountsAsBusy", 3, At(0, 4, 4, 4), -1, ZEL_OK, 1, {}, 0},
                      ReadCase{"UnknownStateCountsAsBusy", 3, At(0xFF, 4, 4, 4), -1, ZEL_OK, 1, {}, 0},
                      ReadCase{"FaultGivesNoPosition", 3, Faulted(0x0C, 4), -1, ZEL_ERR_FAULT, 1, {}, 0},
                      ReadCase{"SettledWithoutTarget", POS_NONE, Idle(5), 4, ZEL_OK, 4, {}, 0},
                      ReadCase{"SettledOnTarget", 3, Idle(4), 3, ZEL_OK, 3, {}, 0},
                      ReadCase{"SettledOffTargetReissues", 3, Idle(6), -1, ZEL_OK, 1, {4}, 1},
                      ReadCase{"FirstReadingDiffersReissues", 3, At(kIdle, 3, 4, 4), -1, ZEL_OK, 1, {4}, 1},
                      // The third reading alone would read as the target.
                      ReadCase{"LastReadingDiffersReissues", 3, At(kIdle, 5, 5, 4), -1, ZEL_OK, 1, {4}, 1},
                      ReadCase{"MiddleReadingDiffersReissues", 3, At(kIdle, 4, 5, 4), -1, ZEL_OK, 1, {4}, 1},
                      // The re-issue toward no target is refused before anything is sent,
                      // but it still counts.
                      ReadCase{
                          "UnsettledWithoutTargetSendsNothing", POS_NONE, At(kIdle, 3, 4, 4), -1, ZEL_OK, 1, {}, 1},
                      ReadCase{"SlotZeroGivesNoPosition", POS_NONE, Idle(0), -1, ZEL_OK, 1, {}, 0},
                      ReadCase{"WheelBIgnored",
                               POS_NONE,
                               [] {
                                   // Wheel B's readings disagree with each other here. On a
                                   // single-wheel device that must not make the wheel look
                                   // unsettled, so the result is the same as for plain Idle(5).
                                   Status s = Idle(5);
                                   s.b1 = 1;
                                   s.b2 = 2;
                                   s.b3 = 3;
                                   s.slotsB = 9;
                                   return s;
                               }(),
                               4,
                               ZEL_OK,
                               4,
                               {},
                               0}),
    CaseName());

// A poll that fails leaves the caller's variable as it was, unlike a fault reply, for which
// GetPosition writes -1. Both a single failed read and a removed device are tried.
TEST_F(WheelMotion, FailedPollLeavesThePositionUnwritten) {
    OpenScripted();
    int position = 77;
    Bus().FailNextRead(device, kGone);
    EXPECT_EQ(wheel->GetPosition(&position), ZEL_ERR_REMOVED);
    EXPECT_EQ(position, 77);
    Bus().Remove(device);
    EXPECT_EQ(wheel->GetPosition(&position), ZEL_ERR_REMOVED);
    EXPECT_EQ(position, 77);
}

// ---------------------------------------------------------------------------
// GetPosition, dual-wheel layout

struct DualReadCase {
    // Expected values for one dual-wheel reply. No target is ever set in these cases, so a settled
    // reply is accepted wherever the wheels stand.
    std::string name;
    Status reply;
    int position;
    int lastPos;
    int retryCount;
};

class DualReadPosition : public ControllerFixture, public ::testing::WithParamInterface<DualReadCase> {};

// Two wheels share one numbering: wheel A's slots with B at slot 1, then B's
// further slots with A at slot 1. The slot count read is not needed for it.
TEST_P(DualReadPosition, CombinesBothWheels) {
    // Major version 16 selects the dual-wheel layout, while the single-wheel tests open with 3.
    // The assertion after it stops the test if that choice no longer holds.
    OpenScripted(16, 0, 0);
    ASSERT_TRUE(wheel->DualWheel());
    model->SetStatus(GetParam().reply);
    int position = 77;
    EXPECT_EQ(wheel->GetPosition(&position), ZEL_OK);
    EXPECT_EQ(position, GetParam().position);
    EXPECT_EQ(wheel->LastPos(), GetParam().lastPos);
    EXPECT_EQ(wheel->RetryCount(), GetParam().retryCount);
}

// With B at slot 1 the position is A - 1, so A at slot 3 gives 2. With A at slot 1 and B further
// on it is slotsA + B - 2: with 5 slots on A, B at slot 3 gives 5 + 3 - 2 = 6, and with 9 slots B
// at slot 2 gives 9. If neither wheel is at slot 1 the result is 0. Zero slots and B at 0 give 0 +
// 0 - 2 = -2, which is handed out but not stored.
INSTANTIATE_TEST_SUITE_P(
    Read, DualReadPosition,
    ::testing::Values(DualReadCase{"BothAtFirstSlot", DualIdle(1, 1), 0, 0, 0},
                      DualReadCase{"WheelAAtThird", DualIdle(3, 1), 2, 2, 0},
                      DualReadCase{"WheelAAtLast", DualIdle(5, 1), 4, 4, 0},
                      DualReadCase{"WheelBAtThird", DualIdle(1, 3), 6, 6, 0},
                      DualReadCase{"WheelBAtLast", DualIdle(1, 5), 8, 8, 0},
                      DualReadCase{"WheelBUsesReplySlotsA", DualIdle(1, 2, 9, 3), 9, 9, 0},
                      DualReadCase{"NeitherAtFirstSlot", DualIdle(2, 2), 0, 0, 0},
                      DualReadCase{"WheelBUnsettled", DualAt(kIdle, 1, 1, 1, 2, 3, 3), -1, POS_NONE, 1},
                      DualReadCase{"BelowMinusOneNotStored", DualIdle(1, 0, 0, 0), -2, POS_NONE, 0}),
    CaseName());

// ---------------------------------------------------------------------------
// Re-issued moves and the repeat limit

// Stands for the limit that Open leaves.
constexpr int kDefaultLimit = INT_MIN;

// One limit setting and the outcome it must give on a row of reads. Each letter in reads stands
// for one GetPosition call, so "RFRF" is four calls that alternate between a re-issue and a fault.
struct LimitCase {
    std::string name;
    int limit;  // kDefaultLimit: not set
    bool withTarget;
    const char* reads;  // per read: R = re-issue (-1, ZEL_OK), F = limit reached (ZEL_ERR_FAULT)
};

class RepeatLimit : public ControllerFixture, public ::testing::WithParamInterface<LimitCase> {};

// A wheel that keeps stopping off target (or never settles) gets `limit`
// re-issues, then one ZEL_ERR_FAULT, and then a new series.
TEST_P(RepeatLimit, ReissuesThenFaultsThenStartsAgain) {
    // Nothing here reads a settled position, and the model keeps giving the same reply whatever is
    // sent, so each read in the loop finds the wheel off target or unsettled again.
    const LimitCase& c = GetParam();
    OpenScripted();
    ReadSlotCount(7);
    if (c.limit != kDefaultLimit) wheel->SetRepeatLimit(c.limit);
    if (c.withTarget) {
        ASSERT_EQ(wheel->SetPosition(3, true), ZEL_OK);
        model->SetStatus(Idle(6));  // settled at 5, target 3
    } else {
        // The second reading is 6, the same slot as in the branch above. Both branches therefore
        // expect position 5 once the limit is reached.
        model->SetStatus(At(kIdle, 3, 6, 4));  // never settles
    }

    for (const char* r = c.reads; *r; ++r) {
        SCOPED_TRACE(testing::Message() << "read " << (r - c.reads));
        // Clears the record before each read, so the moves checked below belong to that read
        // alone.
        Forget();
        int position = 77;
        if (*r == 'R') {
            EXPECT_EQ(wheel->GetPosition(&position), ZEL_OK);
            EXPECT_EQ(position, -1);
            // Without a target the attempt still uses up one of the re-issues but sends no move,
            // so a wheel that does not settle reaches the fault after the same number of reads.
            EXPECT_EQ(MovesSent(), c.withTarget ? std::vector<int>{4} : std::vector<int>{});
        } else {
            EXPECT_EQ(wheel->GetPosition(&position), ZEL_ERR_FAULT);
            EXPECT_EQ(position, 5);  // second reading, 0-based
            EXPECT_TRUE(MovesSent().empty());
            // Reporting the fault resets the counter. That is what lets the next read begin a new
            // series instead of faulting again at once.
            EXPECT_EQ(wheel->RetryCount(), 0);
        }
    }
    EXPECT_EQ(wheel->TargetPos(), c.withTarget ? 3 : POS_NONE);
    // The position handed out together with the fault is not a settled one, so it must not end up
    // in LastPos, which the two-hop split later takes as its starting point.
    EXPECT_EQ(wheel->LastPos(), POS_NONE);
}

// The default rows show three re-issues before the fault, the same as an explicit limit of 3. A
// limit of 0 or below allows none, so each read faults straight away.
INSTANTIATE_TEST_SUITE_P(Reissue, RepeatLimit,
                         ::testing::Values(LimitCase{"DefaultOffTarget", kDefaultLimit, true, "RRRFRRRF"},
                                           LimitCase{"DefaultNeverSettles", kDefaultLimit, false, "RRRFR"},
                                           LimitCase{"Three", 3, true, "RRRF"}, LimitCase{"One", 1, true, "RFRF"},
                                           LimitCase{"Zero", 0, true, "FFF"}, LimitCase{"Negative", -2, true, "FFF"}),
                         CaseName());

// A re-issue makes two status exchanges and one move, the move under the
// same holding of the lock, with its 200 ms.
TEST_F(WheelMotion, ReissueOnTheWire) {
    OpenScripted();
    ReadSlotCount(7);
    ASSERT_EQ(wheel->SetPosition(3, true), ZEL_OK);
    model->SetStatus(Idle(6));
    Forget();
    int position = 0;
    ASSERT_EQ(wheel->GetPosition(&position), ZEL_OK);
    // The first query is the read's own poll. The second belongs to the re-issue, which polls
    // again before it sends its move, just as a move from the host does.
    EXPECT_EQ(Writes(), (std::vector<std::vector<uint8_t>>{StatusQuery(), StatusQuery(), MoveOneWay(4)}));
    // The single wait belongs to the move; neither status exchange adds one.
    EXPECT_EQ(Sleeps(), std::vector<unsigned>{200});
}

// The limit-reached read still writes a position. The single-wheel layout
// takes the second reading; the dual-wheel layout numbers the second readings
// of both wheels the same way as a settled read.
struct LimitValueCase {
    std::string name;
    uint8_t major;
    Status reply;
    int position;
};

class LimitReachedValue : public ControllerFixture, public ::testing::WithParamInterface<LimitValueCase> {};

TEST_P(LimitReachedValue, ComesFromTheSecondReading) {
    OpenScripted(GetParam().major, 0, 0);
    // With no re-issues allowed, the first unsettled read already reaches the limit, so one call
    // is enough to see the value.
    wheel->SetRepeatLimit(0);
    model->SetStatus(GetParam().reply);
    int position = 77;
    EXPECT_EQ(wheel->GetPosition(&position), ZEL_ERR_FAULT);
    EXPECT_EQ(position, GetParam().position);
    EXPECT_EQ(wheel->LastPos(), POS_NONE);
    // The one write is the status query. A read that reports the limit sends no further move.
    EXPECT_EQ(Writes().size(), 1u);
}

// The second readings alone decide. 3, 5, 4 on a single wheel gives 5 - 1 = 4. On the dual wheel,
// A at 4 with B at 1 gives 3, and A at 1 with B at 3 gives 5 + 3 - 2 = 6. The first or third
// readings would give other numbers in all three rows.
INSTANTIATE_TEST_SUITE_P(Reissue, LimitReachedValue,
                         ::testing::Values(LimitValueCase{"SingleUnsettled", 3, At(kIdle, 3, 5, 4), 4},
                                           LimitValueCase{"DualWheelA", 16, DualAt(kIdle, 3, 4, 3, 1, 1, 2), 3},
                                           LimitValueCase{"DualWheelB", 16, DualAt(kIdle, 1, 1, 2, 2, 3, 2), 6}),
                         CaseName());

// Says at which point inside a re-issue the device fails. The count is of status replies read
// during the GetPosition call: reply 1 is the read's own poll and reply 2 is the poll the re-issue
// makes.
struct ReissueFailureCase {
    std::string name;
    int afterStatusRead;  // 1: the re-issue's own poll fails; 2: its move write fails
    bool failRead;
};

class ReissueFailure : public ControllerFixture, public ::testing::WithParamInterface<ReissueFailureCase> {};

// However the re-issue fails, the read reports no position with ZEL_OK and
// the attempt counts.
TEST_P(ReissueFailure, IsIgnoredButCounted) {
    OpenScripted();
    ReadSlotCount(7);
    ASSERT_EQ(wheel->SetPosition(3, true), ZEL_OK);
    model->SetStatus(Idle(6));
    int reads = 0;
    // Installed after SetPosition, so the poll made by that move is not counted. The hook runs
    // after each status reply and arms a failure just once, at the reply the row names; the next
    // transfer of the chosen kind then fails.
    model->AfterStatusRead([this, &reads] {
        if (++reads != GetParam().afterStatusRead) return;
        if (GetParam().failRead)
            Bus().FailNextRead(device, kGone);
        else
            Bus().FailNextWrite(device, kGone);
    });
    Forget();

    int position = 77;
    EXPECT_EQ(wheel->GetPosition(&position), ZEL_OK);
    EXPECT_EQ(position, -1);
    EXPECT_EQ(wheel->RetryCount(), 1);
    EXPECT_EQ(wheel->TargetPos(), 3);
    // The 200 ms pause follows a move that was written. None of the rows gets that far, so no
    // pause may be seen.
    EXPECT_TRUE(Sleeps().empty());
}

// After reply 1 the next write is the re-issue's query and the next read is that query's reply.
// After reply 2 the next write is the move itself, hence the three rows.
INSTANTIATE_TEST_SUITE_P(Reissue, ReissueFailure,
                         ::testing::Values(ReissueFailureCase{"PollWriteFails", 1, false},
                                           ReissueFailureCase{"PollReadFails", 1, true},
                                           ReissueFailureCase{"MoveWriteFails", 2, false}),
                         CaseName());

TEST_F(WheelMotion, HostMoveStartsANewSeriesOfReissues) {
    OpenScripted();
    ReadSlotCount(7);
    ASSERT_EQ(wheel->SetPosition(3, true), ZEL_OK);
    model->SetStatus(Idle(6));
    int position = 0;
    ASSERT_EQ(wheel->GetPosition(&position), ZEL_OK);
    ASSERT_EQ(wheel->GetPosition(&position), ZEL_OK);
    // Two re-issues have gone out and the count is 2, so a re-issue does not reset the counter.
    // The reset checked below belongs to moves from the host.
    ASSERT_EQ(wheel->RetryCount(), 2);
    ASSERT_EQ(wheel->SetPosition(2, true), ZEL_OK);
    EXPECT_EQ(wheel->RetryCount(), 0);
    EXPECT_EQ(wheel->TargetPos(), 2);
}

// ---------------------------------------------------------------------------
// SetPosition

TEST_F(WheelMotion, EveryMoveRefusedUntilTheSlotCountIsRead) {
    OpenScripted();
    // Includes 0, 3 and 6, which would be valid on a 7-slot wheel: the refusal comes from the
    // missing slot count and not from the value.
    for (int position : {-1, 0, 3, 6, 1000}) {
        EXPECT_EQ(wheel->SetPosition(position, true), ZEL_ERR_BAD_VALUE) << position;
        EXPECT_EQ(wheel->SetPosition(position, false), ZEL_ERR_BAD_VALUE) << position;
    }
    // The position is checked before the poll, so a refused call leaves no traffic at all, not
    // even a status query.
    EXPECT_TRUE(Bus().WireLog().empty());
    EXPECT_EQ(wheel->TargetPos(), POS_NONE);
}

struct RangeCase {
    std::string name;
    int position;
    ZEL_ERROR_CODE result;
};

class MoveRange : public ControllerFixture, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(MoveRange, AcceptsOnlyPositionsBelowTheSlotCount) {
    OpenScripted();
    ReadSlotCount(7);
    EXPECT_EQ(wheel->SetPosition(GetParam().position, true), GetParam().result);
    if (GetParam().result == ZEL_ERR_BAD_VALUE) {
        EXPECT_TRUE(Bus().WireLog().empty());
        EXPECT_EQ(wheel->TargetPos(), POS_NONE);
    } else {
        // The slot argument counts from 1, so position 0 is sent as 1 and position 6 as 7.
        EXPECT_EQ(MovesSent(), std::vector<int>{GetParam().position + 1});
    }
}

// With 7 slots the accepted range is 0 to 6. The two extreme integers check that the comparison is
// made on the full int, before anything is added or cut down to a byte.
INSTANTIATE_TEST_SUITE_P(Move, MoveRange,
                         ::testing::Values(RangeCase{"Negative", -1, ZEL_ERR_BAD_VALUE},
                                           RangeCase{"Smallest", INT_MIN, ZEL_ERR_BAD_VALUE},
                                           RangeCase{"First", 0, ZEL_OK}, RangeCase{"Last", 6, ZEL_OK},
                                           RangeCase{"SlotCount", 7, ZEL_ERR_BAD_VALUE},
                                           RangeCase{"Largest", INT_MAX, ZEL_ERR_BAD_VALUE}),
                         CaseName());

// One reply seen by the poll that SetPosition makes first, with the result of the move and whether
// a clear must go out.
struct StateCase {
    std::string name;
    bool autoClear;
    Status reply;
    ZEL_ERROR_CODE result;
    bool clearSent;
};

class MoveState : public ControllerFixture, public ::testing::WithParamInterface<StateCase> {};

// Only an idle wheel takes a move; a refused move leaves the target alone.
TEST_P(MoveState, RefusesUnlessIdle) {
    const StateCase& c = GetParam();
    OpenScripted();
    ReadSlotCount(7);
    wheel->SetAutoClearError(c.autoClear);
    model->SetStatus(c.reply);
    EXPECT_EQ(wheel->SetPosition(3, true), c.result);

    std::vector<std::vector<uint8_t>> writes = {StatusQuery()};
    if (c.clearSent) writes.push_back(ClearError());
    if (c.result == ZEL_OK) writes.push_back(MoveOneWay(4));
    EXPECT_EQ(Writes(), writes);
    // The pause is part of a move that was sent. A refused call returns without one.
    EXPECT_EQ(Sleeps(), c.result == ZEL_OK ? std::vector<unsigned>{200} : std::vector<unsigned>{});
    EXPECT_EQ(wheel->TargetPos(), c.result == ZEL_OK ? 3 : POS_NONE);
}

// The state alone decides here: an idle reply whose three readings differ still lets the move
// through, although GetPosition would call it unsettled. A fault is returned as ZEL_ERR_FAULT only
// while clearing is on. With clearing off no clear is sent and the same reply gives
// ZEL_ERR_MOVING, like any other state that is not idle.
INSTANTIATE_TEST_SUITE_P(Move, MoveState,
                         ::testing::Values(StateCase{"Idle", true, Idle(2), ZEL_OK, false},
                                           StateCase{"IdleUnsettled", true, At(kIdle, 2, 3, 2), ZEL_OK, false},
                                           StateCase{"Busy", true, At(kBusy, 2, 3, 2), ZEL_ERR_MOVING, false},
                                           StateCase{"StateZero", true, At(0, 2, 2, 2), ZEL_ERR_MOVING, false},
                                           StateCase{"FaultWhileClearing", true, Faulted(3), ZEL_ERR_FAULT, true},
                                           StateCase{"FaultNotClearing", false, Faulted(3), ZEL_ERR_MOVING, false}),
                         CaseName());

struct MoveBytesCase {
    std::string name;
    bool bidirectional;
    int position;
    uint16_t outputLength;
    std::vector<uint8_t> written;
};

class MoveBytes : public ControllerFixture, public ::testing::WithParamInterface<MoveBytesCase> {};

TEST_P(MoveBytes, CarryTheSlotPlusOne) {
    const MoveBytesCase& c = GetParam();
    OpenScripted(3, 1, 0, 16, c.outputLength);
    // Six slots keep the bidirectional rows at one move. With seven or more, SetPosition would
    // need a settled position first and might split the move in two.
    ReadSlotCount(6);
    wheel->SetBidirectional(c.bidirectional);
    ASSERT_EQ(wheel->SetPosition(c.position, true), ZEL_OK);
    ASSERT_EQ(Writes().size(), 2u);
    // Index 0 is the status query that comes before each move; the move is the second write.
    EXPECT_EQ(Writes()[1], c.written);
    EXPECT_EQ(Sleeps(), std::vector<unsigned>{200});
    EXPECT_EQ(wheel->TargetPos(), c.position);
}

// The fifth byte is 0x02 for a one-way move and 0x03 for one in either direction, and the sixth is
// the position plus one. The report written must be as long as the device's output report, from 12
// to 40 bytes in these rows.
INSTANTIATE_TEST_SUITE_P(
    Move, MoveBytes,
    ::testing::Values(MoveBytesCase{"OneWayToFirst", false, 0, 16, Report({0x03, 0x7E, 0x5A, 0x01, 0x02, 0x01}, 16)},
                      MoveBytesCase{"EitherWayToFifth", true, 4, 16, Report({0x03, 0x7E, 0x5A, 0x01, 0x03, 0x05}, 16)},
                      MoveBytesCase{"WideOutputReport", false, 5, 40, Report({0x03, 0x7E, 0x5A, 0x01, 0x02, 0x06}, 40)},
                      MoveBytesCase{"ShortestOutputReport", true, 5, 12,
                                    Report({0x03, 0x7E, 0x5A, 0x01, 0x03, 0x06}, 12)}),
    CaseName());

// The slot argument is one byte: positions past 254 wrap. Only the
// dual-wheel layout has that many.
TEST_F(WheelMotion, SlotArgumentWrapsAtOneByte) {
    OpenScripted(16, 0, 0);
    // Two wheels of 255 slots that share slot 1 give 255 + 255 - 1 = 509 positions, enough to go
    // beyond what one byte can carry.
    model->SetStatus(DualIdle(1, 1, 255, 255));
    int slots = 0;
    ASSERT_EQ(wheel->GetSlotCount(&slots), ZEL_OK);
    ASSERT_EQ(slots, 509);
    Forget();
    ASSERT_EQ(wheel->SetPosition(255, true), ZEL_OK);
    ASSERT_EQ(wheel->SetPosition(300, true), ZEL_OK);
    // 255 + 1 = 256 leaves 0x00 in the byte, and 300 + 1 = 301 leaves 301 - 256 = 45, which is
    // 0x2D. The stored target keeps the full value of 300.
    EXPECT_EQ(MovesSent(), (std::vector<int>{0x00, 0x2D}));
    EXPECT_EQ(wheel->TargetPos(), 300);
}

struct MoveFailureCase {
    std::string name;
    hid::SimFailure failure;
    ZEL_ERROR_CODE result;
};

class MoveWriteFailure : public ControllerFixture, public ::testing::WithParamInterface<MoveFailureCase> {};

// The target is taken before the move goes out, so later reads steer toward it.
TEST_P(MoveWriteFailure, KeepsTheTargetForLaterReads) {
    OpenScripted();
    ReadSlotCount(7);
    // Arms the failure after the poll's reply, so it hits the move and not the query. The hook
    // then removes itself; otherwise the GetPosition call further down would arm it again and its
    // re-issue would fail too.
    model->AfterStatusRead([this] {
        Bus().FailNextWrite(device, GetParam().failure);
        model->AfterStatusRead(nullptr);
    });
    EXPECT_EQ(wheel->SetPosition(5, true), GetParam().result);
    EXPECT_TRUE(Sleeps().empty());
    EXPECT_EQ(wheel->TargetPos(), 5);

    Forget();
    int position = 77;
    // The wheel still stands where it was and the target is 5, so this read finds it off target
    // and sends slot 6, the move that failed before.
    EXPECT_EQ(wheel->GetPosition(&position), ZEL_OK);
    EXPECT_EQ(position, -1);
    EXPECT_EQ(MovesSent(), std::vector<int>{6});
}

INSTANTIATE_TEST_SUITE_P(Move, MoveWriteFailure,
                         ::testing::Values(MoveFailureCase{"General", kGeneral, ZEL_ERR_GENERAL},
                                           MoveFailureCase{"DeviceGone", kGone, ZEL_ERR_REMOVED}),
                         CaseName());

TEST_F(WheelMotion, FailedPollBeforeTheMoveIsReturnedAndNothingIsCommanded) {
    OpenScripted();
    ReadSlotCount(7);
    Bus().FailNextRead(device, kGone);
    // Together with the test above this fixes the order inside SetPosition: poll, then store the
    // target, then write the move. A failed poll leaves no target behind, a failed write does.
    EXPECT_EQ(wheel->SetPosition(3, true), ZEL_ERR_REMOVED);
    EXPECT_TRUE(MovesSent().empty());
    EXPECT_EQ(wheel->TargetPos(), POS_NONE);
}

// ---------------------------------------------------------------------------
// Bidirectional moves: when the two-hop split applies

struct SplitRuleCase {
    // One decision of SetPosition about splitting a move. moves lists the slot arguments sent by
    // that call alone, so a split shows up as its first hop and not as two entries.
    std::string name;
    uint8_t major;
    Status slots;  // the reply the slot count is read from
    bool bidirectional;
    int settledAt;  // -1: no settled position read yet
    int target;
    ZEL_ERROR_CODE result;
    std::vector<int> moves;
};

class SplitRule : public ControllerFixture, public ::testing::WithParamInterface<SplitRuleCase> {};

TEST_P(SplitRule, DecidesOnOneMoveOrTwoHops) {
    const SplitRuleCase& c = GetParam();
    OpenScripted(c.major, 0, 0);
    model->SetStatus(c.slots);
    ASSERT_EQ(wheel->GetSlotCount(nullptr), ZEL_OK);
    // The split takes its starting point from the last settled position. This read supplies it and
    // must come before SetPosition; rows with -1 skip it and leave the start unknown.
    if (c.settledAt >= 0) {
        Status here = c.slots;
        // All three readings of wheel A are set alike so that the read counts as settled. The rest
        // of the reply, including the slot counts and wheel B, stays as in the row.
        here.a1 = here.a2 = here.a3 = c.settledAt + 1;
        model->SetStatus(here);
        int position = 0;
        ASSERT_EQ(wheel->GetPosition(&position), ZEL_OK);
        ASSERT_EQ(position, c.settledAt);
    }
    wheel->SetBidirectional(c.bidirectional);
    Forget();

    EXPECT_EQ(wheel->SetPosition(c.target, true), c.result);
    EXPECT_EQ(MovesSent(), c.moves);
    EXPECT_EQ(Writes().size(), c.moves.size() + 1);  // the poll is made either way
    // A move refused for lack of a known start stores no target, so later reads will not steer
    // toward it.
    EXPECT_EQ(wheel->TargetPos(), c.result == ZEL_OK ? c.target : POS_NONE);
}

// The split needs bidirectional mode, a single wheel and more than 6 slots. The forward distance
// is (target - start) modulo the slot count, and above 5 the first hop goes to target - distance /
// 2, rounded down and wrapped. With 8 slots, 0 to 7 is distance 7, half 3, so position 4 and slot
// 5. With 12 slots, 2 to 1 is distance 11, half 5, and 1 - 5 = -4 wraps to 8, slot 9. From 5 to 2
// of 8 is distance 5, one move.
INSTANTIATE_TEST_SUITE_P(
    Split, SplitRule,
    ::testing::Values(SplitRuleCase{"SevenSlotsNeedAKnownPosition", 3, Idle(1, 7), true, -1, 5, ZEL_ERR_GENERAL, {}},
                      SplitRuleCase{"SixSlotsNeverSplit", 3, Idle(1, 6), true, -1, 5, ZEL_OK, {6}},
                      SplitRuleCase{"OneWayNeverSplits", 3, Idle(1, 12), false, -1, 1, ZEL_OK, {2}},
                      SplitRuleCase{"OneWayFarMoveIsOneMove", 3, Idle(1, 12), false, 2, 1, ZEL_OK, {2}},
                      SplitRuleCase{"DualWheelNeverSplits", 16, DualIdle(1, 1, 5, 5), true, -1, 8, ZEL_OK, {9}},
                      SplitRuleCase{"DualWheelFarMoveIsOneMove", 16, DualIdle(1, 1, 5, 5), true, 0, 7, ZEL_OK, {8}},
                      SplitRuleCase{"ForwardFiveIsOneMove", 3, Idle(1, 8), true, 5, 2, ZEL_OK, {3}},
                      SplitRuleCase{"ForwardSixSplits", 3, Idle(1, 8), true, 0, 6, ZEL_OK, {4}},
                      SplitRuleCase{"ForwardSixWraps", 3, Idle(1, 8), true, 6, 4, ZEL_OK, {2}},
                      SplitRuleCase{"DistanceWrapsFirstHopAtZero", 3, Idle(1, 8), true, 5, 3, ZEL_OK, {1}},
                      SplitRuleCase{"HalfDistanceRoundsDown", 3, Idle(1, 8), true, 0, 7, ZEL_OK, {5}},
                      SplitRuleCase{"FirstHopBelowZeroWraps", 3, Idle(1, 12), true, 2, 1, ZEL_OK, {9}},
                      SplitRuleCase{"SameSlotIsOneMove", 3, Idle(1, 8), true, 3, 3, ZEL_OK, {4}}),
    CaseName());

// ---------------------------------------------------------------------------
// Moves carried out by the firmware model

struct HopsCase {
    // moves lists what the firmware model received over the whole run, so here both hops appear,
    // unlike in SplitRuleCase.
    std::string name;
    int slots;
    int start;
    int target;
    std::vector<int> moves;
};

class TwoHops : public ControllerFixture, public ::testing::WithParamInterface<HopsCase> {};

// The wheel stops at the first hop; the next idle read re-issues toward the
// final target, and the read after that reports it.
TEST_P(TwoHops, ReachTheTargetByPolling) {
    const HopsCase& c = GetParam();
    sim::WheelConfig config;
    config.slots = c.slots;
    config.startPosition = c.start;
    auto plugged = OpenFirmware(config);
    ASSERT_EQ(wheel->GetSlotCount(nullptr), ZEL_OK);
    int position = -1;
    // Reads the start position while the wheel is at rest. Without it a bidirectional move on 7 or
    // more slots fails with ZEL_ERR_GENERAL.
    ASSERT_EQ(wheel->GetPosition(&position), ZEL_OK);
    ASSERT_EQ(position, c.start);
    wheel->SetBidirectional(true);
    Forget();

    ASSERT_EQ(wheel->SetPosition(c.target, true), ZEL_OK);
    position = -1;
    // GetPosition gives -1 while the wheel turns and also on the read that sends the second hop,
    // so the loop runs on through both. It is bounded at 200 steps of 50 ms, 10 seconds of virtual
    // time.
    for (int i = 0; i < 200 && position < 0; ++i) {
        Bus().AdvanceMs(50);
        ASSERT_EQ(wheel->GetPosition(&position), ZEL_OK);
    }
    EXPECT_EQ(position, c.target);
    // The second hop goes straight to the target. LastPos still holds the start at that point,
    // because a settled read off target does not store its position, so applying the split rule
    // again would send the first hop a second time.
    EXPECT_EQ(plugged.wheel->firmware.MoveArguments(), c.moves);
    for (auto& w : Writes()) {
        // Selects the command reports and passes over the status queries, which carry a different
        // value in this byte.
        if (w[3] == 0x01) {
            EXPECT_EQ(w[4], 0x03);  // both hops move either way
        }
    }
    // The second hop counted as a re-issue, and settling on the target set the count back to 0.
    EXPECT_EQ(wheel->RetryCount(), 0);
    EXPECT_EQ(wheel->LastPos(), c.target);
}

// 6 to 4 on 8 slots is distance 6, so the first hop is 4 - 3 = position 1, slot 2, followed by
// slot 5. 5 to 2 is distance 5 and stays one move. 0 to 6 on 7 slots is distance 6, with the first
// hop at position 3, slot 4, and then slot 7.
INSTANTIATE_TEST_SUITE_P(Split, TwoHops,
                         ::testing::Values(HopsCase{"EightSlotsSixForward", 8, 6, 4, {2, 5}},
                                           HopsCase{"EightSlotsFiveForward", 8, 5, 2, {3}},
                                           HopsCase{"TwelveSlotsElevenForward", 12, 2, 1, {9, 2}},
                                           HopsCase{"SevenSlotsSixForward", 7, 0, 6, {4, 7}}),
                         CaseName());

// The second hop is one of the repeat limit's re-issues.
TEST_F(WheelMotion, SplitMoveSpendsAReissueOnItsSecondHop) {
    sim::WheelConfig config;
    config.slots = 8;
    auto plugged = OpenFirmware(config);
    ASSERT_EQ(wheel->GetSlotCount(nullptr), ZEL_OK);
    int position = -1;
    ASSERT_EQ(wheel->GetPosition(&position), ZEL_OK);
    wheel->SetBidirectional(true);
    wheel->SetRepeatLimit(1);
    ASSERT_EQ(wheel->SetPosition(6, true), ZEL_OK);  // first hop to 3
    // Must come after SetPosition: it affects the coming move, and set earlier it would spoil the
    // first hop instead of the second.
    plugged.wheel->firmware.StopOffTarget(1);        // the second hop ends at 7

    // Reads stay ZEL_OK while the wheel turns and on the one that sends the second hop. The loop
    // ends when a read finds the wheel at 7 with the single re-issue already spent.
    ZEL_ERROR_CODE result = ZEL_OK;
    for (int i = 0; i < 200 && result == ZEL_OK; ++i) {
        Bus().AdvanceMs(50);
        result = wheel->GetPosition(&position);
    }
    EXPECT_EQ(result, ZEL_ERR_FAULT);
    EXPECT_EQ(position, 7);
    EXPECT_EQ(plugged.wheel->firmware.MoveArguments(), (std::vector<int>{4, 7}));
}

TEST_F(WheelMotion, SplitMoveWithoutReissuesStaysAtTheFirstHop) {
    sim::WheelConfig config;
    config.slots = 8;
    auto plugged = OpenFirmware(config);
    ASSERT_EQ(wheel->GetSlotCount(nullptr), ZEL_OK);
    int position = -1;
    ASSERT_EQ(wheel->GetPosition(&position), ZEL_OK);
    wheel->SetBidirectional(true);
    wheel->SetRepeatLimit(0);
    ASSERT_EQ(wheel->SetPosition(6, true), ZEL_OK);
    // Time enough for the first hop to finish, so the reads below find the wheel at rest and not
    // busy.
    Bus().AdvanceMs(2000);

    // With a limit of 0 each idle read faults at once and sends nothing. The wheel stays at
    // position 3, half of the distance 6 to the target.
    for (int i = 0; i < 3; ++i) {
        position = 77;
        EXPECT_EQ(wheel->GetPosition(&position), ZEL_ERR_FAULT);
        EXPECT_EQ(position, 3);
    }
    EXPECT_EQ(plugged.wheel->firmware.MoveArguments(), std::vector<int>{4});
}

TEST_F(WheelMotion, WheelThatStopsOffTargetIsSentOnAndReported) {
    sim::WheelConfig config;
    auto plugged = OpenFirmware(config);
    ASSERT_EQ(wheel->GetSlotCount(nullptr), ZEL_OK);
    plugged.wheel->firmware.StopOffTarget(2);
    ASSERT_EQ(wheel->SetPosition(3, true), ZEL_OK);

    int position = -1;
    for (int i = 0; i < 200 && position < 0; ++i) {
        Bus().AdvanceMs(50);
        ASSERT_EQ(wheel->GetPosition(&position), ZEL_OK);
    }
    EXPECT_EQ(position, 3);
    // The host's move and the first re-issue both stop off target, and the second re-issue
    // arrives. Two re-issues are within the default limit of three, so no read in the loop reports
    // a fault.
    EXPECT_EQ(plugged.wheel->firmware.MoveArguments(), (std::vector<int>{4, 4, 4}));
}

// A fault stops the wheel; the poll that sees it clears it, and the next idle
// read sends the wheel on to the target it never reached.
TEST_F(WheelMotion, FaultDuringAMoveIsClearedAndTheMoveResumed) {
    sim::WheelConfig config;
    config.slots = 7;
    auto plugged = OpenFirmware(config);
    ASSERT_EQ(wheel->GetSlotCount(nullptr), ZEL_OK);
    ASSERT_EQ(wheel->SetPosition(5, true), ZEL_OK);
    // The time is taken after SetPosition has spent its 200 ms, so the fault comes 100 ms later
    // and the 150 ms advance passes it before the next read.
    plugged.wheel->firmware.FaultAt(Bus().NowMs() + 100, 0x21);
    Bus().AdvanceMs(150);

    int position = 77;
    EXPECT_EQ(wheel->GetPosition(&position), ZEL_ERR_FAULT);
    EXPECT_EQ(position, -1);
    EXPECT_EQ(wheel->HwError(), 0x21);
    EXPECT_EQ(plugged.wheel->firmware.ClearErrorCount(), 1);

    // Relies on the faulted read having written -1; with the 77 from above the loop would not run
    // at all.
    for (int i = 0; i < 200 && position < 0; ++i) {
        Bus().AdvanceMs(50);
        ASSERT_EQ(wheel->GetPosition(&position), ZEL_OK);
    }
    EXPECT_EQ(position, 5);
    EXPECT_EQ(wheel->HwError(), 0);
    // The same slot twice: the host's move, cut short by the fault, and the re-issue from the
    // first idle read that finds the wheel off target.
    EXPECT_EQ(plugged.wheel->firmware.MoveArguments(), (std::vector<int>{6, 6}));
}

// With clearing on, each poll that finds the fault sends exactly one clear,
// whichever operation made it, and the operation still reports the fault.
TEST_F(WheelMotion, EachPollOfAFaultedWheelSendsOneClear) {
    OpenScripted();
    ReadSlotCount(7);
    // The scripted reply does not change when a clear arrives, so each of the four calls below
    // meets the fault again.
    model->SetStatus(Faulted(9));
    int out = 0;

    EXPECT_EQ(wheel->GetPosition(&out), ZEL_ERR_FAULT);
    EXPECT_EQ(ClearsSent(), 1);
    EXPECT_EQ(wheel->GetPosition(&out), ZEL_ERR_FAULT);
    EXPECT_EQ(ClearsSent(), 2);
    EXPECT_EQ(wheel->SetPosition(2, true), ZEL_ERR_FAULT);
    EXPECT_EQ(ClearsSent(), 3);
    // The slot count is taken from a fault reply as well, so this call succeeds. Its poll still
    // sends the clear.
    EXPECT_EQ(wheel->GetSlotCount(&out), ZEL_OK);
    EXPECT_EQ(ClearsSent(), 4);
    // Four queries and four clears. There is no room for a ninth write, so the refused SetPosition
    // sent no move.
    EXPECT_EQ(Writes().size(), 8u);
    EXPECT_EQ(wheel->HwError(), 9);
}

// ---------------------------------------------------------------------------
// GetSlotCount

struct SlotCountCase {
    std::string name;
    uint8_t major;
    Status reply;
    ZEL_ERROR_CODE result;
    int slots;  // stored and handed out; POS_NONE when refused
};

class SlotCount : public ControllerFixture, public ::testing::WithParamInterface<SlotCountCase> {};

TEST_P(SlotCount, ComesFromTheStatusReply) {
    const SlotCountCase& c = GetParam();
    OpenScripted(c.major, 0, 0);
    model->SetStatus(c.reply);
    int slots = 77;
    EXPECT_EQ(wheel->GetSlotCount(&slots), c.result);
    // A refused read leaves the caller's variable alone, so the marker 77 must still be there.
    EXPECT_EQ(slots, c.result == ZEL_OK ? c.slots : 77);
    EXPECT_EQ(wheel->SlotCount(), c.slots);
}

// Busy and fault replies supply a count, but a reply with state 0 is refused even though it holds
// a 9. The dual layout gives slotsA + slotsB - 1, as slot 1 is shared: 5 + 5 - 1 = 9, and 255 +
// 255 - 1 = 509, which a one-byte sum could not hold. With no slots on either wheel the same sum
// gives -1, still with ZEL_OK.
INSTANTIATE_TEST_SUITE_P(
    Slots, SlotCount,
    ::testing::Values(SlotCountCase{"Idle", 3, Idle(1, 7), ZEL_OK, 7},
                      SlotCountCase{"ByteIsUnsigned", 3, Idle(1, 200), ZEL_OK, 200},
                      SlotCountCase{"SingleWheelIgnoresWheelB", 3,
                                    [] {
                                        Status s = Idle(1, 7);
                                        s.slotsB = 5;
                                        return s;
                                    }(),
                                    ZEL_OK, 7},
                      SlotCountCase{"BusyStillCounts", 3, At(kBusy, 1, 2, 1, 5), ZEL_OK, 5},
                      SlotCountCase{"FaultStillCounts", 3,
                                    [] {
                                        Status s = Faulted(4);
                                        s.slotsA = 5;
                                        return s;
                                    }(),
                                    ZEL_OK, 5},
                      SlotCountCase{"StateZeroRefused", 3, At(0, 1, 1, 1, 9), ZEL_ERR_MOVING, POS_NONE},
                      SlotCountCase{"DualWheelsShareSlotOne", 16, DualIdle(1, 1, 5, 5), ZEL_OK, 9},
                      SlotCountCase{"DualBytesAreUnsigned", 16, DualIdle(1, 1, 255, 255), ZEL_OK, 509},
                      SlotCountCase{"DualWithoutSlots", 16, DualIdle(1, 1, 0, 0), ZEL_OK, -1}),
    CaseName());

TEST_F(WheelMotion, SlotCountKeptWhenRefusedAndStoredWithoutOutPointer) {
    OpenScripted();
    model->SetStatus(Idle(1, 8));
    ASSERT_EQ(wheel->GetSlotCount(nullptr), ZEL_OK);
    EXPECT_EQ(wheel->SlotCount(), 8);

    // The refused reply holds 9 where the stored count is 8, so a count taken from it by mistake
    // would show in the last check.
    model->SetStatus(At(0, 1, 1, 1, 9));
    EXPECT_EQ(wheel->GetSlotCount(nullptr), ZEL_ERR_MOVING);
    Bus().FailNextWrite(device, kGone);
    EXPECT_EQ(wheel->GetSlotCount(nullptr), ZEL_ERR_REMOVED);
    EXPECT_EQ(wheel->SlotCount(), 8);
}

TEST_F(WheelMotion, NoSlotsMeansNoMove) {
    OpenScripted();
    model->SetStatus(Idle(1, 0));
    ASSERT_EQ(wheel->GetSlotCount(nullptr), ZEL_OK);
    Forget();
    // A count of 0 has been read, yet position 0 is not below it, so the range check refuses the
    // move before any poll.
    EXPECT_EQ(wheel->SetPosition(0, true), ZEL_ERR_BAD_VALUE);
    EXPECT_TRUE(Bus().WireLog().empty());
}

// ---------------------------------------------------------------------------
// Calibrate

TEST_F(WheelMotion, CalibrateIsOneCommandWithItsWaitAndTouchesNoMotionField) {
    OpenScripted();
    ReadSlotCount(7);
    int position = 0;
    // This and the next steps give the three motion fields known values: last position 0, target 3
    // and one re-issue counted. A calibration that reset the target or the count would then be
    // noticed.
    ASSERT_EQ(wheel->GetPosition(&position), ZEL_OK);  // settled at 0
    ASSERT_EQ(wheel->SetPosition(3, true), ZEL_OK);
    model->SetStatus(Idle(6));
    ASSERT_EQ(wheel->GetPosition(&position), ZEL_OK);  // one re-issue
    Forget();

    EXPECT_EQ(wheel->Calibrate(), ZEL_OK);
    // One record in total: unlike a move, calibration is sent without a status poll before it, so
    // the wheel's state does not hold it back.
    EXPECT_EQ(Bus().WireLog(device).size(), 1u);
    EXPECT_EQ(Writes(), std::vector<std::vector<uint8_t>>{Report({0x03, 0x7E, 0x5A, 0x01, 0x01}, 16)});
    EXPECT_EQ(Sleeps(), std::vector<unsigned>{200});
    EXPECT_EQ(wheel->TargetPos(), 3);
    EXPECT_EQ(wheel->RetryCount(), 1);
    EXPECT_EQ(wheel->LastPos(), 0);
}

TEST_F(WheelMotion, CalibrateWriteFailureHasNoWait) {
    OpenScripted();
    Bus().FailNextWrite(device, kGone);
    EXPECT_EQ(wheel->Calibrate(), ZEL_ERR_REMOVED);
    Bus().FailNextWrite(device, kGeneral);
    EXPECT_EQ(wheel->Calibrate(), ZEL_ERR_GENERAL);
    // As with moves, the 200 ms pause comes only after a command that was written.
    EXPECT_TRUE(Sleeps().empty());
}

// Calibration turns the wheel to its first slot; the next idle read sends it
// back to the target it had.
TEST_F(WheelMotion, AfterCalibrationTheWheelIsSentBackToItsTarget) {
    sim::WheelConfig config;
    auto plugged = OpenFirmware(config);
    ASSERT_EQ(wheel->GetSlotCount(nullptr), ZEL_OK);
    ASSERT_EQ(wheel->SetPosition(3, true), ZEL_OK);
    int position = -1;
    for (int i = 0; i < 200 && position < 0; ++i) {
        Bus().AdvanceMs(50);
        ASSERT_EQ(wheel->GetPosition(&position), ZEL_OK);
    }
    ASSERT_EQ(position, 3);

    ASSERT_EQ(wheel->Calibrate(), ZEL_OK);
    EXPECT_EQ(plugged.wheel->firmware.CalibrateCount(), 1);
    // Has to be set back to -1, as the loop runs only while the position is negative and the first
    // loop left 3 in it.
    position = -1;
    for (int i = 0; i < 200 && position < 0; ++i) {
        Bus().AdvanceMs(50);
        ASSERT_EQ(wheel->GetPosition(&position), ZEL_OK);
    }
    EXPECT_EQ(position, 3);
    // The second 4 is the re-issue that follows the calibration. The target is still 3, so an idle
    // read at the first slot counts as off target; the calibration itself does not appear among
    // the move arguments.
    EXPECT_EQ(plugged.wheel->firmware.MoveArguments(), (std::vector<int>{4, 4}));
}

}  // namespace test
}  // namespace zel
