#pragma once
// The probes that went out ahead of their files' data and the guest's answers to them.
// The dispatch task registers each probe before it goes out and takes its answer when
// the file reaches the front of its queue; the event monitor records the answers, which
// come in the order of the probes, and the block digests of the files answered "send
// changed blocks". Bounded: at most kMaxProbes probes not yet taken, their paths within
// kMaxPathBytes; digests only as many as the answers announced.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "linuxflr/appliance/LinuxFlrGuestDigests.h"
#include "platform/Mutex.h"

namespace filerestore::linuxflr {

class CLinuxFlrProbeWindow {
public:
    static constexpr std::size_t kMaxProbes = 4096;
    static constexpr std::size_t kMaxPathBytes = 4u << 20;

    struct SAnswer {
        int answer = 0;  // EProbeAnswer
        // With EProbeAnswer::SendChangedBlocks: the guest's digests, filled as they come.
        std::shared_ptr<CLinuxFlrGuestDigests> digests;
    };

    CLinuxFlrProbeWindow() = default;
    CLinuxFlrProbeWindow(const CLinuxFlrProbeWindow&) = delete;
    CLinuxFlrProbeWindow& operator=(const CLinuxFlrProbeWindow&) = delete;

    // The dispatch task: whether a probe whose path has `pathChars` characters fits now
    // (one always fits into an empty window).
    bool HasRoom(std::size_t pathChars) const;
    // Registers a probe of a file of `size` bytes with EProbeFlag `flags` before it goes
    // out; returns its number, by which its answer is taken.
    unsigned long Probed(const std::wstring& path, long size, int flags);
    // The answer to probe `number`, once it is the oldest one not taken: empty while it
    // has not come. Once the connection is gone, every answer is "send".
    std::optional<SAnswer> Take(unsigned long number);
    // Waits at most `milliseconds` until the answer to probe `number` has come or the
    // connection is gone.
    void WaitAnswer(unsigned long number, int milliseconds) const;

    // The event monitor. Empty when recorded, else the refusal: an answer for no probe,
    // for another path than the oldest unanswered probe's, outside the answers, a "send
    // changed blocks" for a probe that did not want block digests or with digested bytes
    // outside 1 to the probed size; digests for no file answered so, or refused by it.
    std::string Answer(const std::wstring& path, int answer, long digested);
    std::string Digests(const std::wstring& path, long first, std::span<const CLinuxFlrGuestDigests::digest_t> digests);

    // The connection is gone: every wait ends, also those on digests.
    void Close();

private:
    struct SProbe {
        unsigned long number = 0;
        std::wstring path;
        long size = 0;
        int flags = 0;
        bool answered = false;
        SAnswer answer;
    };
    struct SOpenDigests {
        std::wstring path;
        std::shared_ptr<CLinuxFlrGuestDigests> digests;
    };

    mutable synch::CMutex _mutex;
    mutable std::condition_variable _answered;
    std::deque<SProbe> _probes GUARDED_BY(_mutex);  // not taken yet, oldest first
    std::size_t _pathBytes GUARDED_BY(_mutex) = 0;
    unsigned long _next GUARDED_BY(_mutex) = 0;            // number of the next probe
    unsigned long _nextAnswer GUARDED_BY(_mutex) = 0;      // number of the oldest unanswered one
    // Files answered "send changed blocks" whose digests have not all come, oldest first.
    std::deque<SOpenDigests> _open GUARDED_BY(_mutex);
    bool _closed GUARDED_BY(_mutex) = false;
};

}  // namespace filerestore::linuxflr
