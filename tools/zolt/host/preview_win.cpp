// Contact sheets in the Windows build, which has no PNG library or picture decoders: its
// commands do not offer them (platform::DrawsPictures), and a call that reaches here says so.
#include "preview.h"

#include "device.h"

namespace zoltcli {
namespace {

[[noreturn]] void NotInThisBuild() {
  throw Failure("contact sheets are not in the Windows build of zolt (no PNG library)");
}

}  // namespace

unsigned WriteContactSheet(const std::vector<SheetPicture> &, const std::string &) { NotInThisBuild(); }

std::vector<std::uint8_t> ContactSheetPng(const std::vector<SheetPicture> &, unsigned *) { NotInThisBuild(); }

void CheckPreviewTarget(const std::string &) { NotInThisBuild(); }

void Preview(Context &, const std::string &) { NotInThisBuild(); }

}  // namespace zoltcli
