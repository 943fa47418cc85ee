#pragma once
// The manual page linuxflr(1) and the bash completion, made from the option definitions
// of the parser, so that neither can drift from the help.
#include <string>

namespace filerestore::linuxflr::cli {

// The manual page in man(7) markup: every option of every command, the filters, the
// JSON keys, the exit statuses and examples.
std::string ManPage();
// A bash completion script for `linuxflr` (complete -F).
std::string BashCompletion();

}  // namespace filerestore::linuxflr::cli
