// zolt: the command line for the files on the USB display device, through zoltapi's exports.
#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli_text.h"
#include "commands.h"
#include "console.h"
#include "device.h"
#include "layout.h"
#include "platform.h"
#include "preview.h"
#include "whole_device.h"
#if defined(__linux__)
#include "realdevice.h"
#endif
#if defined(ZOLT_SERVE)
#include "serve.h"
#endif

namespace {

using namespace zoltcli;

// Numbers are decimal whatever they look like: CLI11 would read "010" as octal and "0x10" as
// hexadecimal, so that `rm 010` deleted file 8. Leading zeros go; anything but digits is refused.
const CLI::Validator kDecimal(
    [](std::string &text) -> std::string {
      if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return "not a decimal number: \"" + text + "\"";
      const std::size_t first = text.find_first_not_of('0');
      text = first == std::string::npos ? "0" : text.substr(first);
      return "";
    },
    "", "decimal");

std::string DefaultImage() {
  const char *from_environment = std::getenv("ZOLT_IMAGE");
  return from_environment != nullptr && *from_environment != '\0' ? from_environment : "";
}

struct GeometryOptions {
  std::string preset;
  emu::Geometry geometry = *Preset("small");
  std::string panel;
  bool force = false;
};

void AddGeometryOptions(CLI::App &create, GeometryOptions &options) {
  emu::Geometry &g = options.geometry;
  auto *preset = create.add_option("--preset", options.preset, "a whole geometry: small (128 KiB) or realistic (8 MiB)")
                     ->check(CLI::IsMember(PresetNames()));
  const std::vector<CLI::Option *> geometry_options = {
      create.add_option("--cluster-size", g.ClusterSize, "bytes per cluster")->capture_default_str(),
      create.add_option("--clusters", g.ClusterCount, "number of clusters")->capture_default_str(),
      create.add_option("--unit-kb", g.UnitSizeKB, "KiB per erase unit, 1 to 64")->capture_default_str(),
      create.add_option("--units", g.UnitCount, "number of erase units")->capture_default_str(),
      create.add_option("--table-entries", g.FileTableSize, "entries of the file table")->capture_default_str(),
      create.add_option("--table-cluster", g.TableCluster, "cluster where the table area begins")->capture_default_str(),
      create.add_option("--first-data-cluster", g.FirstDataCluster, "first cluster for file data")->capture_default_str(),
      create.add_option("--panel", options.panel, "panel size WIDTHxHEIGHT (default 320x240)"),
      create.add_option("--protected-num", g.ProtectedNum, "the device's ProtectedNum")->capture_default_str(),
  };
  for (CLI::Option *option : geometry_options) {
    preset->excludes(option);
    if (option->get_name() != "--panel") option->transform(kDecimal);
  }
}

// Applies --preset or --panel over the geometry options that CLI11 filled in.
emu::Geometry GeometryFrom(const GeometryOptions &options) {
  emu::Geometry g = options.geometry;
  if (!options.preset.empty()) g = *Preset(options.preset);
  if (!options.panel.empty()) {
    unsigned width = 0, height = 0;
    char tail = 0;
    if (std::sscanf(options.panel.c_str(), "%ux%u%c", &width, &height, &tail) != 2 || width > 0xFFFF || height > 0xFFFF)
      throw UsageError("--panel wants WIDTHxHEIGHT, each 0 to 65535, not \"" + options.panel + "\"");
    g.PanelWidth = static_cast<std::uint16_t>(width);
    g.PanelHeight = static_cast<std::uint16_t>(height);
  }
  return g;
}

// Every command's name. One missing here is still made when the command line names no other.
const char *const kCommands[] = {
#if defined(__linux__)
    "devices",
#endif
    "info", "ls", "add", "get", "rm", "swap", "clear", "move", "backup", "restore", "check", "clock", "create",
#if defined(ZOLT_SERVE)
    "serve",
#endif
    "help"};

// A command that was not made was not named, so not parsed either.
bool Parsed(const CLI::App *command) { return command != nullptr && command->parsed(); }

// What was printed must have reached standard output: `ls > /dev/full` is a failure.
int FinishOutput() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  std::fprintf(stderr, "zolt: cannot write to standard output: %s\n", std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"zolt: the files on the USB display device", "zolt"};
  app.require_subcommand(1);
  app.fallthrough();
  app.set_version_flag("--version", VersionText(), "the versions of zolt and of the zoltapi library");

