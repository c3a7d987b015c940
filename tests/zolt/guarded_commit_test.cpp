// zolt's commit on a device that cannot be trusted: the tool's own Device, guarded as on the
// real device (every commit read back, and kept on disk until the device holds it), over the
// real library and the emulated host. The device refuses, misstores or cuts short each command
// of a commit in turn; it vanishes at each transport call and comes back only in a later run;
// and a later run meets another device. Every run must end with the device holding exactly the
// new files (status 0) or with nothing written and the commit still kept.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "device.h"
#include "edit_pass.h"
#include "fixture.h"
#include "flash_view.h"
#include "kept_commit.h"
#include "scratch_dir.h"

namespace {

using zolt_test::kSmall;
using Bytes = std::vector<std::uint8_t>;
using Fault = emu::Firmware::Fault;

Bytes Pattern(std::size_t size, unsigned seed) {
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(seed * 131 + i * 7 + (i >> 8));
  return data;
}

constexpr const char *kIdentity = "OVRA Pelnavio Display";

class GuardedCommitTest : public zolt_test::LibraryTest {
 protected:
  std::shared_ptr<emu::Firmware> fw;
  zolt_test::ScratchDir state{"zolt-kept"};
  std::string kept_path;
  bool gone = false;
  std::size_t gone_at = 0;
  unsigned pauses = 0;

