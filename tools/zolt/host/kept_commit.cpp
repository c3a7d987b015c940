/*
 * Keeps the erase units of a commit in a per-user file, so that they can be read back later and
 * checked for damage. KeptCommitPath derives the file's name from the device, and the caller
 * passes that path to SaveKeptCommit, LoadKeptCommit and RemoveKeptCommit, which share no state in
 * memory. The file is a text header, a blank line, the raw bytes of the units in header order, and
 * a last line with the SHA-256 of all before it. Header and LoadKeptCommit must agree on that
 * layout to the byte.
 */
#include "kept_commit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "sha256.h"

namespace zoltcli {
namespace fs = std::filesystem;

namespace {

// LoadKeptCommit compares the whole first line with this, so a change of layout needs a new text
// here: files in the old layout are then refused, not misread.
constexpr const char *kMagic = "zolt kept commit 1";
// More than any device's flash (65,535 units of 64 KiB is 4 GiB) is no file of ours.
constexpr std::uintmax_t kLargestFile = std::uintmax_t{1} << 33;

// 64 gives 65,536. The largest value, 65,535, gives 67,107,840, which still fits 32 bits. Zero
// stays zero, and LoadKeptCommit refuses it.
std::uint32_t UnitBytes(const ZOLT1_Geometry &g) { return std::uint32_t{g.UnitSizeKB} * 1024u; }

// The order of the words is part of the file format and also of the hashed key in KeptCommitPath.
// Reordering them would change the name of each device's file as well as its header.
std::string Words(const ZOLT1_Geometry &g) {
  const std::uint16_t w[12] = {g.ClusterSize, g.ClusterCount,  g.Word2,        g.UnitSizeKB,
                               g.UnitCount,   g.FileTableSize, g.TableCluster, g.FirstDataCluster,
                               g.PanelWidth,  g.PanelHeight,   g.Word10,       g.ProtectedNum};
  std::string out;
  for (std::uint16_t v : w) out += (out.empty() ? "" : " ") + std::to_string(v);
  return out;
}

// Takes exactly twelve numbers of at most 65,535 and leaves *g alone otherwise. The braces fill
// the members in the order the struct declares them, so that must be the order Words writes.
bool ParseWords(const std::string &text, ZOLT1_Geometry *g) {
  std::istringstream in(text);
  unsigned long v[12];
  for (unsigned long &x : v)
    if (!(in >> x) || x > 0xFFFF) return false;
  std::string rest;
  if (in >> rest) return false;
  *g = ZOLT1_Geometry{
      static_cast<std::uint16_t>(v[0]), static_cast<std::uint16_t>(v[1]),  static_cast<std::uint16_t>(v[2]),
      static_cast<std::uint16_t>(v[3]), static_cast<std::uint16_t>(v[4]),  static_cast<std::uint16_t>(v[5]),
      static_cast<std::uint16_t>(v[6]), static_cast<std::uint16_t>(v[7]),  static_cast<std::uint16_t>(v[8]),
      static_cast<std::uint16_t>(v[9]), static_cast<std::uint16_t>(v[10]), static_cast<std::uint16_t>(v[11])};
  return true;
}

// {3, 4, 9} becomes "3,4,9". No numbers at all becomes "-", since ParseList takes an empty text
// for an error.
std::string List(const std::vector<std::uint16_t> &numbers) {
  std::string out;
  for (std::uint16_t n : numbers) out += (out.empty() ? "" : ",") + std::to_string(n);
  return out.empty() ? "-" : out;
}

bool ParseList(const std::string &text, std::vector<std::uint16_t> *numbers) {
  numbers->clear();
  if (text == "-") return true;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    // Five digits at most keep std::stoul from overflowing and throwing; 70000 gets past this and
    // is caught by the range check below.
    if (item.empty() || item.size() > 5 || item.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long v = std::stoul(item);
    if (v > 0xFFFF) return false;
    numbers->push_back(static_cast<std::uint16_t>(v));
  }
  return !numbers->empty();
}

// The identity goes on one line of the header.
std::string OneLine(std::string text) {
  // A line break left in the identity would split its header line, and two in a row would end the
  // header early. A loaded identity is therefore this flattened text.
  for (char &c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

std::string Header(const KeptCommit &c) {
  std::vector<std::uint16_t> numbers;
  for (const KeptCommit::Unit &u : c.units) numbers.push_back(u.number);
  return std::string(kMagic) + "\nidentity " + OneLine(c.identity) + "\ngeometry " + Words(c.geometry) +
         "\nuntouched " + List(c.untouched) + "\nuntouched-sha256 " + c.untouched_sha256 + "\nunits " + List(numbers) +
         "\n\n";
}

#if !defined(_WIN32)
std::string Reason() { return std::strerror(errno); }

bool FlushPath(const std::string &path, int flags, std::string *error) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) {
    *error = "cannot flush " + path + ": " + Reason();
    // Closed only after the message is built, because close may change the errno that Reason
    // reads.
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  return true;
}
#endif

}  // namespace

// Each unit's number goes in ahead of its bytes, high byte first (258 as 1, 2), so the same bytes
// at another place in the flash give another digest. The order of the units counts too.
std::string UnitsSha256(const std::vector<KeptCommit::Unit> &units) {
  std::vector<std::uint8_t> all;
  for (const KeptCommit::Unit &u : units) {
    all.push_back(static_cast<std::uint8_t>(u.number >> 8));
    all.push_back(static_cast<std::uint8_t>(u.number));
    all.insert(all.end(), u.bytes.begin(), u.bytes.end());
  }
  return Sha256Hex(all.data(), all.size());
}

bool KeptCommitPath(const std::string &identity, const ZOLT1_Geometry &geometry, std::string *path, std::string *error) {
  fs::path dir;
#if defined(_WIN32)
  if (const char *local = std::getenv("LOCALAPPDATA"); local != nullptr && *local != '\0')
    dir = fs::path(local) / "zolt";
#else
  // A relative path is passed over as if unset, so the file's place never depends on the working
  // directory.
  if (const char *state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
    dir = fs::path(state) / "zolt";
  else if (const char *home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    dir = fs::path(home) / ".local" / "state" / "zolt";
#endif
  if (dir.empty()) {
    *error = "no state directory to keep the commit in (set XDG_STATE_HOME or HOME)";
    return false;
  }
  const std::string key = OneLine(identity) + "\n" + Words(geometry);
  // Sixteen hex digits, 64 bits of the digest, make the name: the same identity with another
  // geometry gets a file of its own.
  const std::string digest = Sha256Hex(reinterpret_cast<const std::uint8_t *>(key.data()), key.size());
  *path = (dir / ("commit-" + digest.substr(0, 16))).string();
  return true;
}

// The new file is written under a temporary name, flushed, and only then renamed over the old one,
// so an interrupted save leaves the earlier commit in place. If the last step, flushing the
// directory, fails, the result is false although the new file already has its name.
bool SaveKeptCommit(const std::string &path, const KeptCommit &commit, std::string *error) {
  const fs::path target(path);
  std::error_code ec;
  // Only the user reads what the device will hold.
  fs::create_directories(target.parent_path(), ec);
  if (ec) {
    *error = "cannot create " + target.parent_path().string() + ": " + ec.message();
    return false;
  }
  fs::permissions(target.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
  const std::string temporary = path + ".new";
  // A run killed during a save leaves this file behind, and O_EXCL below would then refuse to
  // create it.
  fs::remove(temporary, ec);

  std::string body = Header(commit);
  for (const KeptCommit::Unit &u : commit.units) body.append(u.bytes.begin(), u.bytes.end());
  // The digest is taken before the line is appended, so it covers the header and the units but not
  // itself.
  body += "sha256 " + Sha256Hex(reinterpret_cast<const std::uint8_t *>(body.data()), body.size()) + "\n";
  {
#if !defined(_WIN32)
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      *error = "cannot create " + temporary + ": " + Reason();
      return false;
    }
    std::size_t done = 0;
    while (done < body.size()) {
      const ssize_t n = write(fd, body.data() + done, body.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *error = "cannot write " + temporary + ": " + Reason();
        close(fd);
        fs::remove(temporary, ec);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
      *error = "cannot flush " + temporary + ": " + Reason();
      fs::remove(temporary, ec);
      return false;
    }
#else
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.close();
    if (!out) {
      *error = "cannot write " + temporary;
      fs::remove(temporary, ec);
      return false;
    }
#endif
  }
  fs::rename(temporary, target, ec);
  if (ec) {
    *error = "cannot rename " + temporary + " to " + path + ": " + ec.message();
    fs::remove(temporary, ec);
    return false;
  }
#if !defined(_WIN32)
  return FlushPath(target.parent_path().string(), O_RDONLY | O_DIRECTORY, error);
#else
  return true;
#endif
}

// *commit is set only for kLoaded. A symbolic link is not followed and counts as not a regular
// file.
KeptState LoadKeptCommit(const std::string &path, KeptCommit *commit, std::string *error) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (!fs::exists(status)) return KeptState::kNone;
  if (!fs::is_regular_file(status)) {
    *error = path + " is not a regular file";
    return KeptState::kDamaged;
  }
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kLargestFile) {
    *error = path + " is not a kept commit (" + (ec ? ec.message() : "far too large") + ")";
    return KeptState::kDamaged;
  }
  std::ifstream in(path, std::ios::binary);
  std::string data(static_cast<std::size_t>(size), '\0');
  if (!in.read(data.data(), static_cast<std::streamsize>(size))) {
    *error = "cannot read " + path;
    return KeptState::kDamaged;
  }
  const auto damaged = [&](const std::string &what) {
    *error = path + " is damaged (" + what + ")";
    return KeptState::kDamaged;
  };
  // The last line proves the rest whole before anything in it is believed.
  constexpr std::size_t kTrailer = 7 + 64 + 1;  // "sha256 " + hex + "\n"
  // The length test comes first because the subtraction would wrap around on a file shorter than
  // the 72 bytes of the last line.
  if (data.size() < kTrailer || data.compare(data.size() - kTrailer, 7, "sha256 ") != 0 || data.back() != '\n')
    return damaged("cut short");
  const std::string body = data.substr(0, data.size() - kTrailer);
  if (Sha256Hex(reinterpret_cast<const std::uint8_t *>(body.data()), body.size()) !=
      data.substr(data.size() - kTrailer + 7, 64))
    return damaged("its checksum does not match");

  // Unit bytes may hold the same pair of line breaks; the first one found is the header's end, as
  // the header has no blank line within it.
  const std::size_t end = body.find("\n\n");
  if (end == std::string::npos) return damaged("no header");
  std::istringstream header(body.substr(0, end + 1));
  std::string line;
  KeptCommit c;
  std::vector<std::uint16_t> numbers;
  // Reads the next line and demands this name on it, so the calls below must follow the order in
  // Header. The value is all that follows the first space, spaces included.
  const auto field = [&](const char *name, std::string *value) {
    if (!std::getline(header, line) || line.rfind(std::string(name) + " ", 0) != 0) return false;
    *value = line.substr(std::strlen(name) + 1);
    return true;
  };
  std::string words, untouched, units;
  if (!std::getline(header, line) || line != kMagic) return damaged("not a kept commit of this zolt");
  if (!field("identity", &c.identity) || !field("geometry", &words) || !ParseWords(words, &c.geometry) ||
      !field("untouched", &untouched) || !ParseList(untouched, &c.untouched) ||
      !field("untouched-sha256", &c.untouched_sha256) || !field("units", &units) || !ParseList(units, &numbers))
    return damaged("its header");
  const std::uint32_t unit_bytes = UnitBytes(c.geometry);
  const std::size_t data_start = end + 2;
  // Two units of 64 KiB need exactly 131,072 bytes here. This equality keeps the copies below
  // inside body.
  if (unit_bytes == 0 || body.size() - data_start != std::uint64_t{unit_bytes} * numbers.size())
    return damaged("its units do not match its header");
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (numbers[i] >= c.geometry.UnitCount) return damaged("a unit outside the device");
    const char *at = body.data() + data_start + i * unit_bytes;
    c.units.push_back({numbers[i], std::vector<std::uint8_t>(at, at + unit_bytes)});
  }
  *commit = std::move(c);
  return KeptState::kLoaded;
}

// A file that is already gone is no error: remove then returns false with ec clear. The directory
// is flushed so that a power cut does not bring the deleted commit back.
bool RemoveKeptCommit(const std::string &path, std::string *error) {
  std::error_code ec;
  if (!fs::remove(path, ec) && ec) {
    *error = "cannot delete " + path + ": " + ec.message();
    return false;
  }
#if !defined(_WIN32)
  return FlushPath(fs::path(path).parent_path().string(), O_RDONLY | O_DIRECTORY, error);
#else
  return true;
#endif
}

}  // namespace zoltcli
