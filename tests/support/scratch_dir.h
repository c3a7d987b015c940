// A scratch directory for one test: made fresh under /tmp, removed with everything in it when
// the test ends, so that image files, journals and backups never outlive the case that made them.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace zolt_test {

class ScratchDir {
 public:
  // `name` tells whose directory it is in a listing of /tmp: "/tmp/NAME.XXXXXX".
  explicit ScratchDir(const std::string &name) {
    std::string pattern = "/tmp/" + name + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch directory: " + pattern);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zolt_test
