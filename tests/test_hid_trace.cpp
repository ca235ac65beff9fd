// The HID trace: one line per report written or read and per pause, with the
// exact bytes, for every device; nothing at all while it is off.
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "hid/trace.h"
#include "sim_fixture.h"

namespace zel {
namespace test {

namespace {

struct TraceLine {
    std::string thread, device, event, detail;
};

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, " %02x", v);
        out += b;
    }
    return out;
}

class HidTrace : public SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        char dir[] = "/tmp/zel-trace-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_file = m_dir + "/trace.log";
    }
    void TearDown() override {
        hid::trace::Configure(nullptr);
        std::remove(m_file.c_str());
        rmdir(m_dir.c_str());
        SimFixture::TearDown();
    }

    // Every line of the file, checked against the line format.
    std::vector<TraceLine> Lines() const {
        static const std::regex kLine(
            R"(^[0-9]+\.[0-9]{6} (t[0-9]+) (\S+) (write-failed|read-failed|write|read|pause)( .*)$)");
        std::vector<TraceLine> out;
        std::ifstream in(m_file);
        std::string text;
        while (std::getline(in, text)) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(text, m, kLine)) << text;
            if (m.size() == 5) out.push_back({m[1], m[2], m[3], m[4]});
        }
        return out;
    }

    // Lists the one wheel plugged, opens it and reads its slot count and
    // settled position, which a move needs.
    static int OpenOnly() {
        EXPECT_EQ(ZELGetNum(), 1);
        int id = -1, pos = 0;
        EXPECT_EQ(ZELGetID(0, &id), ZEL_OK);
        EXPECT_EQ(ZELOpen(id), ZEL_OK);
        ZEL_INFO info;
        EXPECT_EQ(ZELGetProperty(id, &info), ZEL_OK);
        Bus().AdvanceMs(5000);
        EXPECT_EQ(ZELGetPosition(id, &pos), ZEL_OK);
        return id;
    }

    std::string m_dir, m_file;
};

// A whole session (listing, open, move, close): the wheel's reports in the
// trace are exactly those on the wire, in order, and the pauses are the
// library's sleeps, each after the exchange that needed it.
TEST_F(HidTrace, LogsEveryReportAndPauseExactly) {
    hid::trace::Configure(m_file.c_str());
    const auto wheel = Plug("/sim/trace-wheel");
    PlugOther("/sim/keyboard");
    const int id = OpenOnly();
    ASSERT_EQ(ZELSetPosition(id, 2), ZEL_OK);
    ASSERT_EQ(ZELClose(id), ZEL_OK);

    std::vector<std::string> expected;
    for (const auto& r : Bus().WireLog(wheel.device)) {
        ASSERT_TRUE(r.ok);
        expected.push_back(std::string(r.kind == hid::WireRecord::Write ? "write" : "read") + Hex(r.bytes));
    }
    std::vector<std::string> traced, pauses;
    std::string thread;
    for (const TraceLine& line : Lines()) {
        if (thread.empty()) thread = line.thread;
        EXPECT_EQ(line.thread, thread) << "one thread made every call";
        if (line.event == "pause") {
            pauses.push_back(line.detail);
            continue;
        }
        EXPECT_EQ(line.device, "/sim/trace-wheel") << "only the wheel exchanges reports";
        traced.push_back(line.event + line.detail);
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(traced, expected);
    std::vector<std::string> sleeps;
    for (unsigned ms : Bus().Sleeps()) sleeps.push_back(" " + std::to_string(ms) + "ms");
    EXPECT_EQ(pauses, sleeps);
}

// A failed transfer says so with the system's error; a failed read has no
// bytes to show; a pause names the device its thread just used.
TEST_F(HidTrace, FailuresAndPauses) {
    hid::trace::Configure(m_file.c_str());
    const auto wheel = Plug("/sim/w");
    const int id = OpenOnly();
    const size_t opening = Lines().size();

    Bus().FailNextWrite(wheel.device, hid::SimFailure::Disconnected);
    int pos = 0;
    EXPECT_EQ(ZELGetPosition(id, &pos), ZEL_ERR_REMOVED);
    Bus().FailNextRead(wheel.device, hid::SimFailure::General);
    EXPECT_EQ(ZELGetPosition(id, &pos), ZEL_ERR_GENERAL);
    ASSERT_EQ(ZELSetPosition(id, 1), ZEL_OK);

    auto lines = Lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(opening));
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0].event, "write-failed");
    EXPECT_EQ(lines[0].detail.rfind(" error=1167 03 7e 5a", 0), 0u) << lines[0].detail;
    EXPECT_EQ(lines[1].event, "write");
    EXPECT_EQ(lines[2].event, "read-failed");
    EXPECT_EQ(lines[2].detail, " error=31");
    bool paused = false;
    for (const TraceLine& line : lines)
        if (line.event == "pause") {
            EXPECT_EQ(line.device, "/sim/w");
            EXPECT_EQ(line.detail, " 200ms");
            paused = true;
        }
    EXPECT_TRUE(paused);
    ZELClose(id);
}

