// The device's power cut after each flash operation of a commit, then restored. Two ways on
// from there: the application mounts again (what is visible?), or it makes the same commit
// again before any mount (is everything back?). Whatever the flash holds, the mount must not
// crash or read outside a buffer (the sanitizer build runs this too), and no unit may be
// programmed without an erase.
#include <algorithm>
#include <ostream>
#include <tuple>

#include "figures.h"
#include "sweep.h"

namespace zolt_test {
namespace {

using zolt::g_state;

struct CutPass {
  const char *name;
  std::vector<Step> setup;  // the committed files
  std::vector<Step> edits;  // the changes the cut commit carries
};

const std::vector<CutPass> &CutPasses() {
  using O = Op;
  static const std::vector<CutPass> passes = {
      // The table unit alone.
      {"DeleteOneFile",
       {{O::kDetect}, {O::kAdd, 3000, 31}, {O::kAdd, 1000, 32}, {O::kUpdate}},
       {{O::kDetect}, {O::kDelete, 0}}},
      // Two new files beside a committed one: units 1 and 2 rewritten, unit 1 keeping the old file.
      {"AddBesideCommitted",
       {{O::kDetect}, {O::kAdd, 3000, 33}, {O::kUpdate}},
       {{O::kDetect}, {O::kAdd, 2000, 34}, {O::kAdd, 1000, 35}}},
      // Everything replaced: the new file's clusters overwrite the old files' in units 1-3.
      {"ReplaceEverything",
       {{O::kDetect}, {O::kAdd, 3000, 36}, {O::kAdd, 5000, 37}, {O::kUpdate}},
       {{O::kDetect}, {O::kDeleteAll}, {O::kAdd, 9000, 38}}},
  };
  return passes;
}

// One cut, as the table in docs/RELIABILITY.md shows it.
struct CutRow {
  std::string done;          // the flash operation the power went after
  std::string units;         // what each unit the commit changes holds after the cut
  std::string visible;       // files a mount then shows
  bool formats = false;      // that mount found no table and formatted its image's
  std::string after_commit;  // files the device holds once a commit follows that mount
  bool operator==(const CutRow &) const = default;
};

void PrintTo(const CutRow &r, std::ostream *out) {
  *out << "{" << r.done << "; " << r.units << "; " << r.visible << (r.formats ? " (formats)" : "") << "; "
       << r.after_commit << "}";
}

class PowerCutTest : public PassTest, public ::testing::WithParamInterface<std::tuple<std::size_t, NamedGeometry>> {
 protected:
  Files old_files;
  std::vector<std::uint8_t> old_flash, new_flash;

  // The device with the committed files, mounted, with the edits made in the image.
  void Prepare(const CutPass &pass) {
    Fresh(bulk);
    for (const Step &s : pass.setup) Normal(s);
    old_files = model;
    old_flash = fw->flash;
    for (const Step &s : pass.edits) Normal(s);
  }

  std::string Describe(const Files &files) const {
    if (files.empty()) return "none";
    const std::string which = files == old_files ? "old" : files == model ? "new" : "";
    if (which.empty()) return "a mix of " + std::to_string(files.size()) + " files";
    return files.size() == 1 ? "the " + which + " file"
                             : "the " + std::to_string(files.size()) + " " + which + " files";
  }

  std::string UnitName(std::uint16_t unit) const {
    return unit == TableUnit(geometry) ? "table" : "unit " + std::to_string(unit);
  }

  std::string UnitStates() const {
    std::string out;
    const std::size_t unit = geometry.UnitBytes();
    for (std::size_t u = 0; u < geometry.UnitCount; ++u) {
      auto at = [&](const std::vector<std::uint8_t> &f) {
        return std::vector<std::uint8_t>(f.begin() + u * unit, f.begin() + (u + 1) * unit);
      };
      const auto now = at(fw->flash), before = at(old_flash), after = at(new_flash);
      if (before == after) continue;  // a unit the commit does not change
      auto blank = [](const std::vector<std::uint8_t> &bytes) {
        return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; });
      };
      const char *state = now == after                   ? "new"
                          : !blank(now) && now == before ? "old"
                          : blank(before)                ? "blank"
                          : blank(now)                   ? "erased"
                                                         : "other";
      out += (out.empty() ? "" : ", ") + UnitName(static_cast<std::uint16_t>(u)) + " " + state;
    }
    return out;
  }

  // The files a fresh mount shows, read through the library.
  Files Mounted() {
    Files files;
    if (ZOLT1_Detect() != 1) {
      Fault("the mount after the power came back failed");
      return files;
    }
    for (std::uint16_t i = 0; i < g_state.TotalFileNum; ++i) {
      std::uint8_t *block = nullptr;
      std::uint32_t size = 0;
      if (ZOLT1_ReadFile(i, &block, &size) != 1) {
        Fault("file %d of the mount cannot be read", i);
        continue;
      }
      files.emplace_back(block, block + size);
      ZOLT1_FreeBuffer(block);
    }
    return files;
  }

  // A commit with the power going after its `cut`-th flash operation; the power comes back.
  Outcome CutCommit(std::uint64_t cut) {
    const std::uint64_t before = fw->flash_operations;
    fw->power_cut_after = before + cut;
    Outcome o = Call({Op::kUpdate});
    if (fw->flash_operations != before + cut)
      Fault("the commit made %llu flash operations", static_cast<unsigned long long>(fw->flash_operations - before));
    fw->powered = true;
    fw->power_cut_after = 0;
    return o;
  }

