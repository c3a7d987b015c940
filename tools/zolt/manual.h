// The man page and the shell completions, made by zolt from its own command line (the command
// table's commands, their options and examples) when the build runs `zolt help --generate`, so
// that they never drift from the help texts.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace zoltcli {

// zolt.1: every section a manual page has, each command's own, the text filled by man.
std::string ManPage(const CLI::App &app);
// The completion script for "bash", "zsh" or "fish": commands, options, option values (a set,
// a file, a directory, or nothing for a free value), file and directory arguments.
std::string Completion(const CLI::App &app, const std::string &shell);

}  // namespace zoltcli