  std::string image = DefaultImage();
  bool trace = false;
  Output output;
  CLI::Option *image_option = nullptr;
  if (platform::UsesImage())
    image_option = app.add_option("--image", image,
                                  "an emulated device's image file (default $ZOLT_IMAGE); without one, the real device");
  // Making the commands and their options costs more than most commands' own work, so only the
  // commands named on the command line are made, with their options (CLI11 enters no command it
  // is not named by). Every command is made for the help, which lists them, and when no word
  // names one, for the usage error that suggests one; the help command shows every option.
  const auto named = [argc, argv](const std::string &word) { return std::find(argv + 1, argv + argc, word) != argv + argc; };
  const bool every_option = named("help");
  const bool every_command = every_option || named("--help") || named("-h") ||
                             std::none_of(std::begin(kCommands), std::end(kCommands), named);
  const auto make_command = [&](const char *name, const char *description) {
    return every_command || named(name) ? app.add_subcommand(name, description) : nullptr;
  };
  const auto wanted = [&](const CLI::App *command) {
    return command != nullptr && (every_option || named(command->get_name()));
  };
#if defined(__linux__)
  std::string route;
  auto *route_option = app.add_option("--transport", route, "the route to the real device: scsi (SCSI generic, the default) or usb (libusb)")
                           ->check(CLI::IsMember({"scsi", "usb"}));
  auto *devices = make_command("devices", "the SCSI generic nodes, which is the display device, and whether you may use it");
#endif
  app.add_flag("--trace", trace, "print the library's trace lines on standard error");
  auto *quiet_option = app.add_flag("-q,--quiet", output.quiet, "print nothing but failures (and what was asked for)");
  app.add_flag("-v,--verbose", output.verbose, "say on standard error what zolt does on the way")->excludes(quiet_option);

