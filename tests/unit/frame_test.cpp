// Library frame: transport choice, load and unload, the trace channel, ZOLT1_GetWH.
#include <cstring>

#include "api/entry.h"
#include "fixture.h"
#include "frame/trace.h"

namespace zolt_test {
namespace {

using ::testing::ElementsAre;

// platform, major and minor go into the emulated host before a load; pass_through is the
// UsePassThrough value expected afterwards, 1 for the pass-through transport and 0 for the bulk
// one.
struct VersionCase {
  emu::DWORD platform, major, minor;
  std::uint8_t pass_through;
};

// LibraryTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class TransportChoice : public LibraryTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(TransportChoice, FollowsThePlatform) {
  const VersionCase c = GetParam();
  // SetUp has already loaded the library under the host's default version. The transport is chosen
  // at load time, so the version fields must change between this unload and the next load.
  Unload();
  host.platform_id = c.platform;
  host.major = c.major;
  host.minor = c.minor;
  Load();
  EXPECT_EQ(zolt::g_state.UsePassThrough, c.pass_through);
}

// The platform number alone decides: every row with platform 2 expects 1 and every other row 0,
// whatever major and minor say. The unlisted versions are there to catch a choice made from a
// fixed list.
INSTANTIATE_TEST_SUITE_P(Versions, TransportChoice,
                         ::testing::Values(VersionCase{0, 3, 11, 0},   // Win32s
                                           VersionCase{1, 4, 0, 0},    // Windows 95
                                           VersionCase{1, 4, 10, 0},   // Windows 98
                                           VersionCase{1, 4, 90, 0},   // Windows Me
                                           VersionCase{1, 9, 0, 0},    // 95 family, any major with minor 0
                                           VersionCase{1, 4, 3, 0},    // 95 family, an unlisted minor: still bulk
                                           VersionCase{2, 3, 51, 1},   // NT 3.51
                                           VersionCase{2, 4, 0, 1},    // NT 4.0
                                           VersionCase{2, 5, 0, 1},    // 2000
                                           VersionCase{2, 5, 1, 1},    // XP
                                           VersionCase{2, 5, 2, 1},    // Server 2003: unlisted NT, pass-through
                                           VersionCase{2, 6, 0, 1},    // Vista
                                           VersionCase{2, 6, 1, 1},    // 7: unlisted NT, pass-through
                                           VersionCase{2, 10, 0, 1},   // 10
                                           VersionCase{3, 1, 0, 0}));  // another platform: bulk

// With no version to go by, the load must still settle on a transport, and the bulk one is the
// fallback.
TEST_F(LibraryTest, FailedVersionQuerySelectsBulk) {
  Unload();
  host.version_query_fails = true;
  Load();
  EXPECT_EQ(zolt::g_state.UsePassThrough, 0);
}

TEST_F(LibraryTest, LoadThenUnloadTracesOneLineAndReleasesNothing) {
  Unload();
  host.Reset();
  zolt::g_state = zolt::LibraryState{};
  viewer = &host.AddViewer();
  // Cleared after the viewer is added, so the log holds just the calls of the one load and unload
  // that follow.
  host.calls.clear();
  Load();
  Unload();
  EXPECT_THAT(Lines(), ElementsAre("DLL_PROCESS_ATTACH!"));
  for (const std::string &call : host.calls) {
    // rfind with position 0 can match only at the start of the string, so npos means the call does
    // not begin with that name.
    EXPECT_EQ(call.rfind("CloseHandle", 0), std::string::npos) << call;
    EXPECT_EQ(call.rfind("HeapFree", 0), std::string::npos) << call;
    EXPECT_EQ(call.rfind("FreeLibrary", 0), std::string::npos) << call;
  }
  EXPECT_EQ(host.heap_live, 0);
  Load();  // for TearDown
}

// The state is compared byte by byte, pointers and padding included, so a thread notification that
// wrote to a field added later would show up here too.
TEST_F(LibraryTest, ThreadNotificationsChangeNothing) {
  std::vector<std::uint8_t> before(sizeof zolt::g_state);
  std::memcpy(before.data(), &zolt::g_state, sizeof zolt::g_state);
  EXPECT_EQ(DllMain(nullptr, DLL_THREAD_ATTACH, nullptr), 1);
  EXPECT_EQ(DllMain(nullptr, DLL_THREAD_DETACH, nullptr), 1);
  EXPECT_EQ(std::memcmp(before.data(), &zolt::g_state, sizeof zolt::g_state), 0);
}

// The message size does not follow the text length: the whole 255-byte buffer goes out, and the
// zero in its first byte is what makes the line empty.
TEST_F(LibraryTest, EmptyLineIsOneMessageOf255BytesStartingWithZero) {
  ClearLines();
  zolt::Trace("");
  ASSERT_EQ(viewer->received.size(), 1u);
  const emu::Window::Message &m = viewer->received[0];
  EXPECT_EQ(m.cbData, 255u);
  ASSERT_EQ(m.bytes.size(), 255u);
  EXPECT_EQ(m.bytes[0], 0);
  EXPECT_EQ(m.dwData, 0u);
  EXPECT_EQ(m.wparam, 0u);
}

TEST_F(LibraryTest, EveryLineCarries255Bytes) {
  ClearLines();
  std::uint16_t w = 0, h = 0;
  ZOLT1_GetWH(&w, &h);
  // The exact count also keeps the loop below from passing over an empty list.
  ASSERT_EQ(viewer->received.size(), 3u);
  for (const auto &m : viewer->received) EXPECT_EQ(m.cbData, 255u);
}

TEST_F(LibraryTest, ViewerStartedLaterReceivesFromTheNextLineOn) {
  Unload();
  host.Reset();
  zolt::g_state = zolt::LibraryState{};
  Load();  // no viewer: the load line is lost without notice
  zolt::Trace("lost");
  viewer = &host.AddViewer();
  // Lines() reads through the viewer pointer, so it has to name the new window before the lines
  // are checked, here and again after the removal.
  zolt::Trace("seen");
  EXPECT_THAT(Lines(), ElementsAre("seen"));
  host.RemoveWindow(*viewer);
  zolt::Trace("lost again");  // looked up anew: a closed viewer is not sent to
  viewer = &host.AddViewer();
  zolt::Trace("seen again");
  EXPECT_THAT(Lines(), ElementsAre("seen again"));
}

// One window differs in its title, one in its class and one in the case of both, so a lookup by
// prefix, by one name alone or without regard to case would be caught.
TEST_F(LibraryTest, NearMissWindowsReceiveNothing) {
  emu::Window &other_title = host.AddWindow("TMainFrame", "TRACE Window 2");
  emu::Window &other_class = host.AddWindow("TMainFrame2", "TRACE Window");
  emu::Window &lower_case = host.AddWindow("tmainframe", "trace window");
  ClearLines();
  zolt::Trace("one line");
  EXPECT_THAT(Lines(), ElementsAre("one line"));
  EXPECT_TRUE(other_title.received.empty());
  EXPECT_TRUE(other_class.received.empty());
  EXPECT_TRUE(lower_case.received.empty());
}

TEST_F(LibraryTest, WithoutViewerOperationsGiveTheSameResults) {
  host.RemoveWindow(*viewer);
  // The old window is gone, so viewer is pointed at an unrelated one. The 7s below show that
  // ZOLT1_GetWH really stores the zeros of a panel not yet inquired.
  viewer = &host.AddWindow("Other", "Other");
  std::uint16_t w = 7, h = 7;
  ZOLT1_GetWH(&w, &h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(ZOLT1_GetTotal(), 0);
}

TEST_F(LibraryTest, LongTextIsCutAt255CharactersWithoutOverrun) {
  std::string long_text(700, 'x');
  // The repeating alphabet gives neighbouring positions different letters, so a cut that starts
  // one character off fails the comparison. All 255 bytes are text, which leaves no terminating
  // zero in the message.
  for (std::size_t i = 0; i < long_text.size(); ++i) long_text[i] = static_cast<char>('a' + i % 26);
  host.error_texts[4242] = long_text;
  ClearLines();
  zolt::FormatLastError(4242);
  ASSERT_EQ(viewer->received.size(), 1u);
  EXPECT_EQ(viewer->received[0].cbData, 255u);
  EXPECT_EQ(viewer->received[0].Text(), long_text.substr(0, 255));

  // A text cut inside the format keeps the format's own characters before it.
  ClearLines();
  // Expanded, the line would have 700 + 14 characters; the cut at 255 falls inside the inserted
  // text, so nothing of " inquiry fail." is left.
  zolt::Trace("%s inquiry fail.", long_text.c_str());
  EXPECT_EQ(Lines().at(0), long_text.substr(0, 255));
}

TEST_F(LibraryTest, FormatLastErrorSendsTheCodesOwnText) {
  ClearLines();
  zolt::FormatLastError(emu::kErrorIoDevice);
  zolt::FormatLastError(emu::kErrorAccessDenied);
  EXPECT_THAT(Lines(),
              ElementsAre(host.error_texts.at(emu::kErrorIoDevice), host.error_texts.at(emu::kErrorAccessDenied)));
  EXPECT_EQ(host.local_allocs, 0);  // every system buffer given back
}

TEST_F(LibraryTest, FormatLastErrorWithoutSystemTextNamesTheCode) {
  // Without its entry the code has no system text, which forces the fallback line. That path must
  // leave no system buffer behind either.
  host.error_texts.erase(31);
  ClearLines();
  zolt::FormatLastError(31);
  EXPECT_THAT(Lines(), ElementsAre("Unknown error 31.\r\n"));
  EXPECT_EQ(host.local_allocs, 0);
}

// Read as signed values, 65535 and 255 would both print as -1, and an 8-bit value must print as a
// number, not as a character. Widths still apply: 7 becomes 07 and 0xBEEF becomes 0000BEEF.
TEST_F(LibraryTest, NarrowValuesPrintUnsigned) {
  ClearLines();
  const std::uint16_t wide = 65535;
  const std::uint8_t byte = 255;
  zolt::Trace("%d %d %u %02d %08X", wide, byte, wide, std::uint8_t{7}, std::uint32_t{0xBEEF});
  EXPECT_THAT(Lines(), ElementsAre("65535 255 65535 07 0000BEEF"));
}

TEST_F(LibraryTest, GetWHReportsTheInquiredPanel) {
  emu::Geometry g = kSmall;
  g.PanelWidth = 65535;
  g.PanelHeight = 480;
  DeviceAtDrive(0, g);
  // The device has to be found before it can be inquired. ZOLT1_GetWH then reports what the
  // inquiry stored, here with the largest width 16 bits can hold.
  ASSERT_EQ(ZOLT1_GetDevice(), 1);
  ASSERT_EQ(ZOLT1_Inquiry(), 1);
  ClearLines();
  std::uint16_t w = 0, h = 0;
  ZOLT1_GetWH(&w, &h);
  EXPECT_EQ(w, 65535);
  EXPECT_EQ(h, 480);
  EXPECT_EQ(Lines().back(), "Panel Size : 65535 x 480");

  // A failed inquiry leaves the earlier values.
  host.FailIoctl(1, emu::kErrorIoDevice);
  EXPECT_EQ(ZOLT1_Inquiry(), 0);
  ZOLT1_GetWH(&w, &h);
  EXPECT_EQ(w, 65535);
  EXPECT_EQ(h, 480);
}

TEST_F(LibraryTest, UnloadAfterBulkMountReleasesEverythingOnce) {
  UseBulkTransport();
  DeviceBehindBridge();
  // Taken after the bulk transport is loaded, so it is the level the unload must return to. Three
  // discoveries follow, yet one reference more is all the library may hold.
  const int refs_before = host.bridge_refcount;
  ASSERT_EQ(ZOLT1_Detect(), 1);
  ASSERT_EQ(ZOLT1_GetDevice(), 1);  // a second discovery loads the bridge again
  ASSERT_EQ(ZOLT1_Detect(), 1);
  EXPECT_EQ(host.bridge_refcount, refs_before + 1);
  Unload();
  EXPECT_EQ(host.bridge_refcount, refs_before);
  EXPECT_EQ(host.heap_live, 0);
  EXPECT_EQ(zolt::g_state.SimDevice, nullptr);
  EXPECT_EQ(zolt::g_state.UnitStateMap, nullptr);
  // TearDown unloads once more, so the library is loaded again to keep loads and unloads paired.
  Load();
}

}  // namespace
}  // namespace zolt_test
