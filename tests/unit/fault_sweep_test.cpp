// Every device command of every editing pass, made to fail once in each way a command can fail
// on its transport. Each run is judged on the faulted call (result and trace lines), on what the
// image holds afterwards, on what the device holds once a later commit has succeeded, and on
// what the machine is left with.
#include "sweep.h"

namespace zolt_test {
namespace {

using zolt::g_state;

enum class Kind { kRefused, kShortIn, kCommandPhase, kDataPhase, kStatusPhase, kShortData };

const char *KindName(Kind k) {
  switch (k) {
    case Kind::kRefused: return "request refused (error 31)";
    case Kind::kShortIn: return "data-in request delivers half";
    case Kind::kCommandPhase: return "command phase fails";
    case Kind::kDataPhase: return "data phase fails";
    case Kind::kStatusPhase: return "status phase fails";
    case Kind::kShortData: return "data phase moves half";
  }
  return "?";
}

constexpr emu::DWORD kCode = emu::kErrorGenFailure;
const char kCodeText[] = "A device attached to the system is not functioning.\r\n";

enum Opcode : std::uint8_t { kInquiry = 0, kErase = 1, kRead = 2, kWrite = 3 };

// One device command of the clean run.
struct Command {
  emu::CommandRecord record;                   // as the firmware logged it
  std::size_t call = 0;                        // its ioctl, or its command wrapper's pipe call
  std::size_t data_call = 0, status_call = 0;  // bulk: the pipe calls of its other phases
  std::size_t step = 0;                        // the pass step that issued it
  bool standard() const { return record.kind == emu::CommandRecord::kStandardInquiry; }
  bool has_data() const {
    return standard() || record.opcode == kInquiry || record.opcode == kRead || record.opcode == kWrite;
  }
  bool data_in() const {
    return has_data() && !(record.kind == emu::CommandRecord::kVendor && record.opcode == kWrite);
  }
  std::uint32_t data_length() const {
    if (standard()) return 36;
    return record.opcode == kInquiry ? 24 : record.param2;
  }
  std::string Name() const {
    if (standard()) return "standard inquiry";
    static const char *const names[] = {"inquiry", "erase", "read", "write", "set clock"};
    std::string n = record.opcode < 5 ? names[record.opcode] : "?";
    if (record.opcode >= kErase && record.opcode <= kWrite) n += " unit " + std::to_string(record.param1);
    return n;
  }
};

struct Reference : PassTest::Record {
  std::vector<Command> commands;
};

class FaultSweepTest : public PassTest, public ::testing::WithParamInterface<SweepCase> {
 protected:
  std::vector<Kind> KindsFor(const Command &c) const {
    if (!bulk)
      return c.data_in() ? std::vector<Kind>{Kind::kRefused, Kind::kShortIn} : std::vector<Kind>{Kind::kRefused};
    if (c.has_data()) return {Kind::kCommandPhase, Kind::kDataPhase, Kind::kStatusPhase, Kind::kShortData};
    return {Kind::kCommandPhase, Kind::kStatusPhase};
  }

  // The clean run of a pass, with every command it issued and every line it traced.
  Reference CleanRun(const Pass &pass) {
    Reference ref;
    static_cast<Record &>(ref) = RunClean(pass);
    const std::size_t end = Calls();
    std::size_t logged = ref.outcomes.front().log_before;
    for (std::size_t call = ref.start_calls; call < end; ++call) {
      if (bulk && !(host.bridge.pipes[call].write && host.bridge.pipes[call].bytes.size() == 31)) continue;
      Command c;
      c.record = fw->log.at(logged++);
      c.call = call;
      if (bulk) {
        c.data_call = c.has_data() ? call + 1 : 0;
        c.status_call = call + (c.has_data() ? 2 : 1);
      }
      while (ref.outcomes[c.step].calls_after <= call) ++c.step;
      ref.commands.push_back(c);
    }
    Finish();
    EXPECT_TRUE(Kept()) << pass.name << " without a fault:" << Problems();
    return ref;
  }

