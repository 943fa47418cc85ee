#pragma once
// `linuxflr restore`: the appliance side of one restore operation, driven to its end.
#include "CliOptions.h"

namespace filerestore::linuxflr::cli {

// Exit statuses of the tool.
const int kExitOk = 0;
const int kExitFailed = 1;
const int kExitBadInput = 2;
const int kExitPartial = 3;  // items were left out (listed); everything else was restored
const int kExitInterrupted = 130;  // SIGINT stopped the restore (128 + 2, as shells report it)
const int kExitTerminated = 143;   // SIGTERM stopped the restore (128 + 15)

// Runs the restore; returns the exit status. Bad input throws CCliInputError before
// anything is started.
int RunRestore(const SRestoreOptions& options);

}  // namespace filerestore::linuxflr::cli