  auto *info = make_command("info", "panel, geometry, number of files and free space");
  if (wanted(info)) {
    info->add_flag("--json", output.json, "one JSON object (docs/ZOLT.md)");
    Examples(*info, {"zolt info", "zolt info --json"});
  }
  bool kinds = false;
  std::string preview_path;
  CLI::Option *preview_option = nullptr;
  auto *ls = make_command("ls", "one line per file: number, size, and with --kinds what it holds");
  if (wanted(ls)) {
    ls->add_flag("--json", output.json, "a JSON array of {number, size[, kind, width, height]}");
    ls->add_flag("-k,--kinds", kinds, "read every file to tell its kind (JPEG, PNG, BMP, GIF) and pixel size");
    preview_option =
        ls->add_option("--preview", preview_path,
                       "also a contact sheet of the pictures: to this PNG, or without one shown on a terminal that shows "
                       "pictures (kitty's graphics protocol)")
            ->expected(0, 1);
    Examples(*ls, {"zolt ls", "zolt ls --kinds", "zolt ls --json", "zolt ls --preview sheet.png"});
  }
  bool force = false;
  Consent consent;
  bool recursive = false;
  std::vector<std::string> add_paths;
  auto *add = make_command("add", "add files in the order given, then write them to the device");
  if (wanted(add)) {
    add->add_option("FILE", add_paths, "files to add; a directory adds its files in name order, - standard input")->required();
    add->add_flag("-r,--recursive", recursive, "with a directory, the files of its subdirectories too");
    add->add_flag("--dry-run", consent.dry_run, "say what would be added; write nothing");
    add->add_flag("--json", output.json, "one JSON object: the files added and the units written");
    add->add_flag("--force", force, "edit a device whose file table the check finds damaged");
    Examples(*add, {"zolt add photo.jpg", "zolt add one.png two.png three.png", "zolt add -r pictures/",
                    "convert in.png jpg:- | zolt add -", "zolt add --dry-run pictures/"});
  }
  std::uint16_t get_number = 0;
  std::string get_out;
  std::string get_all_dir;
  CLI::Option *get_number_option = nullptr, *get_out_option = nullptr, *get_all_option = nullptr;
  auto *get = make_command("get", "write file N to OUT or to standard output");
  if (wanted(get)) {
    get_number_option = get->add_option("N", get_number, "file number")->transform(kDecimal);
    get_out_option = get->add_option("-o,--output", get_out, "output file; - for standard output");
    get_all_option = get->add_option("--all", get_all_dir, "every file into this new or empty directory, as 0000.jpg, ...")
                         ->excludes(get_number_option)
                         ->excludes(get_out_option);
    Examples(*get, {"zolt get 0 -o first.jpg", "zolt get 2 > third.bin", "zolt get 2 -o - | display",
                    "zolt get --all pictures/"});
  }
  std::vector<std::uint16_t> rm_numbers;
  auto *rm = make_command("rm", "delete files by number");
  if (wanted(rm)) {
    rm->add_option("N", rm_numbers, "file numbers")->required()->transform(kDecimal);
    rm->add_flag("--json", output.json, "one JSON object: the numbers deleted and the units written");
    rm->add_flag("--force", force, "edit a device whose file table the check finds damaged");
    rm->add_flag("--dry-run", consent.dry_run, "say what would be deleted; write nothing");
    Examples(*rm, {"zolt rm 3", "zolt rm 0 1 2", "zolt rm --dry-run 0 1 2"});
  }
  std::uint16_t swap_a = 0, swap_b = 0;
  auto *swap = make_command("swap", "exchange the places of two files");
  if (wanted(swap)) {
    swap->add_option("A", swap_a, "file number")->required()->transform(kDecimal);
    swap->add_option("B", swap_b, "file number")->required()->transform(kDecimal);
    swap->add_flag("--force", force, "edit a device whose file table the check finds damaged");
    Examples(*swap, {"zolt swap 0 4"});
  }
  auto *clear = make_command("clear", "delete every file (asks first on a terminal)");
  if (wanted(clear)) {
    clear->add_flag("--force", force, "edit a device whose file table the check finds damaged");
    clear->add_flag("-y,--yes", consent.yes, "delete without asking; needed where no terminal can be asked");
    clear->add_flag("--dry-run", consent.dry_run, "say what would be deleted; write nothing");
    Examples(*clear, {"zolt clear", "zolt clear --yes", "zolt clear --dry-run"});
  }
  std::uint16_t move_from = 0, move_to = 0;
  auto *move = make_command("move", "put file N at position TO, the files between moving up or down one place");
  if (wanted(move)) {
    move->add_option("N", move_from, "file number")->required()->transform(kDecimal);
    move->add_option("TO", move_to, "its new number")->required()->transform(kDecimal);
    move->add_flag("--force", force, "edit a device whose file table the check finds damaged");
    move->add_flag("--dry-run", consent.dry_run, "say what would move; write nothing");
    Examples(*move, {"zolt move 5 0", "zolt move --dry-run 0 9"});
  }
  std::string backup_dir;
  BackupOptions backup_options;
  bool contact_sheet = false;
  auto *backup = make_command("backup", "every file, in order, into a new or empty DIR with a manifest.json");
  if (wanted(backup)) {
    backup->add_option("DIR", backup_dir, "the backup's directory")->required();
    backup->add_flag("--json", output.json, "one JSON object: the directory, the manifest and its files");
    backup->add_flag("--contact-sheet", contact_sheet, "also write DIR/contact-sheet.png of the pictures");
    Examples(*backup, {"zolt backup saved/", "zolt backup --contact-sheet saved/"});
  }
  std::string restore_dir;
  auto *restore = make_command("restore", "replace every file with a backup's, in its order, in one write");
  if (wanted(restore)) {
    restore->add_option("DIR", restore_dir, "a directory made by zolt backup")->required();
    restore->add_flag("--force", force, "edit a device whose file table the check finds damaged");
    restore->add_flag("-y,--yes", consent.yes, "replace the files without asking");
    restore->add_flag("--dry-run", consent.dry_run, "check the backup and say what would change; write nothing");
    Examples(*restore, {"zolt restore saved/", "zolt restore --dry-run saved/", "zolt restore --yes saved/"});
  }
  auto *check = make_command("check", "check the device's file and cluster tables; exit status 1 when damaged");
  if (wanted(check)) {
    check->add_flag("--json", output.json, "one JSON object: {sound, problems}");
    Examples(*check, {"zolt check", "zolt check --json"});
  }
  ClockOptions clock_options;
  std::string clock_set;
  int clock_weekday = 0;
  CLI::Option *set_option = nullptr, *now_option = nullptr, *weekday_option = nullptr;
  auto *clock = make_command("clock", "set the device clock (without --set or --now: show what --now would set)");
  if (wanted(clock)) {
    set_option = clock->add_option("--set", clock_set, "\"YYYY-MM-DD HH:MM:SS\"");
    now_option = clock->add_flag("--now", clock_options.now, "the host's local time now")->excludes(set_option);
    weekday_option = clock->add_option("--weekday", clock_weekday, "day of the week, 0 Sunday to 6 Saturday (default: the date's own)")
                         ->transform(kDecimal)
                         ->check(CLI::Range(0, 6));
    Examples(*clock, {"zolt clock", "zolt clock --now", "zolt clock --set \"2009-03-21 14:05:00\""});
  }
#if defined(ZOLT_SERVE)
  ServeOptions serve_options;
  bool serve_no_open = false;
  auto *serve = make_command("serve", "the device in a browser: a page on 127.0.0.1 to see, add, order and remove files");
  if (wanted(serve)) {
    serve->add_option("--port", serve_options.port, "the port on 127.0.0.1 (default: one the system picks)")
        ->transform(kDecimal);
    serve->add_flag("--no-open", serve_no_open, "print the address only; open no browser");
    Examples(*serve, {"zolt serve", "zolt serve --port 8765 --no-open"},
             "The address holds a token that every request needs. Edits stay on the page until its \"Write to "
             "the device\" button; docs/ZOLT.md describes the page's HTTP interface for scripts.");
  }
#endif
  std::string create_path;
  GeometryOptions geometry_options;
  auto *create = make_command("create", "make a new, fully erased emulated device image");
  if (wanted(create)) {
    create->add_option("IMAGE", create_path, "the image file to make (default --image, else $ZOLT_IMAGE)");
    AddGeometryOptions(*create, geometry_options);
    create->add_flag("--force", geometry_options.force, "replace an existing file");
    Examples(*create, {"zolt create device.img", "zolt create --preset realistic device.img",
                       "ZOLT_IMAGE=device.img zolt create"},
             "Geometry options not given keep the small preset's values. Every geometry is checked against what the "
             "library can mount before the image is written.");
  }
  std::string help_topic;
  std::string help_generate;
  auto *help = make_command("help", "the commands, or what one of them does");
  if (wanted(help)) {
    help->add_option("COMMAND", help_topic, "a command");
    // For the build: the man page and the completion script, made from these same texts.
    help->add_option("--generate", help_generate)->group("")->check(CLI::IsMember({"man", "bash"}));
    Examples(*help, {"zolt help", "zolt help add"});
  }
  app.footer("zolt help COMMAND shows a command's options and examples.");

