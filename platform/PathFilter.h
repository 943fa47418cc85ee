#pragma once
// Which entries of a walk are taken: include and exclude patterns, shell globs matched
// with fnmatch (no flags: "*" also matches "/" and a leading dot; no braces).
//
// A pattern without a '/' is matched against the entry's name; a pattern with one
// against its path relative to the walk's root, as a whole (a leading '/' only anchors
// it there). A pattern ending in '/' matches folders only; the '/' at its end does not
// make it a path pattern.
//
// A file (anything that is not a folder) is taken when it matches an include pattern,
// or there is none, and matches no exclude pattern. A folder that matches an exclude
// pattern is left out with everything below it; include patterns are never matched
// against folders.
#include <string>
#include <vector>

namespace fslib::lindir {

class path_filter_t {
public:
    path_filter_t() = default;
    path_filter_t(std::vector<std::string> include, std::vector<std::string> exclude);

    bool Empty() const { return _include.empty() && _exclude.empty(); }
    bool HasInclude() const { return !_include.empty(); }

    // `relative` is the entry's path below the walk's root, without a leading '/'
    // (its name for an entry of the root folder itself).
    bool TakesFile(const std::string& relative) const;
    bool DropsFolder(const std::string& relative) const;

private:
    struct pattern_t {
        std::string glob;  // without the anchoring '/' and the folder-only '/'
        bool path = false;
        bool folderOnly = false;
    };
    static pattern_t Compile(const std::string& text);
    static bool Matches(const pattern_t& p, const std::string& relative, bool folder);

    std::vector<pattern_t> _include;
    std::vector<pattern_t> _exclude;
};

}  // namespace fslib::lindir
