// The retry window: which requests it admits, how confirmations and its bounds let
// blocks go, and how requests for one block merge.
#include "linuxflr/appliance/LinuxFlrRetryWindow.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/appliance/LinuxFlrDataBlockDescriptor.h"

using namespace filerestore::linuxflr;

namespace {

std::shared_ptr<CLinuxFlrDataBlockDescriptor> Ask(const std::wstring& path, unsigned long offset, int size,
                                                  int tryNumber = 1, const std::wstring& target = L"/t") {
    return std::make_shared<CLinuxFlrDataBlockDescriptor>(path, target, offset, size, tryNumber);
}

bool Admitted(CLinuxFlrRetryWindow& window, std::shared_ptr<CLinuxFlrDataBlockDescriptor> request) {
    const std::string refusal = window.Request(std::move(request));
    EXPECT_TRUE(refusal.empty() || refusal.rfind("Refused block retry request for '", 0) == 0) << refusal;
    return refusal.empty();
}

TEST(RetryWindow, AdmitsRangesOfBlocksSentOnly) {
    CLinuxFlrRetryWindow window;
    window.Sent(L"/s/f", 0, kDataBlockSize);
    window.Sent(L"/s/f", kDataBlockSize, 100);
    EXPECT_TRUE(Admitted(window, Ask(L"/s/f", 0, kDataBlockSize)));
    EXPECT_TRUE(Admitted(window, Ask(L"/s/f", kDataBlockSize + 10, 90)));
    EXPECT_FALSE(Admitted(window, Ask(L"/s/f", kDataBlockSize + 10, 91)));  // past the block
    EXPECT_FALSE(Admitted(window, Ask(L"/s/f", kDataBlockSize + 100, 1)));  // past the file
    EXPECT_FALSE(Admitted(window, Ask(L"/s/g", 0, 1)));                     // never sent
    EXPECT_FALSE(Admitted(window, Ask(L"/s/f", 0, 0)));
    EXPECT_FALSE(Admitted(window, Ask(L"/s/f", 0, kDataBlockSize + 1)));
    EXPECT_EQ(window.Waiting(), 2u);
    EXPECT_EQ(window.Request(Ask(L"/s/g", 7, 1)),
              "Refused block retry request for '/s/g' at offset 7: no such block waits for the guest's confirmation");
}

// A block leaves once the restored bytes cover it and every block sent before it.
TEST(RetryWindow, ConfirmedBytesLetBlocksGo) {
    CLinuxFlrRetryWindow window;
    window.Sent(L"/s/a", 0, 1000);
    window.Sent(L"/s/b", 0, 500);
    window.Sent(L"/s/b", 500, 500);
    window.Confirmed(1499);
    EXPECT_EQ(window.Blocks(), 2u);
    EXPECT_FALSE(Admitted(window, Ask(L"/s/a", 0, 1000)));
    EXPECT_TRUE(Admitted(window, Ask(L"/s/b", 0, 500)));
    window.Confirmed(1000);  // never backwards
    EXPECT_EQ(window.Blocks(), 2u);
    window.Confirmed(2000);
    EXPECT_EQ(window.Blocks(), 0u);
    EXPECT_EQ(window.Files(), 0u);
    // A request admitted earlier still waits; the block sent again may be asked for again.
    EXPECT_EQ(window.Waiting(), 1u);
    window.Sent(L"/s/b", 0, 500);
    window.Confirmed(2499);
    EXPECT_TRUE(Admitted(window, Ask(L"/s/b", 0, 500, 2)));
}

// A guest that confirms nothing leaves only the latest blocks, by count and by the
// length of their paths.
TEST(RetryWindow, BoundedWithoutConfirmations) {
    CLinuxFlrRetryWindow byCount(4, 1 << 20);
    for (unsigned long i = 0; i < 10; ++i) byCount.Sent(L"/s/f", i * 10, 10);
    EXPECT_EQ(byCount.Blocks(), 4u);
    EXPECT_FALSE(Admitted(byCount, Ask(L"/s/f", 50, 10)));
    EXPECT_TRUE(Admitted(byCount, Ask(L"/s/f", 60, 10)));

    CLinuxFlrRetryWindow byPaths(1000, 100);
    const std::wstring longName(40, L'x');
    for (int i = 0; i < 10; ++i) byPaths.Sent(L"/" + std::to_wstring(i) + longName, 0, 10);
    EXPECT_EQ(byPaths.Files(), 2u);
    EXPECT_EQ(byPaths.Blocks(), 2u);
    const std::string gone = byPaths.Request(Ask(L"/7" + longName, 0, 10));
    EXPECT_NE(gone.find("no such block waits"), std::string::npos) << gone;
}

// Requests for one block merge in the place of the first: the later range and target
// path, the higher try number; other blocks keep their order.
TEST(RetryWindow, RequestsForOneBlockMerge) {
    CLinuxFlrRetryWindow window;
    window.Sent(L"/s/f", 0, 4096);
    window.Sent(L"/s/g", 0, 4096);
    EXPECT_TRUE(Admitted(window, Ask(L"/s/f", 0, 4096, 3, L"/t/f")));
    EXPECT_TRUE(Admitted(window, Ask(L"/s/g", 0, 4096, 1, L"/t/g")));
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(Admitted(window, Ask(L"/s/f", 100, 50, 1, L"/t/f.RESTORED-x")));
    EXPECT_EQ(window.Waiting(), 2u);
    auto first = window.Pop();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->SourcePath(), L"/s/f");
    EXPECT_EQ(first->TargetPath(), L"/t/f.RESTORED-x");
    EXPECT_EQ(first->Offset(), 100u);
    EXPECT_EQ(first->Size(), 50);
    EXPECT_EQ(first->TryNumber(), 3);
    EXPECT_EQ(window.Pop()->SourcePath(), L"/s/g");
    EXPECT_EQ(window.Pop(), nullptr);
}

