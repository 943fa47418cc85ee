#include "linuxflr/wire/LinuxFlrExtension.h"

#include <utility>

#include "linuxflr/LinuxFlrStream.h"
#include "platform/RuntimeExc.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

void WriteReasonText(CLinuxFlrStream& stream, const std::string& reason) {
    std::size_t length = std::min(reason.size(), static_cast<std::size_t>(EExtension::MaxReasonBytes));
    // Never end inside a UTF-8 sequence.
    if (length < reason.size())
        while (length > 0 && (static_cast<unsigned char>(reason[length]) & 0xC0) == 0x80) --length;
    stream.WriteAString(length == reason.size() ? reason : reason.substr(0, length));
}

std::string ReadReasonText(CLinuxFlrStream& stream) {
    const int length = stream.ReadInt32();
    if (length < 0 || length > EExtension::MaxReasonBytes)
        throw exc::CRuntimeExc("Invalid reason length on the wire: " + util::str_from_int32(length));
    std::string text(static_cast<std::size_t>(length), '\0');
    if (length > 0) stream.Read(text.data(), length);
    return text;
}

bool CLinuxFlrExtensionState::RecordAnswer(int version, long features) {
    synch::CMutexLock lock(_mutex);
    if (_answered) return false;
    _answered = true;
    _answerVersion = version;
    _answerFeatures = features;
    _answerArrived.notify_all();
    return true;
}

long CLinuxFlrExtensionState::Choose() {
    synch::CMutexLock lock(_mutex);
    if (_chosen) return _features;
    _chosen = true;
    // A later version keeps the messages of the features this one knows; bits this
    // version does not know are left unused.
    // Item reports cost an event per item: asked for only when the host keeps them.
    long wanted = EExtension::AllFeatures;
    if (!_options.collectItemReports) wanted &= ~EExtension::ItemReport;
    // A guest that goes on past an item it cannot make: only when the host goes on too.
    if (!_options.keepGoing) wanted &= ~(EExtension::ItemFailure | EExtension::FileFailure);
    // Missing folders above the first item refused: only when the host asks.
    if (!_options.existingTarget) wanted &= ~EExtension::ExistingTarget;
    // What is already on the target is looked at only when the host asks; its blocks
    // only for a host that also asks for the delta.
    if (!_options.update) wanted &= ~(EExtension::Update | EExtension::BlockDelta);
    if (!_options.delta) wanted &= ~EExtension::BlockDelta;
    if (_answered && _answerVersion >= EExtension::Version) _features = _answerFeatures & wanted;
    // Block digests are answers to probes: nothing without update.
    if ((_features & EExtension::Update) == 0) _features &= ~EExtension::BlockDelta;
    return _features;
}

bool CLinuxFlrExtensionState::Answered() const {
    synch::CMutexLock lock(_mutex);
    return _answered;
}

bool CLinuxFlrExtensionState::Chosen() const {
    synch::CMutexLock lock(_mutex);
    return _chosen;
}

int CLinuxFlrExtensionState::AnswerVersion() const {
    synch::CMutexLock lock(_mutex);
    return _answerVersion;
}

long CLinuxFlrExtensionState::AnswerFeatures() const {
    synch::CMutexLock lock(_mutex);
    return _answerFeatures;
}

long CLinuxFlrExtensionState::Features() const {
    synch::CMutexLock lock(_mutex);
    return _features;
}

bool CLinuxFlrExtensionState::AddReport(SLinuxFlrItemReport report, long limit) {
    if (!_options.collectItemReports) return true;
    synch::CMutexLock lock(_mutex);
    if (_reportsAdded >= limit) return false;
    ++_reportsAdded;
    _reports.push_back(std::move(report));
    return true;
}

void CLinuxFlrExtensionState::AddOwnReport(SLinuxFlrItemReport report) {
    if (!_options.collectItemReports) return;
    synch::CMutexLock lock(_mutex);
    _reports.push_back(std::move(report));
}

void CLinuxFlrExtensionState::AddAbandoned(SLinuxFlrItemReport report) {
    report.outcome = EItemOutcome::Abandoned;
    synch::CMutexLock lock(_mutex);
    _abandoned.push_back(report);
    if (_options.collectItemReports) _reports.push_back(std::move(report));
}

std::vector<SLinuxFlrItemReport> CLinuxFlrExtensionState::TakeReports() {
    synch::CMutexLock lock(_mutex);
    std::vector<SLinuxFlrItemReport> taken;
    taken.swap(_reports);
    return taken;
}

std::vector<SLinuxFlrItemReport> CLinuxFlrExtensionState::Abandoned() const {
    synch::CMutexLock lock(_mutex);
    return _abandoned;
}

std::string CLinuxFlrExtensionState::FeatureNames(long features) {
    static const std::pair<long, const char*> kNames[] = {{EExtension::SymlinkMeta, "symlink-meta"},
                                                          {EExtension::HardLink, "hard-link"},
                                                          {EExtension::ItemReport, "item-report"},
                                                          {EExtension::Abandon, "abandon"},
                                                          {EExtension::Holes, "holes"},
                                                          {EExtension::SpecialFiles, "special-files"},
                                                          {EExtension::LinkXattrs, "link-xattrs"},
                                                          {EExtension::LinkHardLinks, "link-hard-links"},
                                                          {EExtension::CrossRequestLinks, "cross-request-links"},
                                                          {EExtension::ItemFailure, "item-failure"},
                                                          {EExtension::ExistingTarget, "existing-target"},
                                                          {EExtension::FileFailure, "file-failure"},
                                                          {EExtension::Update, "update"},
                                                          {EExtension::BlockDelta, "block-delta"}};
    std::string text;
    for (const auto& [bit, name] : kNames) {
        if ((features & bit) == 0) continue;
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text.empty() ? "none" : text;
}

}  // namespace filerestore::linuxflr
