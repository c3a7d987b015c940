// zolt's one output policy, which every command follows through these calls:
// - with --json, the command's document alone on standard output (a dry run's says
//   "dry_run": true), and a failure as one JSON object on standard error;
// - with -q, nothing but failures and what was asked for (a listing, a file's bytes, JSON);
// - otherwise the words for people; -v adds what zolt did on the way, on standard error.
#pragma once

#include <string>

#include "commands.h"
#include "json_out.h"

namespace zoltcli {

// A command's report of what it did (or, in a dry run, would do).
void Report(const Output &output, const Json &document, const std::string &text);
// What was asked for (a listing, the time the clock would be set to): shown with -q too.
void Answer(const Output &output, const Json &document, const std::string &text);
// A failure on standard error: "zolt: MESSAGE (HINT)", or with `json` the object
// {"error": MESSAGE, "exit": STATUS}.
void ReportFailure(bool json, const std::string &message, int status, const std::string &hint = "");

// printf into a string.
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zoltcli
