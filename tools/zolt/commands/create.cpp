// The create command: a new, fully erased emulated device image, of a preset or a geometry given
// option by option, checked against what the library can mount before it is written.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "cli_text.h"
#include "command.h"
#include "device.h"
#include "image_file.h"
#include "layout.h"
#include "numbers.h"
#include "output.h"
#include "platform.h"
#include "text.h"

namespace zoltcli {
namespace {

// The geometry is judged before the file system is touched, then the path is held, the image built
// beside it, renamed into place and reported. Every failure leaves as a thrown Failure, and from
// the moment the partial file may exist, it is removed before the throw.
void Create(const Output &output, const std::string &path, const emu::Geometry &geometry, bool force) {
  const std::string problem = GeometryProblem(geometry);
  if (!problem.empty()) throw Failure("unusable geometry: " + problem);
  std::error_code error;
  // With an error_code, exists answers false instead of throwing, so a path that cannot be
  // examined counts as absent here and goes on to the later steps.
  if (!force && std::filesystem::exists(path, error)) throw Failure(path + " exists; --force replaces it");
  std::string message;
  // No run may be writing the image this replaces, and no journal of it may outlive it to be
  // played back onto the new one.
  if (!platform::HoldImage(path, &message)) throw Failure(message);
  // Written beside the target under a name no one else uses, then renamed, so that a failed
  // create never leaves half an image nor touches another file.
  std::random_device random;
  std::string partial;
  do {
    // A dot, eight hex digits, ".partial" and the ending null take 18 of the 24 bytes: a draw of
    // 42 gives ".0000002a.partial".
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%08x.partial", random());
    partial = path + suffix;
  } while (std::filesystem::exists(partial, error));
  if (!emu::CreateImage(partial, geometry, "OVRA", "Pelnavio Display", &message)) {
    std::filesystem::remove(partial, error);
    throw Failure(message);
  }
  // The suffix is appended to the whole path, so both names share a directory and the rename only
  // has to replace the entry, including an old image that --force let through.
  std::filesystem::rename(partial, path, error);
  if (error) {
    // Taken before the removal, which overwrites error with its own outcome.
    const std::string reason = error.message();
    std::filesystem::remove(partial, error);
    throw Failure("cannot create " + path + ": " + reason);
  }
  Report(output,
         Json{{"image", path},
              {"flash_bytes", geometry.FlashBytes()},
              {"unit_bytes", std::uint64_t{geometry.UnitSizeKB} * 1024},
              {"unit_count", geometry.UnitCount},
              {"cluster_size", geometry.ClusterSize},
              {"cluster_count", geometry.ClusterCount},
              {"file_table_entries", geometry.FileTableSize},
              {"panel", {{"width", geometry.PanelWidth}, {"height", geometry.PanelHeight}}}},
         Format("created %s: %s flash in %s of %u KiB, %s of %s, %s\n", path.c_str(),
                Size(geometry.FlashBytes()).c_str(), Plural(geometry.UnitCount, "erase unit", "erase units").c_str(),
                unsigned{geometry.UnitSizeKB}, Plural(geometry.ClusterCount, "cluster", "clusters").c_str(),
                Plural(geometry.ClusterSize, "byte", "bytes").c_str(),
                Plural(geometry.FileTableSize, "file-table entry", "file-table entries").c_str()));
}

// Define binds these fields to options, parsing fills them, and RunAlone then settles the path and
// calls Create. The options refer to the fields, so the object must outlive parsing.
struct CreateCommand final : Command {
  std::string path;
  std::string preset;
  // Starting from the preset gives each option left out its value, and gives capture_default_str
  // the defaults to show in the help.
  emu::Geometry geometry = *Preset("small");
  std::string panel;
  bool force = false;

