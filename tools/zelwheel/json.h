// A minimal JSON writer: values are built as finished JSON text.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace zelwheel {
namespace json {

// A string value. Bytes outside printable ASCII become \u00XX (read as
// Latin-1), so wheel aliases of any bytes still give valid UTF-8 output.
inline std::string Str(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        }
    }
    return out + "\"";
}

inline std::string Num(long long n) {
    return std::to_string(n);
}

inline std::string Seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", s);
    return buf;
}

inline std::string Bool(bool b) {
    return b ? "true" : "false";
}

inline const char* Null() {
    return "null";
}

inline std::string Array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]";
}

// An object under construction; fields keep their order.
class Object {
public:
    Object& Add(const std::string& key, std::string value) {
        m_fields.emplace_back(key, std::move(value));
        return *this;
    }
    std::string Text() const {
        std::string out = "{";
        for (size_t i = 0; i < m_fields.size(); ++i)
            out += (i ? "," : "") + Str(m_fields[i].first) + ":" + m_fields[i].second;
        return out + "}";
    }

private:
    std::vector<std::pair<std::string, std::string>> m_fields;
};

}  // namespace json
}  // namespace zelwheel
