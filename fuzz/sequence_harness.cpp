// Fuzzed call sequences: the fifteen exports in any order with fuzzed arguments, against a
// fuzzed device, with faults injected at fuzzed points on both transports (refused and short
// pass-through requests, failed and short pipe calls, failed allocations, power cuts, a device
// that leaves and comes back, a device that changes its answers, a library reloaded on the
// other transport). Arguments are always what the contract allows: valid buffers, a null
// block pointer for ZOLT1_ReadFile except where the refusal is tested.
#include <algorithm>
#include <deque>

#include "frame/state.h"
#include "harness.h"
#include "zoltapi.h"

namespace zolt_fuzz {
namespace {

constexpr int kMaxOperations = 128;
constexpr std::size_t kMaxHeldBlocks = 8;

enum Op : std::uint8_t {
  kDetect,
  kGetDevice,
  kInquiry,
  kGetProtNum,
  kGetWH,
  kSetRTC,
  kGetTotal,
  kGetFreeSpace,
  kAddFile,
  kReadFile,
  kFreeBuffer,
  kDeleteFile,
  kDeleteAll,
  kSwapOrder,
  kUpdate,
  kFailIoctl,
  kShortIoctl,
  kFailPipe,
  kShortPipe,
  kFailHeap,
  kPowerCut,
  kRestore,
  kReload,
  kUnplug,
  kChangeAnswer,
  kPokeFlash,
  kOpCount
};

constexpr emu::DWORD kErrorCodes[] = {emu::kErrorInvalidFunction, emu::kErrorAccessDenied, emu::kErrorNotReady,
                                      emu::kErrorGenFailure,      emu::kErrorIoDevice,     0x12345678u};

// A block the caller holds: it must stay readable, at its full size, until it is released,
// whatever the library does in between (remounts free the image the file came from).
struct Held {
  std::uint8_t *block;
  std::uint32_t size;
};

void Release(const Held &held) {
  if (held.size > 0) {
    volatile std::uint8_t edge = held.block[0];
    edge = held.block[held.size - 1];
    (void)edge;
  }
  ZOLT1_FreeBuffer(held.block);
}

// Small numbers reach real files and entries; the full range reaches everything else.
std::uint16_t Number(Input &in) {
  const std::uint8_t selector = in.U8();
  const std::uint16_t raw = in.U16();
  return (selector & 0x80) ? raw : static_cast<std::uint16_t>(raw % 8u);
}

std::uint32_t AddSize(Input &in) {
  const std::uint8_t selector = in.U8();
  const std::uint16_t raw = in.U16();
  const std::uint16_t cluster = zolt::g_state.Geometry.ClusterSize;
  switch (selector % 5) {
    case 0: return raw % 64u;
    case 1: return raw;
    case 2: return std::uint32_t{cluster} * (raw % 8u);
    case 3: return std::uint32_t{cluster} * (raw % 8u) + 1;
    default: return 0xFFFFFFu + (raw % 2u);
  }
}

}  // namespace

int RunSequence(const std::uint8_t *data, std::size_t size) {
  Input in(data, size);
  Machine m;
  FuzzedDevice device;
  device.Build(in, m);
  m.Load();

  std::deque<Held> held;
  bool attached = true;
  bool matched = device.matched;  // every mount so far saw a report that fits the flash

  for (int step = 0; step < kMaxOperations && !in.Done(); ++step) {
    switch (static_cast<Op>(in.U8() % kOpCount)) {
      case kDetect:
        CheckTruth(ZOLT1_Detect(), "ZOLT1_Detect");
        if (!FlashMatchesReport(*m.fw)) matched = false;
        break;
      case kGetDevice: CheckTruth(ZOLT1_GetDevice(), "ZOLT1_GetDevice"); break;
      case kInquiry: CheckTruth(ZOLT1_Inquiry(), "ZOLT1_Inquiry"); break;
      case kGetProtNum: ZOLT1_GetProtNum(); break;
      case kGetWH: {
        std::uint16_t width = 0, height = 0;
        ZOLT1_GetWH(&width, &height);
        break;
      }
      case kSetRTC: {
        const std::uint32_t date = in.U32(), time = in.U32();
        CheckTruth(ZOLT1_SetRTC(date, time), "ZOLT1_SetRTC");
        break;
      }
      case kGetTotal: ZOLT1_GetTotal(); break;
      case kGetFreeSpace: ZOLT1_GetFreeSpace(); break;
      case kAddFile: {
        const std::uint32_t bytes = AddSize(in);
        CheckTruth(ZOLT1_AddFile(in.U32(), CallerBytes(bytes), bytes), "ZOLT1_AddFile");
        break;
      }
      case kReadFile: {
        const std::uint16_t number = Number(in);
        if (in.U8() & 0x01) {
          CheckRefusesHeldBlock(number);
          break;
        }
        std::uint8_t *block = nullptr;
        std::uint32_t bytes = 0;
        const std::uint8_t result = ZOLT1_ReadFile(number, &block, &bytes);
        CheckTruth(result, "ZOLT1_ReadFile");
        if (result == 0) {
          Check(block == nullptr, "a failed ZOLT1_ReadFile handed out a block");
          break;
        }
        Check(block != nullptr && bytes <= 0xFFFFFFu, "ZOLT1_ReadFile succeeded without a proper block");
        held.push_back({block, bytes});
        if (held.size() > kMaxHeldBlocks) {
          Release(held.front());
          held.pop_front();
        }
        break;
      }
      case kFreeBuffer: {
        const std::uint8_t which = in.U8();
        if (held.empty() || which == 0xFF) {
          ZOLT1_FreeBuffer(nullptr);
          break;
        }
        const auto it = held.begin() + static_cast<std::ptrdiff_t>(which % held.size());
        Release(*it);
        held.erase(it);
        break;
      }
      case kDeleteFile: CheckTruth(ZOLT1_DeleteFile(Number(in)), "ZOLT1_DeleteFile"); break;
      case kDeleteAll: CheckTruth(ZOLT1_DeleteAll(), "ZOLT1_DeleteAll"); break;
      case kSwapOrder: {
        const std::uint16_t a = Number(in);
        ZOLT1_SwapOrder(a, Number(in));
        break;
      }
      case kUpdate: {
        std::uint8_t written = 0xEE, dirty = 0xEE;
        CheckTruth(ZOLT1_Update(&written, &dirty), "ZOLT1_Update");
        break;
      }
      case kFailIoctl: {
        const unsigned nth = 1u + in.U8() % 8u;
        m.host.FailIoctl(nth, kErrorCodes[in.U8() % std::size(kErrorCodes)]);
        break;
      }
      case kShortIoctl: {
        const unsigned nth = 1u + in.U8() % 8u;
        m.host.ShortIoctl(nth, in.U16());
        break;
      }
      case kFailPipe:
        m.host.bridge.FailPipe(1u + in.U8() % 12u);
        m.pipe_faults = true;
        break;
      case kShortPipe: {
        const unsigned nth = 1u + in.U8() % 12u;
        m.host.bridge.ShortPipe(nth, in.U16());
        m.pipe_faults = true;
        break;
      }
      case kFailHeap: {
        const std::uint8_t how = in.U8();
        m.host.FailHeap(1u + how % 16u, (how & 0x80) != 0);
        break;
      }
      case kPowerCut: {
        const unsigned after = in.U8() % 8u;
        if (after == 0)
          m.fw->powered = false;
        else
          m.fw->power_cut_after = m.fw->flash_operations + after;
        break;
      }
      case kRestore: m.ClearFaults(); break;
      case kReload:
        m.Reload((in.U8() & 0x01) != 0);
        m.CheckReleased(static_cast<long>(held.size()));
        break;
      case kUnplug:
        if (attached)
          m.Detach();
        else
          m.Attach();
        attached = !attached;
        break;
      case kChangeAnswer: {
        // The device answers its next inquiries with another word in its geometry.
        const std::uint8_t word = in.U8() % 12u;
        const std::uint16_t value = in.U16();
        m.fw->raw_geometry[2 * word] = static_cast<std::uint8_t>(value >> 8);
        m.fw->raw_geometry[2 * word + 1] = static_cast<std::uint8_t>(value);
        break;
      }
      case kPokeFlash: {
        // Something else changed the flash behind the library's back.
        const std::size_t offset = in.U32() % m.fw->flash.size();
        m.fw->flash[offset] = in.U8();
        m.fw->erased[offset / m.fw->UnitBytes()] = false;
        break;
      }
      case kOpCount: break;
    }
    m.AfterCall();
  }

  for (const Held &h : held) Release(h);
  m.Unload();
  m.CheckReleased();
  m.CheckBridgeProtocol();
  if (matched && !m.fw->violations.empty())
    Violation("unit " + std::to_string(m.fw->violations.front().unit) + " was programmed without an erase");
  return 0;
}

}  // namespace zolt_fuzz
