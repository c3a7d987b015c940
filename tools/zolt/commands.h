// What every command of zolt works with, and the commands the tests call directly. Each reads
// its inputs and checks everything it can before it changes anything; an edit ends in one
// commit, or in none when any step fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fit.h"
#include "system.h"

namespace zoltcli {

class Device;
class TraceMonitor;

// How a command reports: words for people, one JSON document (json_out.h), or nothing but
// failures (-q); -v adds what the tool did on the way, on standard error. A dry run says what
// an edit would change and changes nothing.
struct Output {
  bool json = false;
  bool quiet = false;
  bool verbose = false;
  bool dry_run = false;
};

struct Context {
  Device &device;
  TraceMonitor &monitor;
  bool terminal_progress;  // draw progress bars
  Output output{};
  bool force = false;  // edit tables the check finds damaged
};

// The reading commands (commands/reading.cpp).
void Info(Context &context);
// `kinds`: read every file to tell its kind (the listing alone needs only the file table);
// `names`: read every file to find the name it was added under in the catalogue.
void List(Context &context, bool kinds, bool names = false);
// Prints every problem the table check finds; 0 when there is none, 1 otherwise.
int Check(Context &context);
void Get(Context &context, std::uint16_t number, const std::optional<std::string> &out);

// --fit[=contain|cover] and --quality Q, as every command that adds files takes them.
struct FitChoice {
  bool enabled = false;
  zoltpic::FitMode mode = zoltpic::FitMode::Contain;
  int quality = 85;
};

// The editing commands (commands/editing.cpp).
// An input of `add`, looked at before the device is: a regular file opened, to show it can be
// read, its size, last change and kind (by its signature) taken, and read under the lock when
// its turn comes (refused then if it changed meanwhile); anything else (standard input, a FIFO,
// a device) read now, up to the most a file can hold, so that a slow writer never holds other
// runs out of the device.
struct AddInput {
  std::string path;   // "-": standard input
  std::string name;   // as the user knows it: the file's name, or its path below the folder given
  bool read = false;  // `data` holds it, and `over` says there was more
  std::vector<std::uint8_t> data{};
  bool over = false;
  platform::FileStamp stamp{};  // a regular file, as it was looked at
  zoltpic::Format format = zoltpic::Format::Unknown;
};
struct AddOptions {
  FitChoice fit;
  std::optional<std::uint16_t> at;  // the first new file's number; the files from there move up
};
// Directories become their files (natural name order, junk and hidden files left out unless
// `all_files`), each file once; nothing is read yet.
std::vector<AddInput> ExpandAddInputs(const std::vector<std::string> &inputs, bool recursive, bool all_files);
// Opens or reads them as above; `fitting`: a picture may be larger than a file on the device.
std::vector<AddInput> ReadAddInputs(std::vector<AddInput> inputs, bool fitting);
// The paths as given, each named by its file name.
std::vector<AddInput> ReadAddInputs(const std::vector<std::string> &paths);
void Add(Context &context, std::vector<AddInput> inputs, const AddOptions &options = {});
void Remove(Context &context, std::vector<std::uint16_t> numbers);
void Swap(Context &context, std::uint16_t a, std::uint16_t b);
// Deletes every file, without asking.
void Clear(Context &context);

// Sets the device clock (commands/clock.cpp; the clock command and the page of zolt serve).
struct ClockTime;
void SetClock(const ClockTime &time);

}  // namespace zoltcli
