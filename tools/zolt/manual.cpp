/*
 * Turns the command line held in a CLI11 app into text: a roff man page, or a completion script
 * for bash, zsh or fish. One group of helpers reads the app and settles what an option's value is
 * (a set, a file, a directory or anything); the roff and shell helpers then render that answer in
 * each language's own syntax. ManPage and Completion walk the visible commands and options, join
 * the pieces and return one string, printing nothing. The app must already hold the commands with
 * their options, as main makes them when help is named on the command line; a command made without
 * its options would be listed without them.
 */
#include "manual.h"

#include <algorithm>
#include <cctype>

#include "cli_text.h"

namespace zoltcli {
namespace {

// --- what the command line holds ------------------------------------------------------------

std::vector<const CLI::App *> Commands(const CLI::App &app) {
  // The predicate matters twice: it drops commands with an empty group, and it makes CLI11 go
  // through the defined subcommands. Called without one, get_subcommands returns only those that
  // were parsed.
  return app.get_subcommands([](const CLI::App *command) { return !command->get_group().empty(); });
}

// Options a user sees: hidden ones (an empty group) are for the build.
std::vector<const CLI::Option *> Visible(const CLI::App &app) {
  return app.get_options([](const CLI::Option *option) { return !option->get_group().empty(); });
}

// A flag takes no value at all, so its largest number of items is 0. An option whose value may be
// left out has a minimum of 0 but a larger maximum, and so still counts as taking a value.
bool IsFlag(const CLI::Option &option) { return option.nonpositional() && option.get_items_expected_max() == 0; }

// The values a validator admits ("TEXT:{small,realistic}"): empty when any value goes.
std::vector<std::string> Choices(const CLI::Option &option) {
  const std::string type = option.get_type_name();
  // With no opening brace the second search starts at npos and finds nothing, so the test below
  // covers both braces.
  const std::size_t open = type.find('{'), close = type.find('}', open);
  std::vector<std::string> values;
  if (open == std::string::npos || close == std::string::npos) return values;
  std::string value;
  // Traced on "{small, realistic}": the comma stores "small", the space is dropped, and the text
  // ends with "realistic" still in value. No comma follows the last entry, so the push after the
  // loop stores it.
  for (char c : type.substr(open + 1, close - open - 1)) {
    if (c == ',') {
      values.push_back(value);
      value.clear();
    } else if (c != ' ') {
      value += c;
    }
  }
  if (!value.empty()) values.push_back(value);
  return values;
}

// What a value is, for the completion: names that take a directory or a file (by the names the
// commands give them), a value of a fixed set, or anything.
enum class Value { kFree, kFile, kDirectory, kChoice };

// Declared ahead because KindOf needs the name before the function's body appears.
std::string LongestName(const CLI::Option &option);

// A fixed set wins over the name. Names are compared whole and case-sensitively, so a new option
// that takes a path stays kFree, with nothing offered for its value, until its name joins one of
// the two lists.
Value KindOf(const CLI::Option &option) {
  if (!Choices(option).empty()) return Value::kChoice;
  const std::string name = LongestName(option);
  for (const char *directory : {"DIR", "--all"})
    if (name == directory) return Value::kDirectory;
  for (const char *file : {"FILE", "IMAGE", "--image", "--output", "--preview"})
    if (name == file) return Value::kFile;
  return Value::kFree;
}

// Gives the first long name, whatever its length, then the first short one; a positional argument
// has neither and gives its bare name. KindOf compares against this form, hyphens included.
std::string LongestName(const CLI::Option &option) {
  if (!option.get_lnames().empty()) return "--" + option.get_lnames().front();
  if (!option.get_snames().empty()) return "-" + option.get_snames().front();
  return option.get_name();
}

// Every name of an option: "-o", "--output".
std::vector<std::string> Names(const CLI::Option &option) {
  std::vector<std::string> names;
  for (const std::string &name : option.get_snames()) names.push_back("-" + name);
  for (const std::string &name : option.get_lnames()) names.push_back("--" + name);
  return names;
}

// The placeholder of an option's value: its set, what it names, or its long name in capitals.
std::string Placeholder(const CLI::Option &option) {
  const std::vector<std::string> choices = Choices(option);
  if (!choices.empty()) {
    std::string set;
    for (const std::string &choice : choices) set += (set.empty() ? "" : "|") + choice;
    return set;
  }
  // Tested before the kind, so a positional argument keeps the name it was defined with. The DIR,
  // IMAGE and FILE below stand only for the values of options.
  if (!option.nonpositional()) return option.get_name();
  if (KindOf(option) == Value::kDirectory) return "DIR";
  if (KindOf(option) == Value::kFile) return LongestName(option) == "--image" ? "IMAGE" : "FILE";
  std::string name = LongestName(option);
  // Only the leading hyphens go: a free-valued --table-entries becomes TABLE-ENTRIES. The lambda
  // takes an unsigned char because std::toupper is undefined for the negative values a plain char
  // can hold.
  name.erase(0, name.find_first_not_of('-'));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  return name;
}

std::string Join(const std::vector<std::string> &words, const std::string &between = " ") {
  std::string out;
  // The separator depends on the output so far, not on the word's position, so empty words at the
  // front leave no separator behind.
  for (const std::string &word : words) out += (out.empty() ? "" : between) + word;
  return out;
}

// A command's note and its examples, from the help's footer ("NOTE\n\nExamples:\n  zolt ...").
struct Footer {
  std::string note;
  std::vector<std::string> examples;
};

Footer SplitFooter(const std::string &footer) {
  Footer out;
  const std::size_t at = footer.find("Examples:");
  // Without the heading, find gives npos and substr takes the whole footer as the note.
  out.note = footer.substr(0, at);
  while (!out.note.empty() && std::isspace(static_cast<unsigned char>(out.note.back()))) out.note.pop_back();
  if (at == std::string::npos) return out;
  std::size_t line = footer.find('\n', at);
  // Each turn takes the text between one newline and the next, so anything on the heading's own
  // line is skipped. The last line needs no newline: end is npos, the rest is taken and the loop
  // stops.
  while (line != std::string::npos) {
    const std::size_t end = footer.find('\n', line + 1);
    std::string example = footer.substr(line + 1, end == std::string::npos ? std::string::npos : end - line - 1);
    // On a line of spaces find_first_not_of gives npos, which erases the whole line, and the test
    // below then drops it.
    example.erase(0, example.find_first_not_of(' '));
    if (!example.empty()) out.examples.push_back(example);
    line = end;
  }
  return out;
}

// --- roff ---------------------------------------------------------------------------------------

// Text for a filled paragraph: roff's escape character and hyphens spelled out, and no line
// starting with a control character.
std::string Roff(const std::string &text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // \& prints nothing but takes the first place on the line: ".5" becomes "\&.5", which looks
    // the same and is no longer read as a request. The test applies again after each newline in
    // the text.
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

// The text is escaped first and the font changes are put around it afterwards; the other way
// round, Roff would escape their backslashes too.
std::string Bold(const std::string &text) { return "\\fB" + Roff(text) + "\\fR"; }
std::string Italic(const std::string &text) { return "\\fI" + Roff(text) + "\\fR"; }

// One usage item: "[--json]", "[--image IMAGE]", "N...", "[IMAGE]".
std::string UsageItem(const CLI::Option &option) {
  std::string item;
  const bool many = option.get_items_expected_max() > 1;
  if (option.nonpositional()) {
    item = Bold(LongestName(option));
    // A value that may be omitted gets brackets of its own inside those of the option, so an
    // optional --name with an optional value reads [--name [VALUE]].
    if (!IsFlag(option)) {
      const bool optional_value = option.get_items_expected_min() == 0;
      item += optional_value ? " [" + Italic(Placeholder(option)) + "]" : " " + Italic(Placeholder(option));
    }
  } else {
    item = Italic(option.get_name()) + (many ? "..." : "");
  }
  return option.get_required() ? item : "[" + item + "]";
}

// .TP takes the one input line after it as the tag and what follows as the indented body. All
// names and the placeholder must therefore be joined on a single line before the description.
std::string OptionEntries(const std::vector<const CLI::Option *> &options) {
  std::string out;
  for (const CLI::Option *option : options) {
    std::vector<std::string> tags;
    if (option->nonpositional()) {
      for (const std::string &name : Names(*option)) tags.push_back(Bold(name));
    } else {
      tags.push_back(Italic(option->get_name()));
    }
    std::string tag = Join(tags, ", ");
    if (option->nonpositional() && !IsFlag(*option)) tag += " " + Italic(Placeholder(*option));
    out += ".TP\n" + tag + "\n" + Roff(option->get_description()) + "\n";
  }
  return out;
}

// --- bash -----------------------------------------------------------------------------------------

// A word list for a shell script in single quotes.
std::string Quoted(const std::string &text) {
  std::string out = "'";
  // Nothing can be escaped inside a shell's single quotes, so a quote closes the string, adds an
  // escaped quote and opens the string again: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Returns a shell command that Completion pastes into a case arm. The _zolt_ functions named here
// are defined at the head of the bash script, so the names must change in both places. A set
// travels as one quoted argument, which _zolt_words splits again.
std::string BashValueAction(const CLI::Option &option) {
  switch (KindOf(option)) {
    case Value::kChoice: return "_zolt_words " + Quoted(Join(Choices(option)));
    case Value::kFile: return "_zolt_files";
    case Value::kDirectory: return "_zolt_directories";
    case Value::kFree: break;
  }
  return "COMPREPLY=()";  // any value: nothing to offer, and certainly not the commands
}

// --- zsh and fish ---------------------------------------------------------------------------------

// A description inside zsh's brackets: no brackets, colons or quotes of its own.
std::string ZshDescription(const std::string &text) {
  std::string out;
  for (char c : text) {
    // A closing bracket would end the description early, so square brackets become round ones. A
    // colon separates the fields of an _arguments spec and needs the backslash to be read as text.
    if (c == '[' || c == ']')
      out += c == '[' ? '(' : ')';
    else if (c == '\'')
      out += "'\\''";
    else if (c == ':')
      out += "\\:";
    else
      out += c;
  }
  return out;
}

std::string ZshAction(const CLI::Option &option) {
  switch (KindOf(option)) {
    case Value::kChoice: return "(" + Join(Choices(option)) + ")";
    case Value::kFile: return "_files";
    case Value::kDirectory: return "_files -/";
    case Value::kFree: break;
  }
  // To _arguments, an action of one space means that a value is expected but no matches can be
  // offered.
  return " ";
}

std::vector<std::string> ZshArguments(const CLI::App &command) {
  std::vector<std::string> arguments;
  for (const CLI::Option *option : Visible(command)) {
    const std::string description = ZshDescription(option->get_description());
    if (!option->nonpositional()) {
      // A leading * makes the spec cover all remaining arguments; without it the spec describes
      // just the next one.
      const bool many = option->get_items_expected_max() > 1;
      arguments.push_back(
          Quoted(std::string(many ? "*" : "") + ":" + ZshDescription(option->get_name()) + ":" + ZshAction(*option)));
      continue;
    }
    const std::vector<std::string> names = Names(*option);
    // With several names the braces must stand outside the quotes, so that zsh expands them into
    // one spec per name: '(-q --quiet)'{-q,--quiet}'[...]'. The list in parentheses stops either
    // name from being offered once one is typed. The inner quotes are written here and the outer
    // pair is added below, which is why this form does not go through Quoted.
    std::string argument = names.size() > 1 ? "(" + Join(names) + ")'{" + Join(names, ",") + "}'" : names.front();
    argument += "[" + description + "]";
    if (!IsFlag(*option)) argument += ":" + ZshDescription(Placeholder(*option)) + ":" + ZshAction(*option);
    arguments.push_back(names.size() > 1 ? "'" + argument + "'" : Quoted(argument));
  }
  return arguments;
}

std::string FishQuoted(const std::string &text) { return Quoted(text); }

}  // namespace

std::string ManPage(const CLI::App &app) {
  const std::vector<const CLI::App *> commands = Commands(app);
  // The date field of .TH is left empty, so the page does not depend on the day it is made.
  std::string page = ".TH ZOLT 1 \"\" \"" + Roff(VersionText()) + "\" \"User Commands\"\n";
  // No hyphenation: option names and placeholders stay whole.
  page += ".nh\n.SH NAME\nzolt \\- manage the files on the USB display device\n";

  page += ".SH SYNOPSIS\n";
  std::vector<std::string> global;
  for (const CLI::Option *option : Visible(app)) global.push_back(UsageItem(*option));
  page += ".B zolt\n" + Join(global) + " " + Italic("COMMAND") + " [" + Italic("ARGUMENTS") + "]\n";
  // .br starts a new output line for each command; filling would otherwise run the synopses
  // together.
  for (const CLI::App *command : commands) {
    std::vector<std::string> items;
    for (const CLI::Option *option : Visible(*command))
      if (LongestName(*option) != "--help") items.push_back(UsageItem(*option));
    page += ".br\n.B zolt\n" + Bold(command->get_name()) + (items.empty() ? "" : " " + Join(items)) + "\n";
  }

  page += ".SH DESCRIPTION\n";
  // Only the prose goes through Roff. The .PP is appended afterwards, because Roff would escape
  // its leading dot and the request would be printed as text.
  page += Roff(
              "zolt lists, adds, reads, deletes and reorders the files on the USB display device, backs them up "
              "and restores them, checks the device's file and cluster tables and sets its clock. It works on the "
              "device through the zoltapi library: every edit is made in an image of the device's flash kept in "
              "memory, and one commit at the end of the command writes back only the erase units that changed.") +
          "\n.PP\n";
  page += Roff(
              "With --image (or $ZOLT_IMAGE) the device is an emulated one whose flash is an image file, made by "
              "zolt create; a run on an image is atomic, through a rollback journal beside it. Without an image "
              "zolt works on the real device, over its SCSI generic node or, with --transport usb, over libusb.") +
          "\n";

  page += ".SH COMMANDS\n";
  for (const CLI::App *command : commands) {
    // The full stop is added here, so a command's description should end without one; the
    // completions use the same text as it is.
    page += ".SS " + Roff(command->get_name()) + "\n" + Roff(command->get_description()) + ".\n";
    const Footer footer = SplitFooter(command->get_footer());
    if (!footer.note.empty()) page += ".PP\n" + Roff(footer.note) + "\n";
    std::vector<const CLI::Option *> options;
    // --help is left out of each command's entries, as in the synopsis, but stays among the
    // options of zolt itself further down.
    for (const CLI::Option *option : Visible(*command))
      if (LongestName(*option) != "--help") options.push_back(option);
    page += OptionEntries(options);
    if (!footer.examples.empty()) {
      // .nf keeps each example on its own line and .RS indents the block. Both must be undone by
      // .fi and .RE, or the next command's section would inherit them.
      page += ".PP\nExamples:\n.RS\n.nf\n";
      for (const std::string &example : footer.examples) page += Roff(example) + "\n";
      page += ".fi\n.RE\n";
    }
  }

  page += ".SH OPTIONS\n" + Roff("Options of every command, given before the command's name.") + "\n";
  page += OptionEntries(Visible(app));

  page += ".SH ENVIRONMENT\n";
  page += ".TP\n.B ZOLT_IMAGE\n" + Roff("the emulated device's image file when --image is not given.") + "\n";
  page += ".TP\n.B ZOLTAPI_TRANSPORT\n" +
          Roff(
              "usb: the library reaches the real device over libusb, as --transport usb does; anything else, or "
              "unset, over the SCSI generic node.") +
          "\n";
  page += ".TP\n.B ZOLT_DEVICE_WAIT\n" +
          Roff(
              "how many seconds a commit waits for a real device that went away part-way before it fails and "
              "keeps the commit for zolt resume: 0 to 3600, 120 when unset.") +
          "\n";
  page += ".TP\n.B ZOLT_EMULATED_IMAGE\n" +
          Roff(
              "for programs linked with libzoltapi.so: the image file of an emulated device attached when the "
              "library loads. zolt itself uses --image.") +
          "\n";
  // .BR sets its arguments in bold and roman by turns and joins them without spaces, so the quoted
  // commas bring their own space.
  page += ".TP\n.BR TERM \", \" TERM_PROGRAM \", \" KITTY_WINDOW_ID\n" +
          Roff("tell ls --preview whether the terminal shows pictures (kitty's graphics protocol).") + "\n";

  page += ".SH EXIT STATUS\n";
  page += ".TP\n.B 0\ndone.\n";
  page += ".TP\n.B 1\n" +
          Roff(
              "a failure: no device, a file that cannot be read or written, a refused edit, damaged "
              "tables found by check.") +
          "\n";
  page += ".TP\n.B 2\n" +
          Roff(
              "a usage error: an unknown command (with a suggestion), a missing or malformed "
              "argument. The message names the command's help.") +
          "\n";

  page += ".SH FILES\n";
  page += ".TP\n" + Italic("IMAGE") + Roff("-journal") + "\n" +
          Roff("the rollback journal beside an image, played back by the next run after a kill or a power cut. "
               "Between runs it stays, 2 KiB naming no records, and the next run writes into it.") + "\n";
  page += ".TP\n" + Italic("DIR") + Roff("/manifest.json") + "\n" +
          Roff("a backup's list of files, with each file's number, name, size, SHA-256 and kind; written last.") + "\n";
  page += ".TP\n.I /usr/lib/udev/rules.d/60-zoltapi.rules\n" +
          Roff("gives the user at the machine and the plugdev group access to the device's nodes.") + "\n";
  // .IR alternates italic and roman and joins its arguments, so this prints as /dev/sgN with only
  // the N in roman. The USB node's entry below works the same way.
  page += ".TP\n.IR /dev/sg N\n" +
          Roff(
              "the SCSI generic node of the disk the device presents (zolt devices lists "
              "them).") +
          "\n";
  page += ".TP\n.IR /dev/bus/usb/ BBB / AAA\n" + Roff("the device's USB node, for --transport usb.") + "\n";

  page += ".SH EXAMPLES\n.nf\n";
  for (const char *example : {"zolt create device.img --preset realistic", "zolt --image device.img add photos/",
                              "zolt --image device.img ls --kinds", "zolt --image device.img get 0 -o first.jpg",
                              "zolt --image device.img move 3 0", "zolt backup backup-dir",
                              "zolt restore backup-dir --yes", "zolt clock --now"})
    page += Roff(example) + "\n";
  page += ".fi\n";

  page += ".SH SEE ALSO\n.BR udev (7),\n.BR udevadm (8),\n.BR sha256sum (1)\n";
  return page;
}

// A shell name other than bash or zsh falls through to the fish script, so the caller has to
// settle which names are accepted.
std::string Completion(const CLI::App &app, const std::string &shell) {
  const std::vector<const CLI::App *> commands = Commands(app);
  std::vector<std::string> command_names;
  for (const CLI::App *command : commands) command_names.push_back(command->get_name());

  if (shell == "bash") {
    std::string s = "# bash completion for zolt, made by zolt help --generate bash\n";
    // The helpers read cur from _zolt, which calls them: bash lets a function see its caller's
    // locals. IFS is set locally so that the word list splits on blanks whatever the user's shell
    // has set.
    s += "_zolt_words() { local IFS=$' \\t\\n'; COMPREPLY=($(compgen -W \"$1\" -- \"$cur\")); }\n";
    // One name a line, and the shell quotes what it inserts: names with spaces stay whole.
    s += "_zolt_files() { local IFS=$'\\n'; compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\")); "
         "}\n";
    s += "_zolt_directories() { local IFS=$'\\n'; compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- "
         "\"$cur\")); }\n";
    s += "_zolt() {\n  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} command= i\n";
    // The scan for the command must step over the values of global options. In "zolt --image
    // device.img ls", --image advances i once more and the loop reaches ls; otherwise device.img
    // would be taken for the command. This arm comes before the -* arm because case runs the first
    // match.
    std::vector<std::string> global_with_value;
    for (const CLI::Option *option : Visible(app))
      if (!IsFlag(*option))
        for (const std::string &name : Names(*option)) global_with_value.push_back(name);
    s += "  for ((i = 1; i < COMP_CWORD; i++)); do\n    case ${COMP_WORDS[i]} in\n";
    if (!global_with_value.empty()) s += "      " + Join(global_with_value, " | ") + ") ((i++)) ;;\n";
    s += "      -*) ;;\n      *) command=${COMP_WORDS[i]}; break ;;\n    esac\n  done\n";
    // The value of the option just typed: what it takes, or nothing.
    s += "  case $command:$prev in\n";
    // The key is the command and the previous word, such as "ls:--preview". Global options match
    // after any command, or none, through the *, and come first, so they win over a command's
    // option of the same name. Each arm returns, which keeps the later stages from replacing its
    // answer.
    for (const CLI::Option *option : Visible(app))
      if (!IsFlag(*option))
        for (const std::string &name : Names(*option))
          s += "    *:" + name + ") " + BashValueAction(*option) + "; return ;;\n";
    for (const CLI::App *command : commands)
      for (const CLI::Option *option : Visible(*command))
        if (option->nonpositional() && !IsFlag(*option))
          for (const std::string &name : Names(*option))
            s += "    " + command->get_name() + ":" + name + ") " + BashValueAction(*option) + "; return ;;\n";
    s += "  esac\n";
    s += "  if [[ -z $command ]]; then\n    _zolt_words " + Quoted(Join(command_names));
    // Both calls assign COMPREPLY, so when the current word starts with a hyphen the options
    // replace the command names just offered.
    s += "\n    [[ $cur == -* ]] && _zolt_words " + Quoted(Join([&] {
           std::vector<std::string> names;
           for (const CLI::Option *option : Visible(app))
             for (const std::string &name : Names(*option)) names.push_back(name);
           return names;
         }())) +
         "\n    return\n  fi\n";
    s += "  if [[ $cur == -* ]]; then\n    case $command in\n";
    for (const CLI::App *command : commands) {
      std::vector<std::string> names;
      for (const CLI::Option *option : Visible(*command))
        for (const std::string &name : Names(*option)) names.push_back(name);
      s += "      " + command->get_name() + ") _zolt_words " + Quoted(Join(names)) + " ;;\n";
    }
    s += "    esac\n    return\n  fi\n";
    // The arguments: what the command's positional arguments are.
    s += "  case $command in\n";
    // The script does not count positions: the first positional argument that has something to
    // offer decides for all of them, and one that takes any value is passed over. For help the
    // command names replace whatever was found.
    for (const CLI::App *command : commands) {
      std::string action;
      for (const CLI::Option *option : Visible(*command))
        if (!option->nonpositional() && action.empty() && KindOf(*option) != Value::kFree)
          action = BashValueAction(*option);
      if (command->get_name() == "help") action = "_zolt_words " + Quoted(Join(command_names));
      if (!action.empty()) s += "    " + command->get_name() + ") " + action + " ;;\n";
    }
    s += "  esac\n}\ncomplete -F _zolt zolt\n";
    return s;
  }

  if (shell == "zsh") {
    // compinit looks for #compdef on the first line of the file, so nothing may be written before
    // it.
    std::string s = "#compdef zolt\n# zsh completion for zolt, made by zolt help --generate zsh\n";
    s += "_zolt() {\n  local -a commands\n  commands=(\n";
    for (const CLI::App *command : commands)
      s += "    " + Quoted(command->get_name() + ":" + ZshDescription(command->get_description())) + "\n";
    // _arguments -C changes curcontext and reports back through state and line, so all three are
    // made local to keep them out of the user's shell.
    s += "  )\n  local curcontext=$curcontext state line\n  _arguments -C \\\n";
    for (const std::string &argument : ZshArguments(app)) s += "    " + argument + " \\\n";
    // The first word that is not an option is the command. The two colons after the * narrow the
    // words array to the command and what follows it, so the nested _arguments call sees only that
    // part of the line; $line[1] still names the command.
    s += "    '1:command:->command' '*::argument:->argument'\n";
    s += "  case $state in\n    command) _describe command commands ;;\n    argument)\n      case $line[1] in\n";
    for (const CLI::App *command : commands) {
      s += "        " + command->get_name() + ") _arguments";
      for (const std::string &argument : ZshArguments(*command)) s += " " + argument;
      if (command->get_name() == "help") s += " '1:command:(" + Join(command_names) + ")'";
      s += " ;;\n";
    }
    // The file is loaded as the body of _zolt on first use, and that body only defines the real
    // function. The closing call makes the first completion work as well.
    s += "      esac ;;\n  esac\n}\n_zolt \"$@\"\n";
    return s;
  }

  // fish
  std::string s = "# fish completion for zolt, made by zolt help --generate fish\ncomplete -c zolt -f\n";
  // The condition is a fish command that decides when the option is offered. The script's opening
  // line turns file names off for zolt, so a file value needs -F to bring them back; -x demands a
  // value and offers no files. The directory call stays in single quotes so that it runs at
  // completion time, not when the script is loaded.
  const auto fish_option = [](const CLI::Option &option, const std::string &condition) {
    std::string line = "complete -c zolt -n " + FishQuoted(condition);
    for (const std::string &name : option.get_snames()) line += " -s " + name;
    for (const std::string &name : option.get_lnames()) line += " -l " + name;
    if (!IsFlag(option)) {
      switch (KindOf(option)) {
        case Value::kChoice: line += " -x -a " + FishQuoted(Join(Choices(option))); break;
        case Value::kFile: line += " -r -F"; break;
        case Value::kDirectory: line += " -x -a '(__fish_complete_directories)'"; break;
        case Value::kFree: line += " -x"; break;
      }
    }
    return line + " -d " + FishQuoted(option.get_description()) + "\n";
  };
  // The condition "true" holds everywhere, so global options are offered before and after the
  // command's name.
  for (const CLI::Option *option : Visible(app)) s += fish_option(*option, "true");
  // __fish_use_subcommand holds only until a subcommand has been typed, so the names are not
  // offered again as arguments.
  for (const CLI::App *command : commands)
    s += "complete -c zolt -n __fish_use_subcommand -a " + command->get_name() + " -d " +
         FishQuoted(command->get_description()) + "\n";
  for (const CLI::App *command : commands) {
    const std::string condition = "__fish_seen_subcommand_from " + command->get_name();
    // Positional arguments have no name to attach a value to, so a file or directory argument gets
    // a rule for the whole command instead. One with a fixed set or a free value adds no rule.
    for (const CLI::Option *option : Visible(*command)) {
      if (option->nonpositional()) {
        s += fish_option(*option, condition);
      } else if (KindOf(*option) == Value::kFile) {
        s += "complete -c zolt -n " + FishQuoted(condition) + " -F\n";
      } else if (KindOf(*option) == Value::kDirectory) {
        s += "complete -c zolt -n " + FishQuoted(condition) + " -x -a '(__fish_complete_directories)'\n";
      }
    }
    if (command->get_name() == "help")
      s += "complete -c zolt -n " + FishQuoted(condition) + " -x -a " + FishQuoted(Join(command_names)) + "\n";
  }
  return s;
}

}  // namespace zoltcli
