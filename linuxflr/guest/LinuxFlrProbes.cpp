/*
 * Answers probes about existing files in the order they were asked, and builds for changed files a
 * partial copy whose block digests are sent after the answer. Answer queues an entry and fills it
 * through Decide, at once or on a reader thread; SendReady then sends finished entries from the
 * front and moves their jobs into the map that Take empties. One mutex guards the queue, the map
 * and the copy counts, while looking, reading and digesting run outside it. Reader threads are
 * started and joined without that mutex, so Answer, WaitForAnswers and DropAll must be called from
 * one thread.
 */
#include "linuxflr/guest/LinuxFlrProbes.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <exception>
#include <vector>

#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/guest/LinuxFlrEventProducer.h"
#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/wire/LinuxFlrExtension.h"
#include "linuxflr/wire/LinuxFlrMd5.h"
#include "platform/Logging.h"
#include "platform/RuntimeExc.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

namespace {

constexpr std::int64_t kBlock = DigestBlockBytes;
// MD5 yields 16 bytes, so digest n of a run starts at byte n * 16.
constexpr std::size_t kDigestBytes = 16;
// Digests a BlockDigests event carries at most, so that they flow while a big file is
// digested.
constexpr int kDigestsPerEvent = 64;
static_assert(kDigestsPerEvent <= MaxDigestsPerEvent);

}  // namespace

// A prepared copy with its helper thread. It is owned first by the pending answer, then by the
// map, and last by Take or DropAll; the helper holds a plain reference to it, so the object must
// stay at its heap address while the thread runs.
struct CLinuxFlrProbes::SJob {
    std::wstring itemPath;
    std::unique_ptr<filesys::CPreparedCopy> copy;
    filesys::CReadableFile source;
    // Length of the common prefix of the old and the announced file, fixed in Prepare before the
    // helper starts. It is the amount to copy, not a running count.
    std::int64_t copied = 0;
    // Set by the helper once the last digest has been handed over. It stays false after a stop or
    // a failed send, and Take then returns no copy.
    std::atomic<bool> completed{false};
    // Last: it ends (and is joined) before the copy and the source go.
    std::jthread worker;
};

CLinuxFlrProbes::CLinuxFlrProbes(std::shared_ptr<filesys::CDiskWriter> writer,
                                 std::shared_ptr<CLinuxFlrEventProducer> events, std::shared_ptr<synch::CTrigger> stop)
    : _writer(std::move(writer)), _events(std::move(events)), _stop(std::move(stop)) {}

// The helper and reader threads use this object's members, so they are joined here before any
// member is destroyed.
CLinuxFlrProbes::~CLinuxFlrProbes() { DropAll(); }

void CLinuxFlrProbes::Answer(const CLinuxFlrChainCommand& command, const std::string& path) {
    const SLinuxFlrProbe& probe = command.Probe();
    const filesys::CDiskWriter::SLook look = _writer->Look(path);
    auto pending = std::make_shared<SPending>();
    pending->itemPath = command.Path();
    pending->path = path;
    // Contents are worth reading only when the metadata already agree: a differing size or time
    // settles the answer without touching the data.
    const bool readContents = look.kind == filesys::CDiskWriter::EKind::File &&
                              (probe.flags & EProbeFlag::ContentDigest) != 0 && SameMetadata(probe, look);
    if (!readContents) {
        // Decide runs before the lock is taken because Prepare, which it may call, takes the same
        // mutex.
        Decide(*pending, probe, look);
        synch::CMutexLock lock(_mutex);
        pending->ready = true;
        _pending.push_back(std::move(pending));
        SendReady();
        return;
    }
    {
        // The entry is queued unready before its reader starts. That holds its place, so that
        // answers to later probes that finish sooner stay behind it.
        synch::CMutexLock lock(_mutex);
        _pending.push_back(pending);
    }
    // The answers before it need not wait for the read.
    _events->FlushStat();
    // Finished readers stay in the list until joined here or cleared, so its length bounds the
    // running ones. With four listed, a fifth probe waits for the oldest, even if a younger one is
    // already done.
    if (_readers.size() >= kContentReaders) {
        _readers.front().join();
        _readers.pop_front();
    }
    // The lambda shares ownership of the entry and copies the probe and the look, since the
    // command may be gone before the read ends.
    _readers.emplace_back([this, pending, probe, look] {
        try {
            Decide(*pending, probe, look);
        } catch (const std::exception& e) {
            logging::cli_log.info(std::string("[LinuxFLR] ") + e.what());
            // The entry must still become ready after a failure, or it would block the answers
            // queued behind it. Sending the whole file is the answer that needs nothing from the
            // old one.
            pending->answer = EProbeAnswer::Send;
        }
        // Sending may throw, and an exception that left the thread's function would terminate the
        // process.
        try {
            synch::CMutexLock lock(_mutex);
            pending->ready = true;
            SendReady();
        } catch (const std::exception& e) {
            // The connection is gone or going.
            logging::cli_log.info(std::string("[LinuxFLR] Probe answer not sent: ") + e.what());
        }
    });
}

