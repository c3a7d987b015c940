#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/state.h"
#include "harness.h"
#include "machine.h"
#include "pattern.h"
#include "zoltapi.h"

namespace zolt_fuzz {

void Violation(const std::string &what) {
  std::fprintf(stderr, "zoltapi fuzz: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

void Machine::Reset(bool bulk_transport, bool with_near_miss) {
  bulk = bulk_transport;
  zolt_test::FreshHost(host, bulk);
  host.log_calls = false;  // the call log would only grow; nothing here reads it
  near_miss = with_near_miss ? &host.AddWindow("TMainFrame", "TRACE Window 2") : nullptr;
  viewer = &host.AddViewer();
  host.bridge_installed = true;
  // A mount announces the device before it allocates the image: that is the moment to refuse
  // an image the budget does not allow.
  // ZOLT_FUZZ_TRACE=1 prints every trace line, for looking into what an input does.
  static const bool print = std::getenv("ZOLT_FUZZ_TRACE") != nullptr;
  viewer->on_message = [this](const emu::Window::Message &line) {
    if (print) std::fprintf(stderr, "trace: %s\n", line.Text().c_str());
    static constexpr char kMounting[] = "Got ZOLT1 device";
    if (line.bytes.size() < sizeof kMounting || std::memcmp(line.bytes.data(), kMounting, sizeof kMounting) != 0)
      return;
    const zolt::DeviceGeometry &g = zolt::g_state.Geometry;
    if (std::uint64_t{g.UnitSizeKB} * 1024u * g.UnitCount > kImageBudget) {
      host.FailHeap(1, true);
      budget_armed = true;
    }
  };
  fw.reset();
  drive = 0;
  letter = 0;
  pipe_faults = false;
  budget_armed = false;
}

void Machine::AfterCall() {
  viewer->received.clear();
  if (near_miss != nullptr && !near_miss->received.empty())
    Violation("a window with another title received a trace line");
  if (budget_armed) {
    host.FailHeap(0);
    budget_armed = false;
  }
}

void Machine::Load() { zolt_test::LoadLibrary(); }
void Machine::Unload() { zolt_test::UnloadLibrary(); }

void Machine::Reload(bool bulk_transport) {
  Unload();
  bulk = bulk_transport;
  zolt_test::ReportWindowsFor(host, bulk);
  zolt::g_state = zolt::LibraryState{};
  Load();
}

void Machine::Attach() {
  if (drive >= 0)
    host.physical[drive] = emu::Drive::Device(fw);
  else
    host.volumes[letter] = emu::Drive::Device(fw);
  host.bridge.firmware = fw;
}

void Machine::Detach() {
  if (drive >= 0)
    host.physical[drive] = emu::Drive::Absent();
  else
    host.volumes.erase(letter);
  host.bridge.firmware.reset();
}

void Machine::ClearFaults() {
  host.FailIoctl(0, 0);
  host.ShortIoctl(0, 0);
  host.FailHeap(0);
  host.bridge.FailPipe(0);
  host.bridge.ShortPipe(0, 0);
  if (fw) {
    fw->power_cut_after = 0;
    fw->powered = true;
  }
}

void Machine::CheckReleased(long held_blocks) const {
  const std::vector<std::string> left = zolt_test::Leftovers(host, held_blocks);
  if (!left.empty()) Violation(left.front());
}

void Machine::CheckBridgeProtocol() const {
  if (pipe_faults || host.bridge.protocol_errors.empty()) return;
  Violation("bulk protocol error: " + host.bridge.protocol_errors.front());
}

bool FlashMatchesReport(const emu::Firmware &fw) {
  const emu::Geometry report = emu::Geometry::Decode(fw.raw_geometry.data());
  return std::uint32_t{report.UnitSizeKB} * 1024u == fw.UnitBytes() && report.UnitCount == fw.UnitCount();
}

// Device header of an input:
//   flags       bit 0 bulk transport, bit 1 a near-miss viewer window, bit 2 flash shaped as reported (when
//               it fits the cap), bit 3 device is a volume, bit 4 drive-root list from the input,
//               bits 5-7 fill of the flash bytes the input does not give
//   shape       flash shape when not as reported: unit size 2^(bits 0-2 mod 7) KiB, units 1 + bits 3-7
//   layout      bits 0-1 device position, bits 2-7 what sits at physical drives 0-2
//   host        bit 0 hxbridge.dll missing, bit 1 one of its entry points missing (bits 2-3 say
//               which), bit 4 the bridge cannot open the device, bit 5 the version query fails
//   24 bytes    the vendor inquiry answer (the geometry words, fully fuzzed)
//   36 bytes    the standard INQUIRY data
//   [n, n bytes] the drive-root list, when flags bit 4
//   u16 n, n bytes  flash contents, placed from the reported table area on
void FuzzedDevice::Build(Input &in, Machine &m) {
  const std::uint8_t flags = in.U8();
  const std::uint8_t shape = in.U8();
  const std::uint8_t layout = in.U8();
  const std::uint8_t host = in.U8();
  bulk = (flags & 0x01) != 0;
  m.Reset(bulk, (flags & 0x02) != 0);
  // A failed version query leaves the record zero, which reads as Win32s: the bulk transport.
  m.host.version_query_fails = (host & 0x20) != 0;

  std::array<std::uint8_t, 24> raw{};
  in.Bytes(raw.data(), raw.size());
  std::array<std::uint8_t, 36> identity{};
  in.Bytes(identity.data(), identity.size());
  const emu::Geometry report = emu::Geometry::Decode(raw.data());

  emu::Geometry flash_shape;
  const std::uint64_t reported_bytes = std::uint64_t{report.UnitSizeKB} * 1024u * report.UnitCount;
  if ((flags & 0x04) != 0 && report.UnitSizeKB >= 1 && report.UnitSizeKB <= 64 && report.UnitCount >= 1 &&
      reported_bytes <= kFlashCap) {
    flash_shape.UnitSizeKB = report.UnitSizeKB;
    flash_shape.UnitCount = report.UnitCount;
  } else {
    flash_shape.UnitSizeKB = static_cast<std::uint16_t>(1u << ((shape & 0x07) % 7));
    std::uint32_t units = 1u + (shape >> 3);
    while (units > 1 && std::uint64_t{flash_shape.UnitSizeKB} * 1024u * units > kFlashCap) --units;
    flash_shape.UnitCount = static_cast<std::uint16_t>(units);
  }
  m.fw = std::make_shared<emu::Firmware>(flash_shape);
  m.fw->raw_geometry = raw;
  m.fw->use_raw_geometry = true;
  m.fw->inquiry_data = identity;
  matched = FlashMatchesReport(*m.fw);

  if ((flags & 0x10) != 0) {
    std::string roots(in.U8() % 100, '\0');  // past 64 characters the list is fetched again
    for (auto &c : roots) c = static_cast<char>(in.U8());
    m.host.drive_roots = roots;
  }

  std::vector<std::uint8_t> &flash = m.fw->flash;
  const unsigned fill = flags >> 5;
  if (fill == 3) {
    for (std::size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  } else {
    std::fill(flash.begin(), flash.end(), fill == 1 ? 0x00 : fill == 2 ? 0xAA : 0xFF);
  }
  // The input's bytes go where the library looks first: the table area the report names.
  const std::size_t given = in.U16();
  const std::size_t start = std::size_t{report.TableCluster} * report.ClusterSize % flash.size();
  for (std::size_t i = 0; i < given && !in.Done(); ++i) flash[(start + i) % flash.size()] = in.U8();
  // A unit that holds anything but 0xFF was programmed: writing it again without an erase is
  // exactly what must not happen.
  static const std::vector<std::uint8_t> erased_unit(64 * 1024, 0xFF);
  const std::uint32_t unit_bytes = m.fw->UnitBytes();
  for (std::uint32_t u = 0; u < m.fw->UnitCount(); ++u)
    m.fw->erased[u] = std::memcmp(flash.data() + std::size_t{u} * unit_bytes, erased_unit.data(), unit_bytes) == 0;

  const int position = layout & 0x03;
  for (int d = 0; d < 3; ++d) {
    switch ((layout >> (2 + 2 * d)) & 0x03) {
      case 1: m.host.physical[d] = emu::Drive::OpenFails(emu::kErrorAccessDenied); break;
      case 2: m.host.physical[d] = emu::Drive::PlainDisk("ACME", "PlainDisk"); break;
      case 3: m.host.physical[d] = emu::Drive::InquiryFails(emu::kErrorIoDevice); break;
      default: break;
    }
  }
  if ((flags & 0x08) != 0) {
    m.drive = -1;
    m.letter = "CDEF"[position];
  } else {
    m.drive = position;
  }
  m.Attach();
  m.host.bridge_installed = (host & 0x01) == 0;
  if ((host & 0x02) != 0) {
    static const char *const kEntries[] = {"USBTEST_OpenDevice", "USBTEST_CloseDevice", "USBTEST_BulkRead",
                                           "USBTEST_BulkWrite"};
    m.host.bridge_missing_entry = kEntries[(host >> 2) & 0x03];
  }
  m.host.bridge.open_fails = (host & 0x10) != 0;
}

}  // namespace zolt_fuzz

namespace zolt_fuzz {

void CheckTruth(std::uint8_t result, const char *call) {
  if (result > 1) Violation(std::string(call) + " returned " + std::to_string(result) + ", not a truth value");
}

bool ReadOne(std::uint16_t number, std::vector<std::uint8_t> *content) {
  std::uint8_t *block = nullptr;
  std::uint32_t size = 0xA5A5A5A5u;
  const std::uint8_t result = ZOLT1_ReadFile(number, &block, &size);
  CheckTruth(result, "ZOLT1_ReadFile");
  if (result == 0) {
    Check(block == nullptr, "a failed ZOLT1_ReadFile handed out a block");
    return false;
  }
  Check(block != nullptr, "ZOLT1_ReadFile succeeded without a block");
  Check(size <= 0xFFFFFFu, "ZOLT1_ReadFile reported a size the file table cannot hold");
  // The block is one allocation, so when its last byte is readable (the sanitizer checks) every
  // byte the size promises is; files run to 16 MiB, too many to touch one by one.
  if (size > 0) {
    volatile std::uint8_t edge = block[0];
    edge = block[size - 1];
    (void)edge;
  }
  if (content != nullptr) content->assign(block, block + size);
  ZOLT1_FreeBuffer(block);
  return true;
}

void CheckRefusesHeldBlock(std::uint16_t number) {
  std::uint8_t held = 0x5A;
  std::uint8_t *block = &held;
  std::uint32_t size = 0x12345678u;
  const std::uint8_t result = ZOLT1_ReadFile(number, &block, &size);
  Check(result == 0, "ZOLT1_ReadFile accepted a pointer that already holds a block");
  Check(block == &held && held == 0x5A, "ZOLT1_ReadFile changed a block pointer it refused");
}

const std::uint8_t *CallerBytes(std::uint32_t size) {
  // One buffer for the whole process: a fresh 16 MiB per input would dominate the run time.
  static const std::vector<std::uint8_t> bytes = zolt_test::Pattern(kLargestCallerBuffer, 131);
  Check(size <= bytes.size(), "caller buffer too small");
  return bytes.data();
}

}  // namespace zolt_fuzz
