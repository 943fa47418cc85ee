#pragma once
// `linuxflr agent`: the guest side of restores, on stdin/stdout or a Unix socket.
#include "CliOptions.h"

namespace filerestore::linuxflr::cli {

// Serves one connection on stdin/stdout (--stdio) or every connection to a Unix socket
// (--listen) until SIGINT or SIGTERM. Returns the exit status: with --stdio 0 when the
// connection ended with Exit and nothing failed; with --listen 0 once stopped by a
// signal (failed connections are logged).
int RunAgent(const SAgentOptions& options);

}  // namespace filerestore::linuxflr::cli