// Starts from Send and improves on it only where the old file helps. Must be called without the
// mutex, and touches only its own entry, which no other thread reads until it is marked ready.
void CLinuxFlrProbes::Decide(SPending& pending, const SLinuxFlrProbe& probe, const filesys::CDiskWriter::SLook& look) {
    pending.answer = EProbeAnswer::Send;
    if (look.kind == filesys::CDiskWriter::EKind::File) {
        if (SameMetadata(probe, look) &&
            ((probe.flags & EProbeFlag::ContentDigest) == 0 || SameContents(probe, look))) {
            pending.answer = EProbeAnswer::UpToDate;
            _writer->RememberLooked(look);
        } else if ((probe.flags & EProbeFlag::BlockDigests) != 0) {
            // Prepare returns null when there is nothing to copy, no free slot or too little room;
            // the answer then stays Send.
            pending.job = Prepare(pending.itemPath, probe, look);
            if (pending.job) {
                pending.answer = EProbeAnswer::SendChangedBlocks;
                pending.digested = pending.job->copied;
            }
        }
    }
}

void CLinuxFlrProbes::SendReady() {
    // If A is still being read while B and C are ready, calls for B and C send nothing; the call
    // that makes A ready sends all three in order.
    while (!_pending.empty() && _pending.front()->ready) {
        std::shared_ptr<SPending> pending = std::move(_pending.front());
        _pending.pop_front();
        const int answer = pending->answer;
        if (logging::cli_log.enabled(logging::level_t::info))
            logging::cli_log.info("[LinuxFLR] Probe of '" + pending->path + "': " +
                                  (answer == EProbeAnswer::UpToDate ? std::string("up to date")
                                   : answer == EProbeAnswer::Send   ? std::string("send")
                                                                    : "send changed blocks of " +
                                                                        util::str_from_int64(pending->digested) + " bytes"));
        // A job may travel only with the answer that announces its digests. With another answer it
        // is dropped and its slot and bytes are given back.
        if (pending->job && answer != EProbeAnswer::SendChangedBlocks) {
            Release(*pending->job);
            pending->job.reset();
        }
        if (pending->job) {
            // A second probe of the same path replaces the first one's copy.
            auto earlier = _jobs.find(pending->itemPath);
            if (earlier != _jobs.end()) {
                // The stop request comes first because erasing the job joins its helper. That join
                // happens under the mutex, which works because the helper never takes it.
                earlier->second->worker.request_stop();
                Release(*earlier->second);
                _jobs.erase(earlier);
            }
        }
        _events->EventProbeAnswer(pending->itemPath, answer, pending->digested);
        if (!pending->job) continue;
        // The digests follow the answer.
        SJob& job = *pending->job;
        // Started only after the answer has been sent, so no digest can overtake it. The reference
        // stays valid when the pointer moves into the map below, as the job itself does not move.
        job.worker = std::jthread([&job, events = _events, stop = _stop](std::stop_token token) {
            CopyAndDigest(job, *events, *stop, token);
        });
        _jobs[pending->itemPath] = std::move(pending->job);
    }
}

