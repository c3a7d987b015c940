// The device commands each zolt command sends, counted on both transports: zolt's own commands
// over the real library and the emulated host, in one process, on an image attached as zolt
// attaches it. A listing is the table unit and nothing more; an edit adds one erase and one
// write per unit its commit changes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"
#include "device.h"
#include "device/wire.h"
#include "fixture.h"
#include "image_file.h"
#include "layout.h"
#include "platform.h"
#include "scratch_dir.h"
#include "system.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Counts {
  unsigned standard_inquiries = 0, inquiries = 0, reads = 0, erases = 0, writes = 0, other = 0;
  bool operator==(const Counts &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Counts &c) {
  return out << "{standard inquiries " << c.standard_inquiries << ", inquiries " << c.inquiries << ", reads " << c.reads
             << ", erases " << c.erases << ", writes " << c.writes << ", other " << c.other << "}";
}

class CommandCountTest : public zolt_test::LibraryTest, public ::testing::WithParamInterface<bool> {
 protected:
  zolt_test::ScratchDir scratch{"zolt_count"};
  const fs::path dir = scratch.path();
  std::string image;
  std::shared_ptr<emu::Firmware> fw;

  void SetUp() override {
    image = (dir / "device.img").string();
    std::string error;
    // The realistic preset: 64 KiB units, 4 KiB clusters, the table in unit 0.
    ASSERT_TRUE(emu::CreateImage(image, *zoltcli::Preset("realistic"), "OVRA", "Pelnavio Display", &error)) << error;
    host.Reset();
    zolt::g_state = zolt::LibraryState{};
    if (GetParam()) {  // Windows 98: the library picks the bulk transport at load
      host.platform_id = 1;
      host.major = 4;
      host.minor = 10;
    }
    ASSERT_TRUE(zoltcli::platform::ReceiveTrace([this](const std::string &line) { monitor.Line(line); }));
    Load();
  }
  void TearDown() override { Unload(); }

  // Attaches the image as zolt does, then moves the device behind the bridge for the bulk run.
  void Attach() {
    std::string error;
    ASSERT_TRUE(zoltcli::platform::AttachDevice(image, zoltcli::platform::Access::kWrite, &error)) << error;
    fw = host.physical[0].firmware;
    if (GetParam()) {
      host.bridge.firmware = fw;
      host.bridge_installed = true;
      host.physical[0] = emu::Drive::Absent();
    }
  }

  // One zolt command, as main runs it: attach, mount, the command; the commands it sent. Each
  // run has the image of the one before under a name of its own, since the runs before still
  // hold their locks (a process holds one image; this one holds them all).
  Counts Run(const std::function<void(zoltcli::Context &)> &command) {
    const std::string next = (dir / ("run" + std::to_string(++runs) + ".img")).string();
    fs::copy_file(image, next);
    image = next;
    Attach();
    const std::size_t first = fw->log.size();
    {
      zoltcli::ProgressBar bar(false);
      zoltcli::Device device(monitor, bar);
      device.Mount();
      zoltcli::Context context{device, monitor, false, zoltcli::Output{true, false, false}};
      std::fflush(stdout);
      command(context);
    }
    Counts counts;
    for (std::size_t i = first; i < fw->log.size(); ++i) {
      const emu::CommandRecord &record = fw->log[i];
      if (record.kind == emu::CommandRecord::kStandardInquiry)
        ++counts.standard_inquiries;
      else if (record.kind != emu::CommandRecord::kVendor)
        ++counts.other;
      else if (record.opcode == wire::kOpInquiry)
        ++counts.inquiries;
      else if (record.opcode == wire::kOpRead)
        ++counts.reads;
      else if (record.opcode == wire::kOpEraseUnit)
        ++counts.erases;
      else if (record.opcode == wire::kOpWrite)
        ++counts.writes;
      else
        ++counts.other;
    }
    return counts;
  }

  std::string Input(const std::string &name, std::size_t size) {
    const fs::path path = dir / name;
    std::FILE *file = std::fopen(path.c_str(), "wb");
    for (std::size_t i = 0; i < size; ++i) std::fputc(static_cast<int>(i * 7 + size), file);
    std::fclose(file);
    return path.string();
  }

  // Discoveries: the pass-through transport recognises the device by a standard INQUIRY; on
  // the bulk one opening the bridge's device is the discovery, with no command.
  unsigned Discoveries(unsigned n) const { return GetParam() ? 0 : n; }

  zoltcli::TraceMonitor monitor;
  unsigned runs = 0;
};

