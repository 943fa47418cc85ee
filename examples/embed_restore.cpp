// A minimal host of the linuxflr library: restores one folder (or file) SOURCE as
// DEST/<name of SOURCE>, with the guest side on a thread of the same process.
//
//   embed_restore SOURCE DEST
//
// The appliance side is driven as every host drives it: Start on a connected stream,
// Restore requests, State polling until everything announced is restored and the
// snapshot is idle, Stop.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/LinuxFlrManager.h"
#include "linuxflr/LinuxFlrStream.h"
#include "linuxflr/LinuxFlrWorker.h"
#include "linuxflr/LinuxFlrWorkerPathMapping.h"
#include "linuxflr/LinuxFlrWorkerRestoreTaskInfo.h"
#include "linuxflr/LinuxFlrWorkerState.h"
#include "platform/BinaryStream.h"
#include "platform/Logging.h"
#include "platform/Util.h"
#include "platform/ZepArgs.h"

using namespace filerestore::linuxflr;

namespace {

// The guest's entry: the host's agent consumes the opening byte, then hands the stream on.
void Guest(io::binary_stream_tt& stream) {
    try {
        CLinuxFlrStream typed(stream);
        unsigned char opening = 0;
        typed.Read(&opening, 1);
        if (opening != kOpeningByte) {
            std::fprintf(stderr, "guest: not a restore stream\n");
            return;
        }
        CLinuxFlrWorker::ServerHandler(typed);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "guest: %s\n", e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || argv[1][0] != '/' || argv[2][0] != '/') {
        std::fprintf(stderr, "usage: embed_restore /absolute/SOURCE /absolute/DEST\n");
        return 2;
    }
    // The library logs through one section; this host keeps warnings and errors only.
    logging::cli_log.set_min_level(logging::level_t::warn);

    std::string source = argv[1], dest = argv[2];
    while (source.size() > 1 && source.back() == '/') source.pop_back();
    const std::string parent = source.substr(0, source.rfind('/') + 1);  // ends with '/'
    const std::string name = source.substr(parent.size());

    // One mapping rule: the source's parent folder goes to DEST.
    auto rules = zep::CZEPCommandArgs::Create();
    rules->SetString("PathMapping.SourcePathType", "LinuxPath");
    rules->SetWStringArray("PathMapping.SourcePath[]",
                           std::make_shared<std::vector<std::wstring>>(1, util::str_utf82w(parent)));
    rules->SetString("PathMapping.TargetPathType", "LinuxPath");
    rules->SetWStringArray("PathMapping.TargetPath[]",
                           std::make_shared<std::vector<std::wstring>>(1, util::str_utf82w(dest + "/")));
    auto mapping = CLinuxFlrWorkerPathMapping::FromZepArgs(rules);

    auto [applianceEnd, guestEnd] = io::fd_stream_t::SocketPair();
    std::thread guest(Guest, std::ref(*guestEnd));

    int status = 1;
    try {
        CLinuxFlrManager::Start(mapping, *applianceEnd, true, true);
        // The root object is named in the target's name space.
        auto request = std::make_shared<CLinuxFlrWorkerRestoreTaskInfo>(util::str_utf82w(dest + "/" + name), L"",
                                                                        true, L"20240101000000", 0, 0, 0);
        auto queued = CLinuxFlrManager::Restore(request);
        std::printf("restoring %ld files, %ld folders, %ld bytes\n", queued->FilesToRestore(),
                    queued->DirectoriesToRestore(), queued->BytesToRestore());

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            auto state = CLinuxFlrManager::State();
            if (!state->Exception().empty()) {
                std::fprintf(stderr, "restore failed: %s\n", util::str_w2utf8(state->Exception()).c_str());
                break;
            }
            // The counters are complete before the folders' metadata has left (it shows in
            // no counter); Stop drops what is not sent yet, so wait for Idle as well.
            if (state->DirectoriesRestored() >= state->DirectoriesToRestore() &&
                state->FilesRestored() >= state->FilesToRestore() &&
                state->BytesRestored() >= state->BytesToRestore() && state->Idle()) {
                std::printf("restored %ld files, %ld folders, %ld bytes\n", state->FilesRestored(),
                            state->DirectoriesRestored(), state->BytesRestored());
                status = 0;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "restore did not finish in time\n");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        CLinuxFlrManager::Stop();  // sends Exit; the guest answers and ends
    } catch (const std::exception& e) {
        std::fprintf(stderr, "restore failed: %s\n", e.what());
        guestEnd->BreakOff();
    }
    applianceEnd.reset();  // a guest still reading sees the end of the stream
    guest.join();
    return status;
}
