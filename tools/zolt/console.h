// The two things zolt writes to standard error besides its messages: the library's trace lines
// (with --trace) and a progress bar (on a terminal only).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zoltcli {

class ProgressBar {
 public:
  explicit ProgressBar(bool enabled) : enabled_(enabled) {}
  ~ProgressBar() { Finish(); }

  // total 0: the amount of work is not known, and a count is shown instead of a bar.
  void Start(const std::string &label, std::uint64_t total, const std::string &unit);
  void Set(std::uint64_t done);
  void Advance() { Set(done_ + 1); }
  // Clears the line, so that what follows on the terminal starts clean.
  void Finish();
  std::uint64_t total() const { return total_; }
  // Whether its steps reach anyone: drawn here, or told to on_change.
  bool Followed() const { return enabled_ || on_change != nullptr; }

  // Told every step, drawn or not: how a bar that is not on this terminal (the page of zolt
  // serve) follows the same work.
  std::function<void(std::uint64_t done, std::uint64_t total)> on_change;

 private:
  void Draw();
  bool enabled_;
  bool active_ = false;
  std::string label_, unit_;
  std::uint64_t total_ = 0, done_ = 0;
  int last_drawn_ = -1;
};

// Reads what the library reports through its trace channel: prints the lines when asked, and
// follows a commit and the clusters an add writes, which is how the progress bar and the exact
// count of units written learn what the library is doing.
class TraceMonitor {
 public:
  struct CommitSeen {
    bool started = false;          // the commit's opening line came
    bool device_found = false;     // it found the device again
    bool table_erased = false;     // the table unit's erase succeeded
    unsigned units_rewritten = 0;  // units behind the table unit erased for rewriting
  };

  void SetPrinting(bool on) { printing_ = on; }

  // The flash size the last mount announced, in bytes; 0 when no mount announced one.
  std::uint32_t flash_bytes() const { return flash_bytes_; }

  // Progress of an add, one step per cluster the library writes.
  void FollowClusters(ProgressBar *bar) { cluster_bar_ = bar; }
  // A commit: its progress as the highest unit rewritten so far, and what it did.
  void BeginCommit(ProgressBar *bar);
  CommitSeen EndCommit();

  // While set, every line is appended there too (the table check's problems).
  void Capture(std::vector<std::string> *lines) { captured_ = lines; }

  void Line(const std::string &line);

  // Whether it makes something of every line now (prints, captures or counts them); otherwise
  // only of a mount's and a commit's lines.
  bool ReadsEveryLine() const {
    return printing_ || captured_ != nullptr || (cluster_bar_ != nullptr && cluster_bar_->Followed()) || in_commit_;
  }

 private:
  bool printing_ = false;
  std::uint32_t flash_bytes_ = 0;
  ProgressBar *cluster_bar_ = nullptr;
  ProgressBar *commit_bar_ = nullptr;
  bool in_commit_ = false;
  CommitSeen commit_;
  std::vector<std::string> *captured_ = nullptr;
};

}  // namespace zoltcli