  void Define(CLI::App &command, Invocation &invocation) override {
    command.add_flag("--json", invocation.output.json, "one JSON object: the image and its geometry");
    command.add_option("IMAGE", path, "the image file to make (default --image, else $ZOLT_IMAGE)")->type_name("FILE");
    emu::Geometry &g = geometry;
    auto *preset_option = command
                              .add_option("--preset", preset, "a whole geometry: small (128 KiB) or realistic (8 MiB)")
                              ->check(CLI::IsMember(PresetNames()));
    const std::vector<CLI::Option *> geometry_options = {
        command.add_option("--cluster-size", g.ClusterSize, "bytes per cluster")->capture_default_str(),
        command.add_option("--clusters", g.ClusterCount, "number of clusters")->capture_default_str(),
        command.add_option("--unit-kb", g.UnitSizeKB, "KiB per erase unit, 1 to 64")->capture_default_str(),
        command.add_option("--units", g.UnitCount, "number of erase units")->capture_default_str(),
        command.add_option("--table-entries", g.FileTableSize, "entries of the file table")->capture_default_str(),
        command.add_option("--table-cluster", g.TableCluster, "cluster where the table area begins")
            ->capture_default_str(),
        command.add_option("--first-data-cluster", g.FirstDataCluster, "first cluster for file data")
            ->capture_default_str(),
        command.add_option("--panel", panel, "panel size WIDTHxHEIGHT (default 320x240)"),
        command.add_option("--protected-num", g.ProtectedNum, "the device's ProtectedNum")->capture_default_str(),
    };
    // CLI11 refuses --preset together with any of these, so a preset never silently discards a
    // value the user typed.
    for (CLI::Option *option : geometry_options) {
      preset_option->excludes(option);
      // A panel such as 320x240 is not one number; Geometry() parses it instead.
      if (option->get_name() != "--panel") option->transform(Decimal());
    }
    command.add_flag("--force", force, "replace an existing file");
    Examples(
        command,
        {"zolt create device.img", "zolt create --preset realistic device.img", "ZOLT_IMAGE=device.img zolt create"},
        "Geometry options not given keep the small preset's values. Every geometry is checked against what the "
        "library can mount before the image is written.");
  }

  // --preset or --panel over the geometry options that CLI11 filled in.
  emu::Geometry Geometry() const {
    emu::Geometry g = geometry;
    // Replaces every field at once. IsMember has already limited the name to the known presets.
    if (!preset.empty()) g = *Preset(preset);
    if (!panel.empty()) {
      unsigned width = 0, height = 0;
      char tail = 0;
      // The count must be exactly 2: "320x240" gives 2, "320" gives 1, and "320x240px" gives 3
      // because tail catches the "p". The range is checked before the casts, which would turn
      // 65536 into 0.
      if (std::sscanf(panel.c_str(), "%ux%u%c", &width, &height, &tail) != 2 || width > 0xFFFF || height > 0xFFFF)
        throw UsageError("--panel wants WIDTHxHEIGHT, each 0 to 65535, not \"" + panel + "\"");
      g.PanelWidth = static_cast<std::uint16_t>(width);
      g.PanelHeight = static_cast<std::uint16_t>(height);
    }
    return g;
  }

  int RunAlone(Invocation &invocation) override {
    // The argument wins over --image, and --image over the environment, where an empty variable
    // counts as unset.
    if (path.empty()) {
      const char *from_environment = std::getenv("ZOLT_IMAGE");
      if (invocation.image_given)
        path = invocation.image;
      else if (from_environment != nullptr && *from_environment != '\0')
        path = from_environment;
      else
        throw UsageError("create needs the IMAGE to make, from its argument, --image or $ZOLT_IMAGE");
    }
    // Geometry() runs before Create is entered, so a malformed --panel throws with no file made.
    Create(invocation.output, path, Geometry(), force);
    return 0;
  }
};

// Needs::kNothing goes with RunAlone, which is handed an Invocation and no open device: the image
// is yet to be made.
constexpr CommandRow kRows[] = {
    Row<CreateCommand>("create", "make a new, fully erased emulated device image", Needs::kNothing, platform::UsesImage),
};

}  // namespace

const Family kCreating{kRows};

}  // namespace zoltcli
