#pragma once
// A mutex and its scoped lock that the compiler's thread-safety analysis knows
// (platform/ThreadAnnotations.h): members marked GUARDED_BY(a CMutex) may be touched
// only inside a CMutexLock on it, or in functions marked REQUIRES(it).
//
// A condition variable waits on the lock's Native() std::unique_lock; the wait gives
// the mutex back while it sleeps and holds it again when it returns, so the analysis
// rightly sees it held throughout. A wait's predicate is a lambda of its own to the
// analysis: mark it REQUIRES(the mutex).
#include <mutex>

#include "platform/ThreadAnnotations.h"

namespace synch {

class CAPABILITY("mutex") CMutex {
public:
    CMutex() = default;
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    void Lock() ACQUIRE() { _mutex.lock(); }
    void Unlock() RELEASE() { _mutex.unlock(); }

private:
    friend class CMutexLock;
    std::mutex _mutex;
};

// Holds a CMutex from its construction to its destruction, except between an Unlock()
// and the next Lock().
class SCOPED_CAPABILITY CMutexLock {
public:
    explicit CMutexLock(CMutex& mutex) ACQUIRE(mutex) : _lock(mutex._mutex) {}
    ~CMutexLock() RELEASE() {}
    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;

    void Unlock() RELEASE() { _lock.unlock(); }
    void Lock() ACQUIRE() { _lock.lock(); }
    // For std::condition_variable's waits only.
    std::unique_lock<std::mutex>& Native() { return _lock; }

private:
    std::unique_lock<std::mutex> _lock;
};

}  // namespace synch
