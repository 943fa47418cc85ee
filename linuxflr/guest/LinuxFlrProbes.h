#pragma once
// Guest side: the answers to ProbeFile and the prepared copies of block-delta.
//
// A probe is answered on the completion thread, in the order of the probes: what stands
// at the path is looked at through the connection's disk writer (nothing is created)
// and compared with the probe. A file that differs and for which block digests are
// wanted gets a prepared copy: an unnamed file beside it into which a helper of its own
// (two threads: one copies the first bytes of the existing file ahead, the other reads
// the copy back behind it and digests it block by block) sends the digests as they are
// taken, so that the completion thread goes on. The
// file's RestoreFile then takes the copy (Take) and is built in it.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/DiskWriter.h"
#include "platform/PreparedCopy.h"
#include "platform/Synch.h"

namespace filerestore::linuxflr {

class CLinuxFlrChainCommand;
class CLinuxFlrEventProducer;
struct SLinuxFlrProbe;

class CLinuxFlrProbes {
public:
    // Prepared copies kept at most at a time.
    static constexpr std::size_t kMaxCopies = 8;

    // `stop` ends the helper threads early (the connection's trigger).
    CLinuxFlrProbes(std::shared_ptr<filesys::CDiskWriter> writer, std::shared_ptr<CLinuxFlrEventProducer> events,
                    std::shared_ptr<synch::CTrigger> stop);
    // Drops every copy; the helper threads end first.
    ~CLinuxFlrProbes();
    CLinuxFlrProbes(const CLinuxFlrProbes&) = delete;
    CLinuxFlrProbes& operator=(const CLinuxFlrProbes&) = delete;

    // Answers one ProbeFile command (the item path as sent; `path` where it is looked at)
    // with its ProbeAnswer event; returns the answer.
    int Answer(const CLinuxFlrChainCommand& command, const std::string& path);

    // A prepared copy and how many of its first bytes hold the existing file's.
    struct STaken {
        std::unique_ptr<filesys::CPreparedCopy> copy;
        std::int64_t copied = 0;
    };
    // The copy prepared for `itemPath`, once its helper thread has ended; no copy when
    // none was prepared or the helper was stopped. The copy is no longer kept.
    STaken Take(const std::wstring& itemPath);
    // Drops every copy not taken (new settings, the connection's end).
    void DropAll();

private:
    struct SJob;
    // Whether the file at `look` is what the probe announces (its contents too, with the
    // content digest).
    bool UpToDate(const SLinuxFlrProbe& probe, const filesys::CDiskWriter::SLook& look) const;
    bool SameContents(const SLinuxFlrProbe& probe, const filesys::CDiskWriter::SLook& look) const;
    // Prepares the copy for a changed file and starts its helper; false when it cannot be.
    bool Prepare(const std::wstring& itemPath, const SLinuxFlrProbe& probe, const filesys::CDiskWriter::SLook& look,
                 std::int64_t& digested);
    // The helper: copies and digests `job`'s blocks, sending their digests.
    static void CopyAndDigest(SJob& job, CLinuxFlrEventProducer& events, const synch::CTrigger& stop,
                              const std::stop_token& token);

    std::shared_ptr<filesys::CDiskWriter> _writer;
    std::shared_ptr<CLinuxFlrEventProducer> _events;
    std::shared_ptr<synch::CTrigger> _stop;
    std::map<std::wstring, std::unique_ptr<SJob>> _jobs;
};

}  // namespace filerestore::linuxflr