  // The lines a command traces when it fails in this way (the standard inquiry's are the
  // discovery's), and the result of the call it belongs to.
  std::vector<std::string> FailureLines(const Command &c, Kind kind) const {
    if (c.standard())
      return {"device_inquiry failed. Error=31\n", kCodeText, "!!!!!ZOLT1_GetDevice Failed.!!!!!", "No OVRA device"};
    const std::string unit = std::to_string(c.record.param1);
    switch (c.record.opcode) {
      case kInquiry:
        if (kind == Kind::kShortIn) return {"ZOLT1_Inquiry failed. 12 of 24 bytes delivered.", "No ZOLT1 device"};
        if (!bulk) return {"ZOLT1_Inquiry failed. Error=31\n", "No ZOLT1 device"};
        return {kind == Kind::kCommandPhase ? "ZOLT1_Inquiry - USB_Pipe_Out() Fail!"
                                            : "ZOLT1_Inquiry - USB_Pipe_In() Fail!",
                "_ZOLT1_Inquiry_B_Fail", "No ZOLT1 device"};
      case kErase:
        if (!bulk) return {"'ZOLT1_EraseUnit[" + unit + "]' failed! Error=31\n", kCodeText};
        return {};
      case kRead:
        if (kind == Kind::kShortIn)
          return {"ZOLT1_Read failed. " + std::to_string(c.data_length() / 2) + " of " +
                  std::to_string(c.data_length()) + " bytes delivered."};
        if (!bulk) return {"ZOLT1_Read failed. Error=31\n"};
        return {};
      case kWrite:
        if (!bulk) return {"ZOLT1_Write failed. Error=31\n", kCodeText};
        return {};
    }
    return {"?"};
  }

  // A vendor command fails when the port reports it short; only the standard inquiry, whose
  // identity lies in the delivered half, is taken as it came.
  static bool ShortFails(const Command &c) { return !c.standard(); }

  // The pipe call or request the fault hits.
  std::size_t FaultCall(const Command &c, Kind kind) const {
    if (kind == Kind::kDataPhase || kind == Kind::kShortData) return c.data_call;
    if (kind == Kind::kStatusPhase) return c.status_call;
    return c.call;
  }

  void Inject(const Reference &ref, const Command &c, Kind kind) {
    const auto nth = static_cast<unsigned>(FaultCall(c, kind) - ref.start_calls + 1);
    switch (kind) {
      case Kind::kRefused: host.FailIoctl(nth, kCode); break;
      case Kind::kShortIn: host.ShortIoctl(nth, c.data_length() / 2); break;
      case Kind::kShortData: host.bridge.ShortPipe(nth, c.data_length() / 2); break;
      default: host.bridge.FailPipe(nth); break;
    }
  }

  // What the faulted call must return and trace: the clean run's lines up to the faulted
  // request, then the command's failure lines and the call's own failure lines.
  struct Expected {
    bool fails = true;  // false: the call cannot tell and behaves as in the clean run
    std::vector<std::string> lines;
  };
  Expected Expect(const Reference &ref, const Command &c, Kind kind, Op op) const {
    const std::size_t at = FaultCall(c, kind);
    Expected e;
    e.lines = LinesBefore(ref, c.step, [at](const Tag &t) { return t.calls <= at; });
    if (kind == Kind::kShortIn && !ShortFails(c)) return {false, ref.lines[c.step]};  // identity in the delivered half
    const std::vector<std::string> prefix = e.lines;
    for (const std::string &l : FailureLines(c, kind)) e.lines.push_back(l);
    if (op == Op::kAdd)
      for (const std::string &l : FailedAddLines(prefix, ref.lines[c.step])) e.lines.push_back(l);
    if (op == Op::kRead) e.lines.push_back("'ZOLT1_ReadFile' error!");
    return e;
  }

  // Which row of the commit's failure handling a failed command of an Update falls in.
  static std::string CommitRow(const Command &c) {
    if (c.standard()) return "device not found";
    if (c.record.param1 == 0) return c.record.opcode == kErase ? "erase of the table unit" : "write of the table unit";
    return "erase or write of a unit behind the table unit";
  }

