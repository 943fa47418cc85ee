#pragma once
// Timings of one guest-side connection. Hosts use the defaults; tests and the fuzz
// harness pass shorter ones, so that a connection ends in milliseconds.

namespace filerestore::linuxflr {

struct SGuestSettings {
    // How long a thread that ends the connection (in answer to Exit, or on a failure)
    // waits after its Exit event before it stops the other threads.
    int stopDelayMs = 500;
    // How long a thread fed by a queue waits for input before it tests the trigger again.
    int queueWaitMs = 618;
};

}  // namespace filerestore::linuxflr
