// The texts of item reports: --itemize lines and the JSON summary's items.
#include <gtest/gtest.h>

#include "CliItemize.h"

using namespace filerestore::linuxflr;
using namespace filerestore::linuxflr::cli;

TEST(CliItemize, OneLinePerOutcome) {
    struct Case {
        SLinuxFlrItemReport report;
        std::string line;
    };
    const Case cases[] = {
        {{L"/r/a", L"/r/a", EItemKind::File, EItemOutcome::New, ""}, "new file /r/a"},
        {{L"/r/d", L"/r/d", EItemKind::Folder, EItemOutcome::Replaced, ""}, "replaced folder /r/d"},
        {{L"/r/l", L"/r/l.RESTORED-T", EItemKind::Symlink, EItemOutcome::Renamed, ""},
         "renamed link /r/l -> /r/l.RESTORED-T"},
        {{L"/r/h", L"/r/h", EItemKind::HardLink, EItemOutcome::New, ""}, "new hardlink /r/h"},
        {{L"/b/x", L"", EItemKind::File, EItemOutcome::Abandoned, "Permission denied"},
         "abandoned file /b/x: Permission denied"},
        {{L"/r/u", L"/r/u", EItemKind::File, EItemOutcome::UpToDate, ""}, "uptodate file /r/u"},
        {{L"/r/v", L"", EItemKind::Symlink, EItemOutcome::UpToDate, ""}, "uptodate link /r/v"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatItemLine(c.report), c.line);
}

// -v lists what was restored, as rsync -v lists what it transferred: neither an item
// left out nor one left alone as up to date.
TEST(CliItemize, VerboseListsRestoredItemsOnly) {
    EXPECT_EQ(FormatVerboseLine({L"/r/d", L"/r/d", EItemKind::Folder, EItemOutcome::New, ""}), "/r/d/");
    EXPECT_EQ(FormatVerboseLine({L"/r/a", L"/r/a.RESTORED-T", EItemKind::File, EItemOutcome::Renamed, ""}),
              "/r/a.RESTORED-T");
    EXPECT_EQ(FormatVerboseLine({L"/r/u", L"/r/u", EItemKind::File, EItemOutcome::UpToDate, ""}), "");
    EXPECT_EQ(FormatVerboseLine({L"/b/x", L"", EItemKind::File, EItemOutcome::Abandoned, "gone"}), "");
    EXPECT_EQ(ItemJson({L"/r/u", L"/r/u", EItemKind::Special, EItemOutcome::UpToDate, ""})["Outcome"], "uptodate");
}

TEST(CliItemize, JsonCarriesTheReasonOfAbandonedItemsOnly) {
    const auto renamed = ItemJson({L"/r/a", L"/r/a.RESTORED-T", EItemKind::File, EItemOutcome::Renamed, ""});
    EXPECT_EQ(renamed["Item"], "/r/a");
    EXPECT_EQ(renamed["Path"], "/r/a.RESTORED-T");
    EXPECT_EQ(renamed["Kind"], "file");
    EXPECT_EQ(renamed["Outcome"], "renamed");
    EXPECT_FALSE(renamed.contains("Reason"));
    const auto abandoned = ItemJson({L"/b/x", L"", EItemKind::File, EItemOutcome::Abandoned, "gone"});
    EXPECT_EQ(abandoned["Reason"], "gone");
}
