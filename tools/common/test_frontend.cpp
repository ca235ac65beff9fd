// The pieces every front end shares: the alias rule against the shared case
// table, and the settings store's file handling.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <cstdlib>
#include <map>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "alias_rule.h"
#include "diagnosis.h"
#include "settings_store.h"
#include "text_rules.h"
#include "zel_api.h"

namespace zf = zel::frontend;

namespace {

// "\xNN", "\t" and "\\" as in the case table.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash that ends the text has nothing to escape and is kept as it stands.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
        } else if (text[i + 1] == 'x' && i + 3 < text.size()) {
            // The two hex digits become one raw byte, so the eight characters "Caf\xE9" with their
            // escape give four bytes, the last 0xE9. The step of 3 here and the loop's own ++i
            // together pass the backslash, the x and both digits.
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            // A character other than t stands for itself, which turns a doubled backslash into
            // one. An "\x" with fewer than two characters after it also ends up here and gives a
            // plain x.
            out += text[i + 1] == 't' ? '\t' : text[i + 1];
            ++i;
        }
    }
    return out;
}

// The rows of a shared case table, split at tabs, without comments.
std::vector<std::vector<std::string>> CaseRows(const std::string& name) {
    // FRONTEND_CASES has to be defined by the build as a string naming the folder of the tables.
    std::ifstream table(std::string(FRONTEND_CASES) + "/" + name);
    // EXPECT rather than ASSERT, because the fatal macros return without a value and so do not
    // compile in a function that returns one.
    EXPECT_TRUE(table) << name;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cells;
        // An empty cell is kept: "a", two tabs and "b" give the cells "a", "" and "b". The cells
        // are still escaped here, so a tab written as "\t" does not split its cell; callers apply
        // Unescape to the cells that may hold escapes.
        size_t start = 0;
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            cells.push_back(line.substr(start, tab - start));
        // No tab follows the last cell, so the loop leaves it over. A line without tabs therefore
        // gives a row of one cell, and row[0] exists in each row.
        cells.push_back(line.substr(start));
        rows.push_back(cells);
    }
    // A table without rows would let the loops of the tests pass without checking anything, so it
    // counts as a failure.
    EXPECT_FALSE(rows.empty()) << name;
    return rows;
}

TEST(FilterNameRule, SharedCaseTable) {
    for (const auto& row : CaseRows("filter_name_cases.tsv")) {
        // The first cell is the name, the second the verdict. A third is optional and holds the
        // UTF-8 form expected from ToUtf8.
        ASSERT_GE(row.size(), 2u) << row[0];
        const std::string name = Unescape(row[0]);
        const auto problem = zf::FilterNameProblem(name);
        // The verdict must agree in both directions: a refused name marked "ok" fails, and so does
        // an accepted name marked otherwise.
        EXPECT_EQ(!problem.has_value(), row[1] == "ok") << "name '" << row[0] << "': " << problem.value_or("");
        if (problem) {
            EXPECT_NE(problem->find(zf::kFilterNameRule), std::string::npos) << *problem;
        } else {
            // Without a third cell the accepted name must come through ToUtf8 unchanged.
            EXPECT_EQ(zf::ToUtf8(name), Unescape(row.size() > 2 ? row[2] : row[0])) << row[0];
        }
    }
}

// The words every front end uses (Python's tests hold the same table).
TEST(FilterNameRule, Messages) {
    // Each pair is a name and the text expected in front of the rule. Fifty characters are quoted
    // as the first 40 and "..." while the count still says 50, so shortening the quotation must
    // not change the number reported.
    const std::pair<std::string, std::string> cases[] = {
        {"", "'' has 0 characters; "},
        {std::string(50, 'x'), "'" + std::string(40, 'x') + "...' has 50 characters; "},
        {"a\tb", "a control character is not allowed; "},
        {" Ha", "a space at either end is not allowed; "},
        {"3.5", "'3.5' would read as a slot number; "},
    };
    // The whole message is compared, not a part of it. A name accepted by mistake gives "" through
    // value_or, which cannot equal a text ending in the rule.
    for (const auto& [name, message] : cases)
        EXPECT_EQ(zf::FilterNameProblem(name).value_or(""), message + zf::kFilterNameRule) << name;
}

TEST(FocusOffsetRule, SharedCaseTable) {
    for (const auto& row : CaseRows("focus_offset_cases.tsv")) {
        // The offset is read as a long long, the type the settings store hands to the same rule,
        // so a row may hold a number that does not fit an int.
        const auto problem = zf::FocusOffsetProblem(std::stoll(row[0]));
        EXPECT_EQ(!problem.has_value(), row[1] == "ok") << row[0];
        if (problem) {
            EXPECT_NE(problem->find(zf::kFocusOffsetRule), std::string::npos) << *problem;
        }
    }
}

TEST(WheelTitle, SharedCaseTable) {
    for (const auto& row : CaseRows("wheel_title_cases.tsv")) {
        // The cells are the alias, the serial, the number passed on as third argument, and the
        // title expected.
        ASSERT_EQ(row.size(), 4u);
        // A lone dash in the table means an empty alias, and likewise an empty serial on the next
        // line. The dash is tested before Unescape runs.
        const std::string alias = row[0] == "-" ? "" : Unescape(row[0]);
        const std::string serial = row[1] == "-" ? "" : row[1];
        EXPECT_EQ(zf::WheelTitle(alias, serial, std::stoi(row[2])), Unescape(row[3])) << row[0] << " " << row[1];
    }
}

TEST(FilterMatch, SharedCaseTable) {
    for (const auto& row : CaseRows("filter_match_cases.tsv")) {
        // The cells are the names shown, separated by commas, the text to look for, and the slot
        // expected.
        ASSERT_EQ(row.size(), 3u);
        std::vector<std::string> shown;
        // The list is unescaped before it is split, so an escaped comma separates names as well.
        // An empty cell gives an empty list, and a comma at the very end adds no empty name.
        std::stringstream list(Unescape(row[0]));
        for (std::string item; std::getline(list, item, ',');) shown.push_back(item);
        EXPECT_EQ(zf::FindFilterSlot(shown, Unescape(row[1])), std::stoi(row[2])) << row[0] << " / " << row[1];
    }
}

