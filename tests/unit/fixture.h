// Shared test fixture: a fresh emulated machine and a freshly loaded library for every test.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "frame/state.h"
#include "fs/fs.h"
#include "host.h"
#include "zoltapi.h"

namespace zolt_test {

// A small device: 512-byte clusters, 4 KiB units (8 clusters each), 8 units; the table area
// (256 links, 16 entries) at cluster 0 of unit 0, file data from cluster 8 (unit 1) on.
inline emu::Geometry SmallGeometry() {
  emu::Geometry g;
  g.ClusterSize = 512;
  g.ClusterCount = 64;
  g.UnitSizeKB = 4;
  g.UnitCount = 8;
  g.FileTableSize = 16;
  g.TableCluster = 0;
  g.FirstDataCluster = 8;
  g.PanelWidth = 320;
  g.PanelHeight = 240;
  g.ProtectedNum = 0x0102;
  return g;
}

class LibraryTest : public ::testing::Test {
 protected:
  emu::Host &host = emu::Host::Get();
  emu::Window *viewer = nullptr;

  void SetUp() override {
    host.Reset();
    zolt::g_state = zolt::LibraryState{};
    viewer = &host.AddViewer();
    Load();
  }

  void TearDown() override { Unload(); }

  void Load() { DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr); }
  void Unload() { DllMain(nullptr, DLL_PROCESS_DETACH, nullptr); }

  std::vector<std::string> Lines() const { return viewer->Lines(); }
  void ClearLines() { viewer->received.clear(); }

  // The display device at a physical drive (pass-through transport).
  std::shared_ptr<emu::Firmware> DeviceAtDrive(int number, const emu::Geometry &g = SmallGeometry()) {
    auto fw = std::make_shared<emu::Firmware>(g);
    fw->SetIdentity("OVRA", "Pelnavio Panel");
    host.physical[number] = emu::Drive::Device(fw);
    return fw;
  }

  // The display device behind the bulk bridge; the library must have chosen the bulk
  // transport (a Windows 98 version before Load()).
  std::shared_ptr<emu::Firmware> DeviceBehindBridge(const emu::Geometry &g = SmallGeometry()) {
    auto fw = std::make_shared<emu::Firmware>(g);
    fw->SetIdentity("OVRA", "Pelnavio Panel");
    host.bridge.firmware = fw;
    host.bridge_installed = true;
    return fw;
  }

  void UseBulkTransport() {
    Unload();
    host.platform_id = 1;
    host.major = 4;
    host.minor = 10;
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
};

// Bytes of the staging buffer.
inline const std::uint8_t *Staging() { return zolt::g_state.StagingBuffer(); }

}  // namespace zolt_test
