// Arguments an export must refuse or tolerate, and calls made before the library has what
// they need, tried on every export that takes them. Each one must give its defined result and
// line, change nothing in the tables, send nothing to the device, hold on to no block, and
// leave the library working: afterwards a file can still be added, read back and committed.
//
// Null out-pointers, which the library refuses, are tried in extensions_test.cpp.
#include <cctype>
#include <functional>
#include <tuple>

#include "figures.h"
#include "sweep.h"

namespace zolt_test {
namespace {

using zolt::g_state;

// One row of the table: the call to make, the state it starts from and what must come back.
// `lines` is compared whole and takes precedence over `last_line`; with neither given, the trace
// is not checked.
struct BadInput {
  const char *name;           // the export
  const char *input;          // what is wrong with the call
  bool mounted;               // made on a mounted device with files, or right after loading
  std::vector<Step> prepare;  // brings the image to the state the input needs
  std::function<int()> call;
  int result;
  const char *last_line;                // nullptr: the transport's own failure lines end the call
  std::vector<std::string> lines = {};  // when given: every line the call traces
};

// One real byte lends AddFile a valid address. The oversized rows claim up to 4 GB behind it, so
// they rely on the size being refused before the data is read.
std::uint8_t g_byte = 0x5A;
std::uint8_t *const kSentinel = &g_byte;

// The size starts at a known value, so a refused read that sets it shows. A null `block` tries the
// file number alone; kSentinel tries the rule that the pointer must be null.
int ReadInto(std::uint16_t number, std::uint8_t *block) {
  std::uint32_t size = 77;
  const int r = ZOLT1_ReadFile(number, &block, &size);
  if (block != kSentinel && block != nullptr) ADD_FAILURE() << "ReadFile replaced the caller's pointer";
  if (size != 77) ADD_FAILURE() << "ReadFile set a size while refusing";
  return r;
}

// Both counts start as kUntouched, so a refusal that stores some other value in them is seen.
int Update() {
  std::uint8_t written = kUntouched, dirty = kUntouched;
  const int r = ZOLT1_Update(&written, &dirty);
  if (written != kUntouched || dirty != kUntouched) ADD_FAILURE() << "a refused Update wrote its counts";
  return r;
}

// Built once, on first use, which comes while the suite below is being registered. As a
// function-local static it is ready whenever it is asked for, and the references the tests take to
// its rows stay valid.
const std::vector<BadInput> &BadInputs() {
  static const std::vector<BadInput> inputs = {
      {"ZOLT1_AddFile",
       "size above 16,777,215 (the entry's 24 bits)",
       true,
       {},
       [] { return ZOLT1_AddFile(0, &g_byte, 0x1000000); },
       0,
       "File too large: 16777216 bytes (at most 16777215), file not added.",
       {"", ">>>'ZOLT1_AddFile'>>>", "File too large: 16777216 bytes (at most 16777215), file not added."}},
      {"ZOLT1_AddFile",
       "size 0xFFFFFFFF",
       true,
       {},
       [] { return ZOLT1_AddFile(0, &g_byte, 0xFFFFFFFFu); },
       0,
       "File too large: 4294967295 bytes (at most 16777215), file not added."},
      {"ZOLT1_AddFile",
       "more bytes than the free space",
       true,
       {},
       [] {
         // The mounted files of 700 and 3000 bytes fill 2 and 6 clusters of 512, and this row
         // counts on 56 being left: 28673 bytes is one more than those hold.
         static const auto big = Pattern(56 * 512 + 1, 9);
         return ZOLT1_AddFile(0, big.data(), static_cast<std::uint32_t>(big.size()));
       },
       0,
       "there's no free cluster"},
      {"ZOLT1_AddFile",
       "file table full (16 entries)",
       true,
       std::vector<Step>(14, Step{Op::kAdd, 0, 0}),
       [] { return ZOLT1_AddFile(0, &g_byte, 1); },
       0,
       "File table full (16 entries), file not added.",
       {"", ">>>'ZOLT1_AddFile'>>>", "File table full (16 entries), file not added."}},
      {"ZOLT1_AddFile",
       "before any mount",
       false,
       {},
       [] { return ZOLT1_AddFile(0, &g_byte, 1); },
       0,
       "No ZOLT1 device"},
      {"ZOLT1_ReadFile",
       "block pointer not null",
       true,
       {},
       [] { return ReadInto(0, kSentinel); },
       0,
       "the buffer must be empty.",
       {"", ">>>'ZOLT1_ReadFile'>>>", "the buffer must be empty."}},
      {"ZOLT1_ReadFile",
       "file number = file count",
       true,
       {},
       [] { return ReadInto(2, nullptr); },
       0,
       "'ZOLT1_ReadFile' error!",
       {"", ">>>'ZOLT1_ReadFile'>>>", "FileNO[2] NOTUSED", "'ZOLT1_ReadFile' error!"}},
      {"ZOLT1_ReadFile",
       "file number 65535",
       true,
       {},
       [] { return ReadInto(65535, nullptr); },
       0,
       "'ZOLT1_ReadFile' error!"},
      {"ZOLT1_ReadFile", "before any mount", false, {}, [] { return ReadInto(0, nullptr); }, 0, "No ZOLT1 device"},
      {"ZOLT1_FreeBuffer",
       "null block",
       true,
       {},
       [] {
         // The 0 returned is the lambda's own, so the result check proves nothing here; the traced
         // line and the unchanged heap count do.
         ZOLT1_FreeBuffer(nullptr);
         return 0;
       },
       0,
       "Free(0x00000000).",
       {"Free(0x00000000)."}},
      {"ZOLT1_DeleteFile",
       "file number = file count",
       true,
       {},
       [] { return int{ZOLT1_DeleteFile(2)}; },
       0,
       "FileNO[2] NOTUSED"},
      {"ZOLT1_DeleteFile",
       "file number 65535",
       true,
       {},
       [] { return int{ZOLT1_DeleteFile(65535)}; },
       0,
       "FileNO[2] NOTUSED"},
      {"ZOLT1_DeleteFile", "before any mount", false, {}, [] { return int{ZOLT1_DeleteFile(0)}; }, 0, "No ZOLT1 device"},
      {"ZOLT1_DeleteAll", "before any mount", false, {}, [] { return int{ZOLT1_DeleteAll()}; }, 0, "No ZOLT1 device"},
      {"ZOLT1_SwapOrder",
       "second index = table size",
       true,
       {},
       [] {
         // Indexes run from 0 to 15 in a table of 16, so 16 is the first one out. The trace is not
         // checked for this row; the comparison of the tables shows whether anything moved.
         ZOLT1_SwapOrder(0, 16);
         return 0;
       },
       0,
       nullptr},
      {"ZOLT1_SwapOrder",
       "first index 65535",
       true,
       {},
       [] {
         ZOLT1_SwapOrder(65535, 1);
         return 0;
       },
       0,
       nullptr},
      {"ZOLT1_SwapOrder",
       "before any mount",
       false,
       {},
       [] {
         ZOLT1_SwapOrder(0, 1);
         return 0;
       },
       0,
       nullptr},
      {"ZOLT1_GetTotal", "before any mount", false, {}, [] { return int{ZOLT1_GetTotal()}; }, 0, "No ZOLT1 device"},
      {"ZOLT1_GetFreeSpace",
       "before any mount",
       false,
       {},
       [] { return static_cast<int>(ZOLT1_GetFreeSpace()); },
       0,
       "No ZOLT1 device"},
      {"ZOLT1_Update", "before any mount", false, {}, Update, 0, "No ZOLT1 device"},
      {"ZOLT1_GetWH",
       "before any inquiry",
       false,
       {},
       [] {
         // Both start at 7 and are added as int, so a sum of 0 proves that each was set to 0; left
         // alone they would give 14.
         std::uint16_t w = 7, h = 7;
         ZOLT1_GetWH(&w, &h);
         return w + h;
       },
       0,
       "Panel Size : 0 x 0",
       {"", ">>>'ZOLT1_GetWH'>>>", "Panel Size : 0 x 0"}},
      {"ZOLT1_Inquiry", "before any discovery", false, {}, [] { return int{ZOLT1_Inquiry()}; }, 0, nullptr},
      {"ZOLT1_GetProtNum",
       "before any discovery",
       false,
       {},
       [] { return int{ZOLT1_GetProtNum()}; },
       0,
       "ProtectedNum : 0"},
      {"ZOLT1_SetRTC",
       "before any discovery",
       false,
       {},
       [] { return int{ZOLT1_SetRTC(0x15030914, 0x0600050E)}; },
       0,
       nullptr},
      // Out of every range the clock knows: passed on unchanged, as the device is the judge.
      {"ZOLT1_SetRTC",
       "every clock byte 0xFF",
       true,
       {},
       [] { return int{ZOLT1_SetRTC(0xFFFFFFFFu, 0xFFFFFFFFu)}; },
       1,
       nullptr},
  };
  return inputs;
}

using BadInputCase = std::tuple<Transport, std::size_t>;

class BadInputTest : public PassTest, public ::testing::WithParamInterface<BadInputCase> {};

// Brings the library to the row's state, records flash, tables, file count and heap, makes the
// call once and compares them again. A round of ordinary edits then shows that the library still
// works.
TEST_P(BadInputTest, RefusedOrToleratedCleanly) {
  const auto &[t, index] = GetParam();
  const BadInput &b = BadInputs()[index];
  Figures &figures = Figures::Of("bad inputs");
  figures.Summary([](const Figures &f) {
    return std::to_string(f.Get("calls")) + " calls on both transports, " + std::to_string(f.Get("clean")) +
           " refused or tolerated cleanly";
  });
  Fresh(t.bulk);
  if (b.mounted) {
    // The files become numbers 0 and 1, so 2 is the first unused number in the rows above. They
    // are committed and detected again before the call.
    for (const Step &s :
         std::vector<Step>{{Op::kDetect}, {Op::kAdd, 700, 1}, {Op::kAdd, 3000, 2}, {Op::kUpdate}, {Op::kDetect}})
      Normal(s);
  }
  // For the full-table row this adds 14 files to the two, which makes 16.
  for (const Step &s : b.prepare) Normal(s);
  // Taken after the preparation, so differences found later come from the call alone.
  const std::vector<std::uint8_t> flash = fw->flash;
  const std::size_t commands = fw->log.size();
  std::vector<std::uint8_t> table;
  // The copy runs from the start of the cluster table to the end of the file table, 8 bytes an
  // entry, so it relies on the two lying in one block in that order. It stays empty when there is
  // no table.
  if (g_state.ClusterTable != nullptr)
    table.assign(g_state.ClusterTable, g_state.FileTable + 8 * geometry.FileTableSize);
  const std::uint16_t files = g_state.TotalFileNum;
  const long blocks = host.heap_live;
  const std::size_t first = viewer->received.size();

  EXPECT_EQ(b.call(), b.result);
  const auto lines = LinesSince(first);
  if (!b.lines.empty()) {
    std::vector<std::string> want;
    for (const std::string &l : b.lines) want.push_back(WithoutAddresses(l));
    EXPECT_EQ(lines, want);
  } else if (b.last_line != nullptr) {
    EXPECT_TRUE(!lines.empty() && lines.back() == WithoutAddresses(b.last_line)) << (lines.empty() ? "" : lines.back());
  }
  // Nothing is erased or written; a unit may be read, and the clock set when that was asked.
  for (std::size_t i = commands; i < fw->log.size(); ++i)
    EXPECT_TRUE(fw->log[i].opcode == 2 || fw->log[i].opcode == 4) << "command " << int{fw->log[i].opcode} << " sent";
  // The one row that expects 1 sets the clock to 0xFF bytes. Another row with that result would
  // meet this check too.
  if (b.result == 1) {
    EXPECT_EQ(fw->clock, (std::array<std::uint8_t, 8>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  }
  EXPECT_EQ(fw->flash, flash);
  if (!table.empty()) {
    EXPECT_EQ(std::vector<std::uint8_t>(g_state.ClusterTable, g_state.FileTable + 8 * geometry.FileTableSize), table);
  }
  EXPECT_EQ(g_state.TotalFileNum, files);
  EXPECT_EQ(host.heap_live, blocks);

  // And the library goes on working.
  if (!b.mounted) Normal({Op::kDetect});
  // A full table must lose a file before the add below can succeed: 16 go to 15, and the new file
  // becomes number 15.
  if (model.size() == geometry.FileTableSize) Normal({Op::kDelete, 0});
  Normal({Op::kAdd, 1000, 3});
  Normal({Op::kRead, static_cast<std::uint32_t>(model.size() - 1)});
  Normal({Op::kUpdate});
  Finish();
  EXPECT_TRUE(Kept()) << Problems();
  figures["calls"] += 1;
  // HasFailure brings in the EXPECTs above, so a call counts as clean when they and the fixture's
  // own Kept both hold.
  figures["clean"] += Kept() && !HasFailure() ? 1 : 0;
  figures.Table("Bad inputs tried on each export", {"export", "input", "tried", "survived"})
      .Tally({b.name, b.input}, Kept() && !HasFailure());
}

// "PassThrough_ZOLT1_AddFile_SizeAbove16777215TheEntrys24Bits": the export and its input.
std::string BadInputName(const ::testing::TestParamInfo<BadInputCase> &info) {
  const BadInput &b = BadInputs()[std::get<1>(info.param)];
  std::string name = std::string(std::get<0>(info.param).name) + "_" + b.name + "_";
  bool start = true;
  // Test names must be unique and hold no spaces or punctuation. A space or '=' starts a new word
  // and other marks vanish, so "file number = file count" gives "FileNumberFileCount"; two rows of
  // one export must differ in more than punctuation.
  for (const char *c = b.input; *c != '\0'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c))) {
      name += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
      start = false;
    } else if (*c == ' ' || *c == '=') {
      start = true;
    }
  }
  return name;
}

// The range follows the table's size, so a new row runs on both transports with no change here.
INSTANTIATE_TEST_SUITE_P(Exports, BadInputTest,
                         ::testing::Combine(::testing::ValuesIn(kTransports),
                                            ::testing::Range<std::size_t>(0, BadInputs().size())),
                         BadInputName);

}  // namespace
}  // namespace zolt_test