bool CLinuxFlrProbes::SameMetadata(const SLinuxFlrProbe& probe, const filesys::CDiskWriter::SLook& look) const {
    const struct stat& st = look.st;
    // Times must match to the nanosecond. The mask drops the file type and keeps permission,
    // set-ID and sticky bits: 0100644 becomes 0644.
    if (st.st_size != probe.size || st.st_mtim.tv_sec != probe.mtimeSeconds ||
        st.st_mtim.tv_nsec != probe.mtimeNanoseconds ||
        (st.st_mode & 07777) != (static_cast<unsigned>(probe.mode) & 07777))
        return false;
    // An unprivileged guest could not have set them.
    return !_writer->Privileged() ||
           (st.st_uid == static_cast<uid_t>(probe.uid) && st.st_gid == static_cast<gid_t>(probe.gid));
}

// Digests the file block by block and compares the result with the probe's. A stop, a failed open
// or a read error counts as different, so that doubt leads to sending data rather than to skipping
// the file.
bool CLinuxFlrProbes::SameContents(const SLinuxFlrProbe& probe, const filesys::CDiskWriter::SLook& look) const {
    const filesys::CReadableFile file = _writer->OpenLooked(look);
    if (!file.IsOpen()) return false;
    std::vector<unsigned char> buffer(static_cast<std::size_t>(kBlock));
    try {
        CLinuxFlrMd5::CRunning md5;
        std::int64_t at = 0;
        for (;;) {
            // Checked before each block so that a large file does not hold up the end of the
            // connection.
            if (_stop->IsActive()) return false;
            const std::size_t got = file.ReadAt(at, buffer.data(), buffer.size());
            if (got == 0) break;
            md5.Update(buffer.data(), got);
            at += static_cast<std::int64_t>(got);
        }
        // A file that grew or shrank since it was looked at is not the one compared.
        if (at != look.st.st_size) return false;
        return md5.Final() == probe.digest;
    } catch (const std::exception& e) {
        logging::cli_log.info(std::string("[LinuxFLR] ") + e.what());
        return false;
    }
}

std::unique_ptr<CLinuxFlrProbes::SJob> CLinuxFlrProbes::Prepare(const std::wstring& itemPath,
                                                               const SLinuxFlrProbe& probe,
                                                               const filesys::CDiskWriter::SLook& look) {
    // Only the part both files have can be compared: an old file of 6 MB and a new one of 10 MB
    // give 6 MB, and an empty one on either side gives no copy.
    const std::int64_t copied = std::min<std::int64_t>(probe.size, look.st.st_size);
    if (copied < 1) return nullptr;
    {
        // The slot is claimed before the slow file work, so that readers preparing at the same
        // time cannot pass the limit together. The null returns further down give it back.
        synch::CMutexLock lock(_mutex);
        if (_copies >= kMaxCopies) return nullptr;
        ++_copies;
    }
    auto job = std::make_unique<SJob>();
    job->itemPath = itemPath;
    job->copied = copied;
    job->source = _writer->OpenLooked(look);
    if (job->source.IsOpen()) {
        try {
            job->copy = std::make_unique<filesys::CPreparedCopy>(look.folder, look.folderDev, look.folderIno, look.path);
        } catch (const std::exception& e) {
            // No unnamed files there: the file is sent whole.
            logging::cli_log.info(std::string("[LinuxFLR] ") + e.what());
        }
    }
    // Negative means unknown. With the free space unknown the room check below is passed over, and
    // an unknown size leaves just the configured minimum to keep.
    std::int64_t available = -1, size = -1;
    if (job->copy) job->copy->SpaceOfFolder(available, size);
    synch::CMutexLock lock(_mutex);
    // The copies must not fill the target: each one takes as much room as it holds
    // until its file replaces the old one (unless the file system shares the blocks).
    const std::int64_t keep = std::max(_writer->Options().copyMinFreeBytes, size / 20);
    // Check and reservation share one lock, so two copies cannot both claim the same room. On a
    // 100 GB file system with a smaller configured minimum, 5 GB must stay free: with 8 GB
    // available and 2 GB reserved, a copy of 1 GB is accepted and one of 2 GB refused.
    if (job->copy && (available < 0 || available - _copyBytes - copied >= keep)) {
        _copyBytes += copied;
        return job;
    }
    if (job->copy)
        logging::cli_log.info("[LinuxFLR] No prepared copy of '" + look.path + "': the file system keeps too little room");
    --_copies;
    return nullptr;
}

// Undoes what Prepare added for a job. It must run once for a job that leaves the map or is
// dropped, since a second call would take another job's share off the counts.
void CLinuxFlrProbes::Release(const SJob& job) {
    --_copies;
    _copyBytes -= job.copied;
}

