/*
 * Checks a keyed argument container that holds booleans, 32-bit and 64-bit integers, narrow and
 * wide strings and wide string arrays, and its conversion to and from JSON. Values stored through
 * setters come back only through the getter of the same type, while values read from JSON are
 * matched more loosely because JSON does not record those distinctions. Most tests start from one
 * shared sample, so its keys and values are repeated in their expectations.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "platform/RuntimeExc.h"
#include "platform/ZepArgs.h"

namespace {

using zep::CZEPCommandArgs;

// Passes only when f throws CRuntimeExc with exactly this text. An exception of another type is
// not caught here and fails the whole test.
void ExpectMessage(const std::function<void()>& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected \"" << message << "\"";
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// Holds one key for each setter. A key added here also changes the count of 6 expected from
// Keys(), and the accented letter and the empty array element feed the JSON checks.
std::shared_ptr<CZEPCommandArgs> Sample() {
    auto args = CZEPCommandArgs::Create();
    args->SetBoolean("Task.Overwrite", true);
    args->SetInt32("Task.Count", -12);
    args->SetInt64("Task.Time", 1700000000123L);
    args->SetString("Task.Name", "narrow");
    args->SetWString("Task.Root", L"/data/caf\u00e9");
    args->SetWStringArray("Task.Filter[]",
                          std::make_shared<std::vector<std::wstring>>(std::vector<std::wstring>{L"*.txt", L""}));
    return args;
}

TEST(ZepArgs, SettersAndGettersKeepTypes) {
    auto args = Sample();
    EXPECT_TRUE(args->GetBoolean("Task.Overwrite"));
    EXPECT_EQ(args->GetInt32("Task.Count"), -12);
    EXPECT_EQ(args->GetInt64("Task.Time"), 1700000000123L);
    EXPECT_EQ(args->GetString("Task.Name"), "narrow");
    EXPECT_EQ(args->GetWString("Task.Root"), L"/data/caf\u00e9");
    EXPECT_EQ(*args->GetWStringArray("Task.Filter[]"), (std::vector<std::wstring>{L"*.txt", L""}));
    EXPECT_TRUE(args->IsExists("Task.Root"));
    EXPECT_FALSE(args->IsExists("Task.Other"));
    EXPECT_EQ(args->Keys().size(), 6u);

    // A setter replaces the earlier value whatever its type.
    args->SetInt32("Task.Root", 5);
    EXPECT_EQ(args->GetInt32("Task.Root"), 5);
}

TEST(ZepArgs, WrongOrMissingKeyNamesTheKey) {
    auto args = Sample();
    ExpectMessage([&] { args->GetBoolean("Nope"); }, "Argument 'Nope' is missing");
    ExpectMessage([&] { args->GetWString("Task.Name"); }, "Argument 'Task.Name' is not a wide string");
    ExpectMessage([&] { args->GetString("Task.Root"); }, "Argument 'Task.Root' is not a string");
    // Setter-made values are never widened: -12 would fit in 64 bits, yet the getter refuses it
    // because it was stored as 32-bit.
    ExpectMessage([&] { args->GetInt64("Task.Count"); }, "Argument 'Task.Count' is not a 64-bit integer");
    ExpectMessage([&] { args->GetInt32("Task.Time"); }, "Argument 'Task.Time' is not a 32-bit integer");
    ExpectMessage([&] { args->GetBoolean("Task.Count"); }, "Argument 'Task.Count' is not a boolean");
    ExpectMessage([&] { args->GetWStringArray("Task.Root"); }, "Argument 'Task.Root' is not a wide string array");
}

TEST(ZepArgs, ArraysAreCopiedInAndOut) {
    auto args = CZEPCommandArgs::Create();
    auto list = std::make_shared<std::vector<std::wstring>>(std::vector<std::wstring>{L"a"});
    args->SetWStringArray("List[]", list);
    // Changes both the caller's vector and a returned one. Had either been shared with the
    // container, the size below would exceed 1.
    list->push_back(L"b");
    args->GetWStringArray("List[]")->push_back(L"c");
    EXPECT_EQ(args->GetWStringArray("List[]")->size(), 1u);
    // A null array is stored as an empty one, so the key exists and the getter returns a usable
    // pointer.
    args->SetWStringArray("Empty[]", nullptr);
    EXPECT_TRUE(args->GetWStringArray("Empty[]")->empty());
}

TEST(ZepArgs, JsonRoundTrip) {
    const auto json = Sample()->ToJson();
    EXPECT_EQ(json["Task.Overwrite"], true);
    EXPECT_EQ(json["Task.Time"], 1700000000123L);
    EXPECT_EQ(json["Task.Root"], "/data/caf\xc3\xa9");
    EXPECT_EQ(json["Task.Filter[]"], nlohmann::json::array({"*.txt", ""}));

    // Going through text drops the C++ types, so the getters below work only with what the parser
    // can tell from the JSON.
    const auto back = CZEPCommandArgs::FromJson(nlohmann::json::parse(json.dump()));
    EXPECT_TRUE(back->GetBoolean("Task.Overwrite"));
    EXPECT_EQ(back->GetInt32("Task.Count"), -12);
    EXPECT_EQ(back->GetInt64("Task.Count"), -12);  // JSON integers are loosely typed
    EXPECT_EQ(back->GetInt64("Task.Time"), 1700000000123L);
    // 1700000000123 is above the 32-bit maximum of 2147483647, so loose integer typing still
    // checks the range.
    EXPECT_THROW(back->GetInt32("Task.Time"), exc::CRuntimeExc);
    EXPECT_EQ(back->GetString("Task.Root"), "/data/caf\xc3\xa9");  // so are strings
    EXPECT_EQ(back->GetWString("Task.Root"), L"/data/caf\u00e9");
    EXPECT_EQ(back->GetWString("Task.Name"), L"narrow");
    EXPECT_EQ(*back->GetWStringArray("Task.Filter[]"), (std::vector<std::wstring>{L"*.txt", L""}));
    EXPECT_EQ(back->ToJson(), json);
}

TEST(ZepArgs, JsonOutputIsAlwaysValidUtf8) {
    auto args = CZEPCommandArgs::Create();
    // An escaped byte (U+DCFF), a lone surrogate, a pair, and a narrow invalid byte.
    args->SetWString("W", std::wstring{L'a', wchar_t(0xDCFF), wchar_t(0xD800), wchar_t(0xD83D), wchar_t(0xDE00)});
    args->SetString("S", "b\xff");
    args->SetWStringArray("A[]", std::make_shared<std::vector<std::wstring>>(1, std::wstring{wchar_t(0xDC80)}));
    std::string text;
    // By default dump() throws on invalid UTF-8, so ToJson() must already have replaced the bad
    // units.
    ASSERT_NO_THROW(text = args->ToJson().dump());
    const auto json = nlohmann::json::parse(text);
    // 0xDCFF and 0xD800 each become U+FFFD (EF BF BD), the latter because another high surrogate
    // follows it. 0xD83D and 0xDE00 combine into U+1F600 (F0 9F 98 80), even where wchar_t is 32
    // bits wide.
    EXPECT_EQ(json["W"], "a\xef\xbf\xbd\xef\xbf\xbd\xf0\x9f\x98\x80");
    EXPECT_EQ(json["S"], "b\xef\xbf\xbd");
    EXPECT_EQ(json["A[]"][0], "\xef\xbf\xbd");
}

TEST(ZepArgs, FromJsonRefusesOtherTypes) {
    struct Case {
        const char* json;
        const char* key;
    };
    // The array fails on its second element, and the last number is 2^64-1, beyond the signed
    // 64-bit maximum of 9223372036854775807.
    const std::vector<Case> cases = {
        {R"({"K": null})", "'K'"},
        {R"({"K": 1.5})", "'K'"},
        {R"({"K": {"x": 1}})", "'K'"},
        {R"({"K": ["a", 2]})", "'K'"},
        {R"({"K": 18446744073709551615})", "'K'"},
    };
    for (const auto& c : cases) {
        try {
            CZEPCommandArgs::FromJson(nlohmann::json::parse(c.json));
            ADD_FAILURE() << c.json;
        } catch (const exc::CRuntimeExc& e) {
            // Only the quoted key is required in the message, so its wording may change.
            EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
        }
    }
    // The top level must be an object; even an empty array is refused.
    EXPECT_THROW(CZEPCommandArgs::FromJson(nlohmann::json::array()), exc::CRuntimeExc);
    // An empty array has no element to show its type and is accepted as a wide string array.
    const auto empty = CZEPCommandArgs::FromJson(nlohmann::json::parse(R"({"E": []})"));
    EXPECT_TRUE(empty->GetWStringArray("E")->empty());
}

}  // namespace
