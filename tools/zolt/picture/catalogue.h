// Which name, and which file, each file on a device came from: remembered on the host, keyed by
// the SHA-256 of the bytes written, since the device keeps no names. A convenience only: every
// failure here leaves the catalogue closed with the reason, and a caller then simply has no
// names to show.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zoltpic {

struct CatalogueEntry {
  std::string name;                 // as the user knows it ("Beach 7.jpg")
  std::string source;               // the path it was added from
  std::uint64_t original_size = 0;  // of that file, when fitting made a smaller one
};

class Catalogue {
 public:
  // The catalogue in the user's data directory: $XDG_DATA_HOME/zolt/catalogue.sqlite, or
  // ~/.local/share/zolt/ (on Windows %LOCALAPPDATA%\zolt\); empty when there is no such place.
  static std::string DefaultPath();

  // Opens it, creating it (and its folder) when `create`; never throws. A catalogue that does
  // not exist and is not to be created is closed, with that as the problem.
  explicit Catalogue(const std::string &path, bool create = true);
  ~Catalogue();
  Catalogue(const Catalogue &) = delete;
  Catalogue &operator=(const Catalogue &) = delete;

  bool IsOpen() const { return database_ != nullptr; }
  const std::string &Problem() const { return problem_; }  // why it is closed
  const std::string &Path() const { return path_; }

  // A later file with the same bytes takes the name the user gave it last.
  bool Remember(const std::string &digest, const CatalogueEntry &entry);
  std::optional<CatalogueEntry> Find(const std::string &digest);

 private:
  void Close(const std::string &problem);
  std::string path_, problem_;
  void *database_ = nullptr;
};

}  // namespace zoltpic
