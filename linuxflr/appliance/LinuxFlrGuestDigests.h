#pragma once
// The guest's MD5 digests of the 1 MiB blocks of its prepared copy of one file (a probe
// answered "send changed blocks"), filled by the event monitor as they arrive and read by
// the threads that decide which blocks of the file need not be sent.
#include <array>
#include <condition_variable>
#include <span>
#include <string>
#include <vector>

#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "platform/Mutex.h"
#include "platform/Synch.h"

namespace filerestore::linuxflr {

class CLinuxFlrGuestDigests : public ILinuxFlrBlockReference {
public:

    // The digests of the first `digested` bytes (at least 1): one per started MiB.
    explicit CLinuxFlrGuestDigests(long digested);
    CLinuxFlrGuestDigests(const CLinuxFlrGuestDigests&) = delete;
    CLinuxFlrGuestDigests& operator=(const CLinuxFlrGuestDigests&) = delete;

    long Digested() const { return _digested; }
    long Count() const { return _count; }

    // The event monitor: the digests of blocks `first` on. Empty when taken, else the
    // refusal (out of order, none, more than an event may carry or past the last block);
    // nothing is kept of a refused event.
    std::string Add(long first, std::span<const digest_t> digests);
    bool Complete() const;
    // The connection is gone: no more digests come, every wait ends.
    void Close();

    // Waits until the digest of block `index` has arrived, `stop` is active or the
    // digests are closed; true with `digest` set in the first case. An index past the
    // last block is false at once. A digest of 16 zero bytes is the guest's "unknown".
    bool Wait(long index, const synch::CTrigger& stop, digest_t& digest);
    bool DigestOf(long index, const synch::CTrigger& stop, digest_t& digest) override {
        return Wait(index, stop, digest);
    }

private:
    class CWaker;
    const long _digested;
    const long _count;
    mutable synch::CMutex _mutex;
    std::condition_variable _arrived;
    std::vector<digest_t> _digests GUARDED_BY(_mutex);  // grows as they arrive, at most _count
    bool _closed GUARDED_BY(_mutex) = false;
};

}  // namespace filerestore::linuxflr
