// An emulated device image on disk: a 64-byte header with the device's geometry, identity and
// clock, then the whole flash. Used by the command-line tool, the Wine bridge and the demo.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "firmware.h"

namespace emu {

inline constexpr char kImageMagic[8] = {'Z', 'O', 'L', 'T', 'I', 'M', 'G', '1'};
inline constexpr std::size_t kImageHeaderBytes = 64;
// Header: magic (8), vendor inquiry response (24), INQUIRY vendor (8), INQUIRY product (16),
// clock bytes (8). The flash follows, UnitCount x UnitSizeKB x 1024 bytes.
inline constexpr std::size_t kImageGeometryOffset = 8;
inline constexpr std::size_t kImageVendorOffset = 32;
inline constexpr std::size_t kImageProductOffset = 40;
inline constexpr std::size_t kImageClockOffset = 56;

// The header that describes this firmware: its geometry (the encoded words, whatever
// use_raw_geometry says, since they give the flash's size), identity and clock.
std::array<std::uint8_t, kImageHeaderBytes> ImageHeader(const Firmware &firmware);

// Writes a new image whose flash is fully erased (0xFF). False with a message on failure.
bool CreateImage(const std::string &path, const Geometry &geometry, const std::string &vendor,
                 const std::string &product, std::string *error);

// Opens an image as a firmware that holds the whole flash, written through to the file. Null
// with a message when the file is missing, not an image, or not of the size its geometry gives.
std::unique_ptr<Firmware> OpenImage(const std::string &path, std::string *error);

// The same from an image the caller has opened itself, `size` bytes long, through `read` (the
// bytes at an offset of the file; false with the reason when they cannot be read): only the
// header is read now, and the flash as commands reach it (Firmware(geometry, reader)). Nothing is written through: the caller sets the firmware's write_through, to the
// file that `read` reads, which must outlive the firmware.
using ImageReader =
    std::function<bool(std::uint64_t offset, std::uint8_t *bytes, std::size_t length, std::string *error)>;
std::unique_ptr<Firmware> ReadImage(const std::string &name, std::uint64_t size, const ImageReader &read,
                                    std::string *error);

}  // namespace emu
