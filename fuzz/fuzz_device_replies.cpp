// Device replies: simulated devices whose report lengths (0 to 200), reply
// bytes and failures all come from the input, driven through a sequence of
// exports that also comes from the input. The virtual clock runs, so the
// library's pauses cost nothing.
//
// Besides the sanitizers, the devices themselves check what the library does
// to them: every transfer has the device's own report length, a device whose
// reports are longer than 128 bytes is never talked to (open must refuse it),
// a reply buffer arrives zeroed with the reply's report ID in byte 0, and
// every command of the library's own starts with its report ID and sync bytes.
#include "fuzz_common.h"

namespace zel {
namespace fuzz {
namespace {

// Points at the provider on the stack of LLVMFuzzerTestOneInput, since the bus calls the device
// models with no argument that could carry it. Replies therefore draw from the same stream as the
// choice of exports, so the two interleave in call order.
FuzzedDataProvider* g_fdp = nullptr;
// While set, OnOutputReport skips its header check, because a host's raw command may start with
// any byte.
bool g_hostCommand = false;  // inside ZELSendCMD: the bytes are the host's

// The longest report a device may have and still be talked to, and also the reply size ReplyRoom
// falls back to.
constexpr size_t kReportBufLen = 128;

class FuzzDevice : public hid::SimDeviceModel {
public:
    FuzzDevice(uint16_t in, uint16_t out) : m_in(in), m_out(out) {}

    // Runs inside whichever export caused the write, so a failed check aborts with that export
    // still on the stack.
    void OnOutputReport(uint64_t, const uint8_t* data, size_t length) override {
        // Both lengths count, though only the output one is used here: a device with 129-byte
        // input and 16-byte output reports must not be written to either.
        ZEL_FUZZ_CHECK(m_in <= kReportBufLen && m_out <= kReportBufLen);
        ZEL_FUZZ_CHECK(length == m_out);
        unsigned sum = 0;
        // Summing touches the whole buffer, so a sanitizer reports a report buffer shorter than
        // the length claimed. Keeping the sum in m_sink gives the reads a use.
        for (size_t i = 0; i < length; ++i) sum += data[i];  // every byte must be readable
        m_sink += sum;
        if (!g_hostCommand) {
            // Each header byte is checked only if the report is long enough to hold it: a 1-byte
            // report carries the report ID and no sync bytes.
            if (length > 0) ZEL_FUZZ_CHECK(data[0] == 3);
            if (length > 1) ZEL_FUZZ_CHECK(data[1] == 0x7E);
            if (length > 2) ZEL_FUZZ_CHECK(data[2] == 0x5A);
        }
    }

