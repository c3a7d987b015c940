// zolt: the command line for the files on the USB display device, through zoltapi's exports.
// What every command shares: the tool's options, making and parsing the named command, the
// device its row asks for, and the exit status. The commands are in the table (command.h).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli_text.h"
#include "command.h"
#include "console.h"
#include "device.h"
#include "output.h"
#include "platform.h"

namespace {

using namespace zoltcli;

// A variable that is set but empty counts as unset. The empty string returned then means that no
// image was chosen, and main goes on to the real device.
std::string DefaultImage() {
  const char *from_environment = std::getenv("ZOLT_IMAGE");
  return from_environment != nullptr && *from_environment != '\0' ? from_environment : "";
}

// What was printed must have reached standard output: `ls > /dev/full` is a failure.
int FinishOutput(const Output &output) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  ReportFailure(output.json, std::string("cannot write to standard output: ") + std::strerror(errno), 1);
  return 1;
}

// A command made for this run: its row, its CLI11 command and, when its options are wanted,
// its object.
struct Made {
  const CommandRow *row;
  CLI::App *app;
  std::unique_ptr<Command> command;
};

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"zolt: the files on the USB display device", "zolt"};
  app.require_subcommand(1);
  app.fallthrough();
  app.set_version_flag("--version", VersionText(), "the versions of zolt and of the zoltapi library");

  Invocation invocation(app);
  invocation.image = DefaultImage();
  invocation.argc = argc;
  invocation.argv = argv;
  bool trace = false;
  CLI::Option *image_option = nullptr;
  if (platform::UsesImage())
    image_option = app.add_option("--image", invocation.image,
                                  "an emulated device's image file (default $ZOLT_IMAGE); without one, the real device")
                       ->type_name("FILE");
  platform::DefineHostOptions(app);
  app.add_flag("--trace", trace, "print the library's trace lines on standard error");
  auto *quiet_option = app.add_flag("-q,--quiet", invocation.output.quiet,
                                    "print nothing but failures (and what was asked for)");
  app.add_flag("-v,--verbose", invocation.output.verbose, "say on standard error what zolt does on the way")
      ->excludes(quiet_option);

  // Making the commands and their options costs more than most commands' own work, so only the
  // commands named on the command line are made, with their options (CLI11 enters no command it
  // is not named by). Every command is made for the help, which lists them, and when no word
  // names one, for the usage error that suggests one; the help command shows every option.
  const auto named = [argc, argv](const char *word) {
    return std::find_if(argv + 1, argv + argc, [word](const char *arg) { return std::strcmp(arg, word) == 0; }) !=
           argv + argc;
  };
  bool names_one = false;
  for (const Family &family : Families())
    for (const CommandRow &row : family) names_one = names_one || (row.Offered() && named(row.name));
  const bool every_option = named("help");
  const bool every_command = every_option || named("--help") || named("-h") || !names_one;
  std::vector<Made> made;
  for (const Family &family : Families())
    for (const CommandRow &row : family) {
      if (!row.Offered() || !(every_command || named(row.name))) continue;
      Made command{&row, app.add_subcommand(row.name, row.summary), nullptr};
      if (every_option || named(row.name)) {
        command.command = row.make();
        command.command->Define(*command.app, invocation);
      }
      made.push_back(std::move(command));
    }
  app.footer("zolt help COMMAND shows a command's options and examples.");

  // The first word that is not an option names the command; the help of a usage error is
  // that command's.
  const std::string word = CommandWord(app, argc, argv);
  CLI::App *named_app = word.empty() ? nullptr : FindCommand(app, word);
  const std::string help_hint = named_app != nullptr ? "zolt help " + named_app->get_name() : "zolt help";
  // Before the command line is parsed, --json anywhere on it asks for failures in JSON.
  const bool json_asked = named("--json");
  if (!word.empty() && named_app == nullptr) return UnknownCommand(app, word, json_asked);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    ReportFailure(json_asked, e.what(), 2, help_hint);
    return 2;
  }
  invocation.image_given = image_option != nullptr && image_option->count() != 0;
  // An empty name is a mistake (an unset variable in a script), never a way to ask for the real
  // device, which is what no --image means.
  if (invocation.image_given && invocation.image.empty()) {
    ReportFailure(json_asked, "--image needs a file name; without --image zolt works on the real device", 2, help_hint);
    return 2;
  }
  const auto parsed = std::find_if(made.begin(), made.end(), [](const Made &m) { return m.app->parsed(); });
  // require_subcommand(1) leaves none unparsed.
  if (parsed == made.end() || !parsed->command) return 2;
  const CommandRow &row = *parsed->row;
  Command &command = *parsed->command;

  int held = 0;
  try {
    // Commands of the tool itself, before anything of the device's is looked at.
    if (row.needs == Needs::kNothing) {
      const int status = command.RunAlone(invocation);
      const int written = FinishOutput(invocation.output);
      return written != 0 ? written : status;
    }
    platform::ApplyHostOptions(invocation.image, argv);
    const Needs needs = command.Needed(row.needs);
    command.Prepare(invocation);
    if (needs == Needs::kNothing) {
      const int status = command.RunAlone(invocation);
      const int written = FinishOutput(invocation.output);
      return written != 0 ? written : status;
    }

    // The device first: a run that waits for another must not have a viewer window open yet,
    // or the library of the run it waits for could find that window and send it lines no one
    // reads until the wait ends.
    const bool writes = needs == Needs::kDevice || (needs == Needs::kEdit && !invocation.output.dry_run);
    std::string error;
    if (!platform::AttachDevice(invocation.image, writes ? platform::Access::kWrite : platform::Access::kRead, &error))
      throw Failure(error);
    TraceMonitor monitor;
    monitor.SetPrinting(trace);
    if (!platform::ReceiveTrace([&monitor](const std::string &line) { monitor.Line(line); }) && trace)
      std::fprintf(stderr, "zolt: no window for the trace could be opened; --trace shows nothing\n");

    // The bar and the trace share standard error; with both the lines would break the bar.
    const bool progress = platform::StderrIsTerminal() && !trace && !invocation.output.quiet;
    ProgressBar commit_bar(progress);
    Device device(monitor, commit_bar,
                  Reconnect{platform::ReconnectSeconds(), platform::PauseOneSecond, platform::StderrIsTerminal()});
    Context context{device, monitor, progress, invocation.output, invocation.force};
    if (needs == Needs::kDevice) {
      const int status = command.Run(context);
      const int written = FinishOutput(invocation.output);
      return written != 0 ? written : status;
    }
    device.Mount();
    if (platform::GuardsCommits()) {
      device.GuardAsRealDevice(platform::DeviceIdentity());
      if (needs == Needs::kRead && device.CommitWaiting())
        std::fprintf(stderr, "zolt: warning: a commit to %s is unfinished (kept in %s): zolt resume finishes it\n",
                     platform::DeviceName().c_str(), device.Guarded().kept_path.c_str());
    }
    if (invocation.output.verbose)
      std::fprintf(stderr, "zolt: %s mounted: %u files, %lu bytes free\n", platform::DeviceName().c_str(),
                   unsigned{device.FileCount()}, static_cast<unsigned long>(device.FreeBytes()));
    int status = 0;
    try {
      status = command.Run(context);
    } catch (...) {
      held = device.HeldInterrupt();
      throw;
    }
    held = device.HeldInterrupt();
    const int written = FinishOutput(invocation.output);
    // The status says what happened to the device: an edit that committed succeeded, whatever
    // came after its commit, or a script that retries it would make the change twice.
    if (device.Committed()) {
      if (held != 0)
        std::fprintf(stderr,
                     "zolt: warning: interrupted (signal %d) during the commit, which completed: the change "
                     "is on the device\n",
                     held);
      if (written != 0)
        std::fprintf(stderr, "zolt: warning: the change is on the device; only its report could not be written\n");
      return status;
    }
    // An interrupt held through the commit ends the run now, as it would have then.
    if (held != 0) platform::ActOnInterrupt(held);
    return written != 0 ? written : status;
  } catch (const UsageError &usage) {
    ReportFailure(invocation.output.json, usage.what(), 2, help_hint);
    return 2;
  } catch (const std::exception &failure) {
    // Failure, and what the standard library throws (a file too big for memory, say).
    ReportFailure(invocation.output.json, failure.what(), 1);
    if (held != 0) platform::ActOnInterrupt(held);
    return 1;
  }
}
