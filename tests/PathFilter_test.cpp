// Include and exclude patterns of a walk: names, anchored paths, folder-only patterns.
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
        // Any include takes the file.
        {{"*.dat", "*.txt"}, {}, "x/y/z.txt", true, false},
        // A path pattern matches the whole path below the root, anchored at the root.
        {{"sub/*.conf"}, {}, "sub/a.conf", true, false},
        {{"sub/*.conf"}, {}, "sub/deep/a.conf", true, false},  // "*" also matches '/'
        {{"sub/*.conf"}, {}, "top/sub/a.conf", false, false},
        {{"/sub/a.conf"}, {}, "sub/a.conf", true, false},  // the leading '/' only anchors
        {{"sub/a.conf"}, {}, "a.conf", false, false},
        // Excludes win over includes and apply to folders too.
        {{"*.txt"}, {"secret*"}, "d/secret.txt", false, true},
        {{}, {"cache"}, "x/cache", false, true},
        {{}, {"x/cache"}, "x/cache", false, true},
        {{}, {"x/cache"}, "y/x/cache", true, false},
        // A pattern ending in '/' matches folders only, and stays a name pattern.
        {{}, {"build/"}, "a/build", true, true},
        {{"logs/"}, {}, "logs", false, false},
        // Includes are never matched against folders.
        {{"keep"}, {}, "keep", true, false},
        // Brackets and '?' as fnmatch has them; braces are literal.
        {{"f[0-9].?"}, {}, "f7.c", true, false},
        {{"{a,b}"}, {}, "a", false, false},
        // Empty patterns are no patterns.
        {{""}, {""}, "anything", true, false},
    };
    for (const auto& c : cases) {
        const path_filter_t filter(c.include, c.exclude);
        std::string what = c.relative + " with " + std::to_string(c.include.size()) + " includes, " +
                           std::to_string(c.exclude.size()) + " excludes";
        EXPECT_EQ(filter.TakesFile(c.relative), c.takesFile) << what;
        EXPECT_EQ(filter.DropsFolder(c.relative), c.dropsFolder) << what;
    }
    EXPECT_TRUE(path_filter_t({""}, {}).Empty());
    EXPECT_TRUE(path_filter_t({"x"}, {}).HasInclude());
    EXPECT_FALSE(path_filter_t({}, {"x"}).HasInclude());
}

}  // namespace
