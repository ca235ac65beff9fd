// Host inputs: every export called with arguments from the input (IDs,
// indices, lengths and positions including INT_MIN and INT_MAX, repeat
// limits, raw commands, alias bytes) and with null pointers wherever the
// interface allows them, on simulated wheels that behave. Raw commands sit in
// heap buffers of exactly the bytes the host hands over, reply buffers of
// exactly one input report, so AddressSanitizer sees any access past them.
#include "fuzz_common.h"
#include "sim/sim_wheel.h"

namespace zel {
namespace fuzz {
namespace {

// Keeps the report lengths next to the path, so that SendCommand can size its buffers for the
// wheel behind an ID.
struct Wheel {
    int device;
    std::string path;
    uint16_t in, out;
};
// Entries stay after a wheel is removed from the bus, so a later step may remove the same one
// again.
std::vector<Wheel> g_wheels;

// Values that sit on the edges of an int, and a few ordinary ones.
int PickInt(FuzzedDataProvider& fdp, int lo, int hi) {
    // Of the 256 picks, 0 to 15 index this table (9 gives 128), 16 to 199 draw from lo to hi, and
    // 200 to 255 take any int. The table size is computed, so entries can be added, but each one
    // narrows the ordinary range.
    static const int kEdges[] = {INT_MIN, INT_MIN + 1, -129, -128, -2,  -1,   0,           1,
                                 127,     128,         129,  255,  256, 4096, INT_MAX - 1, INT_MAX};
    const uint8_t pick = fdp.ConsumeIntegral<uint8_t>();
    if (pick < sizeof kEdges / sizeof kEdges[0]) return kEdges[pick];
    if (pick < 200) return fdp.ConsumeIntegralInRange<int>(lo, hi);
    return fdp.ConsumeIntegral<int>();
}

// Mostly the IDs the wheels have, sometimes anything.
int PickId(FuzzedDataProvider& fdp) { return PickInt(fdp, -1, 4); }

const Wheel* WheelOfId(int id) {
    // Paths here are numbered and so unique, which makes the first match the only one. An unbound
    // ID has an empty path and matches nothing.
    const std::string path = PathOfId(id);
    for (const Wheel& w : g_wheels)
        if (w.path == path) return &w;
    return nullptr;
}

void PlugWheels(FuzzedDataProvider& fdp) {
    // No length exceeds 128. 16 is listed twice to make it likelier; 1 and 5 are reports too short
    // for a full 16-byte exchange.
    static const uint16_t kLengths[] = {16, 12, 16, 32, 64, 128, 1, 5};
    const int n = fdp.ConsumeIntegralInRange<int>(1, 3);
    for (int i = 0; i < n; ++i) {
        sim::WheelConfig config;
        // The remainder picks the firmware: 0 keeps the configuration's default, 1 sets 3.0.8 and
        // 2 sets 16.0.0. A byte of 7 gives 7 % 3 = 1, so 3.0.8.
        const uint8_t kind = fdp.ConsumeIntegral<uint8_t>();
        // Old firmware (no serial or alias), new, dual-wheel.
        if (kind % 3 == 1) config.major = 3, config.minor = 0, config.build = 8;
        if (kind % 3 == 2) config.major = 16, config.minor = 0, config.build = 0;
        // Drawn independently of the start position, so a wheel with 5 slots may start at 9, and
        // one with 0 slots is possible too.
        config.slots = fdp.ConsumeIntegralInRange<int>(0, 12);
        config.msPerSlot = fdp.ConsumeIntegralInRange<unsigned>(0, 300);
        config.startPosition = fdp.ConsumeIntegralInRange<int>(0, 11);
        // Only the byte 7 silences the firmware query, one value in 256.
        config.answersFirmwareQuery = fdp.ConsumeIntegral<uint8_t>() != 7;
        const std::vector<uint8_t> alias = fdp.ConsumeBytes<uint8_t>(fdp.ConsumeIntegralInRange<size_t>(0, 8));
        // At most 8 bytes are copied; a shorter alias leaves the rest as the configuration had it.
        CopyBytes(config.alias, alias);
        const uint16_t in = kLengths[fdp.ConsumeIntegralInRange<size_t>(0, 7)];
        const uint16_t out = kLengths[fdp.ConsumeIntegralInRange<size_t>(0, 7)];
        const std::string path = "/host/wheel" + std::to_string(i);
        const sim::PluggedWheel p = sim::PlugWheel(path, config, in, out, fdp.ConsumeBool());
        g_wheels.push_back({p.device, path, in, out});
    }
}

void CheckIdResult(int id, ZEL_ERROR_CODE r) {
    ZEL_FUZZ_CHECK(IsResultCode(r));
    if (id < 0 || id >= MAX_WHEELS) ZEL_FUZZ_CHECK(r == ZEL_ERR_BAD_ID);
}

// Does its own tracing and checking, as the reply checks need the result together with the
// buffers.
void SendCommand(FuzzedDataProvider& fdp, int id) {
    const int length = PickInt(fdp, -2, 140);
    const Wheel* w = WheelOfId(id);
    // The host holds exactly `length` bytes; for a length past any report
    // only one output report's worth is ever read, so the buffer holds just
    // that much (and ASan catches a read further on).
    size_t held = length > 0 ? static_cast<size_t>(length) : 0;
    // Keeps a length such as INT_MAX from asking for a 2 GB buffer. The library is still told the
    // full length.
    if (held > 4096) held = w ? w->out : 128;
    ExactBuffer command = Exact(held, &fdp);
    // Null is passed only with a length of 0 or less. With such a length and no null, the pointer
    // sits at the end of a 1-byte allocation, so even a 1-byte read is caught.
    const bool nullCommand = length <= 0 && fdp.ConsumeBool();
    const bool readReply = fdp.ConsumeBool();
    const bool withReply = fdp.ConsumeBool();
    // Exactly one input report of the wheel, or 128 bytes if no wheel is known for the ID.
    const size_t room = w ? w->in : 128;
    ExactBuffer reply = Exact(room);
    const ZEL_ERROR_CODE r =
        ZELSendCMD(id, nullCommand ? nullptr : command.get(), length, readReply, withReply ? reply.get() : nullptr);
    if (Tracing()) std::fprintf(stderr, "op 9 id %d length %d -> %d\n", id, length, static_cast<int>(r));
    CheckIdResult(id, r);
    // The 0xA5 fill must survive unless a read was asked for, a buffer was given and the call
    // succeeded. After a successful read byte 0 holds the report ID, 1.
    if (!(readReply && withReply && r == ZEL_OK))
        for (size_t i = 0; i < room; ++i) ZEL_FUZZ_CHECK(reply[i] == 0xA5);
    else if (room > 0)
        ZEL_FUZZ_CHECK(reply[0] == 1);
}

void RunOne(FuzzedDataProvider& fdp) {
    PlugWheels(fdp);
    hid::SimBus& bus = hid::SimBus::Instance();
    // Usually start enumerated with the first wheel open and its slot count read.
    if (fdp.ConsumeIntegral<uint8_t>() < 200) {
        // Enumeration comes first because it gives out the IDs, and the property call after
        // opening supplies the slot count that moves need. The other 56 of 256 byte values skip
        // this, so exports also meet a library that has not enumerated yet.
        ZELGetNum();
        if (ZELOpen(0) == ZEL_OK) {
            ZEL_INFO info;
            ZELGetProperty(0, &info);
        }
    }

    // Cases ending in continue bypass the checks after the switch, either because the call takes
    // no ID or because it was checked already.
    for (int step = 0; step < 48 && fdp.remaining_bytes() > 0; ++step) {
        const int op = fdp.ConsumeIntegralInRange<int>(0, 21);
        const int id = PickId(fdp);
        ZEL_ERROR_CODE r = ZEL_OK;
        switch (op) {
            case 0: {
                const int n = ZELGetNum();
                ZEL_FUZZ_CHECK(n >= 0 && n <= MAX_WHEELS);
                continue;
            }
            case 1: {
                // On the heap, so that AddressSanitizer sees a write wider than the int. The
                // outputs in the cases below are allocated for the same reason.
                std::unique_ptr<int> out(new int(-77));
                r = ZELGetID(PickInt(fdp, -1, 4), out.get());
                ZEL_FUZZ_CHECK(r == ZEL_OK || r == ZEL_ERR_BAD_INDEX);
                if (r == ZEL_OK)
                    ZEL_FUZZ_CHECK(*out >= 0 && *out < MAX_WHEELS);
                else
                    ZEL_FUZZ_CHECK(*out == -77 || *out == -1);
                continue;
            }
            case 2:
                r = ZELOpen(id);
                break;
            case 3:
                r = ZELClose(id);
                ZEL_FUZZ_CHECK(r == ZEL_OK || r == ZEL_ERR_BAD_ID);
                break;
            case 4: {
                std::unique_ptr<ZEL_INFO> info(new ZEL_INFO);
                std::memset(info.get(), 0x5A, sizeof *info);
                // A copy by value, taken before the call, for CheckProperty to compare with when
                // the ID is refused.
                const ZEL_INFO before = *info;
                r = ZELGetProperty(id, info.get());
                CheckProperty(id, r, *info, before);
                break;
            }
            case 5: {
                std::unique_ptr<int> pos(new int(-777));
                r = ZELGetPosition(id, pos.get());
                if (r == ZEL_OK || r == ZEL_ERR_FAULT)
                    ZEL_FUZZ_CHECK(*pos >= -2 && *pos <= 2 * 255);
                else
                    ZEL_FUZZ_CHECK(*pos == -777);
                break;
            }
            case 6:
                r = ZELSetPosition(id, PickInt(fdp, -1, 13));
                break;
            case 7:
                r = ZELSetDirection(id, fdp.ConsumeBool());
                break;
            case 8: {
                // A single byte: an int-sized write through this pointer would run past the
                // allocation.
                std::unique_ptr<bool> on(new bool(false));
                r = ZELGetDirection(id, on.get());
                break;
            }
            case 9:
                SendCommand(fdp, id);
                continue;
            case 10:
                r = ZELSetRepeatTime(id, PickInt(fdp, -1, 5));
                break;
            case 11:
                r = ZELCalibrate(id);
                break;
            case 12:
                r = ZELSetClearErr(id, fdp.ConsumeBool());
                break;
            case 13: {
                // Null is a permitted argument here, so both forms are tried.
                if (fdp.ConsumeBool()) {
                    r = ZELGetHWErrorCode(id, nullptr);
                } else {
                    std::unique_ptr<int> code(new int(-777));
                    r = ZELGetHWErrorCode(id, code.get());
                    ZEL_FUZZ_CHECK(*code == -777 || (*code >= 0 && *code <= 255));
                }
                break;
            }
            case 14: {
                // Exactly three bytes, so a write wider than one byte through the last pointer
                // leaves the allocation.
                std::unique_ptr<unsigned char[]> v(new unsigned char[3]{0xA5, 0xA5, 0xA5});
                r = ZELGetFirmwareVersion(id, &v[0], &v[1], &v[2]);
                if (r != ZEL_OK) ZEL_FUZZ_CHECK(v[0] == 0xA5 && v[1] == 0xA5 && v[2] == 0xA5);
                break;
            }
            case 15: {
                std::unique_ptr<ZEL_SERIAL> serial(new ZEL_SERIAL);
                std::memset(serial.get(), 0xA5, sizeof *serial);
                r = ZELGetSerialNumber(id, serial.get());
                // For these two errors the serial must be untouched; for other failures it must be
                // zeroed.
                if (r == ZEL_ERR_BAD_ID || r == ZEL_ERR_NOT_OPEN) {
                    for (unsigned char b : serial->Data) ZEL_FUZZ_CHECK(b == 0xA5);
                } else if (r != ZEL_OK) {
                    ZEL_FUZZ_CHECK(AllZero(serial->Data, sizeof serial->Data));
                }
                break;
            }
            case 16: {
                ZEL_ALIAS alias;
                const std::vector<uint8_t> bytes = fdp.ConsumeBytes<uint8_t>(8);
                std::memset(&alias, 0, sizeof alias);
                CopyBytes(alias.Data, bytes);
                r = ZELSetID(id, alias);
                break;
            }
            case 17: {
                // Null asks for the count alone. The second call gets room for exactly two IDs, so
                // a third one written would be caught.
                ZEL_FUZZ_CHECK(ZELGetProductIDs(nullptr) == 2);
                std::unique_ptr<int[]> ids(new int[2]);
                ZEL_FUZZ_CHECK(ZELGetProductIDs(ids.get()) == 2);
                ZEL_FUZZ_CHECK(ids[0] == ZEL_PRODUCT_ID_1 && ids[1] == ZEL_PRODUCT_ID_2);
                const char* version = ZELGetSDKVersion();
                // Pins the exact version string, so a change of the library's version has to be
                // made here too.
                ZEL_FUZZ_CHECK(version && std::strcmp(version, "1, 7") == 0);
                continue;
            }
            case 18:
                bus.AdvanceMs(fdp.ConsumeIntegralInRange<uint64_t>(0, 3000));
                continue;
            case 19:
                if (!g_wheels.empty())
                    bus.Remove(g_wheels[fdp.ConsumeIntegralInRange<size_t>(0, g_wheels.size() - 1)].device);
                continue;
            default: {
                // A whole move as a host makes it: command, then poll while time passes.
                r = ZELSetPosition(id, PickInt(fdp, -1, 13));
                // Checked at once because the polls below overwrite r.
                CheckIdResult(id, r);
                // Twenty polls of 100 ms cover 2 seconds of virtual time. A slow wheel may still
                // be turning after that, which is no finding: later steps then meet it in motion.
                for (int i = 0; i < 20; ++i) {
                    bus.AdvanceMs(100);
                    std::unique_ptr<int> pos(new int(-777));
                    r = ZELGetPosition(id, pos.get());
                    CheckIdResult(id, r);
                    // ZEL_OK with -1 means the wheel is still on its way, so only an error or a
                    // real position ends the polling early.
                    if (r != ZEL_OK || *pos >= 0) break;
                }
                break;
            }
        }
        if (Tracing()) std::fprintf(stderr, "op %d id %d -> %d\n", op, id, static_cast<int>(r));
        CheckIdResult(id, r);
        ZEL_FUZZ_CHECK(bus.TransfersAfterClose() == 0);
        // Each pause is recorded, and the polling above can add many, so the list is emptied after
        // the step.
        bus.ClearSleeps();
    }
}

}  // namespace
}  // namespace fuzz
}  // namespace zel

// ResetWorld comes first because the library and bus keep state between inputs. EndOfInput unplugs
// and closes everything before the list is cleared, so nothing carries over to the next input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zel::fuzz;
    ResetWorld();
    g_wheels.clear();
    FuzzedDataProvider fdp(data, size);
    RunOne(fdp);
    EndOfInput();
    g_wheels.clear();
    return 0;
}
