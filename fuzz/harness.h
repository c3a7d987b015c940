// Fuzz harnesses: the library on the emulated host, driven by arbitrary input.
//
// Each harness is a plain function over one input, so the same code runs under libFuzzer (the
// fuzz preset) and replays the committed corpora and regression inputs in the ordinary test
// builds. A harness returns normally when the library behaved; anything it finds wrong ends the
// process through Violation(), which is what makes libFuzzer keep the input.
//
// Changing how a harness reads its input changes what every stored input means: regenerate the
// seeds (fuzz/make_seeds.py) and re-check the regression inputs when doing so.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "firmware.h"
#include "host.h"

namespace zolt_fuzz {

// The harnesses.
int RunDevice(const std::uint8_t *data, std::size_t size);
int RunSequence(const std::uint8_t *data, std::size_t size);
int RunInvariant(const std::uint8_t *data, std::size_t size);
// zolt's picture decoders (tools/zolt/picture), which read the device's files.
int RunPicture(const std::uint8_t *data, std::size_t size);

// Reports what went wrong and aborts.
[[noreturn]] void Violation(const std::string &what);
inline void Check(bool ok, const char *what) {
  if (!ok) Violation(what);
}

// Reads an input front to back; past its end every read yields zeros, so any input is valid.
class Input {
 public:
  Input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Big-endian, like the device. Each byte is read in its own statement: the operands of one
  // expression may be evaluated in either order, and a stored input must mean the same to
  // every compiler.
  std::uint16_t U16() {
    const std::uint8_t high = U8();
    return static_cast<std::uint16_t>(high << 8 | U8());
  }
  std::uint32_t U32() {
    const std::uint16_t high = U16();
    return std::uint32_t{high} << 16 | U16();
  }
  void Bytes(std::uint8_t *out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = U8();
  }
  bool Done() const { return pos_ >= size_; }

 private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// The largest flash a fuzzed device gets: enough for several erase units of every size the
// library accepts, small enough that every input runs in milliseconds.
inline constexpr std::uint32_t kFlashCap = 256 * 1024;

// The most memory an image may take on the emulated host. The library allocates the whole
// flash the device claims, up to 4 GiB; a 32-bit Windows process cannot supply that and the
// library must cope with the refusal. The emulated heap would supply it, so the harness refuses
// for it, which keeps every input fast and inside the fuzzer's memory limit.
inline constexpr std::uint64_t kImageBudget = 16u * 1024 * 1024;

// A fresh emulated machine and a freshly loaded library. The transport follows from the
// Windows version the host reports at load.
struct Machine {
  emu::Host &host = emu::Host::Get();
  std::shared_ptr<emu::Firmware> fw;
  emu::Window *viewer = nullptr;
  emu::Window *near_miss = nullptr;  // the viewer's class with another title: must get nothing
  bool bulk = false;
  int drive = 0;              // physical drive number of the device (pass-through), or -1 for a volume
  char letter = 0;            // its volume letter when drive is -1
  bool pipe_faults = false;   // the bridge was told to fail or cut a pipe call
  bool budget_armed = false;  // the heap refuses because a mount asked for too large an image

  Machine() = default;
  Machine(const Machine &) = delete;  // the viewer's handler points here
  // Everything a run allocated goes before the run ends: libFuzzer takes a run that allocates
  // more than it frees for a possible leak and runs it again to find out.
  ~Machine() { host.Reset(); }
  void Reset(bool bulk_transport, bool with_near_miss);
  void Load();
  void Unload();
  // Unloads and loads again, as a process that frees and reloads the library would, possibly
  // on the other transport.
  void Reload(bool bulk_transport);
  // Attaches the firmware on both transports: at the chosen drive or volume, and behind the
  // bulk bridge.
  void Attach();
  void Detach();  // the device leaves the bus
  // After every call: drops what the viewer recorded, so long runs keep no history, and lifts
  // the refusal of an image over budget.
  void AfterCall();
  void ClearFaults();
  // After unload: every block, handle and module reference the library took is given back,
  // apart from the blocks ZOLT1_ReadFile handed out that the caller still holds.
  void CheckReleased(long held_blocks = 0) const;
  // The bridge saw only well-formed wrappers in the right phases (unless a fault was injected
  // into the pipe, which breaks the conversation on purpose).
  void CheckBridgeProtocol() const;
};

// A device whose reported geometry, identity and flash all come from the input. Reads the
// device header of the input and leaves the rest for the harness.
struct FuzzedDevice {
  bool bulk = false;
  bool matched = false;  // the flash has exactly the shape the reported geometry claims
  void Build(Input &in, Machine &m);
};

// Export calls shared by the harnesses, each with the checks that hold whatever the device is.
void CheckTruth(std::uint8_t result, const char *call);  // a truth value is 0 or 1
// ReadFile into a null-initialised pointer; on success the block is checked to be as long as
// the size says, copied to *content when given, and released. False when the read failed.
bool ReadOne(std::uint16_t number, std::vector<std::uint8_t> *content = nullptr);
// ReadFile with a pointer that already holds a block must refuse and leave it alone.
void CheckRefusesHeldBlock(std::uint16_t number);
// A caller's buffer of at least `size` bytes (up to 16 MiB + 1), for AddFile.
const std::uint8_t *CallerBytes(std::uint32_t size);
inline constexpr std::uint32_t kLargestCallerBuffer = 0x1000001;

// True when the firmware's flash has the erase units the reported geometry names, so the
// library's unit commands mean to the device what they mean to the library.
bool FlashMatchesReport(const emu::Firmware &fw);

}  // namespace zolt_fuzz
