#pragma once
// The negotiated protocol extension (docs/protocol-extension.md): its version, feature
// bits and limits, the options a host chooses for a restore operation, the reports of
// where each item went, and the appliance side's record of what was agreed.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <string>
#include <vector>
#include "platform/Mutex.h"

namespace filerestore::linuxflr {

namespace EExtension {
// TaskSettings flag bit that offers the extension; a plain guest ignores it.
const long OfferFlag = 4;
// Version of the extension that this library speaks.
const int Version = 1;
// Feature bits of ExtensionAnswer and ExtensionSelect.
const long SymlinkMeta = 1;  // RestoreSymlinkMeta: a link's owner and times
const long HardLink = 2;     // RestoreHardLink
const long ItemReport = 4;   // ItemRestored events
const long Abandon = 8;      // AbandonFile command, ItemAbandoned event
const long Holes = 16;       // DataHole: a file's holes without their zeros
const long SpecialFiles = 32;     // RestoreSpecial: FIFOs, sockets, devices
const long LinkXattrs = 64;       // the xattrs of RestoreSymlinkMeta set on the link
const long LinkHardLinks = 128;   // RestoreHardLink whose first path is a symbolic link
const long CrossRequestLinks = 256;  // RestoreHardLink to a first path of an earlier request
const long ItemFailure = 512;     // ItemFailed: an item the guest cannot make is named and passed
const long ExistingTarget = 1024;  // the folder of a request's first item must exist; none is created
const long FileFailure = 2048;     // FileFailed: a file the guest cannot make is named and passed
const long Update = 4096;          // ProbeFile, ProbeAnswer, ItemUpToDate: what is already there is not sent
const long BlockDelta = 8192;      // BlockDigests, DataSame: a changed file sends only its changed blocks
// What the appliance side of this library knows and may choose.
const long AllFeatures = SymlinkMeta | HardLink | ItemReport | Abandon | Holes | SpecialFiles | LinkXattrs |
                         LinkHardLinks | CrossRequestLinks | ItemFailure | ExistingTarget | FileFailure | Update |
                         BlockDelta;
// What the guest side of this library carries out, announced in its answer.
const long GuestFeatures = AllFeatures;
// Longest reason text of AbandonFile and ItemAbandoned, in bytes.
const int MaxReasonBytes = 4096;
// How long the appliance waits for the answer before the first item of a connection.
const int AnswerWaitMs = 3000;
}  // namespace EExtension

class CLinuxFlrStream;

// The reason text of AbandonFile and ItemAbandoned: an AString of at most
// EExtension::MaxReasonBytes bytes. Writing cuts a longer text at a character boundary;
// reading refuses a longer length before it allocates.
void WriteReasonText(CLinuxFlrStream& stream, const std::string& reason);
std::string ReadReasonText(CLinuxFlrStream& stream);

// Kind and outcome of an item report, as ItemRestored carries them.
namespace EItemKind {
const int Folder = 0;
const int File = 1;
const int Symlink = 2;
const int HardLink = 3;
const int Special = 4;  // FIFO, socket or device; only with special-files chosen
const int FolderMetadata = 5;  // ItemFailed only: the folder exists, its metadata is not applied
}  // namespace EItemKind
namespace EItemOutcome {
const int New = 0;        // nothing was at the path
const int Replaced = 1;   // an existing item was overwritten (or a folder merged into)
const int Renamed = 2;    // an existing item was kept; the restored one got a new name
const int Abandoned = 3;  // not restored; the reason says why
const int UpToDate = 4;   // already there as the source has it; left alone, nothing sent
}  // namespace EItemOutcome

// Answer of a ProbeAnswer event.
namespace EProbeAnswer {
const int Send = 0;               // the appliance sends the file as without update
const int UpToDate = 1;           // already there; nothing more of the file is sent
const int SendChangedBlocks = 2;  // block-delta: BlockDigests follow
}  // namespace EProbeAnswer
// Most digests one BlockDigests event carries; the bytes of block data one digest covers.
const int MaxDigestsPerEvent = 1024;
const long DigestBlockBytes = 1048576;

// What the host chooses for one restore operation.
struct SLinuxFlrRestoreOptions {
    // Offer the extension in every TaskSettings; false speaks the plain protocol only.
    bool offerExtension = false;
    // A source file that cannot be read, or that vanished since the walk, is abandoned
    // and the restore goes on; otherwise the first such failure ends the restore.
    bool keepGoing = false;
    // Keep a report of every restored item for CLinuxFlrManager::TakeItemReports.
    bool collectItemReports = false;
    // The folder above each request's first item must exist on the target: the guest
    // refuses the request instead of creating the missing folders (when it can).
    bool existingTarget = false;
    // Files already at their target path with the source's size, modification time,
    // mode and owner are not sent (update); with `checksum` their contents must match
    // too (a digest of the whole file, read on both sides).
    bool update = false;
    bool checksum = false;
    // With update: a file of at least `deltaMinBytes` that exists at its target path
    // with other contents sends only the 1 MiB blocks whose digests differ from those
    // of the existing file (block-delta).
    bool delta = false;
    long deltaMinBytes = 8L * 1024 * 1024;
    // Wait for the guest's answer to the offer; a plain guest never answers.
    int answerWaitMs = EExtension::AnswerWaitMs;
};

// Where one item went, or why it was abandoned.
struct SLinuxFlrItemReport {
    std::wstring itemPath;   // the item's path as the appliance sent it (target side)
    std::wstring finalPath;  // where the guest put it; empty when abandoned
    int kind = EItemKind::File;
    int outcome = EItemOutcome::New;
    std::string reason;      // for abandoned items
};

// Appliance side: what was offered, answered and chosen on one connection, and the
// item reports. Every operation locks; safe from any thread.
class CLinuxFlrExtensionState {
public:
    explicit CLinuxFlrExtensionState(SLinuxFlrRestoreOptions options) : _options(options) {}

