// Pictures for the tests, made and read with the libraries zolt uses (libpng, libjpeg-turbo).
#pragma once

#include <png.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "zolt_fixture.h"

namespace zolt_test {

// The bytes of base64 text.
inline Bytes Base64(const std::string &text) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Bytes out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = bits << 6 | static_cast<std::uint32_t>(alphabet.find(c));
    // Here count is how many low bits of bits are still to be written. Two characters make 12, so
    // the top 8 go out and 4 stay; at most 12 are ever needed, so older bits may fall off the top.
    if ((count += 6) >= 8) out.push_back(static_cast<std::uint8_t>(bits >> (count -= 8)));
  }
  return out;
}

// A picture of one colour, as PNG or JPEG.
inline Bytes Png(unsigned width, unsigned height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> rgb;
  for (unsigned i = 0; i < width * height; ++i) rgb.insert(rgb.end(), {r, g, b});
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With no buffer this call only works out the size; the second call writes the data.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr));
  Bytes data(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, data.data(), &size, 0, rgb.data(), 0, nullptr));
  data.resize(size);
  return data;
}

inline Bytes Jpeg(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> rgb;
  for (int i = 0; i < width * height; ++i) rgb.insert(rgb.end(), {r, g, b});
  tjhandle handle = tjInitCompress();
  unsigned char *out = nullptr;
  unsigned long size = 0;
  // A null out lets the library allocate the buffer, so it must go back through tjFree, after the
  // copy. Pitch 0 means rows without padding.
  EXPECT_EQ(tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 90, 0), 0);
  Bytes data(out, out + size);
  tjFree(out);
  tjDestroy(handle);
  return data;
}

// Pixels of a decoded picture, row by row, three bytes each. At checks no bounds: in a picture 10
// wide, (2, 1) starts at byte 36.
struct Decoded {
  unsigned width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  const std::uint8_t *At(unsigned x, unsigned y) const { return &rgb[(std::size_t(y) * width + x) * 3]; }
};

inline Decoded ReadPng(const std::filesystem::path &path) {
  const Bytes file = ReadAll(path);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  Decoded decoded;
  // A failure here doesn't stop the test: the caller gets a 0 x 0 picture and must check the size
  // before At.
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
    ADD_FAILURE() << path << " is not a PNG";
    return decoded;
  }
  // Set after the header is read, which fills in the file's own format, and before PNG_IMAGE_SIZE,
  // which depends on it.
  image.format = PNG_FORMAT_RGB;
  decoded.width = image.width;
  decoded.height = image.height;
  decoded.rgb.resize(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, decoded.rgb.data(), 0, nullptr));
  return decoded;
}

}  // namespace zolt_test
