/*
 * Keeps named arguments in one map of variants, where the type a value was stored with decides
 * which getter may read it. Setters store the exact C++ type; FromJson instead wraps integers and
 * strings in JsonInt and JsonText, because JSON does not tell int from long or narrow from wide
 * text, and the getters settle that when asked. ToJson goes the other way and passes all text
 * through JsonSafe, so the result can be dumped without an encoding error. Nothing here takes a
 * lock, so threads sharing a bag while one changes it must synchronize themselves.
 */
#include "platform/ZepArgs.h"

#include <climits>

#include "platform/RuntimeExc.h"
#include "platform/Util.h"

namespace zep {

namespace {

[[noreturn]] void ThrowMissing(const std::string& key) {
    throw exc::CRuntimeExc("Argument '" + key + "' is missing");
}

// Being [[noreturn]], this lets each getter end on the call with no return statement after it.
[[noreturn]] void ThrowType(const std::string& key, const char* what) {
    throw exc::CRuntimeExc("Argument '" + key + "' is not " + what);
}

// Text that nlohmann's dump() always accepts: every byte that is not part of valid UTF-8
// (and every escaped byte of a wide string) becomes U+FFFD.
std::string JsonSafe(const std::wstring& wide) {
    // A byte FF in narrow text arrives here as U+DCFF, is a lone surrogate, and leaves as U+FFFD,
    // the bytes EF BF BD.
    std::wstring clean(wide);
    for (size_t i = 0; i < clean.size(); ++i) {
        const auto c = static_cast<char32_t>(clean[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < clean.size()) {
            const auto next = static_cast<char32_t>(clean[i + 1]);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // Steps over the low half too, which the next turn would otherwise take for a lone
                // surrogate and replace.
                ++i;  // a well-formed pair
                continue;
            }
        }
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) clean[i] = static_cast<wchar_t>(0xFFFD);
    }
    // With no lone surrogate left, str_w2utf8 has no raw byte or 3-byte surrogate form to write.
    return util::str_w2utf8(clean);
}

// The detour through wide text finds the bad bytes: str_utf82w turns them into lone surrogates,
// while valid text comes back unchanged.
std::string JsonSafe(const std::string& utf8) { return JsonSafe(util::str_utf82w(utf8)); }

}  // namespace

std::shared_ptr<CZEPCommandArgs> CZEPCommandArgs::Create() { return std::make_shared<CZEPCommandArgs>(); }

void CZEPCommandArgs::SetBoolean(const std::string& key, bool value) { _values[key] = value; }
// int and long are separate alternatives of the variant: a value set here is refused by GetInt64,
// and one set by SetInt64 is refused by GetInt32, even if it would fit.
void CZEPCommandArgs::SetInt32(const std::string& key, int value) { _values[key] = value; }
void CZEPCommandArgs::SetInt64(const std::string& key, long value) { _values[key] = value; }
void CZEPCommandArgs::SetString(const std::string& key, const std::string& value) { _values[key] = value; }
void CZEPCommandArgs::SetWString(const std::string& key, const std::wstring& value) { _values[key] = value; }

// A null array is stored as an empty one, so the held pointer is never null; GetWStringArray and
// ToJson dereference it unchecked.
void CZEPCommandArgs::SetWStringArray(const std::string& key, wstring_array_t value) {
    // The bag keeps its own copy, so later changes by the caller do not reach it.
    _values[key] = value ? std::make_shared<std::vector<std::wstring>>(*value)
                         : std::make_shared<std::vector<std::wstring>>();
}

bool CZEPCommandArgs::GetBoolean(const std::string& key) const {
    const auto it = _values.find(key);
    if (it == _values.end()) ThrowMissing(key);
    // No JSON wrapper is tried here, since FromJson stores booleans as plain bool.
    if (const bool* v = std::get_if<bool>(&it->second)) return *v;
    ThrowType(key, "a boolean");
}

int CZEPCommandArgs::GetInt32(const std::string& key) const {
    const auto it = _values.find(key);
    if (it == _values.end()) ThrowMissing(key);
    if (const int* v = std::get_if<int>(&it->second)) return *v;
    if (const JsonInt* v = std::get_if<JsonInt>(&it->second)) {
        // A JSON 2147483648 is one above INT_MAX, so it falls through to the type error instead of
        // being cut down; GetInt64 still reads it.
        if (v->value >= INT_MIN && v->value <= INT_MAX) return static_cast<int>(v->value);
    }
    ThrowType(key, "a 32-bit integer");
}

long CZEPCommandArgs::GetInt64(const std::string& key) const {
    const auto it = _values.find(key);
    if (it == _values.end()) ThrowMissing(key);
    if (const long* v = std::get_if<long>(&it->second)) return *v;
    if (const JsonInt* v = std::get_if<JsonInt>(&it->second)) return v->value;
    ThrowType(key, "a 64-bit integer");
}

