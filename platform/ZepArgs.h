#pragma once
// The host's typed key/value argument bag, convertible to and from JSON.
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zep {

class CZEPCommandArgs {
public:
    using wstring_array_t = std::shared_ptr<std::vector<std::wstring>>;

    static std::shared_ptr<CZEPCommandArgs> Create();

    // Setters replace any earlier value of the key, whatever its type.
    void SetBoolean(const std::string& key, bool value);
    void SetInt32(const std::string& key, int value);
    void SetInt64(const std::string& key, long value);
    void SetString(const std::string& key, const std::string& value);
    void SetWString(const std::string& key, const std::wstring& value);
    void SetWStringArray(const std::string& key, wstring_array_t value);

    // Getters throw exc::CRuntimeExc naming the key when it is missing or held with
    // another type. Values read from JSON are loosely typed: a JSON string reads as
    // String or WString, a JSON integer as Int32 (when it fits) or Int64.
    bool GetBoolean(const std::string& key) const;
    int GetInt32(const std::string& key) const;
    long GetInt64(const std::string& key) const;
    std::string GetString(const std::string& key) const;
    std::wstring GetWString(const std::string& key) const;
    wstring_array_t GetWStringArray(const std::string& key) const;

    bool IsExists(const std::string& key) const;
    std::vector<std::string> Keys() const;

    // One JSON object: key -> value (wide strings as UTF-8 text, arrays as JSON arrays).
    nlohmann::json ToJson() const;
    // Reads an object made of booleans, integers, strings and arrays of strings;
    // anything else throws exc::CRuntimeExc naming the key.
    static std::shared_ptr<CZEPCommandArgs> FromJson(const nlohmann::json& json);

private:
    struct JsonText { std::string utf8; };
    struct JsonInt { long value; };
    using value_t = std::variant<bool, int, long, std::string, std::wstring, wstring_array_t, JsonText, JsonInt>;
    std::map<std::string, value_t> _values;
};

}  // namespace zep