// People read filters from 1 and see the 0-based position only after the
// word "position"; a settings file without names shows the default names.
TEST(FilterNumbering, SharedCaseTable) {
    for (const auto& row : CaseRows("filter_number_cases.tsv")) {
        // The cells are the 0-based position, the label, the wording with the position, and the
        // default name.
        ASSERT_EQ(row.size(), 4u);
        const int position = std::stoi(row[0]);
        EXPECT_EQ(zf::FilterLabel(position), row[1]);
        EXPECT_EQ(zf::FilterAtPosition(position), row[2]);
        EXPECT_EQ(zf::PositionLabel(position), "position " + row[0]);
        EXPECT_EQ(zf::DefaultFilterName(position), row[3]);
        // Settings without names make FilterName fall through to DefaultFilterName, so both calls
        // have to agree with the same cell.
        EXPECT_EQ(zf::FilterName(zf::WheelSettings{}, position), row[3]);
    }
}

// Valid UTF-8 passes as it is; anything else is Latin-1, byte by byte, so
// the result is always valid and every byte still shows.
TEST(TextRule, Latin1WhereNotUtf8) {
    // In a text that is not UTF-8, each byte from 0x80 up becomes two bytes: 0xE9 is U+00E9 and is
    // written C3 A9. Bytes below 0x80 stay single, as the "Caf" before it shows.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"H\xCE\xB1", "H\xCE\xB1"},
        {"Caf\xE9", "Caf\xC3\xA9"},
        {"\xC3", "\xC3\x83"},                                      // cut short
        {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                          // overlong '/'
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},              // a surrogate
        {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},  // past U+10FFFF
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(zf::ToUtf8(in), out) << in;
        // Converting twice must equal converting once, because the store runs names it has read
        // from the file through ToUtf8 again when it writes their entry back.
        EXPECT_EQ(zf::ToUtf8(zf::ToUtf8(in)), out) << in;
    }
    // The text has seven bytes but three characters: one byte for H, two for the Greek letter and
    // four for the last one.
    EXPECT_EQ(zf::CharCount("H\xCE\xB1\xF0\x9F\x94\xB4"), 3u);
}

TEST(AliasRule, SharedCaseTable) {
    std::ifstream table(ALIAS_CASES);
    ASSERT_TRUE(table) << ALIAS_CASES;
    std::string line;
    int cases = 0;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The verdict is what follows the last tab, so the line is cut there and the alias before
        // it is unescaped afterwards.
        const size_t tab = line.rfind('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string alias = Unescape(line.substr(0, tab));
        const bool ok = line.substr(tab + 1) == "ok";
        const auto problem = zf::AliasProblem(alias);
        EXPECT_EQ(!problem.has_value(), ok) << "alias '" << line.substr(0, tab) << "'";
        if (problem) {
            EXPECT_NE(problem->find(zf::kAliasRule), std::string::npos) << *problem;
        }
        ++cases;
    }
    // Guards against a table of nothing but comments, with which the loop would check no alias at
    // all.
    EXPECT_GT(cases, 0);
}

TEST(AliasRule, RecordAndDisplayName) {
    const ZEL_ALIAS record = zf::ToAliasRecord("NB");
    // The length is given because the string is built from raw record bytes; the loop below then
    // requires each remaining byte to be zero, so nothing undefined is left behind the alias.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.Data), 2), "NB");
    for (size_t i = 2; i < sizeof record.Data; ++i) EXPECT_EQ(record.Data[i], 0) << i;
    EXPECT_EQ(zf::AliasFromName("ZEL(LRGB)"), "LRGB");
    EXPECT_EQ(zf::AliasFromName("ZEL"), "");
    // An opening parenthesis without its closing one is not read as an alias, so a name cut short
    // gives none instead of a partial one.
    EXPECT_EQ(zf::AliasFromName("ZEL(x"), "");
}

// Gives each test a temporary folder of its own, with the settings file one level down in "sub".
// That folder does not exist until Write or an update creates it, so tests can start with no
// folder at all. The helpers look at the disk directly and not through SettingsStore, which lets
// them check what the store really left there.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the template must be a writable array
        // and not a pointer to a literal.
        char templ[] = "/tmp/zel-settings-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        path_ = dir_ + "/sub/wheels.json";
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // Returns the bytes as they are on disk; a file that cannot be opened reads as "".
    std::string Read() const {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The result of mkdir is ignored because the folder may be there from an earlier call. The
    // stream is a temporary, so it is closed, and its text handed to the system, by the end of the
    // statement.
    void Write(const std::string& text) const {
        mkdir((dir_ + "/sub").c_str(), 0700);
        std::ofstream(path_) << text;
    }
    // Names starting with a dot are left out, and a missing folder gives an empty list. The order
    // is whatever readdir returns, so callers sort before they compare several names.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        if (DIR* d = opendir((dir_ + "/sub").c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }

    std::string dir_;
    std::string path_;
};

TEST_F(SettingsFile, MissingFileReadsEmptyAndUpdateCreatesIt) {
    zf::SettingsStore store(path_);
    zf::WheelSettings s;
    std::string error;
    // Neither the folder nor the file exists yet. ReadDocument takes ENOENT as an empty document,
    // so this is a success with empty settings and not an error.
    ASSERT_TRUE(store.Get("00000000000000A1", &s, &error)) << error;
    EXPECT_TRUE(s.filterNames.empty());
    EXPECT_EQ(zf::FilterName(s, 0), "Filter 1");
    EXPECT_EQ(zf::FocusOffset(s, 3), 0);

    ASSERT_TRUE(store.Update(
        "00000000000000A1",
        [](zf::WheelSettings& w) {
            w.filterNames = {"L", "R", "G", "B"};
            w.focusOffsets = {0, 12, -7};
            w.extra["indi.move_mode"] = "bidirectional";
        },
        &error))
        << error;
    // Reads through a second store object, so the values can have come from nowhere but the file.
    ASSERT_TRUE(zf::SettingsStore(path_).Get("00000000000000A1", &s, &error)) << error;
    EXPECT_EQ(zf::FilterName(s, 1), "R");
    // Four names were saved, so slot 4 lies past the end of the list and shows its default,
    // numbered from 1.
    EXPECT_EQ(zf::FilterName(s, 4), "Filter 5");
    EXPECT_EQ(zf::FocusOffset(s, 2), -7);
    EXPECT_EQ(s.extra.at("indi.move_mode"), "bidirectional");

    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // The mode is exact: the owner may read and write, and group and others have no access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the file and its lock remain: no temporary file is left behind.
    std::vector<std::string> files = Files();
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"wheels.json", "wheels.json.lock"}));
}

