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
  // Where the user's catalogue lives is the host's to say (platform::CataloguePath).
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
  // The Remembers between the two as one transaction: one journal and one set of flushes for
  // an `add` of a hundred files, where each on its own costs four. Ended by the destructor too.
  void BeginBatch();
  void EndBatch();

 private:
  void Close(const std::string &problem);
  std::string path_, problem_;
  void *database_ = nullptr;
  bool in_batch_ = false;
};

}  // namespace zoltpic
