// The one place stb's implementations are compiled. stb_image reads only the formats this build
// has no system decoder for, never touches files (the bytes are already in memory), and takes
// its memory from an allowance, so a header that lies about its size cannot make it allocate
// more than the budget checked before it started.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stb_budget.h"

namespace zoltpic {
namespace {

thread_local std::uint64_t allowance = ~std::uint64_t{0};

// Each block carries its size in front, so realloc and free can give the allowance back.
constexpr std::size_t kPrefix = 16;

void *Take(std::size_t size) {
  if (size > allowance || size > SIZE_MAX - kPrefix) return nullptr;
  auto *block = static_cast<unsigned char *>(std::malloc(size + kPrefix));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  allowance -= size;
  return block + kPrefix;
}

void Give(void *pointer) {
  if (pointer == nullptr) return;
  auto *block = static_cast<unsigned char *>(pointer) - kPrefix;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  allowance += size;
  std::free(block);
}

[[maybe_unused]] void *Retake(void *pointer, std::size_t size) {
  if (pointer == nullptr) return Take(size);
  auto *block = static_cast<unsigned char *>(pointer) - kPrefix;
  std::size_t old = 0;
  std::memcpy(&old, block, sizeof old);
  if (size > old && size - old > allowance) return nullptr;
  if (size > SIZE_MAX - kPrefix) return nullptr;
  auto *grown = static_cast<unsigned char *>(std::realloc(block, size + kPrefix));
  if (grown == nullptr) return nullptr;
  allowance = allowance + old - size;
  std::memcpy(grown, &size, sizeof size);
  return grown + kPrefix;
}

}  // namespace
}  // namespace zoltpic

#define STBI_MALLOC(size) zoltpic::Take(size)
#define STBI_REALLOC(pointer, size) zoltpic::Retake(pointer, size)
#define STBI_FREE(pointer) zoltpic::Give(pointer)
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#if ZOLTPIC_SYSTEM_DECODERS
#define STBI_ONLY_BMP
#else
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#endif
// The largest side any of zolt's decoders accepts; the budget bounds the area.
#define STBI_MAX_DIMENSIONS (1 << 16)
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wpedantic"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif
#include <stb/stb_image.h>
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_easy_font.h>
#include <stb/stb_image_resize.h>
#if !ZOLTPIC_SYSTEM_DECODERS
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>
#endif
// Left off to the end of the file: GCC reports stb's own code where it is inlined below.

namespace zoltpic {

StbAllowance::StbAllowance(std::uint64_t budget) : previous_(allowance) { allowance = budget; }
StbAllowance::~StbAllowance() { allowance = previous_; }

std::uint8_t *StbLoad(const std::uint8_t *data, int size, int *width, int *height, int *channels) {
  return stbi_load_from_memory(data, size, width, height, channels, 4);
}

const char *StbFailure() {
  const char *reason = stbi_failure_reason();
  return reason != nullptr ? reason : "unknown error";
}

void StbFree(std::uint8_t *pixels) { stbi_image_free(pixels); }

bool StbResize(const std::uint8_t *rgb, unsigned in_width, unsigned in_height, std::uint8_t *out, unsigned width,
               unsigned height) {
  // Averaged in linear light, as a photo tool shrinks: in sRGB values fine detail turns dark.
  return stbir_resize_uint8_srgb(rgb, int(in_width), int(in_height), 0, out, int(width), int(height), 0, 3,
                                 STBIR_ALPHA_CHANNEL_NONE, 0) != 0;
}

#if !ZOLTPIC_SYSTEM_DECODERS
namespace {
void Append(void *context, void *data, int size) {
  auto *bytes = static_cast<std::vector<std::uint8_t> *>(context);
  const auto *p = static_cast<const std::uint8_t *>(data);
  bytes->insert(bytes->end(), p, p + size);
}
}  // namespace

bool StbWriteJpeg(const std::uint8_t *rgb, unsigned width, unsigned height, int quality,
                  std::vector<std::uint8_t> *out) {
  return stbi_write_jpg_to_func(Append, out, int(width), int(height), 3, rgb, quality) != 0;
}

bool StbWritePng(const std::uint8_t *rgb, unsigned width, unsigned height, std::vector<std::uint8_t> *out) {
  return stbi_write_png_to_func(Append, out, int(width), int(height), 3, rgb, int(width * 3)) != 0;
}
#endif

}  // namespace zoltpic

namespace zoltpic {

std::vector<TextBox> StbTextBoxes(const std::string &printable) {
  // No glyph has more than ten strokes, each a quad of four 16-byte vertices; the font stops at
  // the buffer's end rather than pass it.
  std::vector<float> vertices((printable.size() + 1) * 10 * 16);
  std::string text = printable;
  // The font indexes its table by the character: anything outside it would read elsewhere.
  for (char &c : text)
    if (c < 32 || c > 126) c = '?';
  const int quads = stb_easy_font_print(0, 0, text.data(), nullptr, vertices.data(),
                                        int(vertices.size() * sizeof(float)));
  std::vector<TextBox> boxes;
  for (int q = 0; q < quads; ++q) {
    const float *v = &vertices[std::size_t(q) * 16];  // four vertices of x, y, z, colour
    boxes.push_back({int(v[0]), int(v[1]), int(v[8] - v[0]), int(v[9] - v[1])});
  }
  return boxes;
}

}  // namespace zoltpic
