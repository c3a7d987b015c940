// Geometries for new emulated device images, and the rules a geometry must follow for the
// library to mount it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "firmware.h"

namespace zoltcli {

// "small" and "realistic"; nothing for another name.
std::optional<emu::Geometry> Preset(const std::string &name);
std::vector<std::string> PresetNames();

// Empty when the library can mount a device of this geometry, else the first rule it breaks,
// in words that name the option to change.
std::string GeometryProblem(const emu::Geometry &geometry);

}  // namespace zoltcli
