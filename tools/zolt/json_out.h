// zolt's machine-readable output: one JSON document per command, on one line of standard
// output. Every --json shape is built here or from these helpers, so that the shapes stay what
// docs/ZOLT.md says they are.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "file_kind.h"

namespace zoltcli {

// Keys in the order they are set: a shape reads the same in every run.
using Json = nlohmann::ordered_json;

// {"number": N, "size": BYTES}, with "kind", "width" and "height" when the kind is known
// (width and height only when the file's header gives them).
Json FileJson(std::uint16_t number, std::uint32_t size, const FileKind *kind = nullptr);

// The document and a line end on standard output. Text the device sent (none today) would be
// escaped, never passed through.
void PrintJson(const Json &document);

}  // namespace zoltcli
