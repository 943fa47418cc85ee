#pragma once
// Prefix rules that translate paths between the source name space (the mounted backup
// on the appliance) and the target name space (the guest). Never changed once built,
// so any number of threads may use it at once.
#include <memory>
#include <string>
#include <vector>

namespace zep {
class CZEPCommandArgs;
}

namespace filerestore::linuxflr {

class CLinuxFlrWorkerPathMapping {
public:
    enum EPathType : int { WindowsPath = 0, LinuxPath = 1 };

    struct SMappingRule {
        std::wstring sourcePath;  // normalized: ends with the source separator
        std::wstring targetPath;  // normalized: ends with the target separator

        // Longest source prefix first; equal lengths by character code, then by the
        // target prefix, so that the order is the same on every run.
        static bool SourceComparator(const SMappingRule& a, const SMappingRule& b);
        // The same on the target prefix, the source prefix breaking ties.
        static bool TargetComparator(const SMappingRule& a, const SMappingRule& b);
    };

    // A mapping without rules: every path maps to itself.
    CLinuxFlrWorkerPathMapping(EPathType sourcePathType, EPathType targetPathType);

    EPathType SourcePathType() const { return _sourcePathType; }
    EPathType TargetPathType() const { return _targetPathType; }

    // The first (longest) rule whose source prefix starts the path, case-sensitive,
    // replaces that prefix by its target prefix; an unmatched path is returned as is.
    std::wstring ToTargetPath(const std::wstring& sourcePath) const;
    // The reverse translation, through the target prefixes.
    std::wstring ToSourcePath(const std::wstring& targetPath) const;

    // Appends the separator of `type` unless the path already ends with it; an unknown
    // type leaves the path unchanged.
    static std::wstring NormalizePathForMapping(const std::wstring& path, EPathType type);
    // "WindowsPath" / "LinuxPath", exact; anything else throws exc::CRuntimeExc.
    static EPathType ConvertStringToPathType(const std::string& text);
    static std::string ConvertPathTypeToString(EPathType type);

    // Writes the "PathMapping.*" keys: both types and the normalized rules in source order.
    static void ToZepArgs(std::shared_ptr<CLinuxFlrWorkerPathMapping> mapping,
                          std::shared_ptr<zep::CZEPCommandArgs> args);
    // Reads and checks the "PathMapping.*" keys; throws exc::CRuntimeExc on a bad type
    // text, arrays of different sizes or an empty element.
    static std::shared_ptr<CLinuxFlrWorkerPathMapping> FromZepArgs(std::shared_ptr<zep::CZEPCommandArgs> args);

private:
    EPathType _sourcePathType;
    std::vector<SMappingRule> _rulesBySource;
    EPathType _targetPathType;
    std::vector<SMappingRule> _rulesByTarget;
};

}  // namespace filerestore::linuxflr
