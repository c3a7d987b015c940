/*
 * Keeps an editable list of the device's files and turns it into a flash write. Each edit builds a
 * complete new list and passes it to Step, which checks it, has Apply rebuild the library's image
 * from the device, and records the old list for Undo. Write commits that image and makes the
 * current list the written one; BeginWrite has to come first to reset the progress. The caller
 * holds the session's lock throughout, while progress has its own lock so that it can be read
 * during a write.
 */
#include "session.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "fit.h"
#include "picture.h"
#include "platform.h"
#include "sha256.h"
#include "sheet.h"
#include "system.h"

namespace zoltcli::serve {
namespace {

// Thumbnails as the contact sheet draws its tiles.
constexpr unsigned kThumbWidth = 160, kThumbHeight = 120;

// Zero takes the plural form: "0 files", "1 file".
std::string Plural(std::uint64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What the user does when the device is not there; the same advice wherever it is missed.
const char *const kPlugIn = "Check that the device is plugged in, then try again.";

// The picture shrunk into a thumbnail, upright, by the decoders of the contact sheet (within
// their memory budget, whatever the device's file claims); empty with the reason when it cannot
// be drawn.
Bytes ThumbnailPng(const Bytes &data, std::string *why) {
  zoltpic::DecodeOptions options;
  options.min_width = kThumbWidth;
  options.min_height = kThumbHeight;
  const zoltpic::Decoded decoded = zoltpic::Decode(data.data(), data.size(), options);
  if (!decoded.ok) {
    *why = decoded.format == zoltpic::Format::Unknown ? "not a picture" : decoded.reason;
    return {};
  }
  const zoltpic::Image &image = decoded.image;
  // The 1.0 keeps small pictures from being enlarged. A 1600x1200 picture gives 0.1 and becomes
  // 160x120; a 10000x20 one gives 0.016, where the height rounds to 0 and is raised to 1 below.
  const double scale = std::min({1.0, double(kThumbWidth) / image.width, double(kThumbHeight) / image.height});
  const unsigned width = std::max(1u, unsigned(image.width * scale + 0.5));
  const unsigned height = std::max(1u, unsigned(image.height * scale + 0.5));
  Bytes png = zoltpic::EncodePng(zoltpic::Resize(image, width, height));
  if (png.empty()) *why = "the thumbnail could not be encoded";
  return png;
}

std::string PixelSize(unsigned width, unsigned height) { return std::to_string(width) + "x" + std::to_string(height); }

}  // namespace

Session::Session(Device &device, ProgressBar &bar) : device_(device) {
  // The callback holds `this`, so the session must outlive any commit that reports to the bar. It
  // takes only the progress lock, since the session's lock is already held during a write.
  // Clearing the message removes the text of a wait once units are being written again.
  bar.on_change = [this](std::uint64_t done, std::uint64_t total) {
    std::lock_guard<std::mutex> guard(progress_lock_);
    progress_.state = WriteProgress::State::kWriting;
    progress_.done = done;
    progress_.total = total;
    progress_.message.clear();
  };
  const ZOLT1_Geometry &g = device_.Geometry();
  damage_ = device_.CheckTables();
  // Starts from the free bytes; the loop adds back the whole clusters of each file, so the sum is
  // the room for files on an emptied device and stays the same through later edits.
  capacity_ = device_.FreeBytes();
  for (std::uint16_t n = 0; n < device_.FileCount(); ++n) {
    Entry entry;
    entry.id = next_id_++;
    entry.size = device_.FileSize(n);
    entry.written_as = n;
    // The kind (and the name) need the file's bytes; on damaged tables a chain may not give them.
    try {
      const Bytes data = device_.Read(n);
      entry.kind = SniffKind(data.data(), data.size());
      // Names are found by the SHA-256 of the contents, so two files with the same bytes get the
      // same name.
      if (zoltpic::Catalogue *names = Names(false)) {
        if (const auto known = names->Find(Sha256Hex(data.data(), data.size()))) entry.name = known->name;
      }
    } catch (const Failure &) {
      // A file that cannot be read still enters the list: Apply and State rely on the entry at
      // index n of `written_` being file n on the device.
      entry.kind.name = "unreadable";
    }
    written_.push_back(entry);
    capacity_ += Clusters(entry.size) * g.ClusterSize;
  }
  entries_ = written_;
}

// Gives null when there is no usable catalogue, which callers take as "no names". The opening is
// tried once; a catalogue that failed to open is not tried again.
zoltpic::Catalogue *Session::Names(bool create) {
  if (!names_ && !names_tried_) {
    const std::string path = platform::CataloguePath();
    std::error_code error;
    // Reading names makes no catalogue; the first file written with a name does.
    if (!path.empty() && (create || std::filesystem::exists(path, error))) {
      // Set only when an opening is really attempted, so that a lookup that found no catalogue
      // does not stop Write from creating one later.
      names_tried_ = true;
      names_ = std::make_unique<zoltpic::Catalogue>(path);
    }
  }
  return names_ && names_->IsOpen() ? names_.get() : nullptr;
}

// Rounds up: with clusters of 4096 bytes, 5000 bytes take (5000 + 4095) / 4096 = 2, and an empty
// file takes none. A cluster size of 0 gives 0 instead of a division by zero.
std::uint64_t Session::Clusters(std::uint64_t bytes) const {
  const std::uint64_t size = device_.Geometry().ClusterSize;
  return size == 0 ? 0 : (bytes + size - 1) / size;
}

// Rounds each file by itself, because files do not share clusters: two files of 100 bytes take two
// clusters, not one.
std::uint64_t Session::UsedBytes(const std::vector<Entry> &entries) const {
  std::uint64_t clusters = 0;
  for (const Entry &e : entries) clusters += Clusters(e.size);
  return clusters * device_.Geometry().ClusterSize;
}

void Session::CheckFits(const std::vector<Entry> &target) const {
  const ZOLT1_Geometry &g = device_.Geometry();
  if (target.size() > g.FileTableSize)
    throw Refusal(413, "that makes " + Plural(target.size(), "file", "files") + "; the device holds at most " +
                           std::to_string(g.FileTableSize));
  const std::uint64_t needed = UsedBytes(target);
  if (needed > capacity_)
    throw Refusal(413, "that does not fit: the files would take " + std::to_string(needed) +
                           " bytes in whole clusters, the device has " + std::to_string(capacity_));
}

// The damage is read once, in the constructor, so a session that began on damaged tables refuses
// Step and Write until it ends.
void Session::RequireEditable() const {
  if (!damage_.empty())
    throw Refusal(409, "the device's file table is damaged (" + damage_.front() +
                           "); nothing can be changed here: run zolt check");
}

std::uint64_t Session::MostUploadBytes() {
  if (entries_.size() >= device_.Geometry().FileTableSize) return 0;
  const std::uint64_t used = UsedBytes(entries_);
  // Compared before subtracting, as an unsigned difference below zero would wrap to a huge room.
  const std::uint64_t room = capacity_ > used ? capacity_ - used : 0;
  return std::min<std::uint64_t>(room, kMaxFileSize);
}

// The library's image made to hold `target`: read again from the device, the written files
// that go deleted (highest number first, so that the others keep theirs), the new ones added,
// then every file swapped into its place.
void Session::Apply(const std::vector<Entry> &target) {
  // Dropping the image loses the pending edits held in it, and the code below puts them back from
  // `target`. When the device is gone, `stale_` makes later calls rebuild the image first.
  try {
    device_.Drop();
  } catch (const Failure &) {
    stale_ = true;
    throw Refusal(503, std::string("the device is not there. ") + kPlugIn);
  }
  stale_ = false;
  std::vector<bool> keep(written_.size(), false);
  for (const Entry &e : target)
    if (e.written_as >= 0) keep[static_cast<std::size_t>(e.written_as)] = true;
  for (std::size_t n = written_.size(); n-- > 0;)
    if (!keep[n]) device_.Delete(static_cast<std::uint16_t>(n));
  // `order` follows the ids in the image's own numbering: kept files first, added ones after them.
  // With ids 1 2 3 4 written and 4 9 1 wanted (9 new), files 2 and 1 are deleted, leaving 1 4, and
  // adding gives 1 4 9.
  std::vector<std::uint64_t> order;
  for (std::size_t n = 0; n < written_.size(); ++n)
    if (keep[n]) order.push_back(written_[n].id);
  for (const Entry &e : target)
    if (e.written_as < 0) {
      // An entry with no written number has its bytes: Add and Replace set them, and Write lets
      // them go only after giving the entry a number.
      device_.Add(*e.data);
      order.push_back(e.id);
    }
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (order[i] == target[i].id) continue;
    // Places before i are settled, so the search starts at i. For 1 4 9 becoming 4 9 1: swapping 0
    // and 1 gives 4 1 9, then swapping 1 and 2 gives 4 9 1.
    const std::size_t j = static_cast<std::size_t>(
        std::find(order.begin() + static_cast<std::ptrdiff_t>(i), order.end(), target[i].id) - order.begin());
    device_.Swap(static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(j));
    std::swap(order[i], order[j]);
  }
  // Assigned last, so that a failure above leaves the list as it was, even if the image is half
  // changed.
  entries_ = target;
}

// Both checks come before the image is touched, so a list that is too long or too large costs no
// reading of the device. The old list joins the history only after success, which gives one Undo
// for each completed step.
void Session::Step(std::vector<Entry> target) {
  RequireEditable();
  CheckFits(target);
  std::vector<Entry> before = entries_;
  try {
    Apply(target);
  } catch (const Failure &failure) {
    // The library refused part of it: the image goes back to the list before this step.
    try {
      Apply(before);
    } catch (const std::exception &) {
      // The image is now in an unknown state; the list is kept and `stale_` has the image rebuilt
      // from it before its next use.
      entries_ = before;
      stale_ = true;
    }
    throw Refusal(500, failure.what());
  }
  history_.push_back(std::move(before));
}

Json Session::Add(const std::string &name, Bytes data, bool fit) {
  Json fitted;
  if (fit) {
    // Made for the panel: upright, within its size, a baseline JPEG; a picture already within
    // it and smaller than such a JPEG stays as it is, and a file that is not a picture too.
    zoltpic::FitOptions options;
    options.panel_width = device_.Geometry().PanelWidth;
    options.panel_height = device_.Geometry().PanelHeight;
    zoltpic::Fitted result = zoltpic::Fit(data.data(), data.size(), options);
    fitted = {{"outcome", result.outcome == zoltpic::Fitted::Outcome::Converted ? "fitted"
                          : result.outcome == zoltpic::Fitted::Outcome::Kept    ? "kept"
                                                                                : "as is"},
              {"original_size", data.size()}};
    if (result.outcome != zoltpic::Fitted::Outcome::Refused) {
      fitted["from"] = PixelSize(result.source_width, result.source_height);
      fitted["to"] = PixelSize(result.width, result.height);
    } else {
      fitted["note"] = result.reason;
    }
    if (result.outcome == zoltpic::Fitted::Outcome::Converted) data = std::move(result.bytes);
  }
  // Taken from `fitted` because `data` may by now be the converted picture. An upload of 5000000
  // bytes fitted to 90000 keeps 5000000 as its original size; an unchanged one keeps 0.
  const std::uint64_t uploaded = fitted.is_null() ? data.size() : fitted["original_size"].get<std::uint64_t>();
  // Tested after fitting, so a picture over the limit is accepted when its converted form is under
  // it.
  if (data.size() > kMaxFileSize)
    throw Refusal(413, "a file holds at most " + std::to_string(kMaxFileSize) + " bytes on the device");
  Entry entry;
  // Ids are never reused, even when the step then fails; the thumbnail cache depends on this, as
  // it is not cleared by edits.
  entry.id = next_id_++;
  entry.name = name;
  entry.size = static_cast<std::uint32_t>(data.size());
  entry.original_size = uploaded != data.size() ? uploaded : 0;
  entry.kind = SniffKind(data.data(), data.size());
  // Shared, so the copies of the list in the history and in `target` do not copy the file's bytes.
  entry.data = std::make_shared<const Bytes>(std::move(data));
  std::vector<Entry> target = entries_;
  target.push_back(entry);
  Step(std::move(target));
  Json added = {{"number", entries_.size() - 1}, {"id", entry.id}, {"name", entry.name}, {"size", entry.size}};
  if (fit) added["fit"] = fitted;
  return added;
}

// The numbers all refer to the list before the removal: removing 0 and 1 from A B C leaves C.
// Every number is checked before anything changes.
void Session::Remove(const std::vector<std::uint64_t> &numbers) {
  if (numbers.empty()) throw Refusal(400, "no file numbers to remove");
  std::vector<bool> gone(entries_.size(), false);
  for (std::uint64_t n : numbers) {
    if (n >= entries_.size()) throw Refusal(400, "no file " + std::to_string(n));
    if (gone[n]) throw Refusal(400, "file " + std::to_string(n) + " is named twice");
    gone[n] = true;
  }
  std::vector<Entry> target;
  for (std::size_t n = 0; n < entries_.size(); ++n)
    if (!gone[n]) target.push_back(entries_[n]);
  Step(std::move(target));
}

// Item i of `order` is the present number of the file that goes to place i: 2 0 1 turns A B C into
// C A B. Equal length, numbers in range and no repeats together make it a permutation, so no file
// can be lost or doubled.
void Session::Order(const std::vector<std::uint64_t> &order) {
  if (order.size() != entries_.size())
    throw Refusal(400, "the order must name every file once: " + Plural(entries_.size(), "file", "files") + ", " +
                           std::to_string(order.size()) + " numbers given");
  std::vector<bool> seen(entries_.size(), false);
  std::vector<Entry> target;
  for (std::uint64_t n : order) {
    if (n >= entries_.size() || seen[n])
      throw Refusal(400, "the order must name every file once, 0 to " + std::to_string(entries_.size() - 1));
    seen[n] = true;
    target.push_back(entries_[n]);
  }
  // An order that changes nothing adds no step to the history.
  bool same = true;
  for (std::size_t i = 0; i < order.size(); ++i) same = same && order[i] == i;
  if (!same) Step(std::move(target));
}

// Every entry is new, so Apply deletes all the written files and adds these. It is a single step:
// one Undo brings the former list back.
void Session::Replace(std::vector<NamedFile> files) {
  std::vector<Entry> target;
  for (NamedFile &file : files) {
    Entry entry;
    entry.id = next_id_++;
    entry.name = file.name;
    entry.size = static_cast<std::uint32_t>(file.data.size());
    entry.kind = SniffKind(file.data.data(), file.data.size());
    entry.data = std::make_shared<const Bytes>(std::move(file.data));
    target.push_back(std::move(entry));
  }
  Step(std::move(target));
}

void Session::Undo() {
  if (history_.empty()) throw Refusal(409, "nothing to undo: every change is written");
  Apply(history_.back());
  // Removed only after Apply succeeds, both because Apply reads this very list and so that a
  // failed undo can be asked for again.
  history_.pop_back();
}

void Session::Discard() {
  Apply(written_);
  history_.clear();
}

std::vector<NamedFile> Session::Files() {
  // Files without bytes in memory are read below by their place in the list, which is their number
  // in the image only once the image matches the list.
  if (stale_) Apply(entries_);
  std::vector<NamedFile> files;
  for (std::size_t n = 0; n < entries_.size(); ++n)
    files.push_back(
        {entries_[n].name, entries_[n].data ? *entries_[n].data : device_.Read(static_cast<std::uint16_t>(n))});
  return files;
}

Bytes Session::Thumbnail(std::uint64_t id, std::string *why) {
  for (const auto &cached : thumbnails_)
    if (cached.id == id) {
      *why = cached.why;
      return cached.png;
    }
  const auto at = std::find_if(entries_.begin(), entries_.end(), [id](const Entry &e) { return e.id == id; });
  if (at == entries_.end()) throw Refusal(404, "no file has that id now");
  if (stale_) Apply(entries_);
  const Bytes data = at->data ? *at->data : device_.Read(static_cast<std::uint16_t>(at - entries_.begin()));
  // Braces evaluate from left to right, so `*why` is read after ThumbnailPng has set it. A file
  // that cannot be drawn is cached with its reason and not decoded again.
  Cached cached{id, ThumbnailPng(data, why), *why};
  // A page shows a device's worth of tiles; past that the oldest are drawn again when asked.
  if (thumbnails_.size() >= 1024) thumbnails_.erase(thumbnails_.begin());
  thumbnails_.push_back(cached);
  return cached.png;
}

// Leaves `done` and `total` alone, so a wait or a failure shows how far the write had come.
void Session::SetProgress(WriteProgress::State state, const std::string &message) {
  std::lock_guard<std::mutex> guard(progress_lock_);
  progress_.state = state;
  progress_.message = message;
}

WriteProgress Session::Progress() {
  std::lock_guard<std::mutex> guard(progress_lock_);
  return progress_;
}

void Session::Waiting(unsigned seconds) {
  // Counted before the increment: of 30 seconds, the first call shows 30 left and the second 29,
  // and it stays at 0 past the end.
  const unsigned seconds_left = seconds > waited_ ? seconds - waited_ : 0;
  ++waited_;
  SetProgress(WriteProgress::State::kWaiting,
              "The device went away during the write. Plug it in again and keep this page open: the write "
              "finishes by itself when the device is back (" +
                  std::to_string(seconds_left) + " s left).");
}

void Session::BeginWrite() {
  std::lock_guard<std::mutex> guard(progress_lock_);
  progress_ = WriteProgress{};
  progress_.state = WriteProgress::State::kWriting;
  // Gives the page a length for its bar before the commit's first report, which then brings its
  // own total.
  progress_.total = device_.Geometry().UnitCount;
  waited_ = 0;
}

// Failures end up in Progress() instead of being thrown, since the write runs on its own thread.
void Session::Write() {
  try {
    RequireEditable();
    // Without this, the commit could write an image that lacks the pending edits.
    if (stale_) Apply(entries_);
    const Device::Written written = device_.Commit();
    // Written: the new files' names are theirs now. A catalogue that cannot keep them costs
    // the names only.
    for (const Entry &e : entries_)
      if (e.written_as < 0 && e.data && !e.name.empty())
        if (zoltpic::Catalogue *names = Names(true))
          names->Remember(Sha256Hex(e.data->data(), e.data->size()), {e.name, "", e.original_size});
    // Has to follow the loop that remembers names, which needs both the bytes and the mark of a
    // new file. From here on, each file's number on the device is its place in the list.
    for (std::size_t n = 0; n < entries_.size(); ++n) {
      entries_[n].written_as = static_cast<int>(n);
      entries_[n].data.reset();
    }
    written_ = entries_;
    // The older lists carry numbers from the previous layout of the device; applying one now would
    // keep or delete the wrong files.
    history_.clear();
    // Locked here and not through SetProgress, so that the page sees the state, counts and message
    // change together. SetProgress takes the same lock, so calling it in this scope would
    // deadlock.
    std::lock_guard<std::mutex> guard(progress_lock_);
    progress_.state = WriteProgress::State::kDone;
    progress_.done = progress_.total;
    progress_.units_written = written.units;
    progress_.message = "Written to the device: " + Plural(entries_.size(), "file", "files") + ", " +
                        Plural(written.units, "erase unit", "erase units") + " rewritten.";
  } catch (const Refusal &refusal) {
    // This handler comes before the general one because Refusal is a std::exception too; its
    // message already tells the user what to do.
    SetProgress(WriteProgress::State::kFailed, refusal.what());
  } catch (const std::exception &failure) {
    // What the device holds is what it held before (or, on a device that went away for too
    // long, half of the write); either way the image is read again before the next step, and
    // the pending changes are put back on it then.
    stale_ = true;
    SetProgress(WriteProgress::State::kFailed, std::string("The device could not be written: ") + failure.what() +
                                                   ". Your changes are still here. " + kPlugIn);
    try {
      // Success here clears `stale_`, so the next edit starts from an image that holds the pending
      // changes.
      Apply(entries_);
    } catch (const std::exception &) {
      // Still gone: the next step tries again.
    }
  }
}

Json Session::State() {
  const ZOLT1_Geometry &g = device_.Geometry();
  Json files = Json::array();
  for (std::size_t n = 0; n < entries_.size(); ++n) {
    const Entry &e = entries_[n];
    Json file = FileJson(static_cast<std::uint16_t>(n), e.size, &e.kind);
    file["id"] = e.id;
    file["name"] = e.name.empty() ? Json() : Json(e.name);
    file["new"] = e.written_as < 0;
    // Compares places, so files that only shift count as moved: after removing A from A B C, B
    // stands at 0 but was written as 1.
    file["moved"] = e.written_as >= 0 && static_cast<std::size_t>(e.written_as) != n;
    files.push_back(file);
  }
  // Both count clusters and become bytes below. `used` equals the written space plus `adding`
  // minus `removing`, as kept files count the same on both sides.
  std::uint64_t adding = 0, removing = 0;
  std::vector<bool> kept(written_.size(), false);
  for (const Entry &e : entries_) {
    if (e.written_as < 0)
      adding += Clusters(e.size);
    else
      kept[static_cast<std::size_t>(e.written_as)] = true;
  }
  unsigned removed = 0;
  for (std::size_t n = 0; n < written_.size(); ++n)
    if (!kept[n]) {
      removing += Clusters(written_[n].size);
      ++removed;
    }
  const std::uint64_t used = UsedBytes(entries_);
  Json state = {
      {"device", platform::DeviceName()},
      {"panel", {{"width", g.PanelWidth}, {"height", g.PanelHeight}}},
      {"file_table_entries", g.FileTableSize},
      {"cluster_size", g.ClusterSize},
      {"largest_file", kMaxFileSize},
      {"files", files},
      {"space",
       {{"capacity", capacity_},
        {"used", used},
        {"written", UsedBytes(written_)},
        {"adding", adding * g.ClusterSize},
        {"removing", removing * g.ClusterSize},
        {"free", capacity_ > used ? capacity_ - used : 0}}},
      {"pending", history_.size()},
      {"removed", removed},
      {"most_upload", MostUploadBytes()},
      {"damaged", damage_.empty() ? Json() : Json(damage_.front())},
  };
  return state;
}

}  // namespace zoltcli::serve
