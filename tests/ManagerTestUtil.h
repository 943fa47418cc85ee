#pragma once
// Waits on the manager's snapshot, for the appliance tests that run whole operations
// through CLinuxFlrManager against a scripted guest.
#include <functional>
#include <memory>

#include "ApplianceTestGuest.h"
#include "linuxflr/LinuxFlrManager.h"
#include "linuxflr/LinuxFlrWorkerState.h"
#include "platform/Synch.h"

namespace appliancetest {

using filerestore::linuxflr::CLinuxFlrManager;
using filerestore::linuxflr::CLinuxFlrWorkerState;

// The manager's snapshot once `done` holds for it; a wait past the bound aborts the test
// binary (RunWithin).
inline std::shared_ptr<CLinuxFlrWorkerState> WaitManagerState(
    const std::function<bool(const CLinuxFlrWorkerState&)>& done) {
    std::shared_ptr<CLinuxFlrWorkerState> state;
    RunWithin(20, [&] {
        for (state = CLinuxFlrManager::State(); !done(*state); state = CLinuxFlrManager::State())
            synch::IThread::Sleep(2);
    }, "waiting for a snapshot");
    return state;
}

// Every announced folder, file and byte is restored and nothing queued is left to write.
inline bool RestoreComplete(const CLinuxFlrWorkerState& st) {
    return st.Idle() && st.FilesRestored() >= st.FilesToRestore() && st.BytesRestored() >= st.BytesToRestore() &&
           st.DirectoriesRestored() >= st.DirectoriesToRestore();
}

}  // namespace appliancetest