TEST_F(SettingsFile, MissingFoldersAreMadeAndTheFirstImpossibleOneIsNamed) {
    // A plain file stands where the third case needs a folder.
    std::ofstream(dir_ + "/plain") << "not a folder";
    struct Case {
        std::string path;
        std::string failingFolder;  // "" when the update succeeds
    };
    // A doubled separator makes MakeFolders try ".../a" and then ".../a/", both of which count as
    // existing. In the last case "plain" exists, "plain/f" is the first failure and "plain/f/g"
    // fails too, but the first one stays recorded since no folder below it could be made.
    for (const Case& c : {Case{dir_ + "/a/b c/d/wheels.json", ""}, Case{dir_ + "/a//e/wheels.json", ""},
                          Case{dir_ + "/plain/f/g/wheels.json", dir_ + "/plain/f"}}) {
        zf::SettingsStore store(c.path);
        std::string error;
        const bool saved = store.Update(
            "AA", [](zf::WheelSettings& w) { w.filterNames = {"L"}; }, &error);
        if (c.failingFolder.empty()) {
            EXPECT_TRUE(saved) << c.path << ": " << error;
            struct stat st {};
            EXPECT_EQ(stat(c.path.c_str(), &st), 0) << c.path;
        } else {
            EXPECT_FALSE(saved) << c.path;
            // rfind with position 0 tests only the start of the message. The colon after the
            // folder matters: without it a message naming a folder whose name merely begins with
            // this one would pass too.
            EXPECT_EQ(error.rfind("cannot create " + c.failingFolder + ":", 0), 0u) << error;
        }
    }
}

TEST_F(SettingsFile, KeysOfOthersSurviveAnUpdate) {
    Write(R"({"version":1,"comment":"mine","wheels":{)"
          R"("AA":{"filter_names":["Ha"],"focus_offsets":[5],"extra":{"alpaca.device_number":"0"},"colour":"red"},)"
          R"("BB":{"filter_names":["L"]}}})");
    zf::SettingsStore store(path_);
    std::string error;
    // Only the names of AA are changed. UpdateLocked rewrites just the entries that differ, and
    // IntoJson replaces three fields inside such an entry, which is why "colour" and the whole of
    // BB must come through.
    ASSERT_TRUE(store.Update(
        "AA", [](zf::WheelSettings& w) { w.filterNames = {"OIII"}; }, &error))
        << error;
    // The file is parsed directly because WheelSettings has no place for "comment" or "colour";
    // reading through the store could not show whether they survived.
    const nlohmann::json doc = nlohmann::json::parse(Read());
    EXPECT_EQ(doc["comment"], "mine");
    EXPECT_EQ(doc["wheels"]["AA"]["colour"], "red");
    EXPECT_EQ(doc["wheels"]["AA"]["filter_names"][0], "OIII");
    EXPECT_EQ(doc["wheels"]["AA"]["focus_offsets"][0], 5);
    EXPECT_EQ(doc["wheels"]["AA"]["extra"]["alpaca.device_number"], "0");
    EXPECT_EQ(doc["wheels"]["BB"]["filter_names"][0], "L");
}

TEST_F(SettingsFile, BadFileIsReportedAndLeftAlone) {
    // One sample for each kind of refusal: text that does not parse, a document that is not an
    // object, and a "wheels" value that is not an object.
    for (const std::string bad : {"{not json", "[1,2]", R"({"wheels":[]})"}) {
        Write(bad);
        zf::SettingsStore store(path_);
        zf::WheelSettings s;
        std::string error;
        EXPECT_FALSE(store.Get("AA", &s, &error)) << bad;
        EXPECT_NE(error.find(path_), std::string::npos) << error;
        // Emptied so that the check after the update sees that call's message and not the one left
        // by Get.
        error.clear();
        EXPECT_FALSE(store.Update(
            "AA", [](zf::WheelSettings& w) { w.filterNames = {"x"}; }, &error))
            << bad;
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(Read(), bad);
    }
}

// "{{N*TEXT}}" as TEXT written N times, then the table's escapes.
std::string ExpandCell(const std::string& cell) {
    // For "a{{3*xy}}b", open is 1, star 4 and close 7. The "a" is copied, "xy" is added three
    // times, at moves to 9, and the remaining "b" gives "axyxyxyb".
    std::string out;
    size_t at = 0;
    for (size_t open; (open = cell.find("{{", at)) != std::string::npos;) {
        // Each "{{" in a cell must be followed by a count, a star and "}}"; the arithmetic below
        // relies on both searches finding something.
        const size_t star = cell.find('*', open);
        const size_t close = cell.find("}}", star);
        out += cell.substr(at, open - at);
        const std::string text = cell.substr(star + 1, close - star - 1);
        for (long n = std::stol(cell.substr(open + 2, star - open - 2)); n > 0; --n) out += text;
        at = close + 2;
    }
    // Escapes are resolved after the repetition, so "{{2*\t}}" first becomes two escapes and then
    // two tabs. It also means the copied text may contain escapes of its own.
    return Unescape(out + cell.substr(at));
}

// The files every front end's store reads alike (Python's tests read the
// same table): what a read gives, what is reported, and whether an update
// saves or leaves the file as it was.
TEST_F(SettingsFile, SharedFileCases) {
    for (const auto& row : CaseRows("settings_file_cases.tsv")) {
        // The cells are the case's name, the file's content, the offsets read or "bad", the
        // positions with a problem or "-", and "saved" when the update is to succeed.
        ASSERT_EQ(row.size(), 5u) << row[0];
        // Adds the case's name to each failure reported in this round of the loop.
        SCOPED_TRACE(row[0]);
        const std::string file = ExpandCell(row[1]);
        Write(file);
        zf::SettingsStore store(path_);
        zf::WheelSettings s;
        std::string error;
        const bool read = store.Get("AA", &s, &error);
        if (row[2] == "bad") {
            EXPECT_FALSE(read);
            EXPECT_NE(error.find(path_), std::string::npos) << error;
            EXPECT_NE(error.find("fix or remove it"), std::string::npos) << error;
        } else {
            ASSERT_TRUE(read) << error;
            // Both sides are JSON arrays, so a refused offset must show up as 0 in its own place
            // and the list must have the length the table gives.
            EXPECT_EQ(nlohmann::json(s.focusOffsets), nlohmann::json::parse(row[2]));
            std::string slots;
            for (const std::string& problem : s.problems) {
                EXPECT_NE(problem.find(zf::kFocusOffsetRule), std::string::npos) << problem;
                // "filter 3 (position 2): ...": the position, as the table has it.
                const size_t at = problem.find("(position ") + 10;
                // "(position " has ten characters, so at points to the number, which runs up to
                // the closing parenthesis. Problems at positions 0 and 2 build the text "0,2".
                slots += (slots.empty() ? "" : ",") + problem.substr(at, problem.find(')') - at);
            }
            // No problem at all is written as a dash in the table, as the cell would otherwise be
            // empty.
            EXPECT_EQ(slots.empty() ? "-" : slots, row[3]);
        }
        error.clear();
        const bool saved = store.Update(
            "AA", [](zf::WheelSettings& w) { w.filterNames = {"L"}; }, &error);
        EXPECT_EQ(saved, row[4] == "saved") << error;
        if (saved) {
            // What was written reads back, with the change.
            ASSERT_TRUE(store.Get("AA", &s, &error)) << error;
            EXPECT_EQ(zf::FilterName(s, 0), "L");
            // An invalid offset was read as 0, and that 0 is what the update wrote back, so the
            // file no longer holds anything to complain about.
            EXPECT_TRUE(s.problems.empty());
        } else {
            EXPECT_FALSE(error.empty());
            // The comparison is made before the macro sees it, which keeps a long expanded file
            // out of the failure message.
            EXPECT_TRUE(Read() == file) << "the file was changed";
            // The two files are the settings file and its lock. The lock file is there even after
            // a refusal, because the store takes the lock before it reads the document.
            EXPECT_EQ(Files().size(), 2u) << "a temporary file was left";
        }
    }
}

