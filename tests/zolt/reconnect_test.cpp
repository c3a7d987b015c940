// zolt's commit when the device vanishes part-way and comes back: the tool's own Device, over
// the real library and the emulated host, on both transports. At every transport call of the
// commit the device fails that call and is gone from then on, until a few seconds of the
// tool's countdown have passed; the tool must then write every file again without a new mount
// (which would read what the broken commit left), and the device must hold exactly the files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "device.h"
#include "fixture.h"
#include "flash_view.h"

namespace {

using zolt_test::kSmall;
using Bytes = std::vector<std::uint8_t>;

Bytes Pattern(std::size_t size, unsigned seed) {
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(seed * 131 + i * 7 + (i >> 8));
  return data;
}

class ReconnectTest : public zolt_test::LibraryTest {
 protected:
  bool bulk = false;
  std::shared_ptr<emu::Firmware> fw;
  std::size_t fault_call = 0;  // the transport call that fails, counted over the whole machine
  bool gone = false;
  unsigned pauses = 0, back_after = 0;
  bool mounted_again = false;

  std::size_t Calls() const { return bulk ? host.bridge.pipes.size() : host.ioctls.size(); }

  // A fresh machine holding three committed files, then an edit waiting for its commit.
  void Start(bool bulk_transport) {
    Unload();
    host.Reset();
    zolt::g_state = zolt::LibraryState{};
    bulk = bulk_transport;
    if (bulk) {
      host.platform_id = 1;
      host.major = 4;
      host.minor = 10;
    }
    viewer = &host.AddViewer();
    Load();
    fw = bulk ? DeviceBehindBridge(kSmall) : DeviceAtDrive(0, kSmall);
    std::uint8_t written = 0, dirty = 0;
    ASSERT_EQ(ZOLT1_Detect(), 1);
    for (unsigned i = 0; i < 3; ++i) {
      const Bytes data = Pattern(1500 + 900 * i, i);
      ASSERT_EQ(ZOLT1_AddFile(0, data.data(), static_cast<std::uint32_t>(data.size())), 1);
    }
    ASSERT_EQ(ZOLT1_Update(&written, &dirty), 1);
    ASSERT_EQ(ZOLT1_Detect(), 1);
    // Delete the first, add one that spans units 1 and 2: the table unit and two behind it.
    ASSERT_EQ(ZOLT1_DeleteFile(0), 1);
    const Bytes data = Pattern(6000, 9);
    ASSERT_EQ(ZOLT1_AddFile(0, data.data(), static_cast<std::uint32_t>(data.size())), 1);
  }
  std::vector<Bytes> Intended() const { return {Pattern(2400, 1), Pattern(3300, 2), Pattern(6000, 9)}; }