namespace {

// How far the copy of a prepared copy has come: its copier thread copies ahead while
// the digests are taken behind it.
class CCopyProgress {
public:
    void Advance(std::int64_t to) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _copied = to;
        }
        // Notified after the lock is released, so that the woken thread does not run straight into
        // it.
        _moved.notify_all();
    }
    // Called after a failure or a stop too; otherwise the digesting side would keep waiting for
    // bytes that never come.
    void End() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _ended = true;
        }
        _moved.notify_all();
    }
    // Waits until `to` bytes are copied or the copy ended; gives up after a slice so that
    // the caller can look at its stop triggers. Returns how far the copy is.
    std::int64_t WaitFor(std::int64_t to, bool& ended) {
        // Both values are read under one lock and so belong together. A result below `to` with
        // `ended` false means just that the slice of 50 ms ran out.
        std::unique_lock<std::mutex> lock(_mutex);
        _moved.wait_for(lock, std::chrono::milliseconds(50), [&] { return _ended || _copied >= to; });
        ended = _ended;
        return _copied;
    }

private:
    std::mutex _mutex;
    std::condition_variable _moved;
    // Bytes copied without a gap from the start of the file.
    std::int64_t _copied = 0;
    bool _ended = false;
};

// Bytes the copier copies in one go.
constexpr std::int64_t kCopyChunk = 8 * kBlock;

}  // namespace

void CLinuxFlrProbes::CopyAndDigest(SJob& job, CLinuxFlrEventProducer& events, const synch::CTrigger& stop,
                                    const std::stop_token& token) {
    // Rounded up, so that a short last block counts: two and a half blocks give 3.
    const std::int64_t blocks = (job.copied + kBlock - 1) / kBlock;
    constexpr std::size_t kLanes = CLinuxFlrMd5::kLanes;
    auto stopped = [&] { return token.stop_requested() || stop.IsActive(); };
    // Declared before the copier, which uses it: on any return the copier is stopped and joined
    // first, and only then does this go.
    CCopyProgress progress;
    // The copier: a block that cannot be copied ends the copy there, and the blocks from
    // there on are unknown.
    std::jthread copier([&](std::stop_token own) {
        try {
            // Ends on its own token, set when the digesting side returns, as well as on the job's
            // token and the connection's trigger.
            for (std::int64_t at = 0; at < job.copied && !own.stop_requested() && !stopped();) {
                const std::int64_t length = std::min(kCopyChunk, job.copied - at);
                job.copy->CopyFrom(job.source, at, length);
                at += length;
                progress.Advance(at);
            }
        } catch (const std::exception& e) {
            logging::cli_log.info(std::string("[LinuxFLR] ") + e.what());
        }
        progress.End();
    });
    // One block a lane, no more than the file needs.
    const auto stride = static_cast<std::size_t>(std::min(kBlock, job.copied));
    // A file of 3 blocks gets at most 3 buffers, and one shorter than a block gets a single buffer
    // of its own length.
    std::vector<unsigned char> buffers(static_cast<std::size_t>(std::min<std::int64_t>(kLanes, blocks)) * stride);
    std::vector<unsigned char> pending;  // digests not sent yet
    pending.reserve(kDigestsPerEvent * kDigestBytes);
    // Number, within the file, of the block whose digest is first in `pending`.
    std::int64_t firstPending = 0;
    try {
        for (std::int64_t b = 0; b < blocks; b += static_cast<std::int64_t>(kLanes)) {
            const auto count = static_cast<std::size_t>(std::min<std::int64_t>(kLanes, blocks - b));
            const std::int64_t end = std::min(job.copied, (b + static_cast<std::int64_t>(count)) * kBlock);
            std::int64_t copied = 0;
            // Leaves the loop when this group is copied or the copier has ended. In the second
            // case `copied` may fall short of `end`, and the loop below takes just the blocks that
            // lie wholly within it.
            for (bool ended = false; copied < end && !ended;) {
                if (stopped()) return;
                copied = progress.WaitFor(end, ended);
            }
            std::array<unsigned char, kLanes * kDigestBytes> digests{};
            std::vector<CLinuxFlrMd5::SInput> inputs;
            for (std::size_t i = 0; i < count; ++i) {
                const std::int64_t offset = (b + static_cast<std::int64_t>(i)) * kBlock;
                const std::int64_t length = std::min(kBlock, job.copied - offset);
                if (offset + length > copied) break;  // not copied: unknown, 16 zero bytes
                unsigned char* buffer = buffers.data() + i * stride;
                try {
                    if (job.copy->ReadAt(offset, buffer, static_cast<std::size_t>(length)) !=
                        static_cast<std::size_t>(length))
                        break;
                } catch (const std::exception& e) {
                    logging::cli_log.info(std::string("[LinuxFLR] ") + e.what());
                    break;
                }
                // Each input names its own place in `digests`, so the result lands at the block's
                // position.
                inputs.push_back({buffer, static_cast<std::size_t>(length), digests.data() + i * kDigestBytes});
            }
            CLinuxFlrMd5::DigestMany(inputs);
            // The whole group is appended, skipped blocks included: leaving them out would shift
            // the block numbers of the digests that follow.
            pending.insert(pending.end(), digests.begin(), digests.begin() + static_cast<long>(count * kDigestBytes));
            const bool last = b + static_cast<std::int64_t>(count) >= blocks;
            // Full events go out at once and the remainder with the last group: 150 blocks give
            // events of 64, 64 and 22 digests, starting at blocks 0, 64 and 128.
            while (pending.size() >= kDigestsPerEvent * kDigestBytes || (last && !pending.empty())) {
                const int n = static_cast<int>(std::min<std::size_t>(pending.size() / kDigestBytes, kDigestsPerEvent));
                events.EventBlockDigests(job.itemPath, static_cast<long>(firstPending), n, pending.data());
                pending.erase(pending.begin(), pending.begin() + static_cast<long>(n) * static_cast<long>(kDigestBytes));
                firstPending += n;
            }
        }
        job.completed.store(true);
        logging::cli_log.info("[LinuxFLR] Digests of '" + util::str_w2utf8(job.itemPath) + "' sent (" +
                              util::str_from_int64(blocks) + " blocks)");
    } catch (const std::exception& e) {
        // The connection is gone or going: nothing more is sent.
        logging::cli_log.info(std::string("[LinuxFLR] Digests of '") + util::str_w2utf8(job.itemPath) +
                              "' not sent: " + e.what());
    }
}

