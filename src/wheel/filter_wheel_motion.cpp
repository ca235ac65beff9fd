// CFilterWheel: status polling, position reading with settle checks, moves.
#include <cstring>

#include "wheel/filter_wheel.h"

namespace zel {

namespace {
// Position in the reply's numbering from one reading of each wheel (1-based
// slots). Two wheels share one numbering: wheel A's slots with B at slot 1,
// then wheel B's further slots with A at slot 1.
int CombinedPosition(bool dual, int a, int b, int slotsA) {
    if (!dual || b == 1) return a - 1;
    if (a == 1) return slotsA + b - 2;
    return 0;
}
}  // namespace

ZEL_ERROR_CODE CFilterWheel::PollStatus() {
    if (!IsOpen()) return ZEL_ERR_BAD_ID;
    std::lock_guard<FifoRecursiveMutex> lock(m_lock);
    // Asked again under the lock: a Close on another thread may have come first.
    // cppcheck-suppress identicalConditionAfterEarlyExit
    if (!IsOpen()) return ZEL_ERR_BAD_ID;

    ZeroOut();
    BuildCommand(m_outReport.get(), CMD_QUERY, QRY_STATUS);
    if (!WriteOut()) return MapLastError();

    std::memset(m_inReport.get(), 0, REPORT_BUF_LEN);
    if (!ReadIn(m_inReport.get())) return m_caps.InputReportByteLength ? MapLastError() : ZEL_ERR_GENERAL;

    if (m_inReport[ST_STATE] == STATE_FAULT) {
        m_hwError.store(m_inReport[ST_HW_ERROR]);
        if (m_autoClearError.load()) {
            // Sent at once, with no wait: the fault reply stays in m_inReport
            // so the caller still sees this poll's fault.
            ZeroOut();
            BuildCommand(m_outReport.get(), CMD_ACTION, ACT_CLEAR_ERROR);
            if (!WriteOut()) return MapLastError();
        }
    } else {
        m_hwError.store(0);
    }
    return ZEL_OK;
}

ZEL_ERROR_CODE CFilterWheel::GetPosition(int* position) {
    if (!IsOpen()) return ZEL_ERR_BAD_ID;
    // Held from the poll through its reading, so the reply read is our own and
    // the whole read waits its turn once, behind the exchanges queued before it.
    std::lock_guard<FifoRecursiveMutex> lock(m_lock);
    const ZEL_ERROR_CODE polled = PollStatus();
    if (polled != ZEL_OK) return polled;
    // Every path from here writes the position; a missing one is refused
    // before a missed move is re-issued on its account.
    if (!position) return ZEL_ERR_GENERAL;

    const uint8_t* in = m_inReport.get();
    const uint8_t state = in[ST_STATE];
    int pos = -1;
    if (state == STATE_IDLE) {
        bool settled = in[ST_POS_A1] == in[ST_POS_A2] && in[ST_POS_A2] == in[ST_POS_A3];
        if (m_dualWheel) settled = settled && in[ST_POS_B1] == in[ST_POS_B2] && in[ST_POS_B2] == in[ST_POS_B3];
        const int p = CombinedPosition(m_dualWheel, in[ST_POS_A3], in[ST_POS_B3], in[ST_SLOTS_A]);
        if (settled && (m_targetPos == POS_NONE || m_targetPos == p)) {
            pos = p;
            m_retryCount = 0;
        } else if (m_retryCount < m_repeatLimit.load()) {
            // Unsettled or off target: command the stored target again. Its
            // own outcome does not matter here; a gone device shows at the
            // next poll.
            ++m_retryCount;
            SetPosition(m_targetPos, false);
            *position = -1;
            return ZEL_OK;
        } else {
            m_retryCount = 0;
            *position = CombinedPosition(m_dualWheel, in[ST_POS_A2], in[ST_POS_B2], in[ST_SLOTS_A]);
            return ZEL_ERR_FAULT;
        }
    }

    *position = pos;
    if (pos == -1) return state == STATE_FAULT ? ZEL_ERR_FAULT : ZEL_OK;
    if (pos >= 0) m_lastPos = pos;
    return ZEL_OK;
}

ZEL_ERROR_CODE CFilterWheel::SetPosition(int position, bool userRequest) {
    if (!IsOpen()) return ZEL_ERR_BAD_ID;
    // One turn at the lock for the check, the poll and the move: no other
    // exchange comes between the idle state seen and the move sent.
    std::lock_guard<FifoRecursiveMutex> lock(m_lock);
    if (position < 0 || position >= m_slotCount) return ZEL_ERR_BAD_VALUE;
    const ZEL_ERROR_CODE polled = PollStatus();
    if (polled != ZEL_OK) return polled;
    if (!IsOpen()) return ZEL_ERR_BAD_ID;
    const uint8_t state = m_inReport[ST_STATE];
    if (m_autoClearError.load() && state == STATE_FAULT) return ZEL_ERR_FAULT;
    if (state != STATE_IDLE) return ZEL_ERR_MOVING;

    const bool bidirectional = m_bidirectional.load();
    int commanded = position;
    if (userRequest) {
        if (m_slotCount <= 0) return ZEL_ERR_GENERAL;
        // A long move either way goes in two hops, the first half the forward
        // distance short of the target; the re-issue path sends the second.
        if (m_slotCount > 6 && bidirectional && !m_dualWheel) {
            if (m_lastPos < 0) return ZEL_ERR_GENERAL;
            int distance = position - m_lastPos;
            if (distance < 0) distance += m_slotCount;
            if (distance > 5) {
                commanded = position - distance / 2;
                if (commanded < 0) commanded += m_slotCount;
            }
        }
        m_retryCount = 0;
    }
    m_targetPos = position;

    ZeroOut();
    BuildCommand(m_outReport.get(), CMD_ACTION, bidirectional ? ACT_MOVE_BIDIR : ACT_MOVE);
    m_outReport[CMD_BYTE_SLOT] = static_cast<uint8_t>(commanded + 1);
    if (!WriteOut()) return MapLastError();
    hid::HidSleepMs(WAIT_AFTER_COMMAND_MS);
    return ZEL_OK;
}

ZEL_ERROR_CODE CFilterWheel::GetSlotCount(int* slotCount) {
    if (!IsOpen()) return ZEL_ERR_BAD_ID;
    int count;
    {
        std::lock_guard<FifoRecursiveMutex> lock(m_lock);  // the reply read is our own
        const ZEL_ERROR_CODE polled = PollStatus();
        if (polled != ZEL_OK) return polled;
        const uint8_t* in = m_inReport.get();
        if (in[ST_STATE] == 0) return ZEL_ERR_MOVING;
        m_slotCount = m_dualWheel ? in[ST_SLOTS_A] + in[ST_SLOTS_B] - 1 : in[ST_SLOTS_A];
        count = m_slotCount;
    }
    if (slotCount) *slotCount = count;
    return ZEL_OK;
}

ZEL_ERROR_CODE CFilterWheel::Calibrate() {
    uint8_t command[CMD_QUERY_LEN];
    BuildCommand(command, CMD_ACTION, ACT_CALIBRATE);
    return SendCMD(command, CMD_QUERY_LEN, false, nullptr);
}

}  // namespace zel