std::string CZEPCommandArgs::GetString(const std::string& key) const {
    const auto it = _values.find(key);
    if (it == _values.end()) ThrowMissing(key);
    if (const std::string* v = std::get_if<std::string>(&it->second)) return *v;
    if (const JsonText* v = std::get_if<JsonText>(&it->second)) return v->utf8;
    ThrowType(key, "a string");
}

std::wstring CZEPCommandArgs::GetWString(const std::string& key) const {
    const auto it = _values.find(key);
    if (it == _values.end()) ThrowMissing(key);
    if (const std::wstring* v = std::get_if<std::wstring>(&it->second)) return *v;
    if (const JsonText* v = std::get_if<JsonText>(&it->second)) return util::str_utf82w(v->utf8);
    ThrowType(key, "a wide string");
}

// Returns a fresh copy, so the caller may change the array without altering the bag.
CZEPCommandArgs::wstring_array_t CZEPCommandArgs::GetWStringArray(const std::string& key) const {
    const auto it = _values.find(key);
    if (it == _values.end()) ThrowMissing(key);
    if (const wstring_array_t* v = std::get_if<wstring_array_t>(&it->second))
        return std::make_shared<std::vector<std::wstring>>(**v);
    ThrowType(key, "a wide string array");
}

bool CZEPCommandArgs::IsExists(const std::string& key) const { return _values.count(key) != 0; }

std::vector<std::string> CZEPCommandArgs::Keys() const {
    std::vector<std::string> keys;
    keys.reserve(_values.size());
    // The map is sorted, so keys come out in ascending byte order, not in the order they were set.
    for (const auto& [key, value] : _values) keys.push_back(key);
    return keys;
}

nlohmann::json CZEPCommandArgs::ToJson() const {
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [key, value] : _values) {
        // Keys are cleaned like values, because dump() rejects invalid UTF-8 in either.
        nlohmann::json& slot = json[JsonSafe(key)];
        std::visit(
            [&slot](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, bool> || std::is_same_v<V, int> || std::is_same_v<V, long>) {
                    slot = v;
                } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::wstring>) {
                    slot = JsonSafe(v);
                } else if constexpr (std::is_same_v<V, wstring_array_t>) {
                    // Set first so that an empty list is written as [] and not left as null.
                    slot = nlohmann::json::array();
                    for (const auto& item : *v) slot.push_back(JsonSafe(item));
                } else if constexpr (std::is_same_v<V, JsonText>) {
                    slot = JsonSafe(v.utf8);
                } else {
                    // A type newly added to value_t stops the build here until it gets a branch of
                    // its own.
                    static_assert(std::is_same_v<V, JsonInt>);
                    slot = v.value;
                }
            },
            value);
    }
    return json;
}

// Any failure throws before the bag is returned, so a caller never gets a partly filled one.
std::shared_ptr<CZEPCommandArgs> CZEPCommandArgs::FromJson(const nlohmann::json& json) {
    if (!json.is_object()) throw exc::CRuntimeExc("Failed to read arguments: JSON value is not an object");
    auto args = Create();
    for (const auto& [key, value] : json.items()) {
        if (value.is_boolean()) {
            args->_values[key] = value.get<bool>();
        } else if (value.is_number_integer()) {
            // Non-negative numbers may be held as unsigned long. 9223372036854775808, one above
            // LONG_MAX, would turn negative in get<long>(), so it is refused first.
            if (value.is_number_unsigned() && value.get<unsigned long>() > static_cast<unsigned long>(LONG_MAX))
                throw exc::CRuntimeExc("Argument '" + key + "' is out of the 64-bit range");
            args->_values[key] = JsonInt{value.get<long>()};
        } else if (value.is_string()) {
            args->_values[key] = JsonText{value.get<std::string>()};
        } else if (value.is_array()) {
            auto items = std::make_shared<std::vector<std::wstring>>();
            items->reserve(value.size());
            for (const auto& item : value) {
                // One element of another type, null or a nested array included, rejects the whole
                // input; an empty array is accepted.
                if (!item.is_string()) throw exc::CRuntimeExc("Argument '" + key + "' is not an array of strings");
                items->push_back(util::str_utf82w(item.get<std::string>()));
            }
            args->_values[key] = items;
        } else {
            // Null, nested objects and floating-point numbers end here, even 1.0, which is not
            // held as an integer.
            throw exc::CRuntimeExc("Argument '" + key + "' has an unsupported JSON type: " + value.type_name());
        }
    }
    return args;
}

}  // namespace zep
