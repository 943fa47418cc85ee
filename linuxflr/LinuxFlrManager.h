#pragma once
// Entry point of the appliance side: opens one restore operation on a connected stream,
// takes restore requests with their scanned totals, reports progress and stops. At most
// one restore operation exists per process; every call runs under one static lock.
#include <memory>
#include <string>

#include "platform/BinaryStream.h"
#include "platform/Synch.h"

namespace filerestore::linuxflr {

class CLinuxFlrWorker;
class CLinuxFlrWorkerPathMapping;
class CLinuxFlrWorkerRestoreTaskInfo;
class CLinuxFlrWorkerState;

class CLinuxFlrManager {
public:
    // Builds the context and the worker (pipeline, event monitor, opening byte) and
    // starts the worker thread. The stream is not owned: it must stay connected until
    // Stop has returned.
    static void Start(std::shared_ptr<CLinuxFlrWorkerPathMapping> pathMapping, io::binary_stream_tt& stream,
                      bool compress, bool checkSum);
    // Scans the request's source and queues a new record that carries the totals.
    static std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> Restore(std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task);
    // A fresh progress snapshot.
    static std::shared_ptr<CLinuxFlrWorkerState> State();
    // Waits at most `milliseconds` until the snapshot may tell something new about the
    // operation's end (a failure text, Idle, everything restored) compared with the
    // last State(); true when it may. Lets a host wait for completion instead of polling.
    static bool WaitStateChange(int milliseconds);
    // Stops the restore operation; returns once every one of its threads has ended, with
    // the snapshot taken then: what the guest reported up to its end, failures that
    // arrived while it wound down included.
    static std::shared_ptr<CLinuxFlrWorkerState> Stop();

    // Counts what the request will restore: files (symbolic links included), folders and
    // bytes of regular files; special files are not counted.
    static void ScanSourceFolder(std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task,
                                 std::shared_ptr<CLinuxFlrWorkerPathMapping> pathMapping, long* filesToRestore,
                                 long* directoriesToRestore, long* bytesToRestore);
    // True (counters set) for a regular file or a symbolic link, false for a folder.
    static bool IsSingleFileOrLink(const std::wstring& sourcePath, long* filesToRestore, long* directoriesToRestore,
                                   long* bytesToRestore);

private:
    static std::shared_ptr<CLinuxFlrWorker> _worker;
    static std::shared_ptr<synch::IUnnamedSemaphore> _accessLock;
    // The context's settled-change count when State() last ran; under _accessLock.
    static unsigned long _stateChangesSeen;
};

}  // namespace filerestore::linuxflr
