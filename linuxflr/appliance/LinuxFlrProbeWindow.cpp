/*
 * Matches the guest's answers to the probes by position, with running numbers kept on this side.
 * Probed appends, Answer fills the oldest unanswered entry and Take removes the front, so the
 * deque holds consecutive numbers, answered ones first. An answer that offers digests creates a
 * set shared between that answer and the open list, through which Digests fills it. Close ends the
 * waits on both.
 */
#include "linuxflr/appliance/LinuxFlrProbeWindow.h"

#include <chrono>

#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/wire/LinuxFlrExtension.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

namespace {

// Paths travel as 16-bit units.
std::size_t PathBytes(std::size_t chars) { return chars * 2; }

}  // namespace

bool CLinuxFlrProbeWindow::HasRoom(std::size_t pathChars) const {
    synch::CMutexLock lock(_mutex);
    if (_probes.empty()) return true;
    return _probes.size() < kMaxProbes && _pathBytes + PathBytes(pathChars) <= kMaxPathBytes;
}

unsigned long CLinuxFlrProbeWindow::Probed(const std::wstring& path, long size, int flags) {
    synch::CMutexLock lock(_mutex);
    SProbe probe;
    probe.number = _next++;
    probe.path = path;
    probe.size = size;
    probe.flags = flags;
    _pathBytes += PathBytes(path.size());
    _probes.push_back(std::move(probe));
    return _probes.back().number;
}

std::optional<CLinuxFlrProbeWindow::SAnswer> CLinuxFlrProbeWindow::Take(unsigned long number) {
    synch::CMutexLock lock(_mutex);
    // Only the front can be taken: a later number gives empty even if its answer has already come.
    if (_probes.empty() || _probes.front().number != number) return std::nullopt;
    SProbe& front = _probes.front();
    if (!front.answered && !_closed) return std::nullopt;
    // An answer that came before Close is still handed out; only an unanswered probe gets the
    // default one.
    SAnswer answer = front.answered ? front.answer : SAnswer{};
    _pathBytes -= PathBytes(front.path.size());
    _probes.pop_front();
    return answer;
}

void CLinuxFlrProbeWindow::WaitAnswer(unsigned long number, int milliseconds) const {
    synch::CMutexLock lock(_mutex);
    // Answers come in order, so a due number above `number` means this probe was answered. A
    // timeout is not reported; the caller learns the outcome from Take.
    _answered.wait_for(lock.Native(), std::chrono::milliseconds(milliseconds),
                       [&]() REQUIRES(_mutex) { return _closed || _nextAnswer > number; });
}

std::string CLinuxFlrProbeWindow::Answer(const std::wstring& path, int answer, long digested) {
    {
        synch::CMutexLock lock(_mutex);
        // Answers come in the order of the probes; those taken were all answered.
        SProbe* probe = nullptr;
        // With probes 5 to 8 held and 7 due, 7 - 5 = 2 picks the third of four; with all answered,
        // 9 - 5 = 4 is out of range. If Take removed unanswered probes after Close, the front is
        // past the due number and the unsigned difference wraps to a huge value, which is out of
        // range too.
        if (!_probes.empty() && _nextAnswer - _probes.front().number < _probes.size())
            probe = &_probes[_nextAnswer - _probes.front().number];
        if (!probe) return "Guest answered a probe that was not sent ('" + util::str_w2utf8(path) + "')";
        if (probe->path != path)
            return "Guest answered the probe of '" + util::str_w2utf8(path) + "' where '" +
                   util::str_w2utf8(probe->path) + "' was due";
        if (answer < EProbeAnswer::Send || answer > EProbeAnswer::SendChangedBlocks)
            return "Invalid probe answer on the wire: " + util::str_from_int32(answer);
        if (answer == EProbeAnswer::SendChangedBlocks) {
            if ((probe->flags & EProbeFlag::BlockDigests) == 0)
                return "Guest offered block digests of '" + util::str_w2utf8(path) + "' that were not asked for";
            if (digested < 1 || digested > probe->size)
                return "Invalid digested size on the wire: " + util::str_from_int64(digested) + " of " +
                       util::str_from_int64(probe->size) + " bytes";
            // The first change, made after the last check, so a refused answer leaves this probe
            // the one due.
            probe->answer.digests = std::make_shared<CLinuxFlrGuestDigests>(digested);
            _open.push_back({path, probe->answer.digests});
        }
        probe->answer.answer = answer;
        probe->answered = true;
        ++_nextAnswer;
    }
    _answered.notify_all();
    return {};
}

std::string CLinuxFlrProbeWindow::Digests(const std::wstring& path, long first,
                                          std::span<const CLinuxFlrGuestDigests::digest_t> digests) {
    {
        synch::CMutexLock lock(_mutex);
        for (auto it = _open.begin(); it != _open.end(); ++it) {
            if (it->path != path) continue;
            std::string refusal = it->digests->Add(first, digests);
            // Dropping a complete set from the list ends only the list's share of it. If the same
            // path is open twice, the next digests then go to the later set.
            if (refusal.empty() && it->digests->Complete()) _open.erase(it);
            return refusal;
        }
    }
    return "Guest sent block digests of '" + util::str_w2utf8(path) + "', which was not answered with them";
}

void CLinuxFlrProbeWindow::Close() {
    std::deque<SOpenDigests> open;
    {
        synch::CMutexLock lock(_mutex);
        _closed = true;
        // Swapped out so that the sets are closed, and their waiters woken, without holding this
        // window's mutex.
        std::swap(open, _open);
    }
    _answered.notify_all();
    for (auto& o : open) o.digests->Close();
}

}  // namespace filerestore::linuxflr
