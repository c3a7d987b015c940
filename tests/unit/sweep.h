// Whole editing passes written as data, and a player that runs one against the emulated device
// while it keeps a model of the files the caller means the device to hold.
//
// The reliability sweeps (a device command failing, an allocation failing, the power going
// during a commit) replay these passes with one fault each and judge every run the same way:
// what the faulted call returned and traced, what the image and then the device hold, and
// whether the library leaves the machine clean (no block, handle or bridge reference left, no
// unit programmed without an erase, no wrapper the bulk device had to reject).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "figures.h"
#include "fixture.h"
#include "flash_view.h"

namespace zolt_test {

using Files = std::vector<std::vector<std::uint8_t>>;

enum class Op { kDetect, kAdd, kRead, kDelete, kSwap, kDeleteAll, kUpdate };

// kAdd: `a` bytes of pattern `b`. kRead, kDelete: file number `a`. kSwap: entry indices a, b.
struct Step {
  Op op;
  std::uint32_t a = 0, b = 0;
};

struct Pass {
  const char *name;
  std::vector<Step> setup;  // brings the device to the pass's starting state; never faulted
  std::vector<Step> steps;
};

inline const char *OpName(Op op) {
  switch (op) {
    case Op::kDetect: return "Detect";
    case Op::kAdd: return "AddFile";
    case Op::kRead: return "ReadFile";
    case Op::kDelete: return "DeleteFile";
    case Op::kSwap: return "SwapOrder";
    case Op::kDeleteAll: return "DeleteAll";
    case Op::kUpdate: return "Update";
  }
  return "?";
}

// The passes, on the small device of the fixture (8 units of 4 KiB, 512-byte clusters, file
// data from cluster 8 in unit 1). Between them they issue every device command the file
// system uses from every export that issues one: the standard and vendor inquiries of a mount,
// the table unit's read, unit reads from adding and from reading, and commits that write the
// table unit alone or with up to three units behind it.
inline const std::vector<Pass> &Passes() {
  using O = Op;
  static const std::vector<Pass> passes = {
      // A blank device: the mount formats it; files go into units 1 and 2, read from the
      // device on first touch; a second mount reads them back from units it loads again.
      {"FirstFiles",
       {},
       {{O::kDetect},
        {O::kAdd, 1, 1},
        {O::kAdd, 3000, 2},
        {O::kAdd, 0, 3},
        {O::kAdd, 4103, 4},
        {O::kRead, 1},
        {O::kUpdate},
        {O::kDetect},
        {O::kRead, 0},
        {O::kRead, 1},
        {O::kRead, 2},
        {O::kRead, 3}}},
      // Committed files in units 1-3 edited: a delete, a swap, adds into the freed clusters
      // (the second reads unit 2 when it has already taken a cluster of unit 1), a read across
      // two units, a commit of three units, then a commit of the table alone.
      {"EditCommitted",
       {{O::kDetect}, {O::kAdd, 2500, 11}, {O::kAdd, 5000, 12}, {O::kAdd, 600, 13}, {O::kAdd, 3000, 14}, {O::kUpdate}},
       {{O::kDetect},
        {O::kDelete, 1},
        {O::kSwap, 0, 2},
        {O::kAdd, 700, 15},
        {O::kAdd, 2000, 16},
        {O::kRead, 1},
        {O::kUpdate},
        {O::kDelete, 0},
        {O::kUpdate},
        {O::kDetect},
        {O::kRead, 0},
        {O::kRead, 1},
        {O::kRead, 2},
        {O::kRead, 3}}},
      // Everything deleted and the space filled again: units behind the table are written
      // without being read, four units in one commit.
      {"DeleteAllAndRefill",
       {{O::kDetect}, {O::kAdd, 3000, 21}, {O::kAdd, 9000, 22}, {O::kAdd, 100, 23}, {O::kUpdate}},
       {{O::kDetect},
        {O::kRead, 1},
        {O::kDeleteAll},
        {O::kAdd, 10240, 24},
        {O::kAdd, 10, 25},
        {O::kUpdate},
        {O::kDetect},
        {O::kRead, 0},
        {O::kRead, 1}}},
  };
  return passes;
}

inline constexpr std::uint8_t kUntouched = 0xEE;  // Update's count bytes before the call

// Heap addresses differ from run to run; lines are compared with them blanked out.
inline std::string WithoutAddresses(std::string line) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  for (std::size_t at = line.find("0x"); at != std::string::npos; at = line.find("0x", at + 2)) {
    std::size_t n = 0;
    while (n < 8 && at + 2 + n < line.size() && hex(line[at + 2 + n])) ++n;
    if (n == 8) line.replace(at + 2, 8, "########");
  }
  return line;
}

