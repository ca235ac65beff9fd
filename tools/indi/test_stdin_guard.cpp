// The guard in front of libindi's reader: which messages pass, intact, and
// that every bad one is dropped without losing the sound ones after it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stdin_guard.h"

namespace {

// What one guard gave out, in order within each list. How passed and dropped messages were
// interleaved is not recorded.
struct GuardRun {
    std::vector<std::string> passed;
    std::vector<std::string> dropped;
};

// Runs a fresh guard over the input in pieces of chunk bytes; 0 gives it everything in one Feed.
// For an empty input chunk stays 0, but the loop ends before its step is used.
GuardRun Guard(const std::string& input, size_t chunk = 0) {
    GuardRun run;
    zelindi::MessageGuard guard([&](const std::string& m) { run.passed.push_back(m); },
                                [&](const std::string& why) { run.dropped.push_back(why); });
    if (chunk == 0) chunk = input.size();
    for (size_t at = 0; at < input.size(); at += chunk)
        guard.Feed(input.data() + at, std::min(chunk, input.size() - at));
    return run;
}

const std::string kGet = "<getProperties version=\"1.7\"/>";
const std::string kSwitch =
    "<newSwitchVector device=\"ZEL(LRGB)\" name=\"CONNECTION\">\n"
    "  <oneSwitch name=\"CONNECT\">On</oneSwitch>\n</newSwitchVector>";

// Messages are compared byte for byte: the line breaks inside kSwitch stay, those between messages
// belong to none. With chunks of one byte each tag, name and value is split across calls, so the
// guard has to carry its state from one Feed to the next.
TEST(StdinGuard, SoundMessagesPassIntactInAnyChunking) {
    const std::string stream = kGet + "\n" + kSwitch + "\n \n" + kGet;
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}, size_t{64}}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        const GuardRun run = Guard(stream, chunk);
        EXPECT_TRUE(run.dropped.empty());
        ASSERT_EQ(run.passed.size(), 3u);
        EXPECT_EQ(run.passed[0], kGet);
        EXPECT_EQ(run.passed[1], kSwitch);
        EXPECT_EQ(run.passed[2], kGet);
    }
}

// Most rows go just past a bound or well beyond it: a name of 65 bytes against 64, a value of 5000
// against 4096, a text of 307,200 bytes against 262,144. The rest are not well-formed or hold what
// a message may not. The sound message right before and the one after show that neither is harmed.
TEST(StdinGuard, BadMessagesAreDroppedAndTheNextOnePasses) {
    struct Case {
        const char* name;
        std::string bad;
        const char* reason;  // part of the reason given
    };
    const Case cases[] = {
        {"tag name of 200,000 bytes", "<" + std::string(200000, 'A') + "/>", "bytes"},
        {"tag name of 65 bytes", "<" + std::string(65, 'a') + "/>", "element name of 65"},
        {"attribute name of 65 bytes", "<getProperties " + std::string(65, 'b') + "=\"1\"/>", "attribute name"},
        {"attribute value over the bound", "<getProperties device=\"" + std::string(5000, 'c') + "\"/>",
         "attribute value"},
        {"nested too deep", "<a><a><a><a><a><a><a><a><a><a></a></a></a></a></a></a></a></a></a></a>", "nested"},
        {"unclosed element", "<newSwitchVector device=\"x\"><oneSwitch name=\"y\">On</newSwitchVector>", "malformed"},
        {"unquoted attribute", "<getProperties version=1.7/>", "malformed"},
        {"stray end tag", "</indi>", "no element open"},
        {"document type", "<!DOCTYPE x [<!ENTITY a \"aaaa\">]><x>&a;</x>", ""},
        {"undefined entity", "<getProperties version=\"&lol;\"/>", "malformed"},
        {"message over the size bound",
         "<newTextVector device=\"d\" name=\"n\"><oneText name=\"t\">" + std::string(300 * 1024, 'x') +
             "</oneText></newTextVector>",
         "bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t chunk : {size_t{0}, size_t{4096}}) {
            const GuardRun run = Guard(kGet + c.bad + "\n" + kSwitch, chunk);
            // An assertion, because front() on an empty list is undefined; the size check below
            // guards front() and back() of the other list in the same way.
            ASSERT_FALSE(run.dropped.empty());
            EXPECT_NE(run.dropped.front().find(c.reason), std::string::npos) << run.dropped.front();
            // The sound messages on either side pass; nothing of the bad one does.
            ASSERT_GE(run.passed.size(), 2u);
            EXPECT_EQ(run.passed.front(), kGet);
            EXPECT_EQ(run.passed.back(), kSwitch);
            // This check is loose on purpose of the table: a remnant under 64 bytes that forms a
            // message of its own is accepted, which is also why the count above is a minimum. Only
            // longer remains fail here.
            for (const std::string& m : run.passed) EXPECT_TRUE(m == kGet || m == kSwitch || m.size() < 64) << m;
        }
    }
}

