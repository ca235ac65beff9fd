// Reading Alpaca request parameters. Query keys of a GET match in any casing;
// form fields of a PUT match only as cased by the API. Values are read
// strictly: a number is plain decimal digits, a boolean is true or false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelalpaca {

class RequestValues {
public:
    // From a form-encoded PUT body: names match exactly.
    static RequestValues FromForm(const std::string& body);
    // From a GET query (SplitTarget): names in any casing.
    static RequestValues FromQuery(std::vector<std::pair<std::string, std::string>> pairs);

    // The first value given for name, if any.
    std::optional<std::string> Get(const std::string& name) const;

    // ClientTransactionID / ClientID: an unsigned 32-bit number, else 0.
    uint32_t TransactionId(const std::string& name) const;

private:
    std::vector<std::pair<std::string, std::string>> m_pairs;
    bool m_anyCase = false;
};

// Percent-decoding of a URL part; '+' is a space in a query or form. A '%'
// not followed by two hex digits is kept as it is.
std::string DecodeUrl(const std::string& text, bool plusIsSpace);
// A request target split into its decoded path and its query pairs.
void SplitTarget(const std::string& target, std::string* path, std::vector<std::pair<std::string, std::string>>* query);

// "true" or "false" in any casing.
bool ParseBool(const std::string& text, bool* out);
// Optional '-' then decimal digits, within int32.
bool ParseInt32(const std::string& text, int* out);
// Decimal digits within uint32; leading zeros only when allowed.
bool ParseUint32(const std::string& text, uint32_t* out, bool leadingZeros = false);
// Whether text is well-formed UTF-8.
bool IsUtf8(const std::string& text);

}  // namespace zelalpaca
