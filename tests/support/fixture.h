// The base test fixture of the library's, the tool's and the Linux host's tests: a fresh
// emulated machine and a freshly loaded library for every test, and at its end the checks every
// test is held to.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "frame/state.h"
#include "fs/fs.h"
#include "geometry.h"
#include "host.h"
#include "machine.h"
#include "pattern.h"
#include "zoltapi.h"

namespace zolt_test {

class LibraryTest : public ::testing::Test {
 protected:
  emu::Host &host = emu::Host::Get();
  emu::Window *viewer = nullptr;

  void SetUp() override {
    FreshHost(host, false);
    viewer = &host.AddViewer();
    Load();
  }

  // Every test ends the way a process ends: the library unloads and must give back every
  // block, handle and module reference it took; and no device may have been programmed
  // without an erase or sent a wrapper it had to reject.
  void TearDown() override {
    Unload();
    if (device_abuse_allowed_ == nullptr)
      for (const std::string &p : DeviceAbuse(host)) ADD_FAILURE() << p;
    for (const std::string &p : Leftovers(host)) ADD_FAILURE() << p;
  }

  // The opt-out for a test that breaks the device on purpose (its power cut in the middle of a
  // command, its bulk conversation broken by hand): what the device then records says nothing
  // about the library. `why` says what the test does.
  void AllowDeviceAbuse(const char *why) { device_abuse_allowed_ = why; }

  void Load() { LoadLibrary(); }
  void Unload() { UnloadLibrary(); }

  std::vector<std::string> Lines() const { return viewer->Lines(); }
  void ClearLines() { viewer->received.clear(); }

  // The display device at a physical drive (pass-through transport).
  std::shared_ptr<emu::Firmware> DeviceAtDrive(int number, const emu::Geometry &g = kSmall) {
    return AttachDevice(host, false, g, number);
  }

  // The display device behind the bulk bridge; the library must have chosen the bulk
  // transport (a Windows 98 version before Load()).
  std::shared_ptr<emu::Firmware> DeviceBehindBridge(const emu::Geometry &g = kSmall) {
    return AttachDevice(host, true, g);
  }

  void UseBulkTransport() {
    Unload();
    ReportWindowsFor(host, true);
    zolt::g_state = zolt::LibraryState{};
    Load();
  }

  // Lines from the first one equal to `from` on (the whole list when absent).
  std::vector<std::string> LinesFrom(const std::string &from) const {
    auto all = Lines();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i] == from) return {all.begin() + static_cast<long>(i), all.end()};
    return all;
  }

 private:
  const char *device_abuse_allowed_ = nullptr;
};

// Parameters print as their names in test listings.
inline void PrintTo(const Transport &t, std::ostream *out) { *out << t.name; }
inline void PrintTo(const NamedGeometry &g, std::ostream *out) { *out << g.name; }

// Bytes of the staging buffer.
inline const std::uint8_t *Staging() { return zolt::g_state.StagingBuffer(); }

}  // namespace zolt_test
