#include "image_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace emu {
namespace {

// Callers may pass a null error pointer when they don't want the text; the failure still shows in
// the return value.
void Fail(std::string *error, const std::string &message) {
  if (error) *error = message;
}

// The geometry as stored: the device's words, with the flash's own dimensions, so that a test
// that makes the firmware misreport its size never produces an image that cannot be reopened.
std::array<std::uint8_t, 24> StoredGeometry(const Firmware &firmware) {
  Geometry g = firmware.geometry;
  g.UnitSizeKB = static_cast<std::uint16_t>(firmware.UnitBytes() / 1024);
  g.UnitCount = firmware.UnitCount();
  return g.Encode();
}

}  // namespace

std::array<std::uint8_t, kImageHeaderBytes> ImageHeader(const Firmware &firmware) {
  // The fields written below fill the header completely: magic at 0 to 7, geometry at 8 to 31,
  // vendor at 32 to 39, product at 40 to 55 and clock at 56 to 63.
  std::array<std::uint8_t, kImageHeaderBytes> header{};
  std::memcpy(header.data(), kImageMagic, sizeof kImageMagic);
  const auto geometry = StoredGeometry(firmware);
  std::memcpy(header.data() + kImageGeometryOffset, geometry.data(), geometry.size());
  const std::uint8_t *identity = firmware.inquiry_data.data();
  std::memcpy(header.data() + kImageVendorOffset, identity + wire::kInquiryVendorOffset, wire::kInquiryVendorBytes);
  std::memcpy(header.data() + kImageProductOffset, identity + wire::kInquiryProductOffset, wire::kInquiryProductBytes);
  std::memcpy(header.data() + kImageClockOffset, firmware.clock.data(), firmware.clock.size());
  return header;
}

bool CreateImage(const std::string &path, const Geometry &geometry, const std::string &vendor,
                 const std::string &product, std::string *error) {
  if (geometry.UnitSizeKB == 0 || geometry.UnitCount == 0) {
    Fail(error, "geometry has no erase units (UnitSizeKB and UnitCount must be nonzero)");
    return false;
  }
  // The flash is streamed rather than held, since an image may be large.
  std::array<std::uint8_t, kImageHeaderBytes> header{};
  std::memcpy(header.data(), kImageMagic, sizeof kImageMagic);
  const auto encoded = geometry.Encode();
  std::memcpy(header.data() + kImageGeometryOffset, encoded.data(), encoded.size());
  const auto inquiry = MakeInquiryData(vendor, product);
  std::memcpy(header.data() + kImageVendorOffset, inquiry.data() + wire::kInquiryVendorOffset,
              wire::kInquiryVendorBytes);
  std::memcpy(header.data() + kImageProductOffset, inquiry.data() + wire::kInquiryProductOffset,
              wire::kInquiryProductBytes);

  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    Fail(error, "cannot create image " + path + ": " + std::strerror(errno));
    return false;
  }
  file.write(reinterpret_cast<const char *>(header.data()), static_cast<std::streamsize>(header.size()));
  const std::vector<char> erased_unit(geometry.UnitBytes(), static_cast<char>(0xFF));
  for (std::uint32_t u = 0; u < geometry.UnitCount && file; ++u) {
    file.write(erased_unit.data(), static_cast<std::streamsize>(erased_unit.size()));
  }
  file.flush();
  if (file) file.close();
  if (!file) {
    Fail(error, "cannot write image " + path + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

namespace {

// The header checked against the file's size, and a firmware of its geometry, identity and
// clock, built by `make` from the geometry. Null with a message.
std::unique_ptr<Firmware> FromHeader(const std::string &path, std::uint64_t size, const ImageReader &read,
                                     const std::function<std::unique_ptr<Firmware>(const Geometry &)> &make,
                                     std::string *error) {
  std::array<std::uint8_t, kImageHeaderBytes> header{};
  std::string reason;
  // The size test comes first, so a file shorter than the header is never read. A short file, a
  // failed read and a wrong magic all give the same message, and the reader's own reason is
  // dropped.
  if (size < kImageHeaderBytes || !read(0, header.data(), header.size(), &reason) ||
      std::memcmp(header.data(), kImageMagic, sizeof kImageMagic) != 0) {
    Fail(error, path + " is not a device image");
    return nullptr;
  }
  const Geometry geometry = Geometry::Decode(header.data() + kImageGeometryOffset);
  if (geometry.UnitSizeKB == 0 || geometry.UnitCount == 0) {
    Fail(error, path + ": image geometry has no erase units");
    return nullptr;
  }
  // The match must be exact, which rejects both cut-off files and trailing bytes. With 8 units of
  // 128 KB, the file must be 64 + 1048576 = 1048640 bytes. Checking before make() also keeps a
  // corrupt geometry from causing a flash allocation larger than the file.
  const std::uint64_t expected = kImageHeaderBytes + geometry.FlashBytes();
  if (size != expected) {
    Fail(error, "image size " + std::to_string(size) + " does not match its geometry (expected " +
                    std::to_string(expected) + ")");
    return nullptr;
  }
  auto firmware = make(geometry);
  // Takes the full field width without stopping at a zero or trimming padding.
  auto text = [&](std::size_t offset, std::size_t width) {
    return std::string(reinterpret_cast<const char *>(header.data() + offset), width);
  };
  firmware->SetIdentity(text(kImageVendorOffset, 8), text(kImageProductOffset, 16));
  std::memcpy(firmware->clock.data(), header.data() + kImageClockOffset, firmware->clock.size());
  return firmware;
}

}  // namespace

std::unique_ptr<Firmware> OpenImage(const std::string &path, std::string *error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    Fail(error, "cannot open image " + path);
    return nullptr;
  }
  std::error_code size_error;
  const std::uintmax_t size = std::filesystem::file_size(path, size_error);
  if (size_error) {
    Fail(error, path + " is not a device image");
    return nullptr;
  }
  const ImageReader read = [&](std::uint64_t offset, std::uint8_t *bytes, std::size_t length, std::string *) {
    file.seekg(static_cast<std::streamoff>(offset));
    return static_cast<bool>(file.read(reinterpret_cast<char *>(bytes), static_cast<std::streamsize>(length)));
  };
  auto firmware = FromHeader(
      path, size, read, [](const Geometry &g) { return std::make_unique<Firmware>(g); }, error);
  if (!firmware) return nullptr;
  std::string reason;
  if (!read(kImageHeaderBytes, firmware->flash.data(), firmware->flash.size(), &reason)) {
    Fail(error, "cannot read image " + path);
    return nullptr;
  }
  // A unit counts as erased when it reads erased; what happened to it before is not recorded.
  const std::uint32_t unit_bytes = firmware->UnitBytes();
  for (std::uint32_t u = 0; u < firmware->UnitCount(); ++u) {
    const auto begin = firmware->flash.begin() + static_cast<std::ptrdiff_t>(std::uint64_t{u} * unit_bytes);
    firmware->erased[u] = std::all_of(begin, begin + unit_bytes, [](std::uint8_t b) { return b == 0xFF; });
  }
  firmware->backing_path = path;
  return firmware;
}

std::unique_ptr<Firmware> ReadImage(const std::string &path, std::uint64_t size, const ImageReader &read,
                                    std::string *error) {
  return FromHeader(
      path, size, read,
      [&read](const Geometry &g) {
        return std::make_unique<Firmware>(
            g, [read](std::uint64_t offset, std::uint8_t *bytes, std::size_t length, std::string *reason) {
              return read(kImageHeaderBytes + offset, bytes, length, reason);
            });
      },
      error);
}

}  // namespace emu
