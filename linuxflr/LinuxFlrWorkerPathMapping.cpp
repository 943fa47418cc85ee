/*
 * Rewrites path prefixes between a source side and a target side by a list of rules, and carries
 * those rules in a command's argument bag. FromZepArgs checks the bag, gives each prefix its
 * closing separator and stores each rule twice, sorted once by source and once by target.
 * ToTargetPath and ToSourcePath then scan the list sorted for their direction and take the first
 * prefix that fits, so both depend on that sorting. ToZepArgs writes the rules back as two
 * parallel arrays under the same keys.
 */
#include "linuxflr/LinuxFlrWorkerPathMapping.h"

#include <algorithm>

#include "platform/RuntimeExc.h"
#include "platform/Util.h"
#include "platform/ZepArgs.h"

namespace filerestore::linuxflr {

namespace {

// ToZepArgs and FromZepArgs share these keys; a bag written with other spellings would not be read
// back.
const char kSourcePathType[] = "PathMapping.SourcePathType";
const char kSourcePath[] = "PathMapping.SourcePath[]";
const char kTargetPathType[] = "PathMapping.TargetPathType";
const char kTargetPath[] = "PathMapping.TargetPath[]";

const char kWindowsPath[] = "WindowsPath";
const char kLinuxPath[] = "LinuxPath";

// Longest first, then by character code.
int ComparePrefix(const std::wstring& a, const std::wstring& b) {
    // The longer prefix has to come first because the lookups stop at the first hit: "/data/www/"
    // (10 characters) sorts before "/data/" (6), so "/data/www/a" gets the more specific rule.
    if (a.size() != b.size()) return a.size() > b.size() ? -1 : 1;
    return a.compare(b);
}

bool StartsWith(const std::wstring& path, const std::wstring& prefix) {
    return path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool CLinuxFlrWorkerPathMapping::SMappingRule::SourceComparator(const SMappingRule& a, const SMappingRule& b) {
    const int bySource = ComparePrefix(a.sourcePath, b.sourcePath);
    if (bySource != 0) return bySource < 0;
    // Decides between rules with the same source: the longer target sorts first, and ToTargetPath
    // uses that one.
    return ComparePrefix(a.targetPath, b.targetPath) < 0;
}

bool CLinuxFlrWorkerPathMapping::SMappingRule::TargetComparator(const SMappingRule& a, const SMappingRule& b) {
    const int byTarget = ComparePrefix(a.targetPath, b.targetPath);
    if (byTarget != 0) return byTarget < 0;
    return ComparePrefix(a.sourcePath, b.sourcePath) < 0;
}

CLinuxFlrWorkerPathMapping::CLinuxFlrWorkerPathMapping(EPathType sourcePathType, EPathType targetPathType)
    : _sourcePathType(sourcePathType), _targetPathType(targetPathType) {}

std::wstring CLinuxFlrWorkerPathMapping::ToTargetPath(const std::wstring& sourcePath) const {
    for (const auto& rule : _rulesBySource) {
        // Only the prefix is swapped and the rest is appended as it is: with "/data/" mapped to
        // "/restore/", "/data/a.txt" becomes "/restore/a.txt".
        if (StartsWith(sourcePath, rule.sourcePath)) return rule.targetPath + sourcePath.substr(rule.sourcePath.size());
    }
    // A path that no rule covers is passed through unchanged, as is every path when there are no
    // rules.
    return sourcePath;
}

std::wstring CLinuxFlrWorkerPathMapping::ToSourcePath(const std::wstring& targetPath) const {
    for (const auto& rule : _rulesByTarget) {
        if (StartsWith(targetPath, rule.targetPath)) return rule.sourcePath + targetPath.substr(rule.targetPath.size());
    }
    return targetPath;
}

std::wstring CLinuxFlrWorkerPathMapping::NormalizePathForMapping(const std::wstring& path, EPathType type) {
    wchar_t separator;
    switch (type) {
        case WindowsPath: separator = L'\\'; break;
        case LinuxPath: separator = L'/'; break;
        default: return path;
    }
    // The closing separator keeps a prefix from matching in the middle of a name: "/data" becomes
    // "/data/", which does not fit "/database/x". A prefix that already ends in one, such as the
    // root "/", stays as it is.
    if (!path.empty() && path.back() == separator) return path;
    return path + separator;
}

CLinuxFlrWorkerPathMapping::EPathType CLinuxFlrWorkerPathMapping::ConvertStringToPathType(const std::string& text) {
    // The comparison is exact, including case; any other text throws.
    if (text == kWindowsPath) return WindowsPath;
    if (text == kLinuxPath) return LinuxPath;
    throw exc::CRuntimeExc("Failed to convert {String} to {CLinuxFlrWorkerPathMapping::EPathType}: Unexpected value '" +
                           text + "'");
}

std::string CLinuxFlrWorkerPathMapping::ConvertPathTypeToString(EPathType type) {
    switch (type) {
        case WindowsPath: return kWindowsPath;
        case LinuxPath: return kLinuxPath;
    }
    // Reached when the enum holds a value outside the two cases, for example one cast from an
    // integer.
    throw exc::CRuntimeExc("Failed to convert {CLinuxFlrWorkerPathMapping::EPathType} to {String}: Unexpected value '" +
                           util::str_from_int(static_cast<int>(type)) + "'");
}

void CLinuxFlrWorkerPathMapping::ToZepArgs(std::shared_ptr<CLinuxFlrWorkerPathMapping> mapping,
                                           std::shared_ptr<zep::CZEPCommandArgs> args) {
    if (!mapping) throw exc::CRuntimeExc("Incorrect parameter <mapping: {null}>");
    if (!args) throw exc::CRuntimeExc("Incorrect parameter <args: {null}>");
    // Both texts first, so that a bad type leaves the bag untouched.
    const std::string sourceType = ConvertPathTypeToString(mapping->_sourcePathType);
    const std::string targetType = ConvertPathTypeToString(mapping->_targetPathType);
    auto sources = std::make_shared<std::vector<std::wstring>>();
    auto targets = std::make_shared<std::vector<std::wstring>>();
    sources->reserve(mapping->_rulesBySource.size());
    targets->reserve(mapping->_rulesBySource.size());
    // One list is enough, since both hold the same rules. A source and its target share an index,
    // which is how FromZepArgs pairs them again.
    for (const auto& rule : mapping->_rulesBySource) {
        sources->push_back(rule.sourcePath);
        targets->push_back(rule.targetPath);
    }
    args->SetString(kSourcePathType, sourceType);
    args->SetWStringArray(kSourcePath, sources);
    args->SetString(kTargetPathType, targetType);
    args->SetWStringArray(kTargetPath, targets);
}

std::shared_ptr<CLinuxFlrWorkerPathMapping> CLinuxFlrWorkerPathMapping::FromZepArgs(
    std::shared_ptr<zep::CZEPCommandArgs> args) {
    if (!args) throw exc::CRuntimeExc("Incorrect parameter <args: {null}>");
    const EPathType sourceType = ConvertStringToPathType(args->GetString(kSourcePathType));
    const auto sources = args->GetWStringArray(kSourcePath);
    const EPathType targetType = ConvertStringToPathType(args->GetString(kTargetPathType));
    const auto targets = args->GetWStringArray(kTargetPath);
    const std::vector<std::wstring> none;
    // A null array counts as empty, so two null arrays give a mapping without rules, while one
    // null array beside a filled one fails the size check.
    const auto& sourceList = sources ? *sources : none;
    const auto& targetList = targets ? *targets : none;
    if (sourceList.size() != targetList.size())
        throw exc::CRuntimeExc(
            "Failed to deserialize {CLinuxFlrWorkerPathMapping}: SourcePath[] and TargetPath[] arays have different "
            "sizes");

    auto mapping = std::make_shared<CLinuxFlrWorkerPathMapping>(sourceType, targetType);
    mapping->_rulesBySource.reserve(sourceList.size());
    mapping->_rulesByTarget.reserve(sourceList.size());
    for (size_t i = 0; i < sourceList.size(); ++i) {
        // Checked before normalizing, which would turn an empty text into a bare separator, for a
        // Linux path the prefix of every absolute path.
        if (sourceList[i].empty())
            throw exc::CRuntimeExc(
                "Failed to deserialize {CLinuxFlrWorkerPathMapping}: Zero-size element in SourcePath[] array");
        if (targetList[i].empty())
            throw exc::CRuntimeExc(
                "Failed to deserialize {CLinuxFlrWorkerPathMapping}: Zero-size element in TargetPath[] array");
        SMappingRule rule{NormalizePathForMapping(sourceList[i], sourceType),
                          NormalizePathForMapping(targetList[i], targetType)};
        // The copy has to come before the move below, which empties the rule.
        mapping->_rulesBySource.push_back(rule);
        mapping->_rulesByTarget.push_back(std::move(rule));
    }
    // The order of the arrays in the bag does not matter, as precedence comes from these two sorts
    // alone.
    std::sort(mapping->_rulesBySource.begin(), mapping->_rulesBySource.end(), SMappingRule::SourceComparator);
    std::sort(mapping->_rulesByTarget.begin(), mapping->_rulesByTarget.end(), SMappingRule::TargetComparator);
    return mapping;
}

}  // namespace filerestore::linuxflr