// The cases of a sweep over the passes: one per transport and pass ("Bulk_FirstFiles").
using SweepCase = std::tuple<Transport, std::size_t>;
inline auto SweepCases() {
  return ::testing::Combine(::testing::ValuesIn(kTransports), ::testing::Range<std::size_t>(0, Passes().size()));
}
inline std::string SweepCaseName(const ::testing::TestParamInfo<SweepCase> &info) {
  return std::string(std::get<0>(info.param).name) + "_" + Passes()[std::get<1>(info.param)].name;
}

// The opening of a sweep's summary line: "278 points, 278 survived".
inline std::string PointsSurvived(const Figures &f) {
  return std::to_string(f.Get("points")) + " points, " + std::to_string(f.Get("survived")) + " survived";
}

// A sweep case's points, counted into the sweep's figures and recorded with the case's result.
inline void CountPoints(Figures &figures, const std::string &property, int points, int survived) {
  figures["points"] += points;
  figures["survived"] += survived;
  ::testing::Test::RecordProperty(property + "_points", points);
  ::testing::Test::RecordProperty(property + "_points_survived", survived);
}

class PassTest : public LibraryTest {
 public:
  // What had happened on the machine when a trace line arrived.
  struct Tag {
    std::size_t calls;          // transport calls (DeviceIoControl or bulk pipe calls)
    unsigned long allocations;  // HeapAlloc calls
  };

  // One export call of a pass as it ran.
  struct Outcome {
    int result = 0;
    std::vector<std::uint8_t> read;                         // kRead: the block's bytes
    std::uint8_t written = kUntouched, dirty = kUntouched;  // kUpdate
    std::size_t first_line = 0, calls_before = 0, calls_after = 0, log_before = 0;
    unsigned long allocations_before = 0, allocations_after = 0;
    std::vector<std::uint8_t> states_before;  // the unit states before the call
  };

  // A pass run without a fault: how each step went and what it traced.
  struct Record {
    std::size_t start_calls = 0;
    unsigned long start_allocations = 0;
    std::vector<Outcome> outcomes;
    std::vector<std::vector<std::string>> lines;
    std::vector<std::vector<Tag>> tags;
  };

 protected:
  bool bulk = false;
  std::shared_ptr<emu::Firmware> fw;
  emu::Geometry geometry = kSmall;
  Files model;                      // what the caller means the device to hold
  std::vector<Tag> tags;            // one per line the viewer received
  std::vector<std::string> faults;  // what must never happen
  std::vector<std::string> losses;  // a read or the device giving other bytes than the model

  // A new machine with the device attached and the library loaded afresh.
  void Fresh(bool bulk_transport) {
    Unload();
    bulk = bulk_transport;
    FreshHost(host, bulk);
    viewer = &host.AddViewer();
    tags.clear();
    viewer->on_message = [this](const emu::Window::Message &) { tags.push_back({Calls(), host.heap_allocations}); };
    Load();
    fw = AttachDevice(host, bulk, geometry);
    model.clear();
    faults.clear();
    losses.clear();
  }

  std::size_t Calls() const { return bulk ? host.bridge.pipes.size() : host.ioctls.size(); }

  static std::string Format(const char *format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    return text;
  }
  void Fault(const char *format, ...) {
    va_list args;
    va_start(args, format);
    faults.push_back(Format(format, args));
    va_end(args);
  }
  void Loss(const char *format, ...) {
    va_list args;
    va_start(args, format);
    losses.push_back(Format(format, args));
    va_end(args);
  }
  bool Kept() const { return faults.empty() && losses.empty(); }
  std::string Problems() const {
    std::string out;
    for (const auto &f : faults) out += "\n  fault: " + f;
    for (const auto &l : losses) out += "\n  loss: " + l;
    return out;
  }

