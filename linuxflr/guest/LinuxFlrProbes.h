#pragma once
// Guest side: the answers to ProbeFile and the prepared copies of block-delta.
//
// Probes are answered in their order: what stands at the path is looked at on the
// completion thread through the connection's disk writer (nothing is created) and
// compared with the probe; a file whose contents must be compared too is read and
// digested on a thread of its own (at most kContentReaders at once), and the answers
// after it wait until its answer has gone out. A file that differs and for which block digests are
// wanted gets a prepared copy: an unnamed file beside it into which a helper of its own
// (two threads: one copies the first bytes of the existing file ahead, the other reads
// the copy back behind it and digests it block by block) sends the digests as they are
// taken, so that the completion thread goes on. The
// file's RestoreFile then takes the copy (Take) and is built in it.
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/DiskWriter.h"
#include "platform/Mutex.h"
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
    // Files read for their content digests at once.
    static constexpr std::size_t kContentReaders = 4;

    // `stop` ends the helper threads early (the connection's trigger).
    CLinuxFlrProbes(std::shared_ptr<filesys::CDiskWriter> writer, std::shared_ptr<CLinuxFlrEventProducer> events,
                    std::shared_ptr<synch::CTrigger> stop);
    // Drops every copy; the helper threads end first.
    ~CLinuxFlrProbes();
    CLinuxFlrProbes(const CLinuxFlrProbes&) = delete;
    CLinuxFlrProbes& operator=(const CLinuxFlrProbes&) = delete;

    // Answers one ProbeFile command (the item path as sent; `path` where it is looked at)
    // with its ProbeAnswer event, now or, behind a content digest still being taken, once
    // the answers before it have gone out.
    void Answer(const CLinuxFlrChainCommand& command, const std::string& path);

    // A prepared copy and how many of its first bytes hold the existing file's.
    struct STaken {
        std::unique_ptr<filesys::CPreparedCopy> copy;
        std::int64_t copied = 0;
    };
    // The copy prepared for `itemPath`, once its helper thread has ended; no copy when
    // none was prepared or the helper was stopped. The copy is no longer kept.
    STaken Take(const std::wstring& itemPath);
    // Waits for the content digests being taken: every answer has gone out.
    void WaitForAnswers();
    // Waits for the content digests being taken (their answers go out), then drops every
    // copy not taken (new settings, the connection's end).
    void DropAll();

private:
    struct SJob;
    // An answer not sent yet, in the order of the probes.
    struct SPending {
        std::wstring itemPath;
        std::string path;
        int answer = 0;
        std::int64_t digested = 0;
        bool ready = false;
        std::unique_ptr<SJob> job;  // answer 2: its copy, digested once the answer is out
    };
    // The answer to a probe of what Look found; on any thread.
    void Decide(SPending& pending, const SLinuxFlrProbe& probe, const filesys::CDiskWriter::SLook& look);
    // Sends the answers at the front that are ready, and starts their copies' helpers.
    void SendReady() REQUIRES(_mutex);
    // A copy no longer kept, off the counts.
    void Release(const SJob& job) REQUIRES(_mutex);
    // Whether the file at `look` is what the probe announces (its contents too, with the
    // content digest).
    bool SameMetadata(const SLinuxFlrProbe& probe, const filesys::CDiskWriter::SLook& look) const;
    bool SameContents(const SLinuxFlrProbe& probe, const filesys::CDiskWriter::SLook& look) const;
    // Prepares the copy for a changed file; null when it cannot be.
    std::unique_ptr<SJob> Prepare(const std::wstring& itemPath, const SLinuxFlrProbe& probe,
                                  const filesys::CDiskWriter::SLook& look);
    // The helper: copies and digests `job`'s blocks, sending their digests.
    static void CopyAndDigest(SJob& job, CLinuxFlrEventProducer& events, const synch::CTrigger& stop,
                              const std::stop_token& token);

    std::shared_ptr<filesys::CDiskWriter> _writer;
    std::shared_ptr<CLinuxFlrEventProducer> _events;
    std::shared_ptr<synch::CTrigger> _stop;
    synch::CMutex _mutex;
    std::deque<std::shared_ptr<SPending>> _pending GUARDED_BY(_mutex);
    std::map<std::wstring, std::unique_ptr<SJob>> _jobs GUARDED_BY(_mutex);
    std::size_t _copies GUARDED_BY(_mutex) = 0;  // in _jobs and in _pending
    std::int64_t _copyBytes GUARDED_BY(_mutex) = 0;  // their bytes
    std::deque<std::jthread> _readers;  // content digests being taken (completion thread only)
};

}  // namespace filerestore::linuxflr