  // The device goes at the fault and stays gone until `back_after` pauses of the countdown.
  void Watch(zoltcli::TraceMonitor &monitor) {
    viewer->on_message = [this, &monitor](const emu::Window::Message &message) {
      if (fault_call != 0 && !gone && Calls() >= fault_call) {
        fw->powered = false;
        gone = true;
      }
      if (message.Text() == ">>>'ZOLT1_Detect'>>>") mounted_again = true;
      monitor.Line(message.Text());
    };
  }
  zoltcli::Reconnect Waiting(unsigned seconds) {
    return {seconds,
            [this] {
              ++pauses;
              if (gone && pauses >= back_after) fw->powered = true;
            },
            false};
  }
};

TEST_F(ReconnectTest, TheDeviceVanishingAtAnyCallOfACommitGetsEveryFileBackWithoutANewMount) {
  for (bool bulk_transport : {false, true}) {
    SCOPED_TRACE(bulk_transport ? "bulk" : "pass-through");
    // The clean commit, to count its transport calls.
    Start(bulk_transport);
    std::size_t first = Calls(), calls = 0;
    {
      zoltcli::TraceMonitor monitor;
      zoltcli::ProgressBar bar(false);
      Watch(monitor);
      zoltcli::Device device(monitor, bar, Waiting(0));
      device.Commit();
      calls = Calls() - first;
    }
    ASSERT_GT(calls, 6u);
    unsigned restored = 0;
    for (std::size_t call = 1; call <= calls; ++call) {
      SCOPED_TRACE("gone from call " + std::to_string(call));
      Start(bulk_transport);
      first = Calls();
      fault_call = first + call;
      gone = mounted_again = false;
      pauses = 0;
      back_after = 3;
      if (bulk)
        host.bridge.FailPipe(static_cast<unsigned>(call));
      else
        host.FailIoctl(static_cast<unsigned>(call), emu::kErrorIoDevice);
      zoltcli::TraceMonitor monitor;
      zoltcli::ProgressBar bar(false);
      Watch(monitor);
      zoltcli::Device device(monitor, bar, Waiting(10));
      EXPECT_NO_THROW(device.Commit());
      EXPECT_TRUE(gone);
      EXPECT_GE(pauses, back_after);
      EXPECT_FALSE(mounted_again);
      fault_call = 0;
      const zolt_test::FlashView view = zolt_test::ReadFlash(*fw, kSmall);
      EXPECT_EQ(view.error, "");
      EXPECT_EQ(view.files, Intended());
      EXPECT_TRUE(fw->violations.empty());
      restored += view.error.empty() && view.files == Intended() && !mounted_again && fw->violations.empty();
    }
    if (std::getenv("ZOLT_NOLOSS_REPORT") != nullptr)
      std::printf(
          "[ sweep    ] device vanishing, %s: gone from each of the %zu calls of a commit until 3 s of the "
          "countdown had passed; every file written again without a new mount %u times, lost %zu\n",
          bulk_transport ? "bulk transport" : "pass-through", calls, restored, calls - restored);
  }
}

// A device that never comes back: the countdown runs out and the command fails, saying so.
TEST_F(ReconnectTest, ADeviceThatStaysGoneEndsTheWaitAfterTheCountdown) {
  Start(false);
  fault_call = Calls() + 4;
  back_after = 1000;
  host.FailIoctl(4, emu::kErrorIoDevice);
  zoltcli::TraceMonitor monitor;
  zoltcli::ProgressBar bar(false);
  Watch(monitor);
  zoltcli::Device device(monitor, bar, Waiting(5));
  try {
    device.Commit();
    ADD_FAILURE() << "the commit reported success";
  } catch (const zoltcli::Failure &failure) {
    EXPECT_STREQ(failure.what(),
                 "the device did not come back within 5 s; it may show no files until it is written "
                 "again, and the changes of this command are lost");
  }
  EXPECT_EQ(pauses, 5u);
}

// The device's flash failing under a command (its image could not be written): the command
// fails where the library looks, in the transport, and the commit stops there. Each erase and
// program of the commit is failed in turn.
TEST_F(ReconnectTest, AWriteThroughThatFailsFailsTheCommandOnBothTransports) {
  for (bool bulk_transport : {false, true}) {
    SCOPED_TRACE(bulk_transport ? "bulk" : "pass-through");
    for (unsigned failing = 1; failing <= 6; ++failing) {
      SCOPED_TRACE("write-through " + std::to_string(failing) + " fails");
      Start(bulk_transport);
      unsigned writes = 0;
      fw->write_through = [&](std::uint64_t, const std::uint8_t *, std::size_t, std::string *error) {
        if (++writes != failing) return true;
        *error = "No space left on device";
        return false;
      };
      const std::size_t log_before = fw->log.size();
      std::uint8_t written = 0xEE, dirty = 0xEE;
      EXPECT_EQ(ZOLT1_Update(&written, &dirty), 0);
      EXPECT_EQ(fw->backing_error, "No space left on device");
      // Nothing after the failed command: the commit stopped at it.
      ASSERT_GT(fw->log.size(), log_before);
      EXPECT_FALSE(fw->log.back().ok);
      EXPECT_EQ(writes, failing);
    }
  }
}

}  // namespace