// Nothing inside a message dropped for its size or depth is ever taken as a
// message: the whole element is skipped, however the bytes come.
TEST(StdinGuard, NothingInsideADroppedMessageRuns) {
    // Nine elements, one more than kMaxDepth allows, and the nine end tags that close them.
    const std::string deep = "<a><a><a><a><a><a><a><a><a>";
    const std::string undeep = "</a></a></a></a></a></a></a></a></a>";
    const std::string bigText = std::string(300 * 1024, 'x');
    struct Case {
        const char* name;
        std::string bad;
        const char* reason;
    };
    // Each row hides kSwitch, a sound command by itself, in a different place of a message that
    // must be dropped. Where deep stands inside newTextVector one "</a>" comes before the command,
    // so substr(4) takes those four bytes off the closing part and the tags still balance. "<a/>"
    // opens and closes the ninth level at once, so a skipper that counts only start tags would
    // lose its place.
    const Case cases[] = {
        {"command after the size bound",
         "<newTextVector device=\"d\" name=\"n\"><oneText name=\"t\">" + bigText + "</oneText>" + kSwitch +
             "</newTextVector>",
         "bytes"},
        {"command before the size bound",
         "<newTextVector device=\"d\" name=\"n\">" + kSwitch + "<oneText name=\"t\">" + bigText +
             "</oneText></newTextVector>",
         "bytes"},
        {"command under a huge start tag", "<newTextVector device=\"" + bigText + "\">" + kSwitch + "</newTextVector>",
         "bytes"},
        {"command inside the deep part", deep + kSwitch + undeep, "nested"},
        {"command after the deep part",
         "<newTextVector>" + deep + "</a>" + kSwitch + undeep.substr(4) + "</newTextVector>", "nested"},
        {"empty element too deep",
         "<newTextVector><a><a><a><a><a><a><a><a/>" + kSwitch + "</a></a></a></a></a></a></a></newTextVector>",
         "nested"},
        {"markup that looks like an end in the dropped part",
         deep + "<x v=\"></a></a>\"/><!-- </a></a></a> --><![CDATA[</a></a>]]><?pi </a>?>" + kSwitch + undeep,
         "nested"},
        {"deep part far deeper than the bound",
         "<newTextVector>" +
             [] {
                 std::string s;
                 // The start tags alone are 300,000 bytes, more than kMaxMessageBytes, yet the
                 // reason expected is the depth, since that bound is passed at the first few tags.
                 for (int i = 0; i < 100000; ++i) s += "<a>";
                 s += kSwitch;
                 for (int i = 0; i < 100000; ++i) s += "</a>";
                 return s;
             }() +
             "</newTextVector>",
         "nested"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}, size_t{16384}}) {
            if (chunk == 1 && c.bad.size() > 100000) continue;  // the same paths as 7, only slower
            SCOPED_TRACE("chunk " + std::to_string(chunk));
            const GuardRun run = Guard(kGet + c.bad + "\n" + kGet, chunk);
            ASSERT_FALSE(run.dropped.empty());
            EXPECT_NE(run.dropped.front().find(c.reason), std::string::npos) << run.dropped.front();
            // Exactly the two requests: unlike in the test above, no remnant is tolerated, since
            // here one could be the hidden command.
            EXPECT_EQ(run.passed, (std::vector<std::string>{kGet, kGet}));
        }
    }
}