    // Returning false makes the read fail. Returning true delivers what is in data, where bytes a
    // case leaves alone keep the zeros they arrived with.
    bool OnGetInputReport(uint64_t, uint8_t* data, size_t length) override {
        ZEL_FUZZ_CHECK(m_in <= kReportBufLen && m_out <= kReportBufLen);
        ZEL_FUZZ_CHECK(length == m_in);
        // Must come before data[0] is looked at: a device without input reports must not be asked
        // for one.
        ZEL_FUZZ_CHECK(length > 0);
        ZEL_FUZZ_CHECK(data[0] == 1);
        // A byte left over from an earlier reply could pass for part of this one, as a 16-byte
        // reply in a 128-byte report leaves 112 bytes untouched.
        for (size_t i = 1; i < length; ++i) ZEL_FUZZ_CHECK(data[i] == 0);

        FuzzedDataProvider& fdp = *g_fdp;
        // Status replies are the likeliest: moves need a run of them.
        switch (fdp.ConsumeIntegralInRange<int>(0, 7)) {
            // An exhausted provider returns the low end of a range, so once the input is used up
            // each further read fails here.
            case 0:
                return false;  // the read fails
            case 1: {          // raw bytes
                // Even byte 0 may be overwritten, so the report ID and sync bytes can be wrong.
                // With n = 0 the reply is the report ID followed by zeros.
                const size_t n = fdp.ConsumeIntegralInRange<size_t>(0, length);
                const std::vector<uint8_t> bytes = fdp.ConsumeBytes<uint8_t>(n);
                CopyBytes(data, bytes);
                break;
            }
            case 2:
            case 3:
            case 4: {  // a status reply with chosen fields
                // Byte 3 tells the replies apart: 1 here, 4 for firmware, 13 for an alias. Bytes
                // not set below stay zero.
                uint8_t r[16] = {1, 0x7E, 0x5A, 1};
                static const uint8_t kStates[] = {0, 1, 2, 6};
                const uint8_t pick = fdp.ConsumeIntegral<uint8_t>();
                // Picks 0 to 3 index the table, 4 to 199 give 1, and 200 to 255 stand for
                // themselves. State 1 thus comes from 197 of the 256 picks, which lets a run of
                // polls get through.
                r[4] = pick < 4 ? kStates[pick] : (pick < 200 ? 1 : pick);
                r[5] = fdp.ConsumeIntegral<uint8_t>();
                const uint8_t a = fdp.ConsumeIntegralInRange<uint8_t>(0, 13);
                const uint8_t b = fdp.ConsumeIntegralInRange<uint8_t>(0, 7);
                // Settled makes bytes 6 to 8 agree, and likewise 10 to 12: with a = 4 the first
                // group is 4, 4, 4. Otherwise the middle byte of each group is drawn freely and
                // may still match by chance.
                const bool settled = fdp.ConsumeBool();
                r[6] = a;
                r[7] = settled ? a : fdp.ConsumeIntegral<uint8_t>();
                r[8] = a;
                r[9] = fdp.ConsumeIntegralInRange<uint8_t>(0, 14);
                r[10] = b;
                r[11] = settled ? b : fdp.ConsumeIntegral<uint8_t>();
                r[12] = b;
                r[13] = fdp.ConsumeIntegralInRange<uint8_t>(0, 8);
                // Copies the shorter of the two sizes: a 5-byte report gets only the header and
                // the state, while a 128-byte one gets all 16 bytes and keeps zeros after them.
                std::memcpy(data, r, length < sizeof r ? length : sizeof r);
                break;
            }
            case 5: {  // a firmware reply
                static const uint8_t kMajors[] = {0, 2, 3, 15, 16, 255};
                uint8_t r[16] = {1, 0x7E, 0x5A, 4};
                const uint8_t pick = fdp.ConsumeIntegral<uint8_t>();
                // Picks 0 to 5 choose from the table, so pick 4 gives 16. Larger picks are used as
                // they are, so pick 16 gives 16 too.
                r[4] = pick < 6 ? kMajors[pick] : pick;
                r[5] = fdp.ConsumeIntegral<uint8_t>();
                r[6] = fdp.ConsumeIntegral<uint8_t>();
                std::memcpy(data, r, length < sizeof r ? length : sizeof r);
                break;
            }
            case 6: {  // an alias reply of printable bytes
                uint8_t r[16] = {1, 0x7E, 0x5A, 13};
                const size_t n = fdp.ConsumeIntegralInRange<size_t>(0, 8);
                // At most 8 characters land in r[4] to r[11], inside the 16 bytes. A shorter alias
                // is followed by zeros.
                for (size_t i = 0; i < n; ++i) r[4 + i] = fdp.ConsumeIntegralInRange<uint8_t>(0x20, 0x7E);
                std::memcpy(data, r, length < sizeof r ? length : sizeof r);
                break;
            }
            default: {  // the whole report filled
                // The provider may hand over fewer bytes than asked when the input runs low; the
                // tail of the report then stays zero.
                const std::vector<uint8_t> bytes = fdp.ConsumeBytes<uint8_t>(length);
                CopyBytes(data, bytes);
                break;
            }
        }
        return true;
    }

