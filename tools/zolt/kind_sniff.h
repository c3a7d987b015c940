// The kind of a device file, told from its first bytes: the few signatures a display's files
// carry. Backups name their files by it and previews pick the pictures with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zoltcli {

struct Kind {
  const char *name;       // "JPEG", "PNG", "GIF", "BMP", "data"
  const char *extension;  // ".jpg", ".png", ".gif", ".bmp", ".bin"
};

inline Kind SniffKind(const std::uint8_t *data, std::size_t size) {
  const auto starts = [&](const char *signature, std::size_t length) {
    return size >= length && std::char_traits<char>::compare(reinterpret_cast<const char *>(data), signature, length) == 0;
  };
  if (starts("\xFF\xD8\xFF", 3)) return {"JPEG", ".jpg"};
  if (starts("\x89PNG\r\n\x1A\n", 8)) return {"PNG", ".png"};
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return {"GIF", ".gif"};
  if (starts("BM", 2) && size >= 26) return {"BMP", ".bmp"};
  return {"data", ".bin"};
}

}  // namespace zoltcli