TEST_F(SettingsFile, WrongTypesReadAsDefaults) {
    // An element of the wrong type keeps its place in the list instead of being skipped. If "x"
    // were dropped, the offset 4 would slide from slot 1 to slot 0 and belong to the wrong filter.
    Write(R"({"wheels":{"AA":{"filter_names":["L",3,null],"focus_offsets":["x",4],"extra":{"k":1,"j":"v"}}}})");
    zf::WheelSettings s;
    std::string error;
    ASSERT_TRUE(zf::SettingsStore(path_).Get("AA", &s, &error)) << error;
    EXPECT_EQ(zf::FilterName(s, 0), "L");
    EXPECT_EQ(zf::FilterName(s, 1), "Filter 2");
    EXPECT_EQ(zf::FocusOffset(s, 0), 0);
    EXPECT_EQ(zf::FocusOffset(s, 1), 4);
    // In "extra" the position carries no meaning, so a value that is not text is simply left out.
    EXPECT_EQ(s.extra.count("k"), 0u);
    EXPECT_EQ(s.extra.at("j"), "v");
}

// Front ends in separate processes updating at once: no change is lost.
TEST_F(SettingsFile, ConcurrentProcessesLoseNoChange) {
    constexpr int kProcesses = 6;
    constexpr int kRounds = 20;
    std::vector<pid_t> children;
    // The settings folder does not exist when the children start, so they also compete to create
    // it; a folder another child has just made has to count as success.
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit on both paths. Returning from the test body would run the
        // fixture's TearDown in the child and delete the folder the others are still using.
        if (pid == 0) {
            zf::SettingsStore store(path_);
            std::string error;
            // Each child appends to a wheel of its own, but all wheels share one file. A write
            // based on an outdated read would therefore wipe out another child's wheel or some of
            // its offsets.
            for (int r = 0; r < kRounds; ++r)
                if (!store.Update(
                        "W" + std::to_string(p), [&](zf::WheelSettings& w) { w.focusOffsets.push_back(r); }, &error))
                    _exit(1);
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child that failed an update exits with 1, and one that crashed did not exit normally;
        // either fails here.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::map<std::string, zf::WheelSettings> all;
    std::string error;
    ASSERT_TRUE(zf::SettingsStore(path_).GetAll(&all, &error)) << error;
    // Six wheels with 20 offsets each must be left, one offset for each update that was reported
    // as saved.
    ASSERT_EQ(all.size(), static_cast<size_t>(kProcesses));
    for (const auto& [serial, s] : all) EXPECT_EQ(s.focusOffsets.size(), static_cast<size_t>(kRounds)) << serial;
}

// Links planted in the settings folder, pointing outside it: whatever their
// name, no change is written through them and nothing outside is created.
TEST_F(SettingsFile, PlantedLinksNeverLeadOutsideTheFolder) {
    struct Case {
        std::string name;  // the link's name in the folder
        bool refused;      // the update fails, naming the link
    };
    // A link in place of the lock or the settings file stops the update. The other three names
    // match the prefix of temporary files, so RemoveStaleTemps removes the link itself before
    // anything is written and the update goes through.
    const std::vector<Case> cases = {
        {"wheels.json.lock", true},
        {"wheels.json", true},
        {"wheels.json.tmp." + std::to_string(getpid()), false},
        {"wheels.json.tmp.000000", false},
        {"wheels.json.tmp.XXXXXX", false},
    };
    for (const Case& c : cases) {
        // Starts each case from empty folders, so that a link or settings file from the case
        // before cannot influence it.
        std::system(("rm -rf '" + dir_ + "/sub' '" + dir_ + "/outside'").c_str());
        mkdir((dir_ + "/sub").c_str(), 0700);
        mkdir((dir_ + "/outside").c_str(), 0700);
        const std::string victim = dir_ + "/outside/victim";
        std::ofstream(victim) << "mine";
        const std::string absent = dir_ + "/outside/absent";
        // Two targets show two different harms: an existing file could be overwritten, and a
        // missing one could be created through the dangling link.
        for (const std::string& target : {victim, absent}) {
            // A refused update leaves the link of the first target in place, and symlink fails on
            // a name that exists. Where the update has already removed the link, the failing
            // unlink does no harm.
            unlink((dir_ + "/sub/" + c.name).c_str());
            ASSERT_EQ(symlink(target.c_str(), (dir_ + "/sub/" + c.name).c_str()), 0);
            std::string error;
            // The change adds a name on each call, so it is a real change for the second target
            // too: the list is then "Ha0" and becomes "Ha0", "Ha1". A change without effect would
            // return before anything is written.
            const bool ok = zf::SettingsStore(path_).Update(
                "AA",
                [](zf::WheelSettings& w) { w.filterNames.push_back("Ha" + std::to_string(w.filterNames.size())); },
                &error);
            EXPECT_EQ(ok, !c.refused) << c.name << " -> " << target << ": " << error;
            if (c.refused) {
                EXPECT_NE(error.find(c.name), std::string::npos) << error;
                EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
            }
            std::ifstream in(victim);
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(content, "mine") << c.name;
            struct stat st {};
            // lstat must fail, meaning that nothing of that name exists; unlike stat it would also
            // notice a link.
            EXPECT_NE(lstat(absent.c_str(), &st), 0) << c.name << " created " << absent;
            if (!c.refused) {
                ASSERT_EQ(lstat(path_.c_str(), &st), 0) << c.name;
                // lstat does not follow links, so this shows that the settings path is itself a
                // plain file.
                EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
            }
        }
    }
}

TEST_F(SettingsFile, OversizedFileIsReportedAndLeftAlone) {
    // The padding alone is 1 MiB and the text around it adds 23 bytes, so the file has 1048599
    // bytes and is refused by its size before any of it is read.
    const std::string big = "{\"wheels\":{}, \"pad\":\"" + std::string(1 << 20, 'x') + "\"}";
    Write(big);
    zf::WheelSettings s;
    std::string error;
    EXPECT_FALSE(zf::SettingsStore(path_).Get("AA", &s, &error));
    EXPECT_NE(error.find("1 MiB"), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(zf::SettingsStore(path_).Update(
        "AA", [](zf::WheelSettings& w) { w.filterNames = {"L"}; }, &error));
    EXPECT_NE(error.find("1 MiB"), std::string::npos) << error;
    EXPECT_EQ(Read(), big);
    // Just under the limit is a settings file like any other.
    Write(R"({"wheels":{"AA":{"filter_names":["L"]}},"pad":")" + std::string((1 << 20) - 64, 'x') + "\"}");
    // The text around the padding takes 49 bytes, which makes 1048561 in all, 15 below the limit.
    // The limit is on the bytes of the file, whatever share of them is settings.
    ASSERT_TRUE(zf::SettingsStore(path_).Get("AA", &s, &error)) << error;
    EXPECT_EQ(zf::FilterName(s, 0), "L");
}

// A change waits for another program's change only so long, then fails
// naming the holder, and changes nothing; once the lock is free it goes
// through.
TEST_F(SettingsFile, HeldLockEndsInAClearErrorWithinItsBound) {
    Write(R"({"wheels":{"AA":{"filter_names":["L"]}}})");
    const std::string before = Read();
    const int holder = open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    // A flock belongs to the open file description and not to the process. The lock taken here
    // therefore blocks the store's own descriptor, although both are in this process.
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    std::string error;
    // Waits 200 ms instead of the default 10 s. WaitText turns that into "0.2 s": 200 / 1000 is 0,
    // and 200 % 1000 / 100 is 2.
    zf::SettingsStore store(path_, 200);
    EXPECT_FALSE(store.Update(
        "AA", [](zf::WheelSettings& w) { w.filterNames = {"R"}; }, &error));
    // The kernel's name for this process is read instead of being written into the test, as it
    // depends on the name of the test program and is cut to 15 characters.
    std::ifstream comm("/proc/self/comm");
    std::string self;
    std::getline(comm, self);
    const std::string named = self + " (PID " + std::to_string(getpid()) + ")";
    EXPECT_NE(error.find("is being changed by " + named), std::string::npos) << error;
    EXPECT_NE(error.find("for over 0.2 s; nothing was changed"), std::string::npos) << error;
    EXPECT_EQ(Read(), before);
    // Closing the one descriptor of that open file releases the lock, so the same store can now go
    // through with the change it was refused.
    close(holder);
    EXPECT_TRUE(store.Update(
        "AA", [](zf::WheelSettings& w) { w.filterNames = {"R"}; }, &error))
        << error;
}

// A file its owner made read-only is kept so: a change is refused with the
// reason, and a change that changes nothing still succeeds.
TEST_F(SettingsFile, ReadOnlyFileIsKeptAsItIs) {
    Write(R"({"wheels":{"AA":{"filter_names":["L"]}}})");
    const std::string before = Read();
    // Replacing a file by rename needs write permission on the folder, not on the file, so this
    // mode alone would not stop a save. The refusal comes from the store's own check.
    ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
    std::string error;
    zf::SettingsStore store(path_);
    EXPECT_FALSE(store.Update(
        "AA", [](zf::WheelSettings& w) { w.filterNames = {"R"}; }, &error));
    EXPECT_NE(error.find("is read-only, so it is kept as it is"), std::string::npos) << error;
    // The name is already "L", so the settings compare equal and UpdateLocked returns success
    // before it reaches the read-only check. Moving that check ahead of the comparison would break
    // this.
    EXPECT_TRUE(store.Update(
        "AA", [](zf::WheelSettings& w) { w.filterNames = {"L"}; }, &error))
        << error;
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // A replaced file would be a new one with permissions of its own, so the unchanged mode also
    // shows that no rename took place.
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_EQ(Read(), before);
}

// Text a client sent as Latin-1 is stored as UTF-8; a name that breaks the
// rule is refused with the reason and nothing is written; names already in
// the file that break it do not block other changes.
TEST_F(SettingsFile, TextIsStoredAsUtf8AndNewNamesFollowTheRule) {
    // The rule refuses a name of 33 characters, as the first refused change below shows, so one of
    // 40 can only have come from an older or hand-edited file.
    const std::string legacy(40, 'n');
    Write(R"({"wheels":{"AA":{"filter_names":[")" + legacy + R"("]}}})");
    zf::SettingsStore store(path_);
    std::string error;
    // ChangeProblem skips a name equal to the one at the same index before the change. Index 0 is
    // therefore passed over, and only the added name at index 1 is held to the rule.
    ASSERT_TRUE(store.Update(
        "AA",
        [](zf::WheelSettings& w) {
            w.filterNames.push_back("Caf\xE9");
            w.extra["indi.note"] = "\xE9t\xE9";
        },
        &error))
        << error;
    nlohmann::json doc = nlohmann::json::parse(Read());
    EXPECT_EQ(doc["wheels"]["AA"]["filter_names"][0], legacy);
    EXPECT_EQ(doc["wheels"]["AA"]["filter_names"][1], "Caf\xC3\xA9");
    EXPECT_EQ(doc["wheels"]["AA"]["extra"]["indi.note"], "\xC3\xA9t\xC3\xA9");

    const std::string before = Read();
    // Each change is paired with the rule its refusal has to quote. The name of 1 MiB must be
    // refused by the name rule: the names are checked before the document is built, so the size
    // limit on the file is not what stops it.
    const std::pair<std::function<void(zf::WheelSettings&)>, std::string> refused[] = {
        {[](zf::WheelSettings& w) { w.filterNames = {std::string(33, 'x')}; }, zf::kFilterNameRule},
        {[](zf::WheelSettings& w) { w.filterNames = {std::string(1 << 20, 'x')}; }, zf::kFilterNameRule},
        {[](zf::WheelSettings& w) {
             w.filterNames = {"L", "tab\tx"};
         },
         zf::kFilterNameRule},
        {[](zf::WheelSettings& w) {
             w.focusOffsets = {0, 100001};
         },
         zf::kFocusOffsetRule},
    };
    for (const auto& [change, rule] : refused) {
        error.clear();
        // BB is not in the file, so ChangeProblem gets no earlier settings and checks each name
        // and offset it is given. In the third change "L" passes and the tab in the second name is
        // what is refused.
        EXPECT_FALSE(store.Update("BB", change, &error));
        EXPECT_NE(error.find(rule), std::string::npos) << error;
        EXPECT_NE(error.find("BB"), std::string::npos) << error;
        // Also shows that the refused wheel has not been added as an empty entry.
        EXPECT_EQ(Read(), before);
    }
}

TEST_F(SettingsFile, StaleTemporaryFilesAreRemoved) {
    Write("{}");
    for (const char* name : {"wheels.json.tmp.4242", "wheels.json.tmp.a1B2c3"})
        std::ofstream(dir_ + "/sub/" + name) << "{";
    // This name contains ".tmp." but does not start with "wheels.json.tmp.", the prefix
    // RemoveStaleTemps looks for, so it must stay.
    std::ofstream(dir_ + "/sub/other.tmp.1") << "kept";
    std::string error;
    ASSERT_TRUE(zf::SettingsStore(path_).Update(
        "AA", [](zf::WheelSettings& w) { w.filterNames = {"L"}; }, &error))
        << error;
    std::vector<std::string> files = Files();
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"other.tmp.1", "wheels.json", "wheels.json.lock"}));
}

