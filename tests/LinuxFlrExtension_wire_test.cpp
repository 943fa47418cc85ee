// The protocol extension's messages byte for byte, as docs/protocol-extension.md shows
// them, from the real writers; and the bounds of its readers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "ApplianceTestGuest.h"
#include "WireTestUtil.h"
#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/appliance/LinuxFlrContext.h"
#include "linuxflr/guest/LinuxFlrEventProducer.h"
#include "linuxflr/wire/LinuxFlrExtension.h"
#include "linuxflr/wire/LinuxFlrItemMeta.h"
#include "linuxflr/appliance/LinuxFlrTaskBlockSerialize.h"
#include "linuxflr/LinuxFlrWorkerState.h"
#include "platform/RuntimeExc.h"

using namespace filerestore::linuxflr;
using wiretest::ByteStream;
using wiretest::Bytes;

namespace {

// "01 0F A0" -> {0x01, 0x0F, 0xA0}
Bytes Hex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

struct Serializer {
    ByteStream raw;
    std::shared_ptr<CLinuxFlrContext> context = CLinuxFlrContext::Create(appliancetest::MakeMapping(), raw, false, false);
    std::shared_ptr<CLinuxFlrTaskBlockSerialize> task = std::make_shared<CLinuxFlrTaskBlockSerialize>(
        synch::CTrigger::Create(), context, std::make_shared<CLinuxFlrTaskBlockSerialize::queue_t>());
};

std::shared_ptr<CLinuxFlrItemMeta> LinkMeta() {
    util::CFileInfo info;
    info.mode = 0120777;
    info.uid = 1000;
    info.gid = 1000;
    info.atimeSec = 1500000000;
    info.mtimeSec = 1500000000;
    info.mtimeNsec = 250000000;
    return std::make_shared<CLinuxFlrItemMeta>(info, util::CPosixAclValue());
}

}  // namespace

// The commands of the document's examples; the link commands count one file each.
TEST(LinuxFlrExtensionWire, CommandsAsDocumented) {
    struct Case {
        const char* name;
        std::function<void(CLinuxFlrTaskBlockSerialize&)> send;
        std::string hex;
        long files;
    } cases[] = {
        {"ExtensionSelect", [](auto& t) { t.SendExtensionSelect(CLinuxFlrChainCommand::CreateExtensionSelect(0xF)); },
         "40 00 00 00 01 00 00 00 0F 00 00 00 00 00 00 00", 0},
        {"RestoreHardLink",
         [](auto& t) { t.SendRestoreHardLink(CLinuxFlrChainCommand::CreateRestoreHardLink(L"/b", L"/a")); },
         "41 00 00 00 02 00 00 00 2F 00 62 00 02 00 00 00 2F 00 61 00", 1},
        {"RestoreSymlinkMeta",
         [](auto& t) {
             t.SendRestoreSymlinkMeta(CLinuxFlrChainCommand::CreateRestoreSymlinkMeta(L"/l", L"a", LinkMeta()));
         },
         "42 00 00 00 02 00 00 00 2F 00 6C 00 01 00 00 00 61 00 31 00 00 00 01 FF A1 00 00 E8 03 00 00 E8 03 00 00 "
         "00 2F 68 59 00 00 00 00 00 00 00 00 00 00 00 00 00 2F 68 59 00 00 00 00 80 B2 E6 0E 00 00 00 00 00 00 00 00 "
         "09 00 00 00 01 00 00 00 00 00 00 00 00",
         1},
        {"AbandonFile",
         [](auto& t) { t.SendAbandonFile(CLinuxFlrChainCommand::CreateAbandonFile(L"/f", L"gone")); },
         "43 00 00 00 02 00 00 00 2F 00 66 00 04 00 00 00 67 6F 6E 65", 0},
        {"TaskSettings with the offer",
         [](auto& t) { t.SendTaskSettings(CLinuxFlrChainCommand::CreateTaskSettings(1L | EExtension::OfferFlag, L"")); },
         "07 00 00 00 05 00 00 00 00 00 00 00 00 00 00 00", 0},
    };
    for (const auto& c : cases) {
        Serializer s;
        c.send(*s.task);
        EXPECT_EQ(s.raw.written, Hex(c.hex)) << c.name;
        EXPECT_EQ(s.context->State()->FilesTransmitted(), c.files) << c.name;
    }
}

TEST(LinuxFlrExtensionWire, EventsAsDocumented) {
    struct Case {
        const char* name;
        std::function<void(CLinuxFlrEventProducer&)> send;
        std::string hex;
    } cases[] = {
        {"ExtensionAnswer", [](auto& p) { p.EventExtensionAnswer(1, 0xF); },
         "40 00 00 00 01 00 00 00 0F 00 00 00 00 00 00 00"},
        {"ItemRestored", [](auto& p) { p.EventItemRestored(L"/a", L"/b", EItemKind::File, EItemOutcome::Renamed); },
         "41 00 00 00 02 00 00 00 2F 00 61 00 02 00 00 00 2F 00 62 00 01 00 00 00 02 00 00 00"},
        {"ItemAbandoned", [](auto& p) { p.EventItemAbandoned(L"/f", "gone"); },
         "42 00 00 00 02 00 00 00 2F 00 66 00 04 00 00 00 67 6F 6E 65"},
        {"ItemFailed", [](auto& p) { p.EventItemFailed(L"/d", EItemKind::FolderMetadata, "full"); },
         "43 00 00 00 02 00 00 00 2F 00 64 00 05 00 00 00 04 00 00 00 66 75 6C 6C"},
        {"FileFailed", [](auto& p) { p.EventFileFailed(L"/f", 3L << 20, 1L << 20, "big"); },
         "44 00 00 00 02 00 00 00 2F 00 66 00 00 00 30 00 00 00 00 00 00 00 10 00 00 00 00 00 03 00 00 00 62 69 67"},
    };
    for (const auto& c : cases) {
        ByteStream raw;
        CLinuxFlrStream stream(raw);
        CLinuxFlrEventProducer producer(stream);
        c.send(producer);
        EXPECT_EQ(raw.written, Hex(c.hex)) << c.name;
    }
}

// Reasons: a long one is cut at a character boundary when written; a length above the
// bound is refused before anything is allocated or read.
TEST(LinuxFlrExtensionWire, ReasonTextIsBounded) {
    ByteStream raw;
    CLinuxFlrStream stream(raw);
    std::string reason(EExtension::MaxReasonBytes - 1, 'x');
    reason += "\xC3\xA9 and more";  // a two-byte character across the bound
    WriteReasonText(stream, reason);
    ASSERT_EQ(raw.written.size(), 4u + EExtension::MaxReasonBytes - 1);

    ByteStream in(wiretest::Concat({wiretest::LittleEndian(EExtension::MaxReasonBytes + 1), Bytes(8, 'x')}));
    CLinuxFlrStream reader(in);
    EXPECT_THROW(ReadReasonText(reader), exc::CRuntimeExc);
    EXPECT_EQ(in.position, 4u);
    ByteStream negative(wiretest::LittleEndian(-1));
    CLinuxFlrStream negativeReader(negative);
    EXPECT_THROW(ReadReasonText(negativeReader), exc::CRuntimeExc);
}