// Off (unset, empty, "0") writes nothing; a file that cannot be opened is
// said once on stderr and leaves the library working untraced.
TEST_F(HidTrace, OffAndUnwritable) {
    for (const char* value : {static_cast<const char*>(nullptr), "", "0"}) {
        hid::trace::Configure(value);
        Plug("/sim/quiet");
        const int id = OpenOnly();
        ASSERT_EQ(ZELSetPosition(id, 1), ZEL_OK);
        ASSERT_EQ(ZELClose(id), ZEL_OK);
        ResetAll();
    }
    EXPECT_NE(access(m_file.c_str(), F_OK), 0) << "no trace file while off";

    const std::string bad = m_dir + "/no/such/dir/trace.log";
    ::testing::internal::CaptureStderr();
    hid::trace::Configure(bad.c_str());
    Plug("/sim/quiet");
    ASSERT_EQ(ZELGetNum(), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ZEL_TRACE: cannot append to " + bad), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
}

// Two threads on two wheels: every line whole, each thread's lines on its own
// wheel, as many as the wire saw.
TEST_F(HidTrace, ThreadsKeepTheirLinesApart) {
    hid::trace::Configure(m_file.c_str());
    const auto a = Plug("/sim/a");
    const auto b = Plug("/sim/b");
    ASSERT_EQ(ZELGetNum(), 2);
    int ids[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(ZELGetID(i, &ids[i]), ZEL_OK);
        ASSERT_EQ(ZELOpen(ids[i]), ZEL_OK);
    }
    const size_t opening = Lines().size();
    const size_t wireBefore = Bus().WireLog(a.device).size() + Bus().WireLog(b.device).size();
    auto poll = [](int id) {
        int pos;
        for (int i = 0; i < 200; ++i) ZELGetPosition(id, &pos);
    };
    std::thread ta(poll, ids[0]), tb(poll, ids[1]);
    ta.join();
    tb.join();
    auto lines = Lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(opening));
    std::map<std::string, std::string> deviceOf;
    size_t exchanges = 0;
    for (const TraceLine& line : lines) {
        auto it = deviceOf.emplace(line.thread, line.device).first;
        EXPECT_EQ(it->second, line.device) << line.thread;
        if (line.event != "pause") ++exchanges;
    }
    EXPECT_EQ(deviceOf.size(), 2u);
    EXPECT_EQ(exchanges, Bus().WireLog(a.device).size() + Bus().WireLog(b.device).size() - wireBefore);
    for (int id : ids) ZELClose(id);
}

// ZEL_TRACE=1 writes the same lines to stderr.
TEST_F(HidTrace, ToStderr) {
    ::testing::internal::CaptureStderr();
    hid::trace::Configure("1");
    const auto wheel = Plug("/sim/loud");
    ASSERT_EQ(ZELGetNum(), 1);
    int id = -1;
    ASSERT_EQ(ZELGetID(0, &id), ZEL_OK);
    ASSERT_EQ(ZELOpen(id), ZEL_OK);
    hid::trace::Configure(nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto log = Bus().WireLog(wheel.device);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(err.find(" /sim/loud write" + Hex(log[0].bytes) + "\n"), std::string::npos) << err;
    ZELClose(id);
}

}  // namespace

}  // namespace test
}  // namespace zel
