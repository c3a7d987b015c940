// Every allocation of every editing pass, made to fail: alone, and together with every later
// allocation of the same call. The call must return its failure result with a line that names
// the block it could not get, leak nothing, and leave the library working: the same call made
// again, once the heap gives, works, and the pass ends with the device holding the caller's
// files.
#include "sweep.h"

namespace zolt_test {
namespace {

constexpr std::size_t kScratchBytes = 20480;  // discovery's pre-read of each opened drive

class AllocSweepTest : public PassTest, public ::testing::WithParamInterface<SweepCase> {
 protected:
  struct Reference : Record {
    std::vector<std::size_t> sizes;  // bytes asked by each allocation since the machine started
  };

  Reference CleanRun(const Pass &pass) {
    Reference ref;
    static_cast<Record &>(ref) = RunClean(pass);
    for (const std::string &call : host.calls)
      if (call.rfind("HeapAlloc ", 0) == 0) ref.sizes.push_back(std::stoul(call.substr(10)));
    Finish();
    EXPECT_TRUE(Kept()) << pass.name << " without a fault:" << Problems();
    return ref;
  }

  // Where an allocation of a step is made, told by the step and the order and size of its
  // allocations, and the lines its failure adds to the ones traced before it.
  std::vector<std::string> FailureLines(const Reference &ref, std::size_t step, Op op, unsigned long at,
                                        const std::vector<std::string> &prefix) const {
    const std::size_t bytes = ref.sizes.at(at);
    const unsigned long index = at - ref.outcomes[step].allocations_before;
    const std::string transfer = "USB transfer buffer of " + std::to_string(bytes) + " bytes not available.";
    switch (op) {
      case Op::kDetect:
        if (bulk && bytes == 24) return {transfer, "No ZOLT1 device"};
        if (bulk && bytes == geometry.UnitBytes()) return {transfer};  // the table unit's read
        return {"SimDevice of " + std::to_string(geometry.FlashBytes()) + " bytes not available."};
      case Op::kAdd: {
        if (index == 0) return {"Cluster buffer of 512 bytes not available, file not added."};
        std::vector<std::string> lines{transfer};
        for (const auto &l : FailedAddLines(prefix, ref.lines[step])) lines.push_back(l);
        return lines;
      }
      case Op::kRead: {
        // The block it hands out comes first; every later allocation is a transfer's.
        if (index == 0)
          return {"Read buffer of " + std::to_string(ref.outcomes[step].read.size()) + " bytes not available."};
        return {transfer, "'ZOLT1_ReadFile' error!"};
      }
      case Op::kUpdate: return {transfer};
      default: return {"an allocation where the clean run made none"};
    }
  }

  // Runs the pass with allocation `at` (counted from the machine's start) failing, and with it
  // every later one of the same call when `and_later`. Returns whether the call could tell.
  bool Faulted(const Pass &pass, const Reference &ref, std::size_t step, unsigned long at, bool and_later) {
    StartLike(pass, ref);
    host.FailHeap(static_cast<unsigned>(at - ref.start_allocations + 1), and_later);
    bool told = true;
    for (std::size_t i = 0; i < pass.steps.size(); ++i) {
      const Step &s = pass.steps[i];
      if (i != step) {
        Normal(s);
        continue;
      }
      const Outcome o = Call(s);
      host.FailHeap(0);
      // The pre-read's block is optional: without it the drive is simply not pre-read. The
      // first allocation that matters is the one the call reports.
      unsigned long first = at;
      if (ref.sizes.at(at) == kScratchBytes) first = and_later ? at + 1 : o.allocations_after;
      while (first < o.allocations_after && ref.sizes.at(first) == kScratchBytes) ++first;
      if (first >= o.allocations_after) {
        told = false;
        ExpectLines(s, o, ref.lines[i]);
        if (o.result != ref.outcomes[i].result)
          Fault("%s returned %d without its pre-read block", OpName(s.op), o.result);
        if (o.result == 1) Accept(s, o);
        continue;
      }
      std::vector<std::string> want = LinesBefore(ref, i, [first](const Tag &t) { return t.allocations <= first; });
      const std::vector<std::string> prefix = want;
      for (const std::string &l : FailureLines(ref, i, s.op, first, prefix)) want.push_back(l);
      ExpectLines(s, o, want);
      if (o.result != 0) {
        Fault("%s returned %d without its block", OpName(s.op), o.result);
        continue;
      }
      if (s.op == Op::kAdd) CheckImage("after the failed add");
      Normal(s);  // the heap gives again: the same call works
    }
    Finish();
    return told;
  }
};

TEST_P(AllocSweepTest, EveryAllocationFailing) {
  const auto &[t, pass_index] = GetParam();
  const Pass &pass = Passes()[pass_index];
  bulk = t.bulk;
  Figures &figures = Figures::Of("failed allocations");
  figures.Summary([](const Figures &f) {
    return PointsSurvived(f) + ", " + std::to_string(f.Get("absorbed")) + " needed no failure (pre-read block)";
  });
  FigureTable &table = figures.Table("Failed allocations",
                                     {"transport", "call", "failing", "outcome", "tried", "survived"});
  int points = 0, survived = 0;
  const Reference ref = CleanRun(pass);
  for (std::size_t step = 0; step < pass.steps.size(); ++step) {
    const Outcome &o = ref.outcomes[step];
    for (unsigned long at = o.allocations_before; at < o.allocations_after; ++at) {
      for (bool and_later : {false, true}) {
        const bool told = Faulted(pass, ref, step, at, and_later);
        figures["absorbed"] += told ? 0 : 1;
        EXPECT_TRUE(Kept()) << "allocation " << at - ref.start_allocations + 1 << " (" << ref.sizes[at] << " bytes) in "
                            << OpName(pass.steps[step].op) << (and_later ? " and every later one" : " alone")
                            << Problems();
        ++points;
        survived += Kept() ? 1 : 0;
        table.Tally({t.name, OpName(pass.steps[step].op), and_later ? "it and every later one of the call" : "it alone",
                     told ? "reported" : "not needed"},
                    Kept());
      }
    }
  }
  CountPoints(figures, "allocation", points, survived);
}

INSTANTIATE_TEST_SUITE_P(Passes, AllocSweepTest, SweepCases(), SweepCaseName);

}  // namespace
}  // namespace zolt_test
