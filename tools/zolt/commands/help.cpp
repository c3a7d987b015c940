// The help command: the tool's commands, one command's options and examples, and for the build
// the man page and the bash completion, made from the same texts so that they never drift.
#include <cstdio>

#include "cli_text.h"
#include "command.h"
#include "manual.h"

namespace zoltcli {
namespace {

struct HelpCommand final : Command {
  std::string topic;
  std::string generate;

  void Define(CLI::App &command, Invocation &) override {
    command.add_option("COMMAND", topic, "a command");
    command.add_option("--generate", generate)->group("")->check(CLI::IsMember({"man", "bash", "zsh", "fish"}));
    Examples(command, {"zolt help", "zolt help add"});
  }
  int RunAlone(Invocation &invocation) override {
    CLI::App &app = invocation.app;
    // The tool's own help: once a command is parsed, app.help() would show that command's.
    const std::string tool_help = app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
    if (!generate.empty()) {
      std::fputs((generate == "man" ? ManPage(app) : Completion(app, generate)).c_str(), stdout);
      return 0;
    }
    if (topic.empty()) {
      std::fputs(tool_help.c_str(), stdout);
      return 0;
    }
    CLI::App *command = FindCommand(app, topic);
    if (command == nullptr) return UnknownCommand(app, topic, invocation.output.json);
    std::fputs(command->help("zolt").c_str(), stdout);
    return 0;
  }
};

constexpr CommandRow kRows[] = {
    Row<HelpCommand>("help", "the commands, or what one of them does", Needs::kNothing),
};

}  // namespace

const Family kHelp{kRows};

}  // namespace zoltcli
