// Include and exclude patterns of a walk, with rsync's rules: where a pattern is
// matched (name, trailing components, any tail, anchored), the wildcards, folder-only
// patterns. The expectations were taken from rsync 3.2 on the same paths.
#include "platform/PathFilter.h"

#include <gtest/gtest.h>

using fslib::lindir::path_filter_t;

namespace {

struct SCase {
    std::vector<std::string> include, exclude;
    std::string relative;
    bool takesFile, dropsFolder;
};

TEST(PathFilter, TakesFilesAndDropsFolders) {
    const std::vector<SCase> cases = {
        {{}, {}, "a/b.txt", true, false},
        // A name pattern matches the last component at any depth; "*" matches a dot.
        {{"*.txt"}, {}, "a/b.txt", true, false},
        {{"*.txt"}, {}, "b.dat", false, false},
        {{"*"}, {}, ".hidden", true, false},
        {{"*"}, {}, "a/b", true, false},
        // Any include takes the file.
        {{"*.dat", "*.txt"}, {}, "x/y/z.txt", true, false},
        // A '/' inside: as many trailing components as the pattern has, at any depth;
        // "*" stops at '/'.
        {{"sub/*.conf"}, {}, "sub/a.conf", true, false},
        {{"sub/*.conf"}, {}, "x/sub/a.conf", true, false},
        {{"sub/*.conf"}, {}, "sub/deep/a.conf", false, false},
        {{"sub/a.conf"}, {}, "a.conf", false, false},
        {{}, {"x/cache"}, "x/cache", false, true},
        {{}, {"x/cache"}, "y/x/cache", false, true},
        {{}, {"x/cache"}, "x/cache2", true, false},
        // A leading '/' anchors at the root.
        {{"/sub/a.conf"}, {}, "sub/a.conf", true, false},
        {{"/sub/a.conf"}, {}, "x/sub/a.conf", false, false},
        {{"/*.conf"}, {}, "top.conf", true, false},
        {{"/*.conf"}, {}, "etc/top.conf", false, false},
        // "**" crosses '/', and is tried after every '/' unless the pattern starts with it.
        {{"etc/**.conf"}, {}, "etc/sub/deep/e.conf", true, false},
        {{"etc/**.conf"}, {}, "x/etc/a.conf", true, false},
        {{"sub/**"}, {}, "x/sub/deep/b.conf", true, false},
        {{"**/deep/*"}, {}, "sub/deep/b.conf", true, false},
        // A leading "**/" (not anchored) matches no folder too, as rsync's does.
        {{"**/deep/*"}, {}, "deep/b.conf", true, false},
        {{}, {"**/cache/"}, "cache", true, true},
        {{"/**/deep/*"}, {}, "deep/b.conf", false, false},
        {{"**bar"}, {}, "foo/a/bar", true, false},
        {{"foo/**/bar"}, {}, "foo/a/b/bar", true, false},
        {{"foo/**/bar"}, {}, "foo/bar", false, false},
        {{"/**/b/*"}, {}, "foo/a/b/bar", true, false},
        // "dir/***": the folder and everything in it.
        {{}, {"x/***"}, "x", false, true},
        {{}, {"x/***"}, "a/x/sub/c.conf", false, true},
        {{}, {"x/***"}, "xy", true, false},
        // Excludes win over includes and apply to folders too.
        {{"*.txt"}, {"secret*"}, "d/secret.txt", false, true},
        {{}, {"cache"}, "x/cache", false, true},
        // A pattern ending in '/' matches folders only.
        {{}, {"build/"}, "a/build", true, true},
        {{}, {"sub/deep/"}, "x/sub/deep", true, true},
        {{"logs/"}, {}, "logs", false, false},
        // Includes are never matched against folders.
        {{"keep"}, {}, "keep", true, false},
        // '?' and classes never match '/'; ranges, negation, POSIX classes.
        {{"f[0-9].?"}, {}, "f7.c", true, false},
        {{"q/?hid"}, {}, "q/.hid", true, false},
        {{"foo?bar"}, {}, "foo/bar", false, false},
        {{"foo[/]bar"}, {}, "foo/bar", false, false},
        {{"[!t]op"}, {}, "top", false, false},
        {{"[^t]op"}, {}, "mop", true, false},
        {{"[[:alpha:]]op"}, {}, "top", true, false},
        {{"[]]x"}, {}, "]x", true, false},
        {{"a[bc"}, {}, "a[bc", false, false},  // no closing ']': matches nothing
        // A backslash takes the next character literally in a pattern with wildcards.
        {{"\\**"}, {}, "*x", true, false},
        {{"\\**"}, {}, "yx", false, false},
        // Braces are literal.
        {{"{a,b}"}, {}, "a", false, false},
        {{"{a,b}"}, {}, "{a,b}", true, false},
        // Empty patterns are no patterns.
        {{""}, {""}, "anything", true, false},
    };
    for (const auto& c : cases) {
        const path_filter_t filter(c.include, c.exclude);
        const std::string what = c.relative + " with " + (c.include.empty() ? "" : "include " + c.include[0]) +
                                 (c.exclude.empty() ? "" : " exclude " + c.exclude[0]);
        EXPECT_EQ(filter.TakesFile(c.relative), c.takesFile) << what;
        EXPECT_EQ(filter.DropsFolder(c.relative), c.dropsFolder) << what;
    }
    EXPECT_TRUE(path_filter_t({""}, {}).Empty());
    EXPECT_TRUE(path_filter_t({"x"}, {}).HasInclude());
    EXPECT_FALSE(path_filter_t({}, {"x"}).HasInclude());
}

// Many stars against a long name that almost matches: the match ends, and says no.
TEST(PathFilter, StarsAgainstLongNamesEnd) {
    const std::string name(200, 'a');
    EXPECT_FALSE(path_filter_t::WildMatch("*a*a*a*a*a*a*b", name));
    EXPECT_TRUE(path_filter_t::WildMatch("*a*a*a*a*a*a*", name));
}

}  // namespace
