#include "json_out.h"

#include <cstdio>

namespace zoltcli {

Json FileJson(std::uint16_t number, std::uint32_t size, const FileKind *kind) {
  Json file = {{"number", number}, {"size", size}};
  if (kind != nullptr) {
    file["kind"] = kind->name;
    if (kind->width && kind->height) {
      file["width"] = *kind->width;
      file["height"] = *kind->height;
    }
  }
  return file;
}

void PrintJson(const Json &document) {
  // Invalid UTF-8 (no text of zolt's is) is replaced rather than thrown at the user.
  const std::string text = document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace zoltcli
