// JSON output: values are nlohmann ordered_json, so fields keep the order
// they are added in; text is ASCII, everything else escaped.
#pragma once

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "text_rules.h"  // tools/common

namespace zelwheel {
namespace json {

using Value = nlohmann::ordered_json;

// The one way text is produced. Every string is valid UTF-8 by then (see
// Str); replacing anything left guarantees that dump() never throws.
inline std::string Dump(const Value& value) { return value.dump(-1, ' ', true, Value::error_handler_t::replace); }

// A string value. Text that is valid UTF-8 is kept as it is (filter names
// come from the settings file); any other text, such as a wheel alias of
// arbitrary bytes, is read as Latin-1, so every byte still shows as itself.
inline Value Str(const std::string& s) { return Value(zel::frontend::ToUtf8(s)); }

inline Value Num(long long n) { return Value(n); }

// Seconds to the millisecond: finer digits are noise from the clock.
inline Value Seconds(double s) { return Value(std::round(s * 1000.0) / 1000.0); }

inline Value Bool(bool b) { return Value(b); }

inline Value Null() { return Value(nullptr); }

inline Value Array(std::vector<Value> items) {
    Value out = Value::array();
    for (Value& item : items) out.push_back(std::move(item));
    return out;
}

// An object under construction; fields keep their order.
class Object {
public:
    Object& Add(const std::string& key, Value value) {
        m_value[key] = std::move(value);
        return *this;
    }
    Object& Add(const std::string& key, const Object& value) { return Add(key, value.m_value); }
    // Text must go through Str: a bare string here is almost always a mistake.
    Object& Add(const std::string& key, const std::string& value) = delete;
    Object& Add(const std::string& key, const char* value) = delete;

    // Adds every field of another object after these, in its order.
    Object& Append(const Object& other) {
        for (const auto& field : other.m_value.items()) m_value[field.key()] = field.value();
        return *this;
    }

    const Value& Json() const { return m_value; }
    std::string Text() const { return Dump(m_value); }

private:
    Value m_value = Value::object();
};

}  // namespace json
}  // namespace zelwheel
