// The `linuxflr` command: restore from mounted backup content, or receive a restore.
#include <cstdio>
#include <exception>
#include <string>

#include "CliAgent.h"
#include "CliConsole.h"
#include "CliOptions.h"
#include "CliRestore.h"
#include "platform/Signals.h"

using namespace filerestore::linuxflr::cli;

int main(int argc, char** argv) {
    // A file larger than the limit the tool runs under is one file the target cannot
    // hold, not the end of the tool or the agent.
    posix::ignore_file_size_signal();
    try {
        const SCommandLine line = ParseCommandLine(argc, argv);
        switch (line.mode) {
            case SCommandLine::EMode::Help:
                std::fputs(line.helpText.c_str(), stdout);
                return kExitOk;
            case SCommandLine::EMode::Restore:
                return RunRestore(line.restore);
            case SCommandLine::EMode::Agent:
                return RunAgent(line.agent);
        }
    } catch (const CCliInputError& e) {
        std::fprintf(stderr, "linuxflr: %s\n", e.what());
        return kExitBadInput;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "linuxflr: %s\n", e.what());
        return kExitFailed;
    }
    return kExitFailed;
}
