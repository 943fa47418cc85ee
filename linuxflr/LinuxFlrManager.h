#pragma once
// Entry point of the appliance side: opens one restore operation on a connected stream,
// takes restore requests with their scanned totals, reports progress and stops. At most
// one restore operation exists per process; the calls run one at a time under one static
// lock, except that Stop does not hold it while it waits: State answers meanwhile.
#include <memory>
#include <string>
#include <vector>

#include "linuxflr/wire/LinuxFlrExtension.h"

#include "linuxflr/LinuxFlrWorkerSettings.h"
#include "platform/BinaryStream.h"
#include "platform/Synch.h"
#include "platform/ThreadAnnotations.h"

namespace filerestore::linuxflr {

class CLinuxFlrWorker;
class CLinuxFlrWorkerPathMapping;
class CLinuxFlrWorkerRestoreTaskInfo;
class CLinuxFlrWorkerState;

class CLinuxFlrManager {
public:
    // Builds the context and the worker (pipeline, event monitor, opening byte) and
    // starts the worker thread. The stream is not owned: it must stay connected until
    // Stop has returned; the operation does not touch it afterwards. `settings` bound
    // the stop sequence.
    static void Start(std::shared_ptr<CLinuxFlrWorkerPathMapping> pathMapping, io::binary_stream_tt& stream,
                      bool compress, bool checkSum, const SLinuxFlrWorkerSettings& settings = {});
    // The same with the host's options: the protocol extension offered or not, keep
    // going past unreadable files, item reports collected.
    static void Start(std::shared_ptr<CLinuxFlrWorkerPathMapping> pathMapping, io::binary_stream_tt& stream,
                      bool compress, bool checkSum, const SLinuxFlrRestoreOptions& options,
                      const SLinuxFlrWorkerSettings& settings = {});
    // Scans the request's source and queues a new record that carries the totals.
    static std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> Restore(std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task);
    // A fresh progress snapshot; also while Stop runs.
    static std::shared_ptr<CLinuxFlrWorkerState> State();
    // The item reports gathered since the last call (with collectItemReports), and every
    // item abandoned so far (with keepGoing). After Stop they are those of the operation
    // just stopped, until the next Start.
    static std::vector<SLinuxFlrItemReport> TakeItemReports();
    static std::vector<SLinuxFlrItemReport> AbandonedItems();
    // The protocol extension features in use on the connection (EExtension bits, 0 for
    // the plain protocol) once the first request has fixed them, -1 before.
    static long ExtensionFeatures();
    // Waits at most `milliseconds` until the snapshot may tell something new about the
    // operation's end (a failure text, Idle, everything restored) compared with the
    // last State(); true when it may. Lets a host wait for completion instead of polling.
    static bool WaitStateChange(int milliseconds);
    // Stops the restore operation (CLinuxFlrWorker::Stop): returns within the settings'
    // bounds, every thread ended or named in a warn line, with the snapshot taken then:
    // what the guest reported up to its end, failures that arrived while it wound down
    // included. Meanwhile Restore and a second Stop are refused ("Worker is stopping")
    // and Start finds the worker started.
    static std::shared_ptr<CLinuxFlrWorkerState> Stop();

    // Counts what the request will restore: files (symbolic links included), folders and
    // bytes of regular files; special files are not counted.
    // With `goOn`, an item below the source that cannot be read is not counted (nor what
    // lies below it) and the scan goes on; otherwise it fails the scan.
    static void ScanSourceFolder(std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task,
                                 std::shared_ptr<CLinuxFlrWorkerPathMapping> pathMapping, long* filesToRestore,
                                 long* directoriesToRestore, long* bytesToRestore, bool goOn = false);

    // True (counters set) for a regular file or a symbolic link, false for a folder.
    static bool IsSingleFileOrLink(const std::wstring& sourcePath, long* filesToRestore, long* directoriesToRestore,
                                   long* bytesToRestore);

private:
    static std::shared_ptr<synch::IUnnamedSemaphore> _accessLock;
    static std::shared_ptr<CLinuxFlrWorker> _worker GUARDED_BY(*_accessLock);
    // True while Stop waits without the lock.
    static bool _stopping GUARDED_BY(*_accessLock);
    static std::shared_ptr<CLinuxFlrExtensionState> _lastExtension GUARDED_BY(*_accessLock);
    static std::shared_ptr<CLinuxFlrExtensionState> ExtensionState(const char* action) REQUIRES(*_accessLock);
    // The context's settled-change count when State() last ran.
    static unsigned long _stateChangesSeen GUARDED_BY(*_accessLock);
};

}  // namespace filerestore::linuxflr