    const SLinuxFlrRestoreOptions& Options() const { return _options; }

    // The event monitor: the guest's answer. False when one arrived before (refused).
    bool RecordAnswer(int version, long features);
    // The worker: waits up to `milliseconds` (in slices, returning early once `stop`
    // says so) for the answer; true when it has arrived.
    template <typename Stop>
    bool WaitAnswer(int milliseconds, Stop stop);
    // The worker, once per connection: fixes the features used from now on, those both
    // sides know (none when the answer is missing or of a version below 1; item reports
    // only when the host collects them), and returns them.
    long Choose();
    // Whether the answer came and when it came whether it was too late (after Choose).
    bool Answered() const;
    bool Chosen() const;
    int AnswerVersion() const;
    long AnswerFeatures() const;
    // Features in use; 0 until Choose.
    long Features() const;
    bool Uses(long feature) const { return (Features() & feature) != 0; }

    // Reports. Items reported by the guest are kept only when the host collects them,
    // and no more of them on the connection than `limit` (what the guest can know of):
    // false once a report is left out for that. Abandoned items are always kept (their
    // number is that of the failures).
    bool AddReport(SLinuxFlrItemReport report, long limit);
    // A report of the appliance's own (a file the guest answered up to date): kept when
    // the host collects reports, and not counted against the guest's limit.
    void AddOwnReport(SLinuxFlrItemReport report);
    void AddAbandoned(SLinuxFlrItemReport report);
    std::vector<SLinuxFlrItemReport> TakeReports();
    std::vector<SLinuxFlrItemReport> Abandoned() const;

    // "symlink-meta, hard-link, item-report, abandon, holes, ..." for the bits set; "none"
    // for 0.
    static std::string FeatureNames(long features);

private:
    const SLinuxFlrRestoreOptions _options;
    mutable synch::CMutex _mutex;
    std::condition_variable _answerArrived;
    bool _answered GUARDED_BY(_mutex) = false;
    bool _chosen GUARDED_BY(_mutex) = false;
    int _answerVersion GUARDED_BY(_mutex) = 0;
    long _answerFeatures GUARDED_BY(_mutex) = 0;
    long _features GUARDED_BY(_mutex) = 0;
    std::vector<SLinuxFlrItemReport> _reports GUARDED_BY(_mutex);
    long _reportsAdded GUARDED_BY(_mutex) = 0;  // guest reports kept on the connection
    std::vector<SLinuxFlrItemReport> _abandoned GUARDED_BY(_mutex);
};

template <typename Stop>
bool CLinuxFlrExtensionState::WaitAnswer(int milliseconds, Stop stop) {
    const auto slice = std::chrono::milliseconds(50);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    synch::CMutexLock lock(_mutex);
    while (!_answered && !stop()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) break;
        _answerArrived.wait_until(lock.Native(), std::min(end, now + slice), [this]() REQUIRES(_mutex) { return _answered; });
    }
    return _answered;
}

}  // namespace filerestore::linuxflr
