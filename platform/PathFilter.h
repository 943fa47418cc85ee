#pragma once
// Which entries of a walk are taken: include and exclude patterns with the matching
// rules of rsync's include/exclude patterns.
//
// Wildcards: "*" matches any run of characters but '/', "**" any run including '/',
// "?" one character but '/', "[...]" one character of a class (ranges, "!" or "^" to
// negate, "[:alpha:]" and the other POSIX classes; never '/'), "\" takes the next
// character as it is where the pattern has wildcards (without any, it is compared as
// it stands). A leading dot is an ordinary character; braces are literal; a "[" without
// its "]" matches nothing.
//
// Where a pattern is matched, as rsync does it:
// - with a leading '/': against the whole path below the walk's root (anchored);
// - without any '/' (a trailing one not counted) and without "**": against the name;
// - with a '/' inside but no "**": against as many trailing components of the path as
//   the pattern has ("sub/*.conf" takes "sub/a.conf" and "x/sub/a.conf");
// - with "**" but not at its start: against the path and every tail of it that starts
//   after a '/'; starting with "**": against the whole path, and one starting with "**/"
//   (not anchored) also with that prefix matching no folder at all ("**/a.conf" takes
//   "a.conf" at the top).
// A pattern ending in '/' matches folders only. "dir/***" matches "dir" itself as well
// as everything below it.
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

    // True when `text` matches the wildcard pattern `pattern` as a whole, with the
    // wildcards described above.
    static bool WildMatch(const std::string& pattern, const std::string& text);

private:
    enum class where_t { Name, Tail, AnyTail, Whole };
    struct pattern_t {
        std::string glob;  // without the anchoring '/', the folder-only '/' and "/***"
        where_t where = where_t::Name;
        int components = 1;       // for Tail: how many trailing components
        bool folderOnly = false;
        bool withContents = false;  // "dir/***": also everything below a match
        bool orAtTop = false;       // "**/x" (not anchored): "x" at the top matches too
    };
    static pattern_t Compile(const std::string& text);
    static bool Matches(const pattern_t& p, const std::string& relative, bool folder);
    static bool MatchesAt(const pattern_t& p, const std::string& glob, const std::string& relative);

    std::vector<pattern_t> _include;
    std::vector<pattern_t> _exclude;
};

}  // namespace fslib::lindir