// Writers killed at random moments: every change a writer was told had been
// saved is in the file, the file always parses, and the next writer leaves no
// temporary file behind.
TEST_F(SettingsFile, KilledWritersLoseNoAcknowledgedChange) {
    Write("{}");
    int acknowledged = 0, kills = 0;
    for (int round = 0; round < 40; ++round) {
        // The child sends one byte through this pipe for each change it was told had been saved.
        int acks[2];
        ASSERT_EQ(pipe(acks), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(acks[0]);
            zf::SettingsStore store(path_);
            std::string error;
            // The child runs until it is killed. It exits by itself only on a failure, which the
            // parent recognises because the child was then not ended by a signal.
            for (;;) {
                if (!store.Update(
                        "K", [](zf::WheelSettings& w) { w.focusOffsets.push_back(1); }, &error))
                    _exit(1);
                // The order matters: the byte goes out after Update has returned true, so the
                // number of bytes cannot exceed the number of changes saved.
                if (write(acks[1], "+", 1) != 1) _exit(1);
            }
        }
        // The parent has to give up its copy of the write end, or the reading loop after the kill
        // would wait for an end of file that does not come.
        close(acks[1]);
        // A few changes saved first, then the kill at a moment that varies
        // from round to round: inside the lock, the write, the rename.
        char ack = 0;
        // Waits for one, two or three acknowledgements depending on the round, so the writer is
        // known to be at work before it is killed.
        for (int n = 0; n < 1 + round % 3; ++n) {
            ASSERT_EQ(read(acks[0], &ack, 1), 1) << "writer failed";
            ++acknowledged;
        }
        // The delay runs through values below 1500 microseconds: 0 in round 0, 397 in round 1, and
        // 88 in round 4, where 1588 wraps around.
        usleep(static_cast<useconds_t>((round * 397) % 1500));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status)) << "writer failed";
        ++kills;
        char buf[256];
        // Bytes sent before the kill stay in the pipe after the writer's death and count as
        // acknowledged. The loop ends when read returns 0, as no process holds the write end any
        // more.
        for (ssize_t n; (n = read(acks[0], buf, sizeof buf)) > 0;) acknowledged += static_cast<int>(n);
        close(acks[0]);
        zf::WheelSettings s;
        std::string error;
        ASSERT_TRUE(zf::SettingsStore(path_).Get("K", &s, &error)) << error;
        const int saved = static_cast<int>(s.focusOffsets.size());
        // At most the one change in flight at the kill was saved unacknowledged.
        ASSERT_GE(saved, acknowledged) << "round " << round;
        // With 5 changes acknowledged, the file may hold 5 or 6: the sixth could have been renamed
        // into place just before its byte was sent.
        ASSERT_LE(saved, acknowledged + kills) << "round " << round;
        // The next round counts on from what the file really holds. Otherwise a change saved
        // without acknowledgement would be carried along, and the permitted difference would grow
        // beyond one.
        acknowledged = saved;
        kills = 0;
    }
    std::string error;
    // The last kill may have left a temporary file. This further update takes the lock and clears
    // such files away before it writes.
    ASSERT_TRUE(zf::SettingsStore(path_).Update(
        "L", [](zf::WheelSettings& w) { w.filterNames = {"L"}; }, &error))
        << error;
    std::vector<std::string> files = Files();
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"wheels.json", "wheels.json.lock"}));
}

