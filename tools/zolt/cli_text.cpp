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
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// What other tools call zolt's commands.
const std::map<std::string, std::string> &Synonyms() {
  static const std::map<std::string, std::string> names = {
      {"del", "rm"},      {"delete", "rm"},  {"remove", "rm"},  {"erase", "rm"},    {"list", "ls"},
      {"dir", "ls"},      {"put", "add"},    {"push", "add"},   {"send", "add"},    {"upload", "add"},
      {"cat", "get"},     {"pull", "get"},   {"read", "get"},   {"download", "get"}, {"status", "info"},
      {"df", "info"},     {"format", "clear"}, {"wipe", "clear"}, {"fsck", "check"}, {"verify", "check"},
      {"time", "clock"},  {"date", "clock"}, {"rtc", "clock"},  {"new", "create"},  {"init", "create"},
  };
  return names;
}

std::vector<const CLI::App *> Commands(const CLI::App &app) {
  return app.get_subcommands([](const CLI::App *command) { return !command->get_group().empty(); });
}

// Roff: a backslash is "\e", and a line must not start with a control character.
std::string Roff(const std::string &text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
    line_start = c == '\n';
  }
  return out;
}

std::string Block(const std::string &text) { return ".nf\n" + Roff(text) + (text.empty() || text.back() == '\n' ? "" : "\n") + ".fi\n"; }