    uint16_t InputLength() const { return m_in; }
    uint16_t OutputLength() const { return m_out; }

private:
    uint16_t m_in, m_out;
    // Unsigned, so that it wraps on overflow without upsetting the sanitizers.
    unsigned m_sink = 0;
};

// What the fuzzer remembers of a device it plugged in. The shared pointer keeps the model alive
// here as well as in the configuration given to the bus.
struct Plugged {
    int device;
    std::string path;
    std::shared_ptr<FuzzDevice> model;
};

// Removing a device from the bus does not erase its entry, so later steps may pick a device that
// is already gone, and UniqueDeviceOf still counts it.
std::vector<Plugged> g_devices;

// A report length from 0 to 200, the edges (no reports at all, the report ID
// alone, the longest served, one past it) as often as all the others.
uint16_t ReportLength(FuzzedDataProvider& fdp) {
    static const uint16_t kEdges[] = {0, 1, 16, 128, 129};
    // The upper bound is the last index of kEdges and has to follow any change to the table.
    if (fdp.ConsumeBool()) return kEdges[fdp.ConsumeIntegralInRange<size_t>(0, 4)];
    return fdp.ConsumeIntegralInRange<uint16_t>(0, 200);
}

void PlugFromInput(FuzzedDataProvider& fdp) {
    hid::SimInterfaceConfig c;
    // Six paths for up to eight entries, so two devices can share a path. UniqueDeviceOf exists
    // for that case.
    c.path = "/fz/" + std::to_string(fdp.ConsumeIntegralInRange<int>(0, 5));
    // The first two cases pair the vendor ID with each of the product IDs. The third has a wrong
    // product and the last a wrong vendor, which gives enumeration devices to tell apart from
    // wheels.
    switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            c.vendorId = ZEL_VENDOR_ID, c.productId = ZEL_PRODUCT_ID_1;
            break;
        case 1:
            c.vendorId = ZEL_VENDOR_ID, c.productId = ZEL_PRODUCT_ID_2;
            break;
        case 2:
            c.vendorId = ZEL_VENDOR_ID, c.productId = 0x1234;
            break;
        default:
            c.vendorId = 0x046D, c.productId = ZEL_PRODUCT_ID_1;
            break;
    }
    c.inputLength = ReportLength(fdp);
    c.outputLength = ReportLength(fdp);
    // The high four bits select at most one failure: 0x2F & 0xF0 is 0x20, so only failAttributes
    // is set. Of the 256 values, 192 select none.
    const uint8_t flags = fdp.ConsumeIntegral<uint8_t>();
    // Rare: most inputs should reach the exchanges.
    c.failOpen = (flags & 0xF0) == 0x10;
    c.failAttributes = (flags & 0xF0) == 0x20;
    c.failPreparsed = (flags & 0xF0) == 0x30;
    c.failCaps = (flags & 0xF0) == 0x40;
    // Built from the same two lengths as the configuration, so the model can compare each transfer
    // with what the device declared.
    auto model = std::make_shared<FuzzDevice>(c.inputLength, c.outputLength);
    c.model = model;
    // Copied before c is moved into the bus, as c.path cannot be relied on afterwards.
    const std::string path = c.path;
    g_devices.push_back({hid::SimBus::Instance().Add(std::move(c)), path, model});
}

// The one plugged device with the ID's path, or null (none, or several).
const Plugged* UniqueDeviceOf(int id) {
    // An ID out of range or without a device gives an empty path, which matches no entry because
    // each path starts with /fz/.
    const std::string path = PathOfId(id);
    const Plugged* found = nullptr;
    for (const Plugged& p : g_devices) {
        if (p.path != path) continue;
        // With two entries on one path there is no telling which one the library opened, so no
        // length can be assumed.
        if (found) return nullptr;
        found = &p;
    }
    return found;
}

// Room for a whole input report of the wheel under ID: exactly its length
// when one plugged device has the ID's path, else the 128 bytes that always
// suffice.
size_t ReplyRoom(int id) {
    const Plugged* p = UniqueDeviceOf(id);
    return p ? p->model->InputLength() : kReportBufLen;
}

// A narrow range, so that successive steps often hit the same wheel; -1 is there as an ID that
// must be refused.
int PickId(FuzzedDataProvider& fdp) { return fdp.ConsumeIntegralInRange<int>(-1, 6); }

void CheckIdResult(int id, ZEL_ERROR_CODE r) {
    ZEL_FUZZ_CHECK(IsResultCode(r));
    // Holds in one direction only: an ID within the range may also get ZEL_ERR_BAD_ID, for
    // instance when no wheel is bound to it.
    if (id < 0 || id >= MAX_WHEELS) ZEL_FUZZ_CHECK(r == ZEL_ERR_BAD_ID);
}

void RunOne(FuzzedDataProvider& fdp) {
    const int devices = fdp.ConsumeIntegralInRange<int>(1, 4);
    for (int i = 0; i < devices; ++i) PlugFromInput(fdp);
    hid::SimBus& bus = hid::SimBus::Instance();

    // Stops after 64 steps or when the input is used up. Cases that end in break go on to the
    // shared checks below the switch; those that end in continue skip them, as their result says
    // nothing about id.
    for (int step = 0; step < 64 && fdp.remaining_bytes() > 0; ++step) {
        const int op = fdp.ConsumeIntegralInRange<int>(0, 23);
        const int id = PickId(fdp);
        ZEL_ERROR_CODE r = ZEL_OK;
        switch (op) {
            case 0: {
                const int n = ZELGetNum();
                ZEL_FUZZ_CHECK(n >= 0 && n <= MAX_WHEELS);
                continue;
            }
            case 1: {
                // The marker differs from -1, so the check can tell an untouched variable from a
                // stored -1; both are allowed on failure.
                int out = -77;
                r = ZELGetID(fdp.ConsumeIntegralInRange<int>(-1, 6), &out);
                ZEL_FUZZ_CHECK(r == ZEL_OK || r == ZEL_ERR_BAD_INDEX);
                if (r == ZEL_OK)
                    ZEL_FUZZ_CHECK(out >= 0 && out < MAX_WHEELS);
                else
                    ZEL_FUZZ_CHECK(out == -77 || out == -1);
                continue;
            }
            case 2: {
                r = ZELOpen(id);
                // A wheel whose reports are longer than 128 bytes is refused.
                const Plugged* p = UniqueDeviceOf(id);
                // Without a unique device the lengths of the opened one are unknown, so nothing is
                // checked.
                if (r == ZEL_OK && p)
                    ZEL_FUZZ_CHECK(p->model->InputLength() <= kReportBufLen &&
                                   p->model->OutputLength() <= kReportBufLen);
                break;
            }
            case 3:
                r = ZELClose(id);
                // ZEL_ERR_NOT_OPEN is not among the permitted results, so closing a wheel twice
                // must not report it.
                ZEL_FUZZ_CHECK(r == ZEL_OK || r == ZEL_ERR_BAD_ID);
                break;
            case 4: {
                ZEL_INFO info, before;
                // A non-zero fill lets CheckProperty see both an untouched record after a bad ID
                // and name padding that was not zeroed.
                std::memset(&info, 0x5A, sizeof info);
                before = info;
                r = ZELGetProperty(id, &info);
                CheckProperty(id, r, info, before);
                break;
            }
            case 5: {
                int pos = -777;
                r = ZELGetPosition(id, &pos);
                // A fault still delivers a position. The marker -777 lies outside -2 to 510, so
                // after other errors it shows that nothing was stored.
                if (r == ZEL_OK || r == ZEL_ERR_FAULT)
                    ZEL_FUZZ_CHECK(pos >= -2 && pos <= 2 * 255);
                else
                    ZEL_FUZZ_CHECK(pos == -777);
                break;
            }
            case 6:
                r = ZELSetPosition(id, fdp.ConsumeIntegralInRange<int>(-1, 20));
                break;
            case 7:
                r = ZELSetDirection(id, fdp.ConsumeBool());
                break;
            case 8: {
                bool on = false;
                r = ZELGetDirection(id, &on);
                break;
            }
            case 9: {
                // Runs from below zero to past the longest report served, 128 bytes.
                const int length = fdp.ConsumeIntegralInRange<int>(-2, 140);
                ExactBuffer command = Exact(length > 0 ? length : 0, &fdp);
                const bool readReply = fdp.ConsumeBool();
                const bool withReply = fdp.ConsumeBool();
                const size_t room = ReplyRoom(id);
                ExactBuffer reply = Exact(room);
                // Set for this one call only; left on, it would switch off the header check for
                // the library's own commands in later steps.
                g_hostCommand = true;
                r = ZELSendCMD(id, length > 0 ? command.get() : nullptr, length, readReply,
                               withReply ? reply.get() : nullptr);
                g_hostCommand = false;
                // Without a read the host's buffer stays as it was.
                if (!(readReply && withReply && r == ZEL_OK))
                    for (size_t i = 0; i < room; ++i) ZEL_FUZZ_CHECK(reply[i] == 0xA5);
                break;
            }
            case 10:
                r = ZELSetRepeatTime(id, fdp.ConsumeIntegralInRange<int>(-1, 4));
                break;
            case 11:
                r = ZELCalibrate(id);
                break;
            case 12:
                r = ZELSetClearErr(id, fdp.ConsumeBool());
                break;
            case 13: {
                int code = -777;
                // Passing null leaves code at its marker, which the check below accepts.
                r = ZELGetHWErrorCode(id, fdp.ConsumeBool() ? &code : nullptr);
                ZEL_FUZZ_CHECK(code == -777 || (code >= 0 && code <= 255));
                break;
            }
            case 14: {
                unsigned char v[3] = {0xA5, 0xA5, 0xA5};
                r = ZELGetFirmwareVersion(id, &v[0], &v[1], &v[2]);
                // A failed query must leave all three numbers alone, not just some of them.
                if (r != ZEL_OK) ZEL_FUZZ_CHECK(v[0] == 0xA5 && v[1] == 0xA5 && v[2] == 0xA5);
                break;
            }
            case 15: {
                ZEL_SERIAL serial;
                std::memset(&serial, 0xA5, sizeof serial);
                r = ZELGetSerialNumber(id, &serial);
                // Three outcomes: these two errors leave the buffer untouched, other errors must
                // zero it, and success may leave any bytes.
                if (r == ZEL_ERR_BAD_ID || r == ZEL_ERR_NOT_OPEN) {
                    for (unsigned char b : serial.Data) ZEL_FUZZ_CHECK(b == 0xA5);
                } else if (r != ZEL_OK) {
                    ZEL_FUZZ_CHECK(AllZero(serial.Data, sizeof serial.Data));
                }
                break;
            }
            case 16: {
                ZEL_ALIAS alias;
                const std::vector<uint8_t> bytes = fdp.ConsumeBytes<uint8_t>(8);
                // Fewer than 8 bytes may come from the input, so the rest must be zero and not
                // uninitialised stack passed to the library.
                std::memset(&alias, 0, sizeof alias);
                CopyBytes(alias.Data, bytes);
                r = ZELSetID(id, alias);
                break;
            }
            case 17:
                if (!g_devices.empty())
                    bus.Remove(g_devices[fdp.ConsumeIntegralInRange<size_t>(0, g_devices.size() - 1)].device);
                continue;
            case 18:
                // The limit counts entries, removed devices included, so an input can plug at most
                // eight devices in all.
                if (g_devices.size() < 8) PlugFromInput(fdp);
                continue;
            case 19:
            case 20: {
                // Keeps size() - 1 below from wrapping to a huge index on an empty list.
                if (g_devices.empty()) continue;
                const int device = g_devices[fdp.ConsumeIntegralInRange<size_t>(0, g_devices.size() - 1)].device;
                const hid::SimFailure failure =
                    fdp.ConsumeBool() ? hid::SimFailure::Disconnected : hid::SimFailure::General;
                const int count = fdp.ConsumeIntegralInRange<int>(1, 3);
                if (op == 19)
                    bus.FailNextWrite(device, failure, count);
                else
                    bus.FailNextRead(device, failure, count);
                continue;
            }
            case 21:
                if (!g_devices.empty())
                    bus.SetFailOpen(g_devices[fdp.ConsumeIntegralInRange<size_t>(0, g_devices.size() - 1)].device,
                                    fdp.ConsumeBool());
                continue;
            case 22:
                bus.AdvanceMs(fdp.ConsumeIntegralInRange<uint64_t>(0, 5000));
                continue;
            default: {
                // Each device goes to the front on true and to the back on false: devices 1, 2, 3
                // with true, false, true are listed as 3, 1, 2.
                std::vector<int> order;
                for (const Plugged& p : g_devices)
                    if (fdp.ConsumeBool())
                        order.insert(order.begin(), p.device);
                    else
                        order.push_back(p.device);
                bus.SetListingOrder(order);
                continue;
            }
        }
        if (Tracing()) std::fprintf(stderr, "op %d id %d -> %d\n", op, id, static_cast<int>(r));
        CheckIdResult(id, r);
        // Checked after the step as well as in EndOfInput, so that a late transfer is pinned to
        // the call that made it.
        ZEL_FUZZ_CHECK(bus.TransfersAfterClose() == 0);
        // Virtual pauses are recorded in a list; keep it short.
        bus.ClearSleeps();
    }
}

}  // namespace
}  // namespace fuzz
}  // namespace zel

// The order matters: the library and the bus keep global state, so the world is reset before
// anything is plugged in, and g_fdp is set before RunOne can cause a read. It stays set through
// EndOfInput, so a device read while wheels are being closed still has a provider.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zel::fuzz;
    ResetWorld();
    g_devices.clear();
    FuzzedDataProvider fdp(data, size);
    g_fdp = &fdp;
    RunOne(fdp);
    EndOfInput();
    g_devices.clear();
    g_fdp = nullptr;
    return 0;
}