TEST(SettingsPath, FromEnvironment) {
    // A null pointer means that the variable is not set. The rows go down the order of precedence;
    // a relative XDG_CONFIG_HOME is passed over in favour of HOME.
    struct Case {
        const char* config;
        const char* xdg;
        const char* home;
        std::string expected;
    } cases[] = {
        {"/etc/zel.json", "/x", "/h", "/etc/zel.json"},
        {nullptr, "/x", "/h", "/x/zel_filter/wheels.json"},
        {nullptr, "relative", "/h", "/h/.config/zel_filter/wheels.json"},
        {nullptr, nullptr, "/h", "/h/.config/zel_filter/wheels.json"},
        {nullptr, nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        // Unsetting matters as much as setting, since a value from the row before or from the
        // user's own environment would decide the result. After the last row all three variables
        // stay unset for the rest of this process.
        auto set = [](const char* name, const char* value) {
            if (value) {
                setenv(name, value, 1);
            } else {
                unsetenv(name);
            }
        };
        set("ZEL_FILTER_CONFIG", c.config);
        set("XDG_CONFIG_HOME", c.xdg);
        set("HOME", c.home);
        EXPECT_EQ(zf::DefaultSettingsPath(), c.expected);
    }
}

// The library's "1, 7" as people write versions.
TEST(SdkVersion, AsPeopleWriteIt) {
    const std::pair<const char*, const char*> cases[] = {{"1, 7", "1.7"}, {"1,7", "1.7"},   {"2, 10, 3", "2.10.3"},
                                                         {"1.7", "1.7"},  {"beta", "beta"}, {"", ""}};
    for (const auto& [raw, shown] : cases) EXPECT_EQ(zf::SdkVersionText(raw), shown) << raw;
    // A null pointer is accepted as a version and gives an empty text.
    EXPECT_EQ(zf::SdkVersionText(nullptr), "");
}

// Why no wheel is usable, for the situations a user meets: each row is the
// nodes the system lists, what the explanation must say and must not say.
TEST(Diagnosis, ExplainNoWheel) {
    using Access = zf::HidNode::Access;
    auto node = [](const char* devnode, int vid, int pid, Access access, const char* error = "") {
        zf::HidNode n;
        n.devnode = devnode;
        // Adding 5 skips "/dev/", so "/dev/hidraw3" gives the name "hidraw3" under the sysfs
        // folder.
        n.syspath = std::string("/sys/class/hidraw/") + (devnode + 5);
        n.product = "Some Device";
        n.vendorId = vid;
        n.productId = pid;
        n.isWheel = vid == ZEL_VENDOR_ID && (pid == ZEL_PRODUCT_ID_1 || pid == ZEL_PRODUCT_ID_2);
        n.access = access;
        n.accessError = error;
        return n;
    };
    // Builds on node, which knows nothing of owners. A PID of -1 with an empty name stands for a
    // holder that could not be found out.
    auto inUse = [&node](const char* devnode, int pid, const char* name) {
        zf::HidNode n = node(devnode, ZEL_VENDOR_ID, ZEL_PRODUCT_ID_1, Access::InUse, "in use");
        n.ownerPid = pid;
        n.ownerName = name;
        return n;
    };
    const zf::HidNode keyboard = node("/dev/hidraw0", 0x046d, 0xc31c, Access::Ok);
    const zf::HidNode deniedWheel =
        node("/dev/hidraw3", ZEL_VENDOR_ID, ZEL_PRODUCT_ID_2, Access::PermissionDenied, "Permission denied");
    const zf::HidNode usableWheel = node("/dev/hidraw4", ZEL_VENDOR_ID, ZEL_PRODUCT_ID_1, Access::Ok);
    // The first field is the path of the installed udev rule, empty when there is none; the second
    // tells whether the user is in the group.
    const zf::AccessFacts noRule{"", true};
    const zf::AccessFacts ruleNoGroup{"/etc/udev/rules.d/70-zel-filter.rules", false};
    const std::string ids = zf::UsbIdText(ZEL_VENDOR_ID, ZEL_PRODUCT_ID_1);
    // Each text in says must occur in the explanation and none in never may. An empty says list
    // means that the explanation itself must be empty.
    struct Case {
        const char* name;
        std::vector<zf::HidNode> nodes;
        zf::AccessFacts facts;
        std::vector<std::string> says;
        std::vector<std::string> never;
    };
    // The never lists keep advice from one situation out of another: a wheel held by another
    // program must not lead to udev instructions, and an unrelated keyboard must not be named as
    // the cause.
    const std::vector<Case> cases = {
        {"no HID device at all", {}, noRule, {"No wheel is connected", "no /dev/hidraw* nodes", ids}, {"udev"}},
        {"other devices only",
         {keyboard},
         noRule,
         {"No wheel is connected", "lsusb", ids},
         {"/dev/hidraw0", "no /dev/hidraw*"}},
        {"permission denied, rule missing",
         {keyboard, deniedWheel},
         noRule,
         {"/dev/hidraw3 (" + zf::UsbIdText(ZEL_VENDOR_ID, ZEL_PRODUCT_ID_2) +
              " Some Device) cannot be opened: permission denied",
          zf::UdevRuleInstallCommand()},
         {"/dev/hidraw0", "usermod"}},
        {"permission denied, rule installed, not in the group",
         {deniedWheel},
         ruleNoGroup,
         {"rule is installed (/etc/udev/rules.d/70-zel-filter.rules)", "udevadm trigger",
          "sudo usermod -aG plugdev \"$USER\""},
         {"tee"}},
        {"busy",
         {node("/dev/hidraw5", ZEL_VENDOR_ID, ZEL_PRODUCT_ID_1, Access::Busy, "Device or resource busy")},
         noRule,
         {"/dev/hidraw5", "it is busy", "close that program"},
         {"udev"}},
        {"in use by a named program",
         {inUse("/dev/hidraw7", 4242, "kstars")},
         noRule,
         {"/dev/hidraw7", "in use by another program, kstars (PID 4242)", "one program at a time", "INDI", "Alpaca"},
         {"udev", "busy"}},
        {"in use, the program unknown",
         {inUse("/dev/hidraw8", -1, "")},
         noRule,
         {"/dev/hidraw8", "in use by another program.", "server"},
         {"PID", "udev"}},
        {"gone",
         {node("/dev/hidraw6", ZEL_VENDOR_ID, ZEL_PRODUCT_ID_1, Access::Gone, "No such device")},
         noRule,
         {"it has gone (No such device)", "plug it in again"},
         {"udev"}},
        {"one wheel usable among others", {deniedWheel, usableWheel, keyboard}, noRule, {}, {}},
    };
    for (const Case& c : cases) {
        const std::string text = zf::ExplainNoWheel(c.nodes, c.facts);
        // One usable wheel is enough for no explanation, even with a denied wheel beside it. The
        // continue also keeps the call of back() below away from an empty string.
        if (c.says.empty()) {
            EXPECT_EQ(text, "") << c.name;
            continue;
        }
        for (const std::string& s : c.says)
            EXPECT_NE(text.find(s), std::string::npos) << c.name << ": no '" << s << "' in\n" << text;
        for (const std::string& s : c.never)
            EXPECT_EQ(text.find(s), std::string::npos) << c.name << ": '" << s << "' in\n" << text;
        EXPECT_EQ(text.back(), '\n') << c.name;
    }
}

// Who owns a wheel node, from /proc/locks as the kernel writes it: only a held
// whole-file lock on exactly that device and inode counts.
TEST(Diagnosis, FlockHolderFromProcLocks) {
    // The kernel writes the device as major and minor in hexadecimal and the inode in decimal, so
    // "fd:01:372" is major 0xfd, minor 1, inode 372. An arrow marks a process still waiting for
    // the lock numbered in front of it. The line of garbage must be passed over without harm.
    const std::string locks =
        "1: POSIX  ADVISORY  WRITE 100 00:05:371 0 EOF\n"
        "2: FLOCK  ADVISORY  WRITE 4242 00:05:372 0 EOF\n"
        "2: -> FLOCK  ADVISORY  WRITE 555 00:05:373 0 EOF\n"
        "3: FLOCK  ADVISORY  WRITE 777 fd:01:372 0 EOF\n"
        "4: OFDLCK ADVISORY  READ  -1 00:05:374 0 EOF\n"
        "5: FLOCK  ADVISORY  WRITE 31337 00:1a:3733 0 EOF\n"
        "garbage\n";
    struct Case {
        unsigned major, minor;
        unsigned long inode;
        int holder;
    };
    const Case cases[] = {
        {0, 5, 372, 4242},                       // the held flock
        {0, 5, 371, -1},                         // a POSIX lock is not the library's
        {0, 5, 373, -1},                         // a waiter holds nothing
        {0xfd, 1, 372, 777},                     // same inode on another file system
        {0, 5, 374, -1},                         // open file description lock, no process
        {0, 0x1a, 3733, 31337}, {0, 5, 37, -1},  // no prefix match on the inode
    };
    for (const Case& c : cases)
        EXPECT_EQ(zf::FlockHolder(locks, c.major, c.minor, c.inode), c.holder)
            << c.major << ":" << c.minor << ":" << c.inode;
    EXPECT_EQ(zf::FlockHolder("", 0, 5, 372), -1);
}

// What a refused open says, from the wheel nodes another program has.
TEST(Diagnosis, InUseTextNamesTheOwners) {
    auto wheelNode = [](const char* devnode, zf::HidNode::Access access, int pid, const char* name) {
        zf::HidNode n;
        n.devnode = devnode;
        n.isWheel = true;
        n.access = access;
        n.ownerPid = pid;
        n.ownerName = name;
        return n;
    };
    // In use and with a known owner, but not a wheel, so it must not turn up in the text.
    zf::HidNode keyboard = wheelNode("/dev/hidraw0", zf::HidNode::Access::InUse, 9, "Xorg");
    keyboard.isWheel = false;
    struct Note {
        std::vector<zf::HidNode> nodes;
        std::string text;
    };
    // A single wheel is spoken of as "it", while two are listed with their device nodes, since the
    // reader could not tell them apart otherwise. Without a known owner the name and PID are left
    // out.
    const std::vector<Note> notes = {
        {{}, ""},
        {{wheelNode("/dev/hidraw3", zf::HidNode::Access::Ok, -1, ""), keyboard}, ""},
        {{wheelNode("/dev/hidraw3", zf::HidNode::Access::InUse, 4242, "kstars")},
         "it is in use by another program, kstars (PID 4242)"},
        {{wheelNode("/dev/hidraw3", zf::HidNode::Access::InUse, -1, "")}, "it is in use by another program"},
        {{wheelNode("/dev/hidraw3", zf::HidNode::Access::InUse, 4242, "kstars"),
          wheelNode("/dev/hidraw5", zf::HidNode::Access::InUse, 77, "zelwheel")},
         "wheels are in use: /dev/hidraw3 by another program, kstars (PID 4242), /dev/hidraw5 by another "
         "program, zelwheel (PID 77)"},
    };
    for (const Note& n : notes) EXPECT_EQ(zf::InUseText(n.nodes), n.text);
    EXPECT_STREQ(zf::AccessName(zf::HidNode::Access::InUse), "in_use");
}

// The rule users are told to install is the file that is installed: one line
// per product ID in udev's own spelling of the IDs.
TEST(Diagnosis, RuleTextAndCommand) {
    const std::string rule = zf::UdevRuleText();
    // UsbIdText gives "vendor:product", so its first four characters are the vendor ID in the
    // spelling the rule must use; the product passed in does not matter.
    EXPECT_NE(
        rule.find("SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"" + zf::UsbIdText(ZEL_VENDOR_ID, 0).substr(0, 4) + "\""),
        std::string::npos)
        << rule;
    EXPECT_NE(rule.find("GROUP=\"plugdev\", MODE=\"0660\""), std::string::npos);
    const std::string command = zf::UdevRuleInstallCommand();
    // Tests the start of the command only, so further commands may follow. The quotes around EOF
    // keep the shell from expanding anything in the rule, which tee therefore writes exactly as
    // UdevRuleText gives it.
    EXPECT_EQ(
        command.rfind("sudo tee /etc/udev/rules.d/70-zel-filter.rules >/dev/null <<'EOF'\n" + rule + "\nEOF\n", 0), 0u)
        << command;
    // Letters come out in lower case although the constant is written with a capital A.
    EXPECT_EQ(zf::UsbIdText(0x1209, 0x5A01), "1209:5a01");
    // One unknown ID turns both halves into question marks, even though the product 5 is valid.
    EXPECT_EQ(zf::UsbIdText(-1, 5), "????:????");
}

}  // namespace

