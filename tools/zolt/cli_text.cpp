#include "cli_text.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "output.h"
#include "zoltapi.h"

namespace zoltcli {
namespace {

// Edits between two words, a swap of neighbours counting as one: "lst" is one from "ls",
// "sl" one too.
std::size_t Distance(const std::string &a, const std::string &b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// What other tools call zolt's commands.
const std::map<std::string, std::string> &Synonyms() {
  static const std::map<std::string, std::string> names = {
      {"del", "rm"},     {"delete", "rm"},    {"remove", "rm"},  {"erase", "rm"},     {"list", "ls"},
      {"dir", "ls"},     {"put", "add"},      {"push", "add"},   {"send", "add"},     {"upload", "add"},
      {"cat", "get"},    {"pull", "get"},     {"read", "get"},   {"download", "get"}, {"status", "info"},
      {"df", "info"},    {"format", "clear"}, {"wipe", "clear"}, {"fsck", "check"},   {"verify", "check"},
      {"time", "clock"}, {"date", "clock"},   {"rtc", "clock"},  {"new", "create"},   {"init", "create"},
  };
  return names;
}

// Given a filter, CLI11 goes through the declared subcommands, not just those parsed, so this
// works before parsing too.
std::vector<const CLI::App *> Commands(const CLI::App &app) {
  return app.get_subcommands([](const CLI::App *command) { return !command->get_group().empty(); });
}

}  // namespace

// zolt's own version, and the version of the library it runs on, as the library says it.
std::string VersionText() {
  return std::string("zolt ") + ZOLTAPI_VERSION_STRING + " (zoltapi " + ZOLT1_GetVersion() + ")";
}

// Setting the footer replaces an earlier one, so call this once per command with all its examples.
void Examples(CLI::App &command, const std::vector<std::string> &examples, const std::string &note) {
  std::string text = note.empty() ? "" : note + "\n\n";
  text += "Examples:";
  for (const std::string &example : examples) text += "\n  " + example;
  command.footer(text);
}

// Works on the raw arguments, without a parse. After "--" the next argument is the word even if it
// begins with a dash, and a lone "-" counts as a word as well.
std::string CommandWord(const CLI::App &app, int argc, const char *const *argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") return i + 1 < argc ? argv[i + 1] : "";
    if (arg.size() < 2 || arg[0] != '-') return arg;
    if (arg.find('=') != std::string::npos) continue;
    // A global option that takes a value takes the next argument with it.
    const CLI::Option *option = app.get_option_no_throw(arg);
    // With a value-taking --image, "--image disk.img ls" skips disk.img and yields "ls". An option
    // the app does not know is taken for a flag, so the argument after it is still examined.
    if (option != nullptr && option->get_items_expected_min() > 0) ++i;
  }
  return "";
}

// Hidden commands are found too, since this does not go through Commands.
CLI::App *FindCommand(CLI::App &app, const std::string &name) {
  const auto found = app.get_subcommands([&name](CLI::App *command) { return command->get_name() == name; });
  return found.empty() ? nullptr : found.front();
}

std::string Suggest(const CLI::App &app, const std::string &word) {
  const auto synonym = Synonyms().find(word);
  if (synonym != Synonyms().end()) return synonym->second;
  std::string best;
  // Exclusive bound: at most two edits pass, and just one for a name of two letters such as "ls".
  // On a tie the command declared first stays.
  std::size_t best_distance = 3;
  for (const CLI::App *command : Commands(app)) {
    const std::string &name = command->get_name();
    const std::size_t distance = Distance(word, name);
    // A one-letter command is near almost anything; a miss of half the word is no typo.
    if (distance < best_distance && distance < std::max<std::size_t>(name.size(), 2)) {
      best = name;
      best_distance = distance;
    }
  }
  return best;
}

int UnknownCommand(const CLI::App &app, const std::string &word, bool json) {
  const std::string suggestion = Suggest(app, word);
  ReportFailure(json,
                "no command \"" + word + "\"" + (suggestion.empty() ? "" : "; did you mean " + suggestion + "?") +
                    (json ? "" : " (zolt help lists the commands)"),
                2);
  return 2;
}

}  // namespace zoltcli
