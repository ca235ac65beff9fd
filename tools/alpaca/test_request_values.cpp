// Reading request values strictly: what a client may send and what it may not.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "request_values.h"

using namespace zelalpaca;

// The accepted form is an optional minus followed by digits alone, within the 32-bit range: "007"
// reads as 7, while a plus sign, a space on either side or a trailing ".5" refuses the whole text.
// The lowest value is written as -2147483647 - 1 because 2147483648 does not fit an int literal
// before the minus is applied.
TEST(AlpacaRequestValues, Int32AcceptsPlainDecimalOnly) {
    const struct {
        const char* text;
        bool ok;
        int value;
    } cases[] = {
        {"0", true, 0},
        {"3", true, 3},
        {"-1", true, -1},
        {"007", true, 7},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999999", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"+3", false, 0},
        {" 3", false, 0},
        {"3 ", false, 0},
        {"3.5", false, 0},
        {"3e0", false, 0},
        {"0x3", false, 0},
        {"abc", false, 0},
        {"--3", false, 0},
    };
    for (const auto& c : cases) {
        // The start value 12345 is in no row, so finding it again after a refusal proves that the
        // parser leaves the caller's variable alone when it fails.
        int value = 12345;
        EXPECT_EQ(ParseInt32(c.text, &value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 12345) << c.text;
    }
}

// The optional third argument permits leading zeros: "01" is refused without it, and "0005" gives
// 5 with it. Empty text fails either way.
TEST(AlpacaRequestValues, Uint32WithAndWithoutLeadingZeros) {
    uint32_t v = 0;
    EXPECT_TRUE(ParseUint32("4294967295", &v));
    EXPECT_EQ(v, 4294967295u);
    EXPECT_FALSE(ParseUint32("4294967296", &v));
    EXPECT_FALSE(ParseUint32("-1", &v));
    EXPECT_FALSE(ParseUint32("01", &v)) << "a device number is written one way only";
    EXPECT_TRUE(ParseUint32("0", &v));
    EXPECT_TRUE(ParseUint32("0005", &v, true));
    EXPECT_EQ(v, 5u);
    EXPECT_TRUE(ParseUint32("000", &v, true));
    EXPECT_EQ(v, 0u);
    EXPECT_FALSE(ParseUint32("", &v, true));
    // Padding does not hide an overflow: without its zeros this is 4294967296, one more than the
    // largest 32-bit value.
    EXPECT_FALSE(ParseUint32("00004294967296", &v, true));
}

TEST(AlpacaRequestValues, BooleansInAnyCasing) {
    bool b = false;
    for (const char* t : {"true", "TRUE", "True", "tRuE"}) {
        EXPECT_TRUE(ParseBool(t, &b)) << t;
        EXPECT_TRUE(b);
    }
    // b is still true from the loop above, so the first pass also shows that false is really
    // written.
    for (const char* t : {"false", "FALSE", "False"}) {
        EXPECT_TRUE(ParseBool(t, &b)) << t;
        EXPECT_FALSE(b);
    }
    for (const char* t : {"", "yes", "1", "0", "truee", "tru", " true", "on"}) EXPECT_FALSE(ParseBool(t, &b)) << t;
}

// Position and position are two separate fields here, and the later Position=5 does not replace
// the 3.
TEST(AlpacaRequestValues, FormNamesAreExactAndTheFirstValueCounts) {
    const RequestValues form =
        RequestValues::FromForm("Position=3&position=4&Position=5&ClientTransactionID=07&Empty=&Bare&Name=H%CE%B1+7nm");
    EXPECT_EQ(form.Get("Position"), "3");
    EXPECT_EQ(form.Get("position"), "4");
    // A field that was not sent gives nullopt, while one sent without a value, with or without its
    // equals sign, gives an empty string. Callers can tell the two apart.
    EXPECT_EQ(form.Get("POSITION"), std::nullopt);
    EXPECT_EQ(form.Get("Empty"), "");
    EXPECT_EQ(form.Get("Bare"), "");
    EXPECT_EQ(form.Get("Name"), "H\xCE\xB1 7nm");
    // Transaction numbers may carry leading zeros, so "07" is 7. In a form the name must match
    // exactly, and a missing number reads as 0.
    EXPECT_EQ(form.TransactionId("ClientTransactionID"), 7u);
    EXPECT_EQ(form.TransactionId("clienttransactionid"), 0u);
    EXPECT_EQ(RequestValues::FromForm("Position=+3").Get("Position"), " 3") << "+ is a space in a form";
    EXPECT_EQ(RequestValues::FromForm("").Get("Position"), std::nullopt);
    // The lone "=" makes a field whose name and value are both empty, so looking up the empty name
    // finds it.
    EXPECT_EQ(RequestValues::FromForm("&&=&").Get(""), "");
}

// Unlike a form, a query matches names whatever their case, whichever side has the capitals.
TEST(AlpacaRequestValues, QueryNamesInAnyCasing) {
    const RequestValues query = RequestValues::FromQuery({{"clienttransactionid", "9"}, {"ClientID", "x"}});
    EXPECT_EQ(query.TransactionId("ClientTransactionID"), 9u);
    EXPECT_EQ(query.TransactionId("ClientID"), 0u) << "not a number reads as absent";
    EXPECT_EQ(query.Get("CLIENTID"), "x");
}

TEST(AlpacaRequestValues, Utf8) {
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"", true},
        {"Filter 1", true},
        {"H\xCE\xB1", true},             // Hα
        {"\xE2\x82\xAC", true},          // €
        {"\xF0\x9F\x94\xAD", true},      // telescope
        {"\xFF", false},                 // never in UTF-8
        {"\xCE", false},                 // cut short
        {"\xE2\x82", false},             // cut short
        {"\xC0\xAF", false},             // overlong '/'
        {"\xE0\x80\xAF", false},         // overlong '/'
        {"\xED\xA0\x80", false},         // a surrogate
        {"\xF4\x90\x80\x80", false},     // past U+10FFFF
        {"\x80", false},                 // a lone continuation byte
        {std::string("a\0b", 3), true},  // NUL is text; the form rules refuse control characters
    };
    // The failing text is printed escaped, since several rows hold bytes that are not valid text
    // and one holds a NUL.
    for (const auto& c : cases) EXPECT_EQ(IsUtf8(c.text), c.ok) << testing::PrintToString(c.text);
}

