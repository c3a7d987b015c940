// The device's flash read back on its own terms: an independent reader of the on-flash layout
// (cluster table, file table, chains, padding) that shares no code with the library, so a
// scenario can check what the device holds rather than what the library believes.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "firmware.h"

namespace zolt_test {

struct FlashView {
  std::vector<std::vector<std::uint8_t>> files;  // live files in table order
  std::string error;                             // first inconsistency found, empty if none
};

inline FlashView ReadFlash(const emu::Firmware &fw, const emu::Geometry &g) {
  FlashView view;
  const std::uint8_t *flash = fw.flash.data();
  const std::size_t table = std::size_t{g.TableCluster} * g.ClusterSize;
  auto link = [&](std::uint32_t c) {
    return static_cast<std::uint16_t>(flash[table + 2 * c] << 8 | flash[table + 2 * c + 1]);
  };
  const std::size_t entries = table + 2 * std::size_t{g.ClusterCount};
  std::set<std::uint32_t> used;
  for (std::uint32_t i = 0; i < g.FileTableSize; ++i) {
    const std::uint8_t *e = flash + entries + 8 * i;
    if ((e[6] << 8 | e[7]) != 1) {
      view.error = "entry " + std::to_string(i) + " has no 0x0001 marker";
      return view;
    }
    if (e[0] == 0xFF) break;
    if (e[0] != 0xF0) {
      view.error = "entry " + std::to_string(i) + " has status " + std::to_string(e[0]);
      return view;
    }
    const std::uint32_t size = std::uint32_t{e[1]} << 16 | std::uint32_t{e[2]} << 8 | e[3];
    std::uint32_t c = std::uint32_t{e[4]} << 8 | e[5];
    std::vector<std::uint8_t> data;
    if (size == 0) {
      if (c != 0) view.error = "empty file " + std::to_string(i) + " names a cluster";
      view.files.push_back(data);
      continue;
    }
    const std::uint32_t clusters = (size + g.ClusterSize - 1) / g.ClusterSize;
    for (std::uint32_t k = 0; k < clusters; ++k) {
      if (c < g.FirstDataCluster || c >= g.ClusterCount || !used.insert(c).second) {
        view.error = "file " + std::to_string(i) + " chain reaches cluster " + std::to_string(c);
        return view;
      }
      const std::uint8_t *bytes = flash + std::size_t{c} * g.ClusterSize;
      const std::uint32_t n = std::min<std::uint32_t>(g.ClusterSize, size - k * g.ClusterSize);
      data.insert(data.end(), bytes, bytes + n);
      for (std::uint32_t p = n; p < g.ClusterSize; ++p)
        if (bytes[p] != 0xAA) view.error = "file " + std::to_string(i) + " is not padded with 0xAA";
      const std::uint16_t next = link(c);
      if (k + 1 == clusters) {
        if (next != 0xFFFF) view.error = "file " + std::to_string(i) + " chain does not end";
      } else {
        c = next;
      }
    }
    view.files.push_back(std::move(data));
  }
  // Every cluster not in a chain is free.
  for (std::uint32_t c = g.FirstDataCluster; c < g.ClusterCount; ++c)
    if (!used.count(c) && link(c) != 0) {
      view.error = "cluster " + std::to_string(c) + " is taken by no file";
      break;
    }
  return view;
}

// The unit commands of one commit as the firmware received them, checked against the order a
// commit must follow: erase the table unit, erase and write each dirty unit behind it in
// increasing order, write the table unit last. Empty when the order holds.
inline std::string CommitOrderFault(const emu::Firmware &fw, std::size_t from, std::uint16_t table_unit) {
  std::vector<std::pair<char, std::uint32_t>> cmds;
  for (std::size_t i = from; i < fw.log.size(); ++i) {
    const emu::CommandRecord &r = fw.log[i];
    if (r.kind != emu::CommandRecord::kVendor) continue;
    if (r.opcode == 1) cmds.push_back({'E', r.param1});
    if (r.opcode == 3) cmds.push_back({'W', r.param1});
    if (r.opcode == 2) return "a commit read unit " + std::to_string(r.param1);
  }
  if (cmds.empty()) return "";
  if (cmds.size() < 2 || cmds.front() != std::make_pair('E', std::uint32_t{table_unit}) ||
      cmds.back() != std::make_pair('W', std::uint32_t{table_unit}))
    return "the table unit is not erased first and written last";
  std::uint32_t last = table_unit;
  for (std::size_t i = 1; i + 1 < cmds.size(); i += 2) {
    if (cmds[i].first != 'E' || cmds[i + 1] != std::make_pair('W', cmds[i].second) || cmds[i].second <= last)
      return "data units are not erased and written pairwise in increasing order";
    last = cmds[i].second;
  }
  return (cmds.size() % 2 == 0) ? "" : "unpaired unit command";
}

}  // namespace zolt_test