  std::vector<std::string> LinesSince(std::size_t first) const {
    std::vector<std::string> out;
    for (std::size_t i = first; i < viewer->received.size(); ++i)
      out.push_back(WithoutAddresses(viewer->received[i].Text()));
    return out;
  }

  // Makes one export call of the pass, exactly as an application would.
  Outcome Call(const Step &s) {
    Outcome o;
    o.first_line = viewer->received.size();
    o.calls_before = Calls();
    o.log_before = fw->log.size();
    o.allocations_before = host.heap_allocations;
    if (zolt::g_state.UnitStateMap != nullptr)
      o.states_before.assign(zolt::g_state.UnitStateMap, zolt::g_state.UnitStateMap + zolt::Geo().UnitCount);
    switch (s.op) {
      case Op::kDetect: o.result = ZOLT1_Detect(); break;
      case Op::kAdd: {
        const auto data = Pattern(s.a, s.b);
        o.result = ZOLT1_AddFile(0, data.data(), s.a);
        break;
      }
      case Op::kRead: {
        std::uint8_t *block = nullptr;
        std::uint32_t size = 0;
        o.result = ZOLT1_ReadFile(static_cast<std::uint16_t>(s.a), &block, &size);
        if (o.result == 1 && block != nullptr) o.read.assign(block, block + size);
        if (o.result != 1 && block != nullptr) Fault("a failed ReadFile handed out a block");
        if (block != nullptr) ZOLT1_FreeBuffer(block);
        break;
      }
      case Op::kDelete: o.result = ZOLT1_DeleteFile(static_cast<std::uint16_t>(s.a)); break;
      case Op::kSwap:
        ZOLT1_SwapOrder(static_cast<std::uint16_t>(s.a), static_cast<std::uint16_t>(s.b));
        o.result = 1;
        break;
      case Op::kDeleteAll: o.result = ZOLT1_DeleteAll(); break;
      case Op::kUpdate: o.result = ZOLT1_Update(&o.written, &o.dirty); break;
    }
    o.calls_after = Calls();
    o.allocations_after = host.heap_allocations;
    // Between calls the library holds its image and unit map, nothing else.
    const long held = zolt::g_state.SimDevice != nullptr ? 2 : 0;
    if (host.heap_live != held)
      Fault("%s: %ld heap blocks live where the library holds %ld", OpName(s.op), host.heap_live, held);
    return o;
  }

  // A call that worked: the model follows it, and what the call promised must hold.
  void Accept(const Step &s, const Outcome &o) {
    switch (s.op) {
      case Op::kDetect:
        if (zolt::g_state.TotalFileNum != model.size())
          Loss("a mount counts %d files, the caller made %zu", zolt::g_state.TotalFileNum, model.size());
        break;
      case Op::kAdd: model.push_back(Pattern(s.a, s.b)); break;
      case Op::kRead:
        if (s.a >= model.size() || o.read != model[s.a]) Loss("ReadFile(%u) gave other bytes than were added", s.a);
        break;
      case Op::kDelete: model.erase(model.begin() + s.a); break;
      case Op::kSwap: std::swap(model[s.a], model[s.b]); break;
      case Op::kDeleteAll: model.clear(); break;
      case Op::kUpdate: CheckCommit(o); break;
    }
  }

  // A commit that reported success: it wrote what it counted, in the order the firmware relies
  // on, and the device now holds exactly the caller's files.
  void CheckCommit(const Outcome &o) {
    if (o.written != o.dirty) Fault("Update wrote %d units of %d dirty", o.written, o.dirty);
    const std::string order = CommitOrderFault(*fw, o.log_before, TableUnit(geometry));
    if (!order.empty()) Fault("commit order: %s", order.c_str());
    const FlashView view = ReadFlash(*fw, geometry);
    if (!view.error.empty())
      Loss("after a commit the flash is inconsistent: %s", view.error.c_str());
    else if (view.files != model)
      Loss("after a commit the device holds %zu files, not the %zu intended ones", view.files.size(), model.size());
  }

  // A call made without a fault in play: it must work.
  Outcome Normal(const Step &s) {
    Outcome o = Call(s);
    if (o.result != 1)
      Fault("%s(%u) failed with no fault in play; last line: %s", OpName(s.op), s.a,
            viewer->received.empty() ? "" : viewer->received.back().Text().c_str());
    else
      Accept(s, o);
    return o;
  }

