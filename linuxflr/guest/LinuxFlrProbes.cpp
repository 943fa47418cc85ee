#include "linuxflr/guest/LinuxFlrProbes.h"

#include <openssl/evp.h>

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
constexpr std::size_t kDigestBytes = 16;
// Digests a BlockDigests event carries at most, so that they flow while a big file is
// digested.
constexpr int kDigestsPerEvent = 64;
static_assert(kDigestsPerEvent <= MaxDigestsPerEvent);

struct SMdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

struct CLinuxFlrProbes::SJob {
    std::wstring itemPath;
    std::unique_ptr<filesys::CPreparedCopy> copy;
    filesys::CReadableFile source;
    std::int64_t copied = 0;
    std::atomic<bool> completed{false};
    // Last: it ends (and is joined) before the copy and the source go.
    std::jthread worker;
};

CLinuxFlrProbes::CLinuxFlrProbes(std::shared_ptr<filesys::CDiskWriter> writer,
                                 std::shared_ptr<CLinuxFlrEventProducer> events, std::shared_ptr<synch::CTrigger> stop)
    : _writer(std::move(writer)), _events(std::move(events)), _stop(std::move(stop)) {}

CLinuxFlrProbes::~CLinuxFlrProbes() { DropAll(); }

int CLinuxFlrProbes::Answer(const CLinuxFlrChainCommand& command, const std::string& path) {
    const SLinuxFlrProbe& probe = command.Probe();
    const filesys::CDiskWriter::SLook look = _writer->Look(path);
    int answer = EProbeAnswer::Send;
    std::int64_t digested = 0;
    if (look.kind == filesys::CDiskWriter::EKind::File) {
        if (UpToDate(probe, look)) {
            answer = EProbeAnswer::UpToDate;
            _writer->RememberLooked(look);
        } else if ((probe.flags & EProbeFlag::BlockDigests) != 0 && Prepare(command.Path(), probe, look, digested)) {
            answer = EProbeAnswer::SendChangedBlocks;
        }
    }
    if (logging::cli_log.enabled(logging::level_t::info))
        logging::cli_log.info("[LinuxFLR] Probe of '" + path + "': " +
                              (answer == EProbeAnswer::UpToDate ? std::string("up to date")
                               : answer == EProbeAnswer::Send   ? std::string("send")
                                                                : "send changed blocks of " +
                                                                    util::str_from_int64(digested) + " bytes"));
    _events->EventProbeAnswer(command.Path(), answer, digested);
    if (answer == EProbeAnswer::SendChangedBlocks) {
        // The digests follow the answer.
        SJob& job = *_jobs.at(command.Path());
        job.worker = std::jthread([&job, events = _events, stop = _stop](std::stop_token token) {
            CopyAndDigest(job, *events, *stop, token);
        });
    }
    return answer;
}

bool CLinuxFlrProbes::UpToDate(const SLinuxFlrProbe& probe, const filesys::CDiskWriter::SLook& look) const {
    const struct stat& st = look.st;
    if (st.st_size != probe.size || st.st_mtim.tv_sec != probe.mtimeSeconds ||
        st.st_mtim.tv_nsec != probe.mtimeNanoseconds ||
        (st.st_mode & 07777) != (static_cast<unsigned>(probe.mode) & 07777))
        return false;
    // An unprivileged guest could not have set them.
    if (_writer->Privileged() &&
        (st.st_uid != static_cast<uid_t>(probe.uid) || st.st_gid != static_cast<gid_t>(probe.gid)))
        return false;
    return (probe.flags & EProbeFlag::ContentDigest) == 0 || SameContents(probe, look);
}

bool CLinuxFlrProbes::SameContents(const SLinuxFlrProbe& probe, const filesys::CDiskWriter::SLook& look) const {
    const filesys::CReadableFile file = _writer->OpenLooked(look);
    if (!file.IsOpen()) return false;
    // The answers before this one need not wait for the read.
    _events->FlushStat();
    std::unique_ptr<EVP_MD_CTX, SMdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return false;
    std::vector<unsigned char> buffer(static_cast<std::size_t>(kBlock));
    try {
        std::int64_t at = 0;
        for (;;) {
            if (_stop->IsActive()) return false;
            const std::size_t got = file.ReadAt(at, buffer.data(), buffer.size());
            if (got == 0) break;
            if (EVP_DigestUpdate(ctx.get(), buffer.data(), got) != 1) return false;
            at += static_cast<std::int64_t>(got);
        }
        // A file that grew or shrank since it was looked at is not the one compared.
        if (at != look.st.st_size) return false;
    } catch (const std::exception& e) {
        logging::cli_log.info(std::string("[LinuxFLR] ") + e.what());
        return false;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != kDigestBytes) return false;
    return std::memcmp(digest.data(), probe.digest.data(), kDigestBytes) == 0;
}