// Takes the job out of the map under the lock but waits for its helper outside it, so that readers
// can go on sending answers meanwhile.
CLinuxFlrProbes::STaken CLinuxFlrProbes::Take(const std::wstring& itemPath) {
    STaken taken;
    std::unique_ptr<SJob> job;
    {
        synch::CMutexLock lock(_mutex);
        auto found = _jobs.find(itemPath);
        if (found == _jobs.end()) return taken;
        job = std::move(found->second);
        _jobs.erase(found);
        Release(*job);
    }
    if (job->worker.joinable()) {
        // The join may last as long as the digesting does, so the counts summed so far are sent
        // before it.
        _events->FlushStat();
        job->worker.join();
    }
    // Read after the join, so the value is final and the helper no longer uses the copy. When it
    // is false, the copy is dropped with the job.
    if (!job->completed.load()) return taken;
    taken.copy = std::move(job->copy);
    taken.copied = job->copied;
    return taken;
}

// Destroying a jthread requests a stop and joins it. The readers take no stop token, so they run
// to their end, or until the connection's trigger cuts the read short.
void CLinuxFlrProbes::WaitForAnswers() { _readers.clear(); }

void CLinuxFlrProbes::DropAll() {
    // Their answers go out first (or are dropped once the connection stops).
    WaitForAnswers();
    std::map<std::wstring, std::unique_ptr<SJob>> jobs;
    {
        synch::CMutexLock lock(_mutex);
        // Emptied in one step under the lock, so that the joins can happen after it is released.
        jobs.swap(_jobs);
        for (const auto& [path, job] : jobs) Release(*job);
    }
    // All helpers are asked to stop before the first is joined, so that they wind down at the same
    // time and not one after the other.
    for (auto& [path, job] : jobs)
        if (job->worker.joinable()) job->worker.request_stop();
    // The helpers end as the jobs go, outside the lock that their answers' senders take.
}

}  // namespace filerestore::linuxflr
