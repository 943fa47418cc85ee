// Writes the manual page and the bash completion of `linuxflr`: generate_docs MAN BASH.
#include <cstdio>
#include <fstream>

#include "CliManual.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MANPAGE COMPLETION\n", argv[0]);
        return 2;
    }
    std::ofstream(argv[1]) << filerestore::linuxflr::cli::ManPage();
    std::ofstream(argv[2]) << filerestore::linuxflr::cli::BashCompletion();
    return std::ofstream(argv[1], std::ios::app) && std::ofstream(argv[2], std::ios::app) ? 0 : 1;
}
