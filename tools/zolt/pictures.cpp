/*
 * Decides which bytes of an input go onto the device, puts that decision into words, and keeps the
 * names of files under the digest of their bytes. Prepare fills a Prepared whose outcome, sizes
 * and note Became later turns into one line. Names shares one lazily opened catalogue between
 * lookups and additions; when it cannot be opened, lookups come back empty and additions do
 * nothing, so a command goes on without names.
 */
#include "pictures.h"

#include <cstdio>

#include "sha256.h"
#include "system.h"
#include "text.h"

namespace zoltcli {

void DefineFitOptions(CLI::App &command, FitChoice &choice) {
  static const std::map<std::string, zoltpic::FitMode> kModes = {{"contain", zoltpic::FitMode::Contain},
                                                                 {"cover", zoltpic::FitMode::Cover}};
  command
      .add_option_function<std::string>(
          "--fit",
          [&choice](const std::string &mode) {
            // Giving the option at all is what turns fitting on. The lambda writes through a
            // reference, so `choice` has to outlive the parsing of the command line.
            choice.enabled = true;
            choice.mode = mode == "cover" ? zoltpic::FitMode::Cover : zoltpic::FitMode::Contain;
          },
          "pictures made for the panel: upright, scaled within it (contain) or filling it with the centre kept "
          "(cover), as baseline JPEG without metadata")
      ->expected(0, 1)
      ->default_str("contain")
      ->check(CLI::IsMember({"contain", "cover"}));
  command.add_option("--quality", choice.quality, "JPEG quality of fitted pictures, 1-100")
      ->default_val(85)
      ->check(CLI::Range(1, 100));
}

Prepared Prepare(std::string name, std::string source, std::vector<std::uint8_t> data, const FitChoice &choice,
                 unsigned panel_width, unsigned panel_height) {
  Prepared input;
  input.name = std::move(name);
  input.source = std::move(source);
  // Taken before `data` is moved away; after fitting, this is the one record of how large the
  // input was.
  input.original_size = data.size();
  const zoltpic::Header header = zoltpic::ReadHeader(data.data(), data.size());
  input.format = header.format;
  // Width and height start as the upright source size and change only when the picture is
  // converted.
  input.source_width = input.width = header.UprightWidth();
  input.source_height = input.height = header.UprightHeight();
  if (!choice.enabled) {
    input.what = header.format == zoltpic::Format::Unknown ? Prepared::What::kNotPicture : Prepared::What::kAsIs;
    input.data = std::move(data);
    return input;
  }
  zoltpic::FitOptions options;
  options.panel_width = panel_width;
  options.panel_height = panel_height;
  options.mode = choice.mode;
  options.quality = choice.quality;
  zoltpic::Fitted fitted = zoltpic::Fit(data.data(), data.size(), options);
  // A zero from Fit means it gave no source size; the one read from the header then stays.
  input.source_width = fitted.source_width != 0 ? fitted.source_width : input.source_width;
  input.source_height = fitted.source_height != 0 ? fitted.source_height : input.source_height;
  switch (fitted.outcome) {
    case zoltpic::Fitted::Outcome::Converted:
      input.what = Prepared::What::kFitted;
      input.data = std::move(fitted.bytes);
      input.width = fitted.width;
      input.height = fitted.height;
      break;
    case zoltpic::Fitted::Outcome::Kept:
      input.what = Prepared::What::kKept;
      // Fit was handed just a pointer and a length, so the original bytes are still here to be
      // moved on unchanged.
      input.data = std::move(data);
      break;
    case zoltpic::Fitted::Outcome::Refused:
      // A refusal has two meanings: the header named no known format, or it did and the picture
      // could not be fitted. Became prints the note for the second alone.
      input.what = header.format == zoltpic::Format::Unknown ? Prepared::What::kNotPicture
                                                             : Prepared::What::kNotDecoded;
      input.note = fitted.reason;
      input.data = std::move(data);
      break;
  }
  return input;
}

// The comparison is made unsigned because char may be signed: the bytes of a UTF-8 letter would
// then be negative, fall below 0x20 and turn into '?'. An escape byte followed by "[2J" becomes
// "?[2J", which a terminal shows as plain text.
std::string PrintableName(const std::string &name) {
  std::string out = name;
  for (char &c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

std::string Became(const Prepared &input) {
  const std::string format = zoltpic::FormatName(input.format);
  // A width of 0 means the size is unknown, and the format then stands alone instead of with
  // "0x0".
  const std::string source = input.source_width != 0 ? format + " " + std::to_string(input.source_width) + "x" +
                                                           std::to_string(input.source_height)
                                                     : format;
  switch (input.what) {
    // Only here do the two sizes differ, so the original one comes from original_size; in the
    // other cases `data` still holds the input's own bytes.
    case Prepared::What::kFitted:
      return source + " " + Human(input.original_size) + " -> JPEG " + std::to_string(input.width) + "x" +
             std::to_string(input.height) + " " + Human(input.data.size());
    case Prepared::What::kKept:
      return source + " " + Human(input.data.size()) + ", kept (within the panel, smaller than its JPEG)";
    case Prepared::What::kNotDecoded:
      return source + " " + Human(input.data.size()) + ", as it is (" + input.note + ")";
    case Prepared::What::kNotPicture: return "not a picture, " + Human(input.data.size()) + ", as it is";
    case Prepared::What::kAsIs: break;
  }
  return source + " " + Human(input.data.size());
}

std::string Names::Digest(const std::vector<std::uint8_t> &data) { return Sha256Hex(data.data(), data.size()); }

std::string Names::Digest(const std::uint8_t *data, std::size_t size) { return Sha256Hex(data, size); }

zoltpic::Catalogue *Names::Open(bool create) {
  // Opens on first use, and once more if a lookup found no catalogue and a name is now to be
  // remembered. For example, Of tries with create = false and fails; RememberDigest then replaces
  // that closed object with a created one. create_tried_ stops a failing creation from being
  // repeated for every further file.
  if (!catalogue_ || (create && !catalogue_->IsOpen() && !create_tried_)) {
    create_tried_ = create_tried_ || create;
    catalogue_ = std::make_unique<zoltpic::Catalogue>(platform::CataloguePath(), create);
  }
  if (!catalogue_->IsOpen()) {
    if (verbose_ && !noted_) std::fprintf(stderr, "zolt: no names: %s\n", catalogue_->Problem().c_str());
    // Set even when nothing was printed, so at most one note appears, whichever of reading or
    // creating failed first.
    noted_ = true;
    return nullptr;
  }
  return catalogue_.get();
}

std::optional<std::string> Names::Of(const std::vector<std::uint8_t> &data) {
  zoltpic::Catalogue *catalogue = Open(false);
  // A catalogue that did not open and a digest it does not hold look alike to the caller: no name.
  if (catalogue == nullptr) return std::nullopt;
  const auto entry = catalogue->Find(Digest(data));
  if (!entry) return std::nullopt;
  return entry->name;
}

// Only a flag is set; the catalogue's own batch begins with the first name remembered, so a batch
// that adds nothing does not create a catalogue.
void Names::BeginBatch() { batch_ = true; }

void Names::EndBatch() {
  batch_ = false;
  // The catalogue may be null here, when nothing was looked up or remembered before the batch
  // ended.
  if (catalogue_) catalogue_->EndBatch();
}

void Names::Remember(const std::vector<std::uint8_t> &data, const std::string &name, const std::string &source,
                     std::uint64_t original_size) {
  RememberDigest(Digest(data), name, source, original_size);
}

void Names::RememberDigest(const std::string &digest, const std::string &name, const std::string &source,
                           std::uint64_t original_size) {
  zoltpic::Catalogue *catalogue = Open(true);
  // Runs for each name while the batch flag is set, so Catalogue::BeginBatch is called repeatedly
  // before the one EndBatch.
  if (catalogue != nullptr && batch_) catalogue->BeginBatch();
  // A failure is told under -v and otherwise dropped: the caller gets no result, as a missing name
  // must not stop the adding of files.
  if (catalogue != nullptr && !catalogue->Remember(digest, {name, source, original_size}) && verbose_)
    std::fprintf(stderr, "zolt: the name %s is not remembered: %s\n", name.c_str(), catalogue->Problem().c_str());
}

}  // namespace zoltcli