// The waiting requests are bounded too: by count, and by the paths the guest sends.
TEST(RetryWindow, WaitingRequestsAreBounded) {
    CLinuxFlrRetryWindow window(3, 1 << 20);
    for (unsigned long i = 0; i < 3; ++i) window.Sent(L"/s/f", i * 10, 10);
    for (unsigned long i = 0; i < 3; ++i) EXPECT_TRUE(Admitted(window, Ask(L"/s/f", i * 10, 10)));
    window.Sent(L"/s/f", 30, 10);
    EXPECT_EQ(window.Request(Ask(L"/s/f", 30, 10)),
              "Refused block retry request for '/s/f' at offset 30: too many block retry requests are waiting");
    EXPECT_TRUE(Admitted(window, Ask(L"/s/f", 20, 10, 2)));  // a merge still goes

    CLinuxFlrRetryWindow paths(100, 1000);
    paths.Sent(L"/s/f", 0, 10);
    paths.Sent(L"/s/f", 10, 10);
    EXPECT_TRUE(Admitted(paths, Ask(L"/s/f", 0, 10, 1, std::wstring(100, L't'))));
    EXPECT_FALSE(Admitted(paths, Ask(L"/s/f", 10, 10, 1, std::wstring(200, L't'))));
}

}  // namespace

namespace {

filesys::file_stamp_t Stamp(unsigned long size, long mtime) {
    filesys::file_stamp_t stamp;
    stamp.size = size;
    stamp.mtimeSec = mtime;
    return stamp;
}

}  // namespace

// A request hands out the stamp of the latest send of its file, the one the guest's
// copy came from.
TEST(RetryWindow, ARequestCarriesTheStampOfItsFilesSend) {
    CLinuxFlrRetryWindow window;
    const auto first = Stamp(10, 1);
    const auto second = Stamp(20, 2);
    window.Sent(L"/s/f", 0, 10, &first);
    window.Sent(L"/s/g", 0, 10);  // no stamp given
    ASSERT_TRUE(Admitted(window, Ask(L"/s/f", 0, 10)));
    ASSERT_TRUE(Admitted(window, Ask(L"/s/g", 0, 10)));
    std::optional<filesys::file_stamp_t> stamp;
    ASSERT_TRUE(window.Pop(&stamp));
    EXPECT_EQ(stamp, first);
    ASSERT_TRUE(window.Pop(&stamp));
    EXPECT_FALSE(stamp.has_value());
    window.Sent(L"/s/f", 10, 10, &second);
    ASSERT_TRUE(Admitted(window, Ask(L"/s/f", 0, 10)));
    ASSERT_TRUE(window.Pop(&stamp));
    EXPECT_EQ(stamp, second);
}

// A copy being withdrawn takes its requests with it, those waiting and those that come
// until the guest confirms; the confirmation gives the bytes the guest was still
// missing of that copy: asked for and not sent again.
TEST(RetryWindow, AWithdrawnCopyIsNeverServedAndItsMissingBytesAreTold) {
    CLinuxFlrRetryWindow window;
    for (unsigned long b = 0; b < 4; ++b) window.Sent(L"/s/f", b * 100, 100);
    window.Sent(L"/s/g", 0, 100);
    ASSERT_TRUE(Admitted(window, Ask(L"/s/f", 0, 100)));
    ASSERT_TRUE(Admitted(window, Ask(L"/s/f", 100, 100)));
    ASSERT_TRUE(Admitted(window, Ask(L"/s/g", 0, 100)));
    ASSERT_EQ(window.Pop()->Offset(), 0u);
    window.Served(L"/s/f", 0);  // sent again: no longer missing
    window.Withdrawn(L"/s/f");
    EXPECT_EQ(window.Waiting(), 1u) << "only /s/g's request is left";
    ASSERT_TRUE(Admitted(window, Ask(L"/s/f", 300, 50)));  // read after the withdrawal
    EXPECT_EQ(window.Pop()->SourcePath(), L"/s/g");
    EXPECT_EQ(window.Pop(), nullptr);
    EXPECT_EQ(window.WithdrawConfirmed(L"/s/f"), 150);
    EXPECT_EQ(window.WithdrawConfirmed(L"/s/f"), 0) << "nothing more was withdrawn";
    // The next copy's requests are queued again.
    ASSERT_TRUE(Admitted(window, Ask(L"/s/f", 200, 100)));
    EXPECT_EQ(window.Pop()->Offset(), 200u);
}