TEST_P(CommandCountTest, EachCommandSendsTheMinimum) {
  // Files 0 and 1 in unit 1 (clusters 16 to 31), file 2 from unit 1 into unit 2: 100 KiB.
  const Counts add = Run([&](zoltcli::Context &c) {
    zoltcli::Add(c, zoltcli::ReadAddInputs({Input("a", 5000), Input("b", 3000), Input("c", 100 * 1024)}));
  });
  // The mount: one discovery, the geometry, the table unit. Units behind the table that hold
  // no file are not read to be written; the commit finds the device again and rewrites the
  // table unit and the two units the files went to.
  EXPECT_EQ(add, (Counts{Discoveries(2), 1, 1, 3, 3, 0}));

  const Counts mount_only{Discoveries(1), 1, 1, 0, 0, 0};
  EXPECT_EQ(Run([](zoltcli::Context &c) { zoltcli::List(c, false); }), mount_only);
  EXPECT_EQ(Run([](zoltcli::Context &c) { zoltcli::Info(c); }), mount_only);
  EXPECT_EQ(Run([](zoltcli::Context &c) { EXPECT_EQ(zoltcli::Check(c), 0); }), mount_only);
  // get: the file's own units, no more.
  const fs::path out = dir / "out";
  EXPECT_EQ(Run([&](zoltcli::Context &c) { zoltcli::Get(c, 0, out.string()); }),
            (Counts{Discoveries(1), 1, 2, 0, 0, 0}));
  EXPECT_EQ(fs::file_size(out), 5000u);
  EXPECT_EQ(Run([&](zoltcli::Context &c) { zoltcli::Get(c, 2, out.string()); }),
            (Counts{Discoveries(1), 1, 3, 0, 0, 0}));

  // Edits of the tables alone: the commit erases and writes the table unit only.
  const Counts table_only{Discoveries(2), 1, 1, 1, 1, 0};
  EXPECT_EQ(Run([](zoltcli::Context &c) { zoltcli::Swap(c, 0, 2); }), table_only);
  EXPECT_EQ(Run([](zoltcli::Context &c) { zoltcli::Remove(c, {1}); }), table_only);
  EXPECT_EQ(Run([](zoltcli::Context &c) { zoltcli::Clear(c); }), table_only);
  EXPECT_TRUE(fw->violations.empty());
}

// A regular input is measured before the edit and read in its turn: one that changed between
// the two is refused, and the whole add with it. Nothing reaches the device, and the file read
// before it is not added either.
TEST_P(CommandCountTest, AnInputChangedBeforeItsTurnDropsTheWholeAdd) {
  const auto rewrite = [](const std::string &path, std::size_t size, char fill) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    for (std::size_t i = 0; i < size; ++i) std::fputc(fill, file);
    std::fclose(file);
  };
  struct Case {
    const char *what;
    std::function<void(const std::string &)> change;
    const char *message;
  };
  const std::vector<Case> cases = {
      {"appended to",
       [](const std::string &path) {
         std::FILE *file = std::fopen(path.c_str(), "ab");
         std::fputc('x', file);
         std::fclose(file);
       },
       "changed while zolt was adding it"},
      {"rewritten in place, its size kept",
       [&](const std::string &path) {
         const auto time = fs::last_write_time(path);
         rewrite(path, 3000, 'y');
         fs::last_write_time(path, time + std::chrono::seconds(1));
       },
       "changed while zolt was adding it"},
      // Another file under the name, with the size and the time of the one measured.
      {"replaced under its name",
       [&](const std::string &path) {
         rewrite(path + ".new", 3000, 'z');
         fs::last_write_time(path + ".new", fs::last_write_time(path));
         fs::rename(path + ".new", path);
       },
       "changed while zolt was adding it"},
      {"removed", [](const std::string &path) { fs::remove(path); }, "cannot read"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<zoltcli::AddInput> inputs = zoltcli::ReadAddInputs({Input("first", 5000), Input("later", 3000)});
    c.change(inputs[1].path);
    std::string message;
    const Counts sent = Run([&](zoltcli::Context &context) {
      try {
        zoltcli::Add(context, std::move(inputs));
      } catch (const zoltcli::Failure &failure) {
        message = failure.what();
      }
      EXPECT_EQ(context.device.FileCount(), 0u);
    });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_NE(message.find("; nothing added"), std::string::npos) << message;
    EXPECT_EQ(sent.erases + sent.writes, 0u) << sent;
  }
  // The same two inputs left alone go on.
  std::vector<zoltcli::AddInput> inputs = zoltcli::ReadAddInputs({Input("first", 5000), Input("later", 3000)});
  Run([&](zoltcli::Context &context) {
    zoltcli::Add(context, std::move(inputs));
    EXPECT_EQ(context.device.FileCount(), 2u);
  });
}

INSTANTIATE_TEST_SUITE_P(Transports, CommandCountTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "bulk" : "passthrough"; });

// Not a device command, but the host wing's one system difference the picture commands lean on.
TEST(CataloguePath, LivesInTheUserDataDirectory) {
  const char *old_data = std::getenv("XDG_DATA_HOME");
  const std::string saved = old_data != nullptr ? old_data : "";
  const std::string old_home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(zoltcli::platform::CataloguePath(), "/srv/data/zolt/catalogue.sqlite");
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(zoltcli::platform::CataloguePath(), "/home/someone/.local/share/zolt/catalogue.sqlite");
  if (old_data != nullptr)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