  // The first word that is not an option names the command; the help of a usage error is
  // that command's.
  const std::string word = CommandWord(app, argc, argv);
  CLI::App *command = word.empty() ? nullptr : FindCommand(app, word);
  const std::string help_hint = command != nullptr ? "zolt help " + command->get_name() : "zolt help";
  if (!word.empty() && command == nullptr) return UnknownCommand(app, word);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "zolt: %s (%s for usage)\n", e.what(), help_hint.c_str());
    return 2;
  }

  int held = 0;
  try {
    if (Parsed(help)) {
      // The tool's own help: once a command is parsed, app.help() would show that command's.
      const std::string tool_help = app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
      if (!help_generate.empty()) {
        std::fputs(help_generate == "man" ? ManPage(app, tool_help).c_str() : BashCompletion(app).c_str(), stdout);
        return FinishOutput();
      }
      if (help_topic.empty()) {
        std::fputs(tool_help.c_str(), stdout);
        return FinishOutput();
      }
      CLI::App *topic = FindCommand(app, help_topic);
      if (topic == nullptr) return UnknownCommand(app, help_topic);
      std::fputs(topic->help("zolt").c_str(), stdout);
      return FinishOutput();
    }
    if (Parsed(create)) {
      if (create_path.empty()) {
        const char *from_environment = std::getenv("ZOLT_IMAGE");
        if (image_option != nullptr && image_option->count() != 0)
          create_path = image;
        else if (from_environment != nullptr && *from_environment != '\0')
          create_path = from_environment;
        else
          throw UsageError("create needs the IMAGE to make, from its argument, --image or $ZOLT_IMAGE");
      }
      Create(create_path, GeometryFrom(geometry_options), geometry_options.force);
      return FinishOutput();
    }
#if defined(__linux__)
    if (Parsed(devices)) return realdevice::ListDevices();
    if (!image.empty() && (route_option->count() != 0 || realdevice::UsbRouteAsked()))
      throw Failure("--transport and $ZOLTAPI_TRANSPORT choose the route to the real device; an image has none");
    if (route_option->count() != 0) realdevice::UseRoute(route, argv);
#endif
    if (Parsed(clock)) {
      if (set_option->count() != 0) clock_options.set = clock_set;
      if (weekday_option->count() != 0) clock_options.weekday = clock_weekday;
      // Setting the clock is a change on the device; without being asked, zolt only shows it.
      if (set_option->count() == 0 && now_option->count() == 0) {
        if (clock_options.weekday) throw UsageError("--weekday goes with --set or --now");
        ShowClock(clock_options);
        return FinishOutput();
      }
    }

    // The device first: a run that waits for another must not have a viewer window open yet,
    // or the library of the run it waits for could find that window and send it lines no one
    // reads until the wait ends.
    bool serving = false;
#if defined(ZOLT_SERVE)
    serving = Parsed(serve);
#endif
    const bool writes = (Parsed(add) || Parsed(rm) || Parsed(swap) || Parsed(clear) || Parsed(clock) ||
                         Parsed(move) || Parsed(restore) || serving) &&
                        !consent.dry_run;
    if (Parsed(get) && get_number_option->count() == 0 && get_all_option->count() == 0)
      throw UsageError("get needs N or --all DIR");
    if (Parsed(ls) && preview_option->count() != 0) CheckPreviewTarget(preview_path);
    if (Parsed(backup) && contact_sheet) CheckPreviewTarget(backup_dir + "/contact-sheet.png");
    // Directories become their files before the device is touched.
    if (Parsed(add)) add_paths = ExpandAddInputs(add_paths, recursive);
    std::string error;
    if (!platform::AttachDevice(image, writes ? platform::Access::kWrite : platform::Access::kRead, &error))
      throw Failure(error);
    TraceMonitor monitor;
    monitor.SetPrinting(trace);
    if (!platform::ReceiveTrace([&monitor](const std::string &line) { monitor.Line(line); }) && trace)
      std::fprintf(stderr, "zolt: no window for the trace could be opened; --trace shows nothing\n");

    if (Parsed(clock)) {
      Clock(clock_options, output);
      return FinishOutput();
    }
#if defined(ZOLT_SERVE)
    if (serving) {
      serve_options.open = !serve_no_open;
      return Serve(monitor, serve_options);
    }
#endif

    // The bar and the trace share standard error; with both the lines would break the bar.
    const bool progress = platform::StderrIsTerminal() && !trace && !output.quiet;
    ProgressBar commit_bar(progress);
    Device device(monitor, commit_bar,
                  Reconnect{platform::ReconnectSeconds(), platform::PauseOneSecond, platform::StderrIsTerminal()});
    device.Mount();
    if (output.verbose)
      std::fprintf(stderr, "zolt: %s mounted: %u files, %lu bytes free\n", platform::DeviceName().c_str(),
                   unsigned{device.FileCount()}, static_cast<unsigned long>(device.FreeBytes()));
    Context context{device, monitor, progress, output, force};
    context.dry_run = consent.dry_run;
    int status = 0;
    try {
      if (Parsed(info)) Info(context);
      if (Parsed(ls)) List(context, kinds);
      if (Parsed(ls) && preview_option->count() != 0) Preview(context, preview_path);
      if (Parsed(add)) Add(context, add_paths);
      if (Parsed(get) && get_all_option->count() != 0) GetAll(context, get_all_dir);
      else if (Parsed(get))
        Get(context, get_number, get_out_option->count() != 0 ? std::optional<std::string>(get_out) : std::nullopt);
      if (Parsed(rm)) RemoveOrSay(context, rm_numbers, consent.dry_run);
      if (Parsed(swap)) Swap(context, swap_a, swap_b);
      if (Parsed(clear)) ClearAsked(context, consent);
      if (Parsed(move)) Move(context, move_from, move_to, consent.dry_run);
      if (Parsed(backup)) {
        if (contact_sheet) backup_options.contact_sheet = backup_dir + "/contact-sheet.png";
        Backup(context, backup_dir, backup_options);
      }
      if (Parsed(restore)) Restore(context, restore_dir, consent);
      if (Parsed(check)) status = Check(context);
    } catch (...) {
      held = device.HeldInterrupt();
      throw;
    }
    held = device.HeldInterrupt();
    const int written = FinishOutput();
    // An interrupt held through the commit ends the run now, as it would have then.
    if (held != 0) platform::ActOnInterrupt(held);
    return written != 0 ? written : status;
  } catch (const UsageError &usage) {
    std::fflush(stdout);
    std::fprintf(stderr, "zolt: %s (%s for usage)\n", usage.what(), help_hint.c_str());
    return 2;
  } catch (const std::exception &failure) {
    // Failure, and what the standard library throws (a file too big for memory, say).
    std::fflush(stdout);
    std::fprintf(stderr, "zolt: %s\n", failure.what());
    if (held != 0) platform::ActOnInterrupt(held);
    return 1;
  }
}
