#pragma once
// `linuxflr agent`: the guest side of restores, on stdin/stdout or a Unix socket.
#include "CliOptions.h"

namespace filerestore::linuxflr::cli {

// Serves one connection on stdin/stdout (--stdio) or every connection to a Unix socket
// (--listen) until SIGINT or SIGTERM. Returns the exit status: 0 when every connection
// ended with Exit and nothing failed.
int RunAgent(const SAgentOptions& options);

}  // namespace filerestore::linuxflr::cli