// Held is checked after every single Feed, so the bound has to hold at all times and not just once
// the stream has settled.
TEST(StdinGuard, AStreamOfMalformedXmlHoldsNoMoreThanOneMessage) {
    GuardRun run;
    zelindi::MessageGuard guard([&](const std::string& m) { run.passed.push_back(m); },
                                [&](const std::string&) { run.dropped.push_back(""); });
    const std::string junk[] = {"<<<>>>",     "<a b=\"", "\"></b>", "&&&;", "<?xml version=\"1.0\"?>",
                                "\x01\x02<z", "<a></b>", "</>"};
    for (int i = 0; i < 20000; ++i) {
        // The pieces come round 2500 times. Several are half a tag, so they join with their
        // neighbours into ever new malformed input. The 8 must equal the number of pieces.
        const std::string& j = junk[i % 8];
        guard.Feed(j.data(), j.size());
        ASSERT_LE(guard.Held(), zelindi::kMaxMessageBytes);
    }
    guard.Feed("\n", 1);
    guard.Feed(kSwitch.data(), kSwitch.size());
    ASSERT_FALSE(run.passed.empty());
    EXPECT_EQ(run.passed.back(), kSwitch);
    // Shows that the guard went on finding and dropping messages, and did not swallow the stream
    // as a single bad one.
    EXPECT_GT(run.dropped.size(), 1000u);
}

}  // namespace

namespace {

// A getProperties request is left out only when an identical one waits
// among the requests at the end of the queue; every other message goes out,
// in order.
TEST(OutQueue, LeavesOutOnlyRepeatsOfAWaitingRequest) {
    // Differs from kGet by one attribute only, and so counts as another request.
    const std::string kGetDevice = "<getProperties version=\"1.7\" device=\"ZEL(LRGB)\"/>";
    struct Case {
        const char* name;
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    // In the second row a repeat is found although the other request stands between, as both
    // belong to the run of requests at the end. In the third, kSwitch ends that run, so the next
    // kGet is kept: its answer has to come after the command.
    const Case cases[] = {
        {"a flood of one request", {kGet, kGet, kGet, kGet}, {kGet}},
        {"requests of two kinds", {kGet, kGetDevice, kGet, kGetDevice}, {kGet, kGetDevice}},
        {"a command between requests keeps its place", {kGet, kGet, kSwitch, kGet, kGet}, {kGet, kSwitch, kGet}},
        {"commands are never left out", {kSwitch, kSwitch}, {kSwitch, kSwitch}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelindi::OutQueue queue;
        for (const std::string& m : c.in) queue.Add(m);
        std::string expected;
        // Take ends each message with a line break, and bytes() counts those breaks before
        // anything is taken.
        for (const std::string& m : c.out) expected += m + "\n";
        EXPECT_EQ(queue.bytes(), expected.size());
        EXPECT_EQ(queue.hasRequest(), expected.find("<getProperties") != std::string::npos);
        EXPECT_EQ(queue.Take(), expected);
        EXPECT_TRUE(queue.empty());
        EXPECT_FALSE(queue.hasRequest());
        // Once taken (given to libindi), a request is answered anew.
        queue.Add(kGet);
        // Take must also forget which requests it has handed out, or this one would be left out as
        // a repeat.
        EXPECT_EQ(queue.Take(), kGet + "\n");
    }
}

}  // namespace