bool CLinuxFlrProbes::Prepare(const std::wstring& itemPath, const SLinuxFlrProbe& probe,
                              const filesys::CDiskWriter::SLook& look, std::int64_t& digested) {
    // A second probe of the same path replaces the first one's copy.
    _jobs.erase(itemPath);
    const std::int64_t copied = std::min<std::int64_t>(probe.size, look.st.st_size);
    if (copied < 1 || _jobs.size() >= kMaxCopies) return false;
    auto job = std::make_unique<SJob>();
    job->itemPath = itemPath;
    job->copied = copied;
    job->source = _writer->OpenLooked(look);
    if (!job->source.IsOpen()) return false;
    try {
        job->copy = std::make_unique<filesys::CPreparedCopy>(look.folder, look.folderDev, look.folderIno, look.path);
    } catch (const std::exception& e) {
        // No unnamed files there: the file is sent whole.
        logging::cli_log.info(std::string("[LinuxFLR] ") + e.what());
        return false;
    }
    digested = copied;
    _jobs[itemPath] = std::move(job);
    return true;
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
        _moved.notify_all();
    }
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
        std::unique_lock<std::mutex> lock(_mutex);
        _moved.wait_for(lock, std::chrono::milliseconds(50), [&] { return _ended || _copied >= to; });
        ended = _ended;
        return _copied;
    }

private:
    std::mutex _mutex;
    std::condition_variable _moved;
    std::int64_t _copied = 0;
    bool _ended = false;
};

// Bytes the copier copies in one go.
constexpr std::int64_t kCopyChunk = 8 * kBlock;

}  // namespace

void CLinuxFlrProbes::CopyAndDigest(SJob& job, CLinuxFlrEventProducer& events, const synch::CTrigger& stop,
                                    const std::stop_token& token) {
    const std::int64_t blocks = (job.copied + kBlock - 1) / kBlock;
    constexpr std::size_t kLanes = CLinuxFlrMd5::kLanes;
    auto stopped = [&] { return token.stop_requested() || stop.IsActive(); };
    CCopyProgress progress;
    // The copier: a block that cannot be copied ends the copy there, and the blocks from
    // there on are unknown.
    std::jthread copier([&](std::stop_token own) {
        try {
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
    std::vector<unsigned char> buffers(static_cast<std::size_t>(std::min<std::int64_t>(kLanes, blocks)) * stride);
    std::vector<unsigned char> pending;  // digests not sent yet
    pending.reserve(kDigestsPerEvent * kDigestBytes);
    std::int64_t firstPending = 0;
    try {
        for (std::int64_t b = 0; b < blocks; b += static_cast<std::int64_t>(kLanes)) {
            const auto count = static_cast<std::size_t>(std::min<std::int64_t>(kLanes, blocks - b));
            const std::int64_t end = std::min(job.copied, (b + static_cast<std::int64_t>(count)) * kBlock);
            std::int64_t copied = 0;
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
                inputs.push_back({buffer, static_cast<std::size_t>(length), digests.data() + i * kDigestBytes});
            }
            CLinuxFlrMd5::DigestMany(inputs);
            pending.insert(pending.end(), digests.begin(), digests.begin() + static_cast<long>(count * kDigestBytes));
            const bool last = b + static_cast<std::int64_t>(count) >= blocks;
            while (pending.size() >= kDigestsPerEvent * kDigestBytes || (last && !pending.empty())) {
                const int n = static_cast<int>(std::min<std::size_t>(pending.size() / kDigestBytes, kDigestsPerEvent));
                events.EventBlockDigests(job.itemPath, static_cast<long>(firstPending), n, pending.data());
                pending.erase(pending.begin(), pending.begin() + static_cast<long>(n) * static_cast<long>(kDigestBytes));
                firstPending += n;
            }
        }
        job.completed.store(true);
    } catch (const std::exception& e) {
        // The connection is gone or going: nothing more is sent.
        logging::cli_log.info(std::string("[LinuxFLR] Digests of '") + util::str_w2utf8(job.itemPath) +
                              "' not sent: " + e.what());
    }
}

CLinuxFlrProbes::STaken CLinuxFlrProbes::Take(const std::wstring& itemPath) {
    STaken taken;
    auto found = _jobs.find(itemPath);
    if (found == _jobs.end()) return taken;
    std::unique_ptr<SJob> job = std::move(found->second);
    _jobs.erase(found);
    if (job->worker.joinable()) {
        _events->FlushStat();
        job->worker.join();
    }
    if (!job->completed.load()) return taken;
    taken.copy = std::move(job->copy);
    taken.copied = job->copied;
    return taken;
}

void CLinuxFlrProbes::DropAll() {
    for (auto& [path, job] : _jobs)
        if (job->worker.joinable()) job->worker.request_stop();
    _jobs.clear();
}

}  // namespace filerestore::linuxflr