  // A failed Update: the counts and unit states its failure handling leaves, the image still
  // whole, then a commit that writes exactly what is still dirty.
  void JudgeFailedCommit(const Reference &ref, const Command &c, const Outcome &o) {
    std::uint8_t written = 0;
    std::vector<std::uint8_t> states = o.states_before;
    for (const Command &d : ref.commands)
      if (d.step == c.step && d.call < c.call && !d.standard() && d.record.opcode == kWrite) {
        ++written;
        states[d.record.param1] = zolt::UNIT_CLEAN;
      }
    const std::uint8_t dirty = ref.outcomes[c.step].dirty;
    if (c.standard()) {
      if (o.written != kUntouched || o.dirty != kUntouched) Fault("Update without a device wrote its counts");
      if (g_state.MountedFlag != 0) Fault("Update without a device left MountedFlag set");
    } else {
      if (o.written != written || o.dirty != dirty)
        Fault("Update counts %d written, %d dirty; expected %d, %d", o.written, o.dirty, written, dirty);
      CheckImage("after the failed commit");
    }
    if (std::vector<std::uint8_t>(g_state.UnitStateMap, g_state.UnitStateMap + geometry.UnitCount) != states)
      Fault("unit states after the failed commit are not the ones its failure handling leaves");
    const Outcome again = Normal({Op::kUpdate});
    if (again.result == 1 && again.dirty != dirty - written)
      Fault("the next commit found %d dirty units, expected %d", again.dirty, dirty - written);
  }

  // Replays the pass with `kind` hitting command `c`; faults and losses say how it went.
  void Faulted(const Pass &pass, const Reference &ref, const Command &c, Kind kind) {
    StartLike(pass, ref);
    Inject(ref, c, kind);
    for (std::size_t i = 0; i < pass.steps.size(); ++i) {
      const Step &s = pass.steps[i];
      if (i != c.step) {
        Normal(s);
        continue;
      }
      const Outcome o = Call(s);
      const Expected e = Expect(ref, c, kind, s.op);
      ExpectLines(s, o, e.lines);
      if (!e.fails) {
        if (o.result != ref.outcomes[i].result) Fault("%s returned %d", OpName(s.op), o.result);
        if (o.result == 1) Accept(s, o);
        continue;
      }
      if (o.result != 0) {
        Fault("%s returned %d despite the fault", OpName(s.op), o.result);
        continue;
      }
      // The caller does what a caller does after a failure: it tries the same call again.
      switch (s.op) {
        case Op::kUpdate: JudgeFailedCommit(ref, c, o); break;
        case Op::kAdd: CheckImage("after the failed add"); [[fallthrough]];
        default: Normal(s); break;
      }
    }
    Finish();
  }
};

// One case per transport and pass. Every point must keep every file: a short standard inquiry
// too, whose identity lies in the half that arrives.
TEST_P(FaultSweepTest, EveryCommandFailingInEveryWay) {
  const auto &[t, pass_index] = GetParam();
  const Pass &pass = Passes()[pass_index];
  bulk = t.bulk;
  Figures &figures = Figures::Of("device faults");
  figures.Summary(PointsSurvived);
  FigureTable &by_kind = figures.Table("Device faults by transport and kind",
                                       {"transport", "kind", "command", "tried", "survived"});
  FigureTable &commit_rows = figures.Table("Failed commands of ZOLT1_Update by row of its failure handling",
                                           {"transport", "row", "tried", "survived"});
  int points = 0, survived = 0;
  const Reference ref = CleanRun(pass);
  for (const Command &c : ref.commands) {
    for (Kind kind : KindsFor(c)) {
      Faulted(pass, ref, c, kind);
      const Op op = pass.steps[c.step].op;
      EXPECT_TRUE(Kept()) << KindName(kind) << " on " << c.Name() << " in " << OpName(op) << Problems();
      ++points;
      survived += Kept() ? 1 : 0;
      const std::string command = c.standard() ? "standard inquiry" : c.Name().substr(0, c.Name().find(' '));
      by_kind.Tally({t.name, KindName(kind), command + " in " + OpName(op)}, Kept());
      if (op == Op::kUpdate && (kind != Kind::kShortIn || ShortFails(c)))
        commit_rows.Tally({t.name, CommitRow(c)}, Kept());
    }
  }
  CountPoints(figures, "fault", points, survived);
}

INSTANTIATE_TEST_SUITE_P(Passes, FaultSweepTest, SweepCases(), SweepCaseName);

}  // namespace
}  // namespace zolt_test
