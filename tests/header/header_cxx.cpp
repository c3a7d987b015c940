// The public header as a C++ program sees it: every declaration has exactly the type an
// application is written against, and linking proves the names have C linkage.
#include "zoltapi.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

// Spelled out rather than taken from the header, so a changed convention there fails here.
#if defined(_WIN32)
#define EXPECTED_CALL __cdecl
#else
#define EXPECTED_CALL
#endif

namespace {

template <typename Expected, typename Actual>
constexpr bool kSame = std::is_same_v<Expected, Actual>;

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;

static_assert(kSame<u8 EXPECTED_CALL(u32, const u8 *, u32), decltype(ZOLT1_AddFile)>);
static_assert(kSame<u8 EXPECTED_CALL(), decltype(ZOLT1_DeleteAll)>);
static_assert(kSame<u8 EXPECTED_CALL(u16), decltype(ZOLT1_DeleteFile)>);
static_assert(kSame<u8 EXPECTED_CALL(), decltype(ZOLT1_Detect)>);
static_assert(kSame<void EXPECTED_CALL(u8 *), decltype(ZOLT1_FreeBuffer)>);
static_assert(kSame<u8 EXPECTED_CALL(), decltype(ZOLT1_GetDevice)>);
static_assert(kSame<u32 EXPECTED_CALL(), decltype(ZOLT1_GetFreeSpace)>);
static_assert(kSame<u16 EXPECTED_CALL(), decltype(ZOLT1_GetProtNum)>);
static_assert(kSame<u16 EXPECTED_CALL(), decltype(ZOLT1_GetTotal)>);
static_assert(kSame<void EXPECTED_CALL(u16 *, u16 *), decltype(ZOLT1_GetWH)>);
static_assert(kSame<u8 EXPECTED_CALL(), decltype(ZOLT1_Inquiry)>);
static_assert(kSame<u8 EXPECTED_CALL(u16, u8 **, u32 *), decltype(ZOLT1_ReadFile)>);
static_assert(kSame<u8 EXPECTED_CALL(u32, u32), decltype(ZOLT1_SetRTC)>);
static_assert(kSame<void EXPECTED_CALL(u16, u16), decltype(ZOLT1_SwapOrder)>);
static_assert(kSame<u8 EXPECTED_CALL(u8 *, u8 *), decltype(ZOLT1_Update)>);
static_assert(kSame<u8 EXPECTED_CALL(u32 *), decltype(ZOLT1_CheckTable)>);
static_assert(kSame<u8 EXPECTED_CALL(u16, u32 *), decltype(ZOLT1_GetFileSize)>);
static_assert(kSame<u8 EXPECTED_CALL(ZOLT1_Geometry *), decltype(ZOLT1_GetGeometry)>);
static_assert(sizeof(ZOLT1_Geometry) == 24 && std::is_standard_layout_v<ZOLT1_Geometry>);
static_assert(offsetof(ZOLT1_Geometry, UnitSizeKB) == 6 && offsetof(ZOLT1_Geometry, ProtectedNum) == 22);

// One byte, not a 32-bit BOOL: an application reading AL must see the whole result.
static_assert(sizeof(decltype(ZOLT1_Detect())) == 1);

}  // namespace

int main() {
  // Printed so that every address is taken at run time and so resolved by the linker.
  const void *all[] = {
      reinterpret_cast<const void *>(&ZOLT1_AddFile),      reinterpret_cast<const void *>(&ZOLT1_DeleteAll),
      reinterpret_cast<const void *>(&ZOLT1_DeleteFile),   reinterpret_cast<const void *>(&ZOLT1_Detect),
      reinterpret_cast<const void *>(&ZOLT1_FreeBuffer),   reinterpret_cast<const void *>(&ZOLT1_GetDevice),
      reinterpret_cast<const void *>(&ZOLT1_GetFreeSpace), reinterpret_cast<const void *>(&ZOLT1_GetProtNum),
      reinterpret_cast<const void *>(&ZOLT1_GetTotal),     reinterpret_cast<const void *>(&ZOLT1_GetWH),
      reinterpret_cast<const void *>(&ZOLT1_Inquiry),      reinterpret_cast<const void *>(&ZOLT1_ReadFile),
      reinterpret_cast<const void *>(&ZOLT1_SetRTC),       reinterpret_cast<const void *>(&ZOLT1_SwapOrder),
      reinterpret_cast<const void *>(&ZOLT1_Update),       reinterpret_cast<const void *>(&ZOLT1_CheckTable),
      reinterpret_cast<const void *>(&ZOLT1_GetFileSize),  reinterpret_cast<const void *>(&ZOLT1_GetGeometry),
  };
  for (const void *p : all) std::printf("%p\n", p);
  return 0;
}
