// The texts of zolt's command line beside the commands themselves: the version, each command's
// examples and the answer to a mistyped command (the man page and the completions: manual.h).
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace zoltcli {

// "zolt 1.2.0 (zoltapi 1.2.0)": the second is the library's ZOLT1_GetVersion.
std::string VersionText();

// Ends the command's help with its examples, after `note` when there is one.
void Examples(CLI::App &command, const std::vector<std::string> &examples, const std::string &note = "");

// The first argument that is neither an option nor an option's value: the command word.
std::string CommandWord(const CLI::App &app, int argc, const char *const *argv);

// The command of that name; null when there is none.
CLI::App *FindCommand(CLI::App &app, const std::string &name);

// The command nearest `word` (a typo, or another tool's name for it); "" when none is near.
std::string Suggest(const CLI::App &app, const std::string &word);
// Says `word` is no command, with the suggestion (as JSON with `json`); returns the usage
// status, 2.
int UnknownCommand(const CLI::App &app, const std::string &word, bool json = false);

}  // namespace zoltcli