  // The image holds every change the caller made: the count, and each file's bytes.
  void CheckImage(const char *when) {
    if (zolt::g_state.TotalFileNum != model.size()) {
      Loss("%s the image counts %d files, the caller made %zu", when, zolt::g_state.TotalFileNum, model.size());
      return;
    }
    for (std::size_t i = 0; i < model.size(); ++i) {
      std::uint8_t *block = nullptr;
      std::uint32_t size = 0;
      if (ZOLT1_ReadFile(static_cast<std::uint16_t>(i), &block, &size) != 1) {
        Fault("%s file %zu of the image cannot be read", when, i);
        continue;
      }
      if (std::vector<std::uint8_t>(block, block + size) != model[i])
        Loss("%s file %zu of the image is damaged", when, i);
      ZOLT1_FreeBuffer(block);
    }
  }

  void SetUpPass(const Pass &pass) {
    for (const Step &s : pass.setup) Normal(s);
  }

  // Runs a pass without a fault, as the standard a faulted run is held to. The machine is left
  // as the pass left it, for the caller to inspect and then Finish().
  Record RunClean(const Pass &pass) {
    Record ref;
    Fresh(bulk);
    SetUpPass(pass);
    ref.start_calls = Calls();
    ref.start_allocations = host.heap_allocations;
    for (const Step &s : pass.steps) {
      const std::size_t line = viewer->received.size();
      ref.outcomes.push_back(Normal(s));
      ref.lines.push_back(LinesSince(line));
      ref.tags.push_back({tags.begin() + static_cast<long>(line), tags.end()});
    }
    return ref;
  }

  // A faulted run starts where the clean one did, so fault positions counted from there agree.
  void StartLike(const Pass &pass, const Record &ref) {
    Fresh(bulk);
    SetUpPass(pass);
    if (Calls() != ref.start_calls || host.heap_allocations != ref.start_allocations)
      Fault("the setup did not repeat itself");
  }

  // The clean run's lines of a step that came before the point `before` tells.
  template <typename Before>
  static std::vector<std::string> LinesBefore(const Record &ref, std::size_t step, Before before) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < ref.lines[step].size() && before(ref.tags[step][i]); ++i)
      out.push_back(ref.lines[step][i]);
    return out;
  }

  void ExpectLines(const Step &s, const Outcome &o, const std::vector<std::string> &want) {
    const auto got = LinesSince(o.first_line);
    if (got == want) return;
    std::string diff;
    for (const auto &l : got) diff += "\n    got  " + l;
    for (const auto &l : want) diff += "\n    want " + l;
    Fault("%s traced other lines than its failure handling gives:%s", OpName(s.op), diff.c_str());
  }

  // The closing lines of an add whose cluster could not be written because its unit could not
  // be read, given the lines it traced before the read (`prefix`) and the clean run's lines.
  static std::vector<std::string> FailedAddLines(const std::vector<std::string> &prefix,
                                                 const std::vector<std::string> &clean) {
    std::vector<std::string> out;
    bool taken = false;
    for (const auto &l : prefix) taken = taken || l.rfind("Cluster_Write[", 0) == 0;
    // The clusters already taken go back, then the cluster whose unit could not be read is named.
    if (taken) out.push_back(">>>'Clear Cluster Chain'>>>");
    for (std::size_t i = prefix.size(); i < clean.size(); ++i)
      if (clean[i].rfind("Cluster_Write[", 0) == 0) {
        out.push_back(clean[i] + " failed, file not added.");
        break;
      }
    return out;
  }

  // The end of every run: a fresh mount shows exactly the caller's files, the device holds
  // them, and unloading leaves nothing behind.
  void Finish() {
    Normal({Op::kDetect});
    CheckImage("after a fresh mount");
    const FlashView view = ReadFlash(*fw, geometry);
    if (!view.error.empty())
      Loss("the flash is inconsistent: %s", view.error.c_str());
    else if (view.files != model)
      Loss("the device holds %zu files, not the %zu intended ones", view.files.size(), model.size());
    for (const std::string &p : DeviceAbuse(host)) faults.push_back(p);
    Unload();
    for (const std::string &p : Leftovers(host)) faults.push_back(p);
  }
};

}  // namespace zolt_test