  std::string NthFlashOperation(std::size_t log_from, std::uint64_t n) const {
    for (std::size_t i = log_from; i < fw->log.size(); ++i) {
      const emu::CommandRecord &r = fw->log[i];
      if (r.kind == emu::CommandRecord::kVendor && r.ok && (r.opcode == 1 || r.opcode == 3) && --n == 0)
        return std::string(r.opcode == 1 ? "erase " : "write ") + UnitName(static_cast<std::uint16_t>(r.param1));
    }
    return "?";
  }

  // The bulk conversation a cut broke is not held against the library here; the flash is.
  void Leaves(const char *how) {
    for (const emu::Violation &v : fw->violations) Fault("%s: unit %d programmed without an erase", how, v.unit);
    Unload();
    for (const std::string &p : Leftovers(host)) Fault("%s: %s", how, p.c_str());
  }
};

// One case per commit and geometry, each on both transports.
TEST_P(PowerCutTest, EveryFlashOperationOfACommit) {
  const CutPass &pass = CutPasses()[std::get<0>(GetParam())];
  const NamedGeometry &named = std::get<1>(GetParam());
  geometry = named.geometry;
  Figures &figures = Figures::Of("power cuts");
  figures.Summary([](const Figures &f) {
    return std::to_string(f.Get("points")) + " points, a mount then shows no file at " +
           std::to_string(f.Get("none visible")) + "; committing again restores all files at " +
           std::to_string(f.Get("restored"));
  });
  FigureTable &table = figures.Table(
      "Power cut after each flash operation of a commit",
      {"geometry", "pass", "cut after", "last operation done", "units the commit changes",
       "ZOLT1_Update (pass-through / bulk)", "files a mount then shows", "files after a commit from that mount"});
  int points = 0, restored = 0, none_visible = 0;
  std::vector<CutRow> rows_of[2];
  std::vector<int> results_of[2];
  for (const Transport &t : kTransports) {
    bulk = t.bulk;
    // The whole commit, for its length and the flash it leaves.
    Prepare(pass);
    const std::uint64_t start = fw->flash_operations;
    Normal({Op::kUpdate});
    const std::uint64_t operations = fw->flash_operations - start;
    new_flash = fw->flash;
    ASSERT_TRUE(Kept()) << t.name << Problems();

    for (std::uint64_t cut = 1; cut <= operations; ++cut) {
      const std::string where = std::string(t.name) + ", power gone after flash operation " + std::to_string(cut) +
                                " of " + std::to_string(operations);
      ++points;
      // The application mounts again.
      Prepare(pass);
      const std::size_t log_from = fw->log.size();
      CutRow row;
      const int result = CutCommit(cut).result;
      results_of[t.bulk].push_back(result);
      row.done = NthFlashOperation(log_from, cut);
      row.units = UnitStates();
      const std::size_t mount_lines = viewer->received.size();
      const Files seen = Mounted();
      row.visible = Describe(seen);
      for (const std::string &l : LinesSince(mount_lines))
        row.formats = row.formats || l.find("goto DeleteAll()") != std::string::npos;
      // The commit order leaves nothing in between: the old files, the new ones, or none.
      EXPECT_TRUE(seen.empty() || seen == old_files || seen == model) << where << ": " << row.visible;
      // Success is never reported for a commit the device did not finish. The converse does not
      // hold: the bulk device can lose its power after the last write, before its status.
      if (result == 1) {
        EXPECT_EQ(cut, operations) << where;
      }
      const FlashView view = ReadFlash(*fw, geometry);
      if (view.error.empty()) {
        EXPECT_EQ(view.files, seen) << where << ": the library and the flash disagree";
      }
      // The application goes on from that mount and commits.
      std::uint8_t written = 0, dirty = 0;
      if (ZOLT1_Update(&written, &dirty) != 1) Fault("the commit after the mount failed");
      row.after_commit = Describe(ReadFlash(*fw, geometry).files);
      Leaves("after the mount");
      EXPECT_TRUE(faults.empty()) << where << Problems();
      rows_of[t.bulk].push_back(row);
      none_visible += seen.empty() ? 1 : 0;

      // The application commits again first: the image still holds every change.
      Prepare(pass);
      CutCommit(cut);
      Normal({Op::kUpdate});
      Finish();
      EXPECT_TRUE(Kept()) << where << ", committed again:" << Problems();
      restored += Kept() ? 1 : 0;
    }
  }
  // Neither transport changes what a cut leaves on the flash or what a mount then shows.
  EXPECT_EQ(rows_of[0], rows_of[1]);
  for (std::size_t i = 0; i < rows_of[0].size(); ++i) {
    const CutRow &r = rows_of[0][i];
    table.Row({named.name, pass.name, std::to_string(i + 1) + " of " + std::to_string(rows_of[0].size()), r.done,
               r.units, std::to_string(results_of[0][i]) + " / " + std::to_string(results_of[1][i]),
               r.visible + (r.formats ? " (table formatted in the image)" : ""), r.after_commit});
  }
  figures["points"] += points;
  figures["restored"] += restored;
  figures["none visible"] += none_visible;
  RecordProperty("power_cut_points", points);
  RecordProperty("power_cut_points_restored_by_a_second_commit", restored);
}

INSTANTIATE_TEST_SUITE_P(Commits, PowerCutTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, CutPasses().size()),
                                            ::testing::ValuesIn(kGeometries)),
                         [](const auto &info) {
                           return std::string(CutPasses()[std::get<0>(info.param)].name) + "_" +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace zolt_test