namespace {

// The listing names every hidraw node the kernel has, each with its device
// node and an access verdict; a machine without HID devices lists none.
TEST(Diagnosis, ListingMatchesSysfs) {
    // Collected from sysfs directly, as a second source to hold the listing against. The result
    // depends on the machine; where the folder is missing the list stays empty and the listing
    // must be empty too.
    std::vector<std::string> expected;
    if (DIR* dir = opendir("/sys/class/hidraw")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') expected.push_back(std::string("/dev/") + entry->d_name);
        closedir(dir);
    }
    std::vector<std::string> listed;
    for (const zf::HidNode& node : zf::ListHidNodes()) {
        listed.push_back(node.devnode);
        EXPECT_NE(node.syspath.find("/hidraw/"), std::string::npos) << node.syspath;
        // A node that cannot be used has to come with a reason.
        if (node.access != zf::HidNode::Access::Ok) {
            EXPECT_FALSE(node.accessError.empty()) << node.devnode;
        }
        EXPECT_EQ(node.isWheel, node.vendorId == ZEL_VENDOR_ID &&
                                    (node.productId == ZEL_PRODUCT_ID_1 || node.productId == ZEL_PRODUCT_ID_2));
    }
    // Neither list has a promised order, so both are sorted. Comparing them whole then catches a
    // node that is missing, added or listed twice.
    std::sort(expected.begin(), expected.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected);
}

}  // namespace
