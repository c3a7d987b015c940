/*
 * Sends a command's result to standard output as either JSON or text, and failures to standard
 * error. Report and Answer share Print and differ only in that Report drops its text when quiet.
 */
#include "output.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace zoltcli {
namespace {

void Print(const Output &output, const Json &document, const std::string &text) {
  if (!output.json) {
    std::fputs(text.c_str(), stdout);
    return;
  }
  if (!output.dry_run || !document.is_object()) {
    PrintJson(document);
    return;
  }
  Json marked = {{"dry_run", true}};
  // Copied after the mark, so a "dry_run" member of the document itself would win.
  for (const auto &[key, value] : document.items()) marked[key] = value;
  PrintJson(marked);
}

}  // namespace

void Report(const Output &output, const Json &document, const std::string &text) {
  if (output.quiet && !output.json) return;
  Print(output, document, text);
}

void Answer(const Output &output, const Json &document, const std::string &text) { Print(output, document, text); }

void ReportFailure(bool json, const std::string &message, int status, const std::string &hint) {
  // Flushed first so that earlier output precedes the failure when both streams share a terminal.
  std::fflush(stdout);
  if (json) {
    // With the replace handler, invalid UTF-8 in a message becomes a replacement character; dump
    // would otherwise throw.
    const std::string text = Json{{"error", message}, {"exit", status}}.dump(-1, ' ', false,
                                                                             Json::error_handler_t::replace);
    std::fprintf(stderr, "%s\n", text.c_str());
  } else if (hint.empty()) {
    std::fprintf(stderr, "zolt: %s\n", message.c_str());
  } else {
    std::fprintf(stderr, "zolt: %s (%s for usage)\n", message.c_str(), hint.c_str());
  }
}

std::string Format(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  // Measuring uses up the first list, so the second pass needs its own copy.
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  std::string text;
  if (length > 0) {
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, again);
    text.assign(buffer.data(), static_cast<std::size_t>(length));
  }
  va_end(again);
  return text;
}

}  // namespace zoltcli