TEST(AlpacaRequestValues, TargetsSplitAndDecoded) {
    const struct {
        std::string target;
        std::string path;
        std::vector<std::pair<std::string, std::string>> query;
    } cases[] = {
        {"/api/v1/filterwheel/0/name", "/api/v1/filterwheel/0/name", {}},
        {"/a?ClientID=1&ClientTransactionID=2", "/a", {{"ClientID", "1"}, {"ClientTransactionID", "2"}}},
        {"/a%20b?x=%41+%42", "/a b", {{"x", "A B"}}},  // '+' is a space in a query only
        {"/a+b?", "/a+b", {}},
        {"/a?x=1&&y&=2", "/a", {{"x", "1"}, {"y", ""}, {"", "2"}}},
        {"/a?x=%zz%4", "/a", {{"x", "%zz%4"}}},  // stray '%' kept as sent
        {"/a?x=%00", "/a", {{"x", std::string(1, '\0')}}},
    };
    // Pairs are compared in the order sent. An empty piece between two '&' is dropped, but "=2" is
    // kept as a pair with an empty name.
    for (const auto& c : cases) {
        std::string path;
        std::vector<std::pair<std::string, std::string>> query;
        SplitTarget(c.target, &path, &query);
        EXPECT_EQ(path, c.path) << c.target;
        EXPECT_EQ(query, c.query) << c.target;
    }
}
