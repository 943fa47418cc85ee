#include "linuxflr/LinuxFlrWorkerPathMapping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/RuntimeExc.h"
#include "platform/ZepArgs.h"

using filerestore::linuxflr::CLinuxFlrWorkerPathMapping;
using Mapping = CLinuxFlrWorkerPathMapping;

namespace {

using Strings = std::vector<std::wstring>;

std::shared_ptr<zep::CZEPCommandArgs> MappingBag(const std::string& sourceType, const Strings& sources,
                                                 const std::string& targetType, const Strings& targets) {
    auto args = zep::CZEPCommandArgs::Create();
    args->SetString("PathMapping.SourcePathType", sourceType);
    args->SetWStringArray("PathMapping.SourcePath[]", std::make_shared<Strings>(sources));
    args->SetString("PathMapping.TargetPathType", targetType);
    args->SetWStringArray("PathMapping.TargetPath[]", std::make_shared<Strings>(targets));
    return args;
}

std::string ErrorOf(const std::shared_ptr<zep::CZEPCommandArgs>& args) {
    try {
        Mapping::FromZepArgs(args);
    } catch (const exc::CRuntimeExc& e) {
        return e.what();
    }
    return "no error";
}

enum class Direction { ToTarget, ToSource };

struct TranslationCase {
    const char* name;
    std::string sourceType;
    Strings sources;
    std::string targetType;
    Strings targets;
    Direction direction;
    std::wstring path;
    std::wstring expected;
};

class PathMappingTranslation : public ::testing::TestWithParam<TranslationCase> {};

TEST_P(PathMappingTranslation, Translates) {
    const auto& c = GetParam();
    auto mapping = Mapping::FromZepArgs(MappingBag(c.sourceType, c.sources, c.targetType, c.targets));
    const std::wstring result =
        c.direction == Direction::ToTarget ? mapping->ToTargetPath(c.path) : mapping->ToSourcePath(c.path);
    EXPECT_EQ(result, c.expected);
}

const std::string L = "LinuxPath";
const std::string W = "WindowsPath";

INSTANTIATE_TEST_SUITE_P(
    Cases, PathMappingTranslation,
    ::testing::Values(
        TranslationCase{"RootRuleToTarget", L, {L"/mnt/r"}, L, {L"/"}, Direction::ToTarget, L"/mnt/r/etc/hosts",
                        L"/etc/hosts"},
        TranslationCase{"RootRuleToSource", L, {L"/mnt/r"}, L, {L"/"}, Direction::ToSource, L"/etc/hosts",
                        L"/mnt/r/etc/hosts"},
        TranslationCase{"FolderWithoutFinalSlashUnchanged", L, {L"/mnt/r"}, L, {L"/"}, Direction::ToTarget, L"/mnt/r",
                        L"/mnt/r"},
        TranslationCase{"FolderWithFinalSlash", L, {L"/mnt/r"}, L, {L"/"}, Direction::ToTarget, L"/mnt/r/", L"/"},
        TranslationCase{"SiblingWithLongerNameUnchanged", L, {L"/mnt/r"}, L, {L"/"}, Direction::ToTarget,
                        L"/mnt/rx/a", L"/mnt/rx/a"},
        TranslationCase{"LongestSourcePrefixWins", L, {L"/a", L"/a/b"}, L, {L"/x", L"/y"}, Direction::ToTarget,
                        L"/a/b/c", L"/y/c"},
        TranslationCase{"LongestSourcePrefixWinsReversedBag", L, {L"/a/b", L"/a"}, L, {L"/y", L"/x"},
                        Direction::ToTarget, L"/a/b/c", L"/y/c"},
        TranslationCase{"ShorterPrefixStillServesTheRest", L, {L"/a/b", L"/a"}, L, {L"/y", L"/x"},
                        Direction::ToTarget, L"/a/c", L"/x/c"},
        TranslationCase{"LongestTargetPrefixWins", L, {L"/s1", L"/s2"}, L, {L"/t", L"/t/u"}, Direction::ToSource,
                        L"/t/u/v", L"/s2/v"},
        TranslationCase{"LinuxToWindowsKeepsRemainder", L, {L"/mnt/r"}, W, {L"C:\\data"}, Direction::ToTarget,
                        L"/mnt/r/x/y", L"C:\\data\\x/y"},
        TranslationCase{"WindowsToLinuxBack", L, {L"/mnt/r"}, W, {L"C:\\data"}, Direction::ToSource,
                        L"C:\\data\\x/y", L"/mnt/r/x/y"},
        TranslationCase{"WindowsPrefixIsCaseSensitive", L, {L"/mnt/r"}, W, {L"C:\\data"}, Direction::ToSource,
                        L"c:\\data\\x", L"c:\\data\\x"},
        TranslationCase{"LinuxPrefixIsCaseSensitive", L, {L"/mnt/R"}, L, {L"/"}, Direction::ToTarget, L"/mnt/r/x",
                        L"/mnt/r/x"},
        TranslationCase{"NoRulesToTarget", L, {}, L, {}, Direction::ToTarget, L"/any/path", L"/any/path"},
        TranslationCase{"NoRulesToSource", L, {}, W, {}, Direction::ToSource, L"C:\\x", L"C:\\x"},
        // Equal source prefixes: the smaller target prefix goes first, whatever the bag order.
        TranslationCase{"EqualSourcePrefixes", L, {L"/s", L"/s"}, L, {L"/b", L"/a"}, Direction::ToTarget, L"/s/x",
                        L"/a/x"},
        TranslationCase{"EqualSourcePrefixesReversedBag", L, {L"/s", L"/s"}, L, {L"/a", L"/b"}, Direction::ToTarget,
                        L"/s/x", L"/a/x"},
        TranslationCase{"EqualTargetPrefixes", L, {L"/s2", L"/s1"}, L, {L"/t", L"/t"}, Direction::ToSource, L"/t/x",
                        L"/s1/x"}),
    [](const ::testing::TestParamInfo<TranslationCase>& info) { return std::string(info.param.name); });

struct ErrorCase {
    const char* name;
    std::string sourceType;
    Strings sources;
    std::string targetType;
    Strings targets;
    std::string message;
};

class PathMappingErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PathMappingErrors, FromZepArgsRefuses) {
    const auto& c = GetParam();
    EXPECT_EQ(ErrorOf(MappingBag(c.sourceType, c.sources, c.targetType, c.targets)), c.message);
}