  void SetUp() override {
    LibraryTest::SetUp();
    setenv("XDG_STATE_HOME", state.path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_STATE_HOME");
    LibraryTest::TearDown();
  }

  // A fresh machine holding three committed files; stale bytes in the unit the new file takes,
  // so that an erase the device skips shows.
  void Start() {
    Unload();
    host.Reset();
    zolt::g_state = zolt::LibraryState{};
    viewer = &host.AddViewer();
    Load();
    fw = DeviceAtDrive(0, kSmall);
    ASSERT_EQ(ZOLT1_Detect(), 1);
    for (unsigned i = 0; i < 3; ++i) {
      const Bytes data = Pattern(1500 + 900 * i, i);
      ASSERT_EQ(ZOLT1_AddFile(0, data.data(), static_cast<std::uint32_t>(data.size())), 1);
    }
    std::uint8_t written = 0, dirty = 0;
    ASSERT_EQ(ZOLT1_Update(&written, &dirty), 1);
    std::fill(fw->flash.begin() + 3 * 4096, fw->flash.begin() + 4 * 4096, std::uint8_t{0x3C});
    fw->erased[3] = false;
    gone = false;
    gone_at = 0;
    pauses = 0;
  }
  // The edit every case commits: the first file deleted, one added over units 1 to 3.
  void Edit(zoltcli::Device &device) {
    device.Mount();
    device.Delete(0);
    device.Add(Pattern(9000, 9));
  }
  std::vector<Bytes> Old() const { return {Pattern(1500, 0), Pattern(2400, 1), Pattern(3300, 2)}; }
  std::vector<Bytes> Intended() const { return {Pattern(2400, 1), Pattern(3300, 2), Pattern(9000, 9)}; }
  std::vector<Bytes> Files() const {
    const zolt_test::FlashView view = zolt_test::ReadFlash(*fw, kSmall);
    EXPECT_EQ(view.error, "");
    return view.files;
  }

  zoltcli::Safeguards Guards() {
    zoltcli::Safeguards guards{3, "", kIdentity};
    ZOLT1_Geometry g{};
    EXPECT_EQ(ZOLT1_GetGeometry(&g), 1);
    std::string error;
    EXPECT_TRUE(zoltcli::KeptCommitPath(kIdentity, g, &guards.kept_path, &error)) << error;
    kept_path = guards.kept_path;
    return guards;
  }
  bool Kept() const { return std::filesystem::exists(kept_path); }
  // The edit's commit broken off at the table unit's erase, which the device fails: the commit
  // is kept for a later run, nothing of it written.
  void BreakOffTheEdit() {
    zoltcli::TraceMonitor monitor;
    zoltcli::ProgressBar bar(false);
    zoltcli::Device device(monitor, bar, Waiting(0, 0));
    Edit(device);
    device.Guard(Guards());
    host.FailIoctl(2, emu::kErrorIoDevice);
    EXPECT_THROW(device.Commit(), zoltcli::Failure);
  }

  // The device goes at transport call `gone_at` and stays gone for `back_after` pauses.
  void Watch(zoltcli::TraceMonitor &monitor) {
    viewer->on_message = [this, &monitor](const emu::Window::Message &message) {
      if (gone_at != 0 && !gone && host.ioctls.size() >= gone_at) {
        fw->powered = false;
        gone = true;
      }
      monitor.Line(message.Text());
    };
  }
  zoltcli::Reconnect Waiting(unsigned seconds, unsigned back_after) {
    return {seconds,
            [this, back_after] {
              if (gone && ++pauses >= back_after) fw->powered = true;
            },
            false};
  }
};

// A fault at every erase and write of the commit: the read-back finds it, the unit is sent
// again, and the command succeeds with the new files, the kept copy gone.
TEST_F(GuardedCommitTest, EveryFaultOfACommitIsMadeGoodBeforeItCounts) {
  AllowDeviceAbuse("a refused erase makes the next write program over old bytes, on purpose");
  struct Case {
    Fault fault;
    std::uint8_t opcode;
  };
  const Case kinds[] = {{Fault::kRefuse, wire::kOpEraseUnit},
                        {Fault::kStoreOther, wire::kOpEraseUnit},
                        {Fault::kRefuse, wire::kOpWrite},
                        {Fault::kStoreOther, wire::kOpWrite},
                        {Fault::kShort, wire::kOpWrite}};
  unsigned runs = 0, good = 0;
  for (const Case &kind : kinds) {
    for (unsigned nth = 1; nth <= 5; ++nth) {
      SCOPED_TRACE("fault " + std::to_string(static_cast<int>(kind.fault)) + " at " +
                   (kind.opcode == wire::kOpWrite ? "write " : "erase ") + std::to_string(nth));
      Start();
      zoltcli::TraceMonitor monitor;
      zoltcli::ProgressBar bar(false);
      Watch(monitor);
      zoltcli::Device device(monitor, bar, Waiting(0, 0));
      Edit(device);
      device.Guard(Guards());
      fw->Misbehave(kind.fault, kind.opcode, nth);
      const unsigned faults = fw->faults_made;
      EXPECT_NO_THROW(device.Commit());
      EXPECT_EQ(fw->faults_made, faults + 1);
      EXPECT_EQ(Files(), Intended());
      EXPECT_FALSE(Kept());
      ++runs;
      good += Files() == Intended() && !Kept();
    }
  }
  if (std::getenv("ZOLT_NOLOSS_REPORT") != nullptr)
    std::printf(
        "[ sweep    ] device faults, read back: a refused or misstored erase, a refused, misstored or "
        "half-programmed write at each of the 5 erases and 5 writes of a commit: %u runs, new files %u, lost %u\n",
        runs, good, runs - good);
}

// A unit that never takes: the command fails naming it, the kept commit stays for a resume.
TEST_F(GuardedCommitTest, AUnitThatNeverTakesFailsTheCommandNamingIt) {
  Start();
  zoltcli::TraceMonitor monitor;
  zoltcli::ProgressBar bar(false);
  zoltcli::Device device(monitor, bar, Waiting(0, 0));
  Edit(device);
  device.Guard(Guards());
  fw->Misbehave(Fault::kStoreOther, wire::kOpWrite, 1, 2, true);
  try {
    device.Commit();
    ADD_FAILURE() << "the commit reported success";
  } catch (const zoltcli::Failure &failure) {
    const std::string what = failure.what();
    EXPECT_NE(what.find(" does not hold what was written: unit 2 still differs after 3 rounds of writing it again; "
                        "the commit is kept in " +
                        kept_path +
                        ": zolt resume finishes it once the device is back, "
                        "also after a reboot"),
              std::string::npos)
        << what;
  }
  EXPECT_TRUE(Kept());
}

// The device gone at each transport call of the commit and back only after the run has given
// up: a later run (a new process: the library loaded afresh) resumes from the kept commit and
// the device holds exactly the new files.
TEST_F(GuardedCommitTest, ACommitTheDeviceBrokeOffIsFinishedByALaterRun) {
  Start();
  std::size_t calls = 0;
  {
    zoltcli::TraceMonitor monitor;
    zoltcli::ProgressBar bar(false);
    zoltcli::Device device(monitor, bar, Waiting(0, 0));
    Edit(device);
    const std::size_t first = host.ioctls.size();
    device.Commit();
    calls = host.ioctls.size() - first;
  }
  ASSERT_GT(calls, 8u);
  unsigned resumed = 0;
  for (std::size_t call = 1; call <= calls; ++call) {
    SCOPED_TRACE("gone from call " + std::to_string(call));
    Start();
    {
      zoltcli::TraceMonitor monitor;
      zoltcli::ProgressBar bar(false);
      Watch(monitor);
      zoltcli::Device device(monitor, bar, Waiting(3, 1000));
      Edit(device);
      device.Guard(Guards());
      gone_at = host.ioctls.size() + call;
      host.FailIoctl(static_cast<unsigned>(call), emu::kErrorIoDevice);
      try {
        device.Commit();
        ADD_FAILURE() << "the commit reported success";
      } catch (const zoltcli::Failure &failure) {
        EXPECT_NE(std::string(failure.what()).find("zolt resume finishes it once the device is back"), std::string::npos)
            << failure.what();
      }
      viewer->on_message = nullptr;
    }
    ASSERT_TRUE(Kept());
    // The next run: a new process, the device back.
    Unload();
    zolt::g_state = zolt::LibraryState{};
    Load();
    fw->powered = true;
    gone_at = 0;
    zoltcli::TraceMonitor monitor;
    zoltcli::ProgressBar bar(false);
    zoltcli::Device device(monitor, bar, Waiting(0, 0));
    device.Mount();
    device.Guard(Guards());
    zoltcli::KeptCommit commit;
    std::string error;
    ASSERT_EQ(zoltcli::LoadKeptCommit(kept_path, &commit, &error), zoltcli::KeptState::kLoaded) << error;
    EXPECT_NO_THROW(device.Resume(commit));
    EXPECT_EQ(Files(), Intended());
    EXPECT_FALSE(Kept());
    EXPECT_TRUE(fw->violations.empty());
    resumed += Files() == Intended() && !Kept();
  }
  if (std::getenv("ZOLT_NOLOSS_REPORT") != nullptr)
    std::printf(
        "[ sweep    ] device gone for good, pass-through: gone from each of the %zu calls of a commit past "
        "the countdown; zolt resume in a later run restored exactly the new files %u times, lost %zu\n",
        calls, resumed, calls - resumed);
}

// A resume onto a device that is not the one the commit was kept for writes nothing: another
// device with the same geometry whose untouched units differ, and one of another geometry.
TEST_F(GuardedCommitTest, AResumeOntoAnotherDeviceIsRefused) {
  Start();
  zoltcli::KeptCommit commit;
  {
    zoltcli::TraceMonitor monitor;
    zoltcli::ProgressBar bar(false);
    zoltcli::Device device(monitor, bar, Waiting(0, 0));
    device.Mount();
    (void)device.Read(2);  // unit 2 read, and left alone: evidence of which device this is
    device.Delete(0);
    device.Add(Pattern(1000, 9));
    device.Guard(Guards());
    host.FailIoctl(2, emu::kErrorIoDevice);  // the table unit's erase: nothing else is written
    EXPECT_THROW(device.Commit(), zoltcli::Failure);
    std::string error;
    ASSERT_EQ(zoltcli::LoadKeptCommit(kept_path, &commit, &error), zoltcli::KeptState::kLoaded) << error;
    EXPECT_FALSE(commit.untouched.empty());
  }
  struct Case {
    const char *what;
    std::function<void()> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"other bytes in an untouched unit", [&] { fw->flash[2 * 4096 + 100] ^= 0xFF; },
       "the units the commit leaves alone hold other bytes on this device than the one the commit kept in "},
      {"another ProtectedNum", [&] { fw->geometry.ProtectedNum = 99; },
       "this device has another geometry or ProtectedNum than the one the commit kept in "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    c.change();
    Unload();
    zolt::g_state = zolt::LibraryState{};
    Load();
    const Bytes flash = fw->flash;
    zoltcli::TraceMonitor monitor;
    zoltcli::ProgressBar bar(false);
    zoltcli::Device device(monitor, bar, Waiting(0, 0));
    device.Mount();
    device.Guard(Guards());
    try {
      device.Resume(commit);
      ADD_FAILURE() << "the resume went ahead";
    } catch (const zoltcli::Failure &failure) {
      EXPECT_EQ(std::string(failure.what()).rfind(c.message, 0), 0u) << failure.what();
    }
    EXPECT_EQ(fw->flash, flash);
  }
}

// While a commit waits for zolt resume no edit of that device starts: it would build on what the
// broken-off commit left, and the next resume would then bury its files.
TEST_F(GuardedCommitTest, NoEditStartsWhileACommitWaits) {
  Start();
  BreakOffTheEdit();
  ASSERT_TRUE(Kept());
  zoltcli::TraceMonitor monitor;
  zoltcli::ProgressBar bar(false);
  zoltcli::Device device(monitor, bar, Waiting(0, 0));
  device.Mount();
  device.Guard(Guards());
  EXPECT_TRUE(device.CommitWaiting());
  zoltcli::Context context{device, monitor, false};
  try {
    zoltcli::EditPass pass(context);
    ADD_FAILURE() << "the edit began";
  } catch (const zoltcli::Failure &failure) {
    EXPECT_NE(std::string(failure.what()).find("is unfinished (kept in " + kept_path + "); zolt resume finishes it"),
              std::string::npos)
        << failure.what();
  }
  // Once the commit is finished, edits go ahead again.
  zoltcli::KeptCommit commit;
  std::string error;
  ASSERT_EQ(zoltcli::LoadKeptCommit(kept_path, &commit, &error), zoltcli::KeptState::kLoaded) << error;
  device.Resume(commit);
  device.Drop();
  EXPECT_FALSE(device.CommitWaiting());
  EXPECT_NO_THROW(zoltcli::EditPass{context});
  EXPECT_EQ(Files(), Intended());
}

// A kept commit is believed only whole: one cut short or with a byte changed is refused and
// left where it is.
TEST_F(GuardedCommitTest, AKeptCommitThatIsNotWholeIsRefused) {
  Start();
  BreakOffTheEdit();
  std::string bytes;
  {
    std::ifstream in(kept_path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), 5 * 4096u);
  const std::size_t positions[] = {0, 20, bytes.find("units "), bytes.size() / 2, bytes.size() - 10, bytes.size() - 1};
  for (std::size_t at : positions) {
    for (bool cut : {false, true}) {
      SCOPED_TRACE((cut ? "cut at " : "byte changed at ") + std::to_string(at));
      std::string damaged = cut ? bytes.substr(0, at) : bytes;
      if (!cut) damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
      {
        std::ofstream out(kept_path, std::ios::binary | std::ios::trunc);
        out << damaged;
      }
      zoltcli::KeptCommit commit;
      std::string error;
      EXPECT_EQ(zoltcli::LoadKeptCommit(kept_path, &commit, &error), zoltcli::KeptState::kDamaged);
      EXPECT_NE(error.find(kept_path), std::string::npos) << error;
      EXPECT_TRUE(Kept());
    }
  }
}

}  // namespace
