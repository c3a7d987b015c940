// The table of zolt's commands: the families in the order the help lists them. A new command
// is a row in its family's file; a new family is a line here.
#include "command.h"

#include <array>

namespace zoltcli {

std::span<const Family> Families() {
  static const std::array<Family, 9> families = {kHostCommands, kReading, kEditing,  kPictures, kWholeDevice,
                                                 kServing,      kClock,   kCreating, kHelp};
  return families;
}

const CommandRow *FindRow(const std::string &name) {
  for (const Family &family : Families())
    for (const CommandRow &row : family)
      if (row.Offered() && name == row.name) return &row;
  return nullptr;
}

}  // namespace zoltcli