const std::string kSizes =
    "Failed to deserialize {CLinuxFlrWorkerPathMapping}: SourcePath[] and TargetPath[] arays have different sizes";
const std::string kEmptySource =
    "Failed to deserialize {CLinuxFlrWorkerPathMapping}: Zero-size element in SourcePath[] array";
const std::string kEmptyTarget =
    "Failed to deserialize {CLinuxFlrWorkerPathMapping}: Zero-size element in TargetPath[] array";
const std::string kBadType = "Failed to convert {String} to {CLinuxFlrWorkerPathMapping::EPathType}: Unexpected value '";

INSTANTIATE_TEST_SUITE_P(
    Cases, PathMappingErrors,
    ::testing::Values(
        ErrorCase{"DifferentSizes", L, {L"/a", L"/b"}, L, {L"/x", L"/y", L"/z"}, kSizes},
        ErrorCase{"EmptySource", L, {L"/a", L""}, L, {L"/x", L"/y"}, kEmptySource},
        ErrorCase{"EmptySourceAndTarget", L, {L""}, L, {L""}, kEmptySource},
        ErrorCase{"EmptyTarget", L, {L"/a"}, L, {L""}, kEmptyTarget},
        ErrorCase{"LowerCaseSourceType", "linuxpath", {}, L, {}, kBadType + "linuxpath'"},
        ErrorCase{"UnknownTargetType", L, {}, "MacPath", {}, kBadType + "MacPath'"},
        ErrorCase{"EmptyTypeText", "", {}, L, {}, kBadType + "'"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(PathMapping, RoundTripWritesNormalizedRulesLongestSourceFirst) {
    auto mapping = Mapping::FromZepArgs(
        MappingBag(L, {L"/a", L"/a/b/c/", L"/a/b", L"/q"}, W, {L"X:\\", L"Z:\\deep", L"Y:", L"Q:\\q"}));
    auto out = zep::CZEPCommandArgs::Create();
    Mapping::ToZepArgs(mapping, out);

    EXPECT_EQ(out->GetString("PathMapping.SourcePathType"), "LinuxPath");
    EXPECT_EQ(out->GetString("PathMapping.TargetPathType"), "WindowsPath");
    EXPECT_EQ(*out->GetWStringArray("PathMapping.SourcePath[]"), (Strings{L"/a/b/c/", L"/a/b/", L"/a/", L"/q/"}));
    EXPECT_EQ(*out->GetWStringArray("PathMapping.TargetPath[]"),
              (Strings{L"Z:\\deep\\", L"Y:\\", L"X:\\", L"Q:\\q\\"}));

    // Reading what was written gives the same mapping again.
    auto again = Mapping::FromZepArgs(out);
    auto out2 = zep::CZEPCommandArgs::Create();
    Mapping::ToZepArgs(again, out2);
    EXPECT_EQ(out2->ToJson(), out->ToJson());
}

TEST(PathMapping, EmptyArraysRoundTrip) {
    auto mapping = Mapping::FromZepArgs(MappingBag(W, {}, L, {}));
    EXPECT_EQ(mapping->SourcePathType(), Mapping::WindowsPath);
    EXPECT_EQ(mapping->TargetPathType(), Mapping::LinuxPath);
    auto out = zep::CZEPCommandArgs::Create();
    Mapping::ToZepArgs(mapping, out);
    EXPECT_TRUE(out->GetWStringArray("PathMapping.SourcePath[]")->empty());
    EXPECT_TRUE(out->GetWStringArray("PathMapping.TargetPath[]")->empty());
}

TEST(PathMapping, NormalizeLooksAtTheLastCharacterOnly) {
    EXPECT_EQ(Mapping::NormalizePathForMapping(L"", Mapping::LinuxPath), L"/");
    EXPECT_EQ(Mapping::NormalizePathForMapping(L"/a/", Mapping::LinuxPath), L"/a/");
    EXPECT_EQ(Mapping::NormalizePathForMapping(L"/a\\", Mapping::LinuxPath), L"/a\\/");
    EXPECT_EQ(Mapping::NormalizePathForMapping(L"", Mapping::WindowsPath), L"\\");
    EXPECT_EQ(Mapping::NormalizePathForMapping(L"C:", Mapping::WindowsPath), L"C:\\");
    EXPECT_EQ(Mapping::NormalizePathForMapping(L"/a/", Mapping::WindowsPath), L"/a/\\");
    EXPECT_EQ(Mapping::NormalizePathForMapping(L"/a", static_cast<Mapping::EPathType>(7)), L"/a");
}

TEST(PathMapping, PathTypeTexts) {
    EXPECT_EQ(Mapping::ConvertStringToPathType("WindowsPath"), Mapping::WindowsPath);
    EXPECT_EQ(Mapping::ConvertStringToPathType("LinuxPath"), Mapping::LinuxPath);
    EXPECT_EQ(Mapping::ConvertPathTypeToString(Mapping::WindowsPath), "WindowsPath");
    EXPECT_EQ(Mapping::ConvertPathTypeToString(Mapping::LinuxPath), "LinuxPath");
    try {
        Mapping::ConvertPathTypeToString(static_cast<Mapping::EPathType>(-3));
        FAIL() << "no error";
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_STREQ(e.what(),
                     "Failed to convert {CLinuxFlrWorkerPathMapping::EPathType} to {String}: Unexpected value '-3'");
    }
    // A mapping with a bad type is refused when it is written, before any key is set.
    for (auto bad : {std::make_shared<Mapping>(static_cast<Mapping::EPathType>(2), Mapping::LinuxPath),
                     std::make_shared<Mapping>(Mapping::LinuxPath, static_cast<Mapping::EPathType>(2))}) {
        auto out = zep::CZEPCommandArgs::Create();
        EXPECT_THROW(Mapping::ToZepArgs(bad, out), exc::CRuntimeExc);
        EXPECT_TRUE(out->Keys().empty());
    }
}

TEST(PathMapping, ConstructorAloneMapsEveryPathToItself) {
    Mapping mapping(Mapping::LinuxPath, Mapping::WindowsPath);
    EXPECT_EQ(mapping.ToTargetPath(L"/x/y"), L"/x/y");
    EXPECT_EQ(mapping.ToSourcePath(L"C:\\x"), L"C:\\x");
}

TEST(PathMapping, ComparatorsOrderLongestFirstThenByCode) {
    using Rule = Mapping::SMappingRule;
    const Rule longer{L"/abc/", L"/"}, shorter{L"/ab/", L"/"}, low{L"/aa/", L"/z/"}, high{L"/ab/", L"/a/"};
    EXPECT_TRUE(Rule::SourceComparator(longer, shorter));
    EXPECT_FALSE(Rule::SourceComparator(shorter, longer));
    EXPECT_TRUE(Rule::SourceComparator(low, high));
    EXPECT_FALSE(Rule::SourceComparator(low, low));
    EXPECT_TRUE(Rule::TargetComparator(low, longer));  // "/z/" is longer than "/"
    EXPECT_TRUE(Rule::TargetComparator(high, low));    // "/a/" before "/z/"
    // Equal prefixes fall back on the other side, and a rule never goes before itself.
    EXPECT_TRUE(Rule::SourceComparator(high, shorter));  // same source, "/a/" is longer than "/"
    EXPECT_FALSE(Rule::TargetComparator(shorter, longer));
    EXPECT_TRUE(Rule::TargetComparator(longer, shorter));  // same target, "/abc/" is longer
}

TEST(PathMapping, NullBagIsRefused) {
    EXPECT_THROW(Mapping::FromZepArgs(nullptr), exc::CRuntimeExc);
}

}  // namespace
