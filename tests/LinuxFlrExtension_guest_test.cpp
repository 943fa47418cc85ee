// The protocol extension on the guest side: the answer to the first offer, silence
// towards an appliance that does not offer, and the extension's codes refused where the
// negotiation has not made room for them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "GuestSession.h"
#include "linuxflr/LinuxFlrExtension.h"

using namespace guest_test;
namespace EExtension = filerestore::linuxflr::EExtension;

namespace {

class GuestExtension : public ::testing::Test {
public:
    std::vector<GuestEvent> Run(const std::function<void(GuestCommandWriter&)>& send) {
        GuestSession session;
        send(session.Writer());
        auto events = session.Finish();
        EXPECT_TRUE(session.WaitDone());
        return events;
    }
    std::wstring W(const std::string& rest) const { return dir.W(rest); }

    LogCapture log;
    TempDir dir;
};

}  // namespace

// The first offer is answered at once, before anything else the guest sends; later
// offers are not answered, and the items restore as in the plain protocol.
TEST_F(GuestExtension, AnswersTheFirstOfferOnly) {
    const auto events = Run([&](GuestCommandWriter& w) {
        w.TaskSettingsFlags(EExtension::OfferFlag, L"T");
        w.Folder(W("a"));
        w.TaskSettingsFlags(1 | EExtension::OfferFlag, L"T");
        w.Folder(W("b"));
    });
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].code, EEvent::ExtensionAnswer);
    EXPECT_EQ(events[0].version, EExtension::Version);
    EXPECT_EQ(events[0].features, EExtension::GuestFeatures);
    EXPECT_EQ(OfCode(events, EEvent::ExtensionAnswer).size(), 1u);
    EXPECT_EQ(Totals(events).folders, 2);
    EXPECT_TRUE(IsDir(dir / "a") && IsDir(dir / "b"));
}

// An appliance that does not offer hears nothing new, whatever other bits it sets.
TEST_F(GuestExtension, SilentWithoutTheOffer) {
    const auto events = Run([&](GuestCommandWriter& w) {
        w.TaskSettingsFlags(2 | 8 | 0x100, L"T");
        w.Folder(W("a"));
    });
    for (const auto& e : events) EXPECT_TRUE(e.code == EEvent::Stat || e.code == EEvent::Exit) << e.code;
    EXPECT_EQ(Totals(events).folders, 1);
}

// The extension's codes where the negotiation gives them no meaning end the connection
// as any unknown code does; a choice the guest cannot honour ends it with its reason.
TEST_F(GuestExtension, RefusesCodesAndChoicesItHasNotAgreedTo) {
    struct Case {
        const char* name;
        std::function<void(GuestCommandWriter&, const GuestExtension&)> send;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"select without offer",
         [](GuestCommandWriter& w, const GuestExtension&) {
             w.TaskSettings(false, L"T");
             w.ExtensionSelect(1, 0);
         },
         "(Guest) Unexpected Linux FLR protocol command '64'"},
        {"hard link before select",
         [](GuestCommandWriter& w, const GuestExtension& t) {
             w.TaskSettingsFlags(EExtension::OfferFlag, L"T");
             w.HardLink(t.W("b"), t.W("a"));
         },
         "(Guest) Unexpected Linux FLR protocol command '65'"},
        {"abandon before select",
         [](GuestCommandWriter& w, const GuestExtension& t) {
             w.TaskSettingsFlags(EExtension::OfferFlag, L"T");
             w.AbandonFile(t.W("f"), "gone");
         },
         "(Guest) Unexpected Linux FLR protocol command '67'"},
        {"other version",
         [](GuestCommandWriter& w, const GuestExtension&) {
             w.TaskSettingsFlags(EExtension::OfferFlag, L"T");
             w.ExtensionSelect(2, 0);
         },
         "(Guest) Unsupported Linux FLR protocol extension version '2'"},
        {"features not answered",
         [](GuestCommandWriter& w, const GuestExtension&) {
             w.TaskSettingsFlags(EExtension::OfferFlag, L"T");
             w.ExtensionSelect(1, 0x10);
         },
         "(Guest) Unsupported Linux FLR protocol extension features '16'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GuestSession session;
        c.send(session.Writer(), *this);
        const auto events = session.EventsUntilExit();
        const auto exceptions = OfCode(events, EEvent::Exception);
        ASSERT_EQ(exceptions.size(), 1u);
        EXPECT_EQ(exceptions[0].text, c.text);
        EXPECT_TRUE(session.WaitDone());
    }
}