std::vector<std::string> OptionNames(const CLI::App &command) {
  std::vector<std::string> names;
  for (const CLI::Option *option : command.get_options()) {
    if (option->get_group().empty()) continue;  // hidden
    for (const std::string &name : option->get_snames()) names.push_back("-" + name);
    for (const std::string &name : option->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

std::string Join(const std::vector<std::string> &words) {
  std::string out;
  for (const std::string &word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

}  // namespace

std::string VersionText() { return std::string("zolt ") + ZOLTAPI_VERSION_STRING + " (zoltapi " ZOLTAPI_VERSION_STRING ")"; }

void Examples(CLI::App &command, const std::vector<std::string> &examples, const std::string &note) {
  std::string text = note.empty() ? "" : note + "\n\n";
  text += "Examples:";
  for (const std::string &example : examples) text += "\n  " + example;
  command.footer(text);
}

std::string CommandWord(const CLI::App &app, int argc, const char *const *argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") return i + 1 < argc ? argv[i + 1] : "";
    if (arg.size() < 2 || arg[0] != '-') return arg;
    if (arg.find('=') != std::string::npos) continue;
    // A global option that takes a value takes the next argument with it.
    const CLI::Option *option = app.get_option_no_throw(arg);
    if (option != nullptr && option->get_items_expected_min() > 0) ++i;
  }
  return "";
}

CLI::App *FindCommand(CLI::App &app, const std::string &name) {
  const auto found = app.get_subcommands([&name](CLI::App *command) { return command->get_name() == name; });
  return found.empty() ? nullptr : found.front();
}

std::string Suggest(const CLI::App &app, const std::string &word) {
  const auto synonym = Synonyms().find(word);
  if (synonym != Synonyms().end()) return synonym->second;
  std::string best;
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

std::string ManPage(const CLI::App &app, const std::string &tool_help) {
  std::string page = ".TH ZOLT 1 \"\" \"" + Roff(VersionText()) + "\" \"User Commands\"\n";
  page += ".SH NAME\nzolt \\- manage the files on the USB display device\n";
  page += ".SH SYNOPSIS\n.B zolt\n[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fIARGUMENTS\\fR]\n";
  page += ".SH DESCRIPTION\n" + Block(tool_help);
  page += ".SH COMMANDS\n";
  for (const CLI::App *command : Commands(app))
    page += ".SS " + Roff(command->get_name()) + "\n" + Block(command->help("zolt"));
  page += ".SH ENVIRONMENT\n.TP\n.B ZOLT_IMAGE\nthe emulated device's image file when \\-\\-image is not given\n";
  page += ".SH EXIT STATUS\n0 success; 1 a failure (the device, a file, a damaged table found by check); 2 a usage "
          "error.\n";
  page += ".SH SEE ALSO\nThe JSON shapes of \\-\\-json: docs/ZOLT.md of the zoltapi sources.\n";
  return page;
}

namespace {

// What an option's value or a command's argument is, from the type name its command gave it:
// FILE and DIR paths, or one of the choices a check allows ("TEXT:{small,realistic}").
std::string ValueCompletion(const CLI::Option &option) {
  const std::string type = option.get_type_name();
  if (type.rfind("FILE", 0) == 0) return "compgen -f -- \"$cur\"";
  if (type.rfind("DIR", 0) == 0) return "compgen -d -- \"$cur\"";
  const std::size_t open = type.find(":{"), close = type.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  std::string choices = type.substr(open + 2, close - open - 2);
  std::replace(choices.begin(), choices.end(), ',', ' ');
  return "compgen -W \"" + choices + "\" -- \"$cur\"";
}

std::vector<std::string> Names(const CLI::Option &option) {
  std::vector<std::string> names;
  for (const std::string &name : option.get_snames()) names.push_back("-" + name);
  for (const std::string &name : option.get_lnames()) names.push_back("--" + name);
  return names;
}

std::string Alternatives(const std::vector<std::string> &names) {
  std::string out;
  for (const std::string &name : names) out += (out.empty() ? "" : " | ") + name;
  return out;
}

}  // namespace

std::string BashCompletion(const CLI::App &app) {
  std::vector<std::string> names;
  for (const CLI::App *command : Commands(app)) names.push_back(command->get_name());
  // The tool's own options that take a value, which the command word never is.
  std::vector<std::string> valued;
  for (const CLI::Option *option : app.get_options())
    if (option->get_items_expected_min() > 0 && !option->get_group().empty())
      for (const std::string &name : Names(*option)) valued.push_back(name);
  std::string script = "# bash completion for zolt, made by zolt help --generate bash\n_zolt() {\n";
  script += "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} command= i\n";
  script += "  for ((i = 1; i < COMP_CWORD; i++)); do\n    case ${COMP_WORDS[i]} in\n";
  if (!valued.empty()) script += "      " + Alternatives(valued) + ") ((i++)) ;;\n";
  script += "      -*) ;;\n      *) command=${COMP_WORDS[i]}; break ;;\n";
  script += "    esac\n  done\n";
  // The values of options, by the command they belong to (the tool's own whatever the command).
  std::string values;
  const auto value_cases = [&](const CLI::App &command, const std::string &indent) {
    std::string cases;
    for (const CLI::Option *option : command.get_options()) {
      if (option->get_group().empty() || option->get_items_expected_max() == 0 || !option->nonpositional()) continue;
      const std::string completion = ValueCompletion(*option);
      if (!completion.empty())
        cases += indent + Alternatives(Names(*option)) + ") COMPREPLY=($(" + completion + ")); return ;;\n";
    }
    return cases;
  };
  script += "  case $prev in\n" + value_cases(app, "    ");
  script += "  esac\n  case $command in\n";
  for (const CLI::App *command : Commands(app)) {
    const std::string cases = value_cases(*command, "        ");
    if (!cases.empty()) script += "    " + command->get_name() + ")\n      case $prev in\n" + cases + "      esac ;;\n";
  }
  script += "  esac\n";
  script += "  local words\n  case $command in\n";
  script += "    '') words=\"" + Join(names) + " " + Join(OptionNames(app)) + "\" ;;\n";
  for (const CLI::App *command : Commands(app)) {
    std::string words = Join(OptionNames(*command));
    if (command->get_name() == "help") words += " " + Join(names);
    script += "    " + command->get_name() + ") words=\"" + words + "\" ;;\n";
  }
  script += "  esac\n  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
  // Arguments that are paths: a command's first positional says which.
  script += "  [[ $cur == -* ]] && return\n  case $command in\n";
  for (const CLI::App *command : Commands(app))
    for (const CLI::Option *option : command->get_options()) {
      if (option->nonpositional()) continue;
      const std::string completion = ValueCompletion(*option);
      if (!completion.empty()) script += "    " + command->get_name() + ") COMPREPLY+=($(" + completion + ")) ;;\n";
      break;
    }
  script += "  esac\n}\ncomplete -F _zolt zolt\n";
  return script;
}

}  // namespace zoltcli
