#include "console.h"

#include <cstdio>
#include <cstring>

namespace zoltcli {

void ProgressBar::Start(const std::string &label, std::uint64_t total, const std::string &unit) {
  if (!enabled_ && !on_change) return;
  label_ = label;
  unit_ = unit;
  total_ = total;
  done_ = 0;
  last_drawn_ = -1;
  active_ = true;
  if (on_change) on_change(0, total_);
  if (enabled_) Draw();
}

void ProgressBar::Set(std::uint64_t done) {
  if (!active_) return;
  done_ = done;
  if (on_change) on_change(done_, total_);
  if (enabled_) Draw();
}

void ProgressBar::Draw() {
  constexpr int kWidth = 30;
  if (total_ != 0) {
    const std::uint64_t done = done_ < total_ ? done_ : total_;
    const int percent = static_cast<int>(done * 100 / total_);
    // A terminal redraw per cluster would cost more than the cluster; per percent is enough.
    if (percent == last_drawn_) return;
    last_drawn_ = percent;
    const int filled = static_cast<int>(done * kWidth / total_);
    char bar[kWidth + 1];
    std::memset(bar, '#', static_cast<std::size_t>(filled));
    std::memset(bar + filled, '.', static_cast<std::size_t>(kWidth - filled));
    bar[kWidth] = '\0';
    std::fprintf(stderr, "\r%s [%s] %3d%%\033[K", label_.c_str(), bar, percent);
  } else {
    std::fprintf(stderr, "\r%s %llu %s\033[K", label_.c_str(), static_cast<unsigned long long>(done_), unit_.c_str());
  }
  std::fflush(stderr);
}

void ProgressBar::Finish() {
  if (!active_) return;
  active_ = false;
  if (!enabled_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
}

void TraceMonitor::BeginCommit(ProgressBar *bar) {
  commit_bar_ = bar;
  commit_ = {};
  in_commit_ = true;
}

TraceMonitor::CommitSeen TraceMonitor::EndCommit() {
  in_commit_ = false;
  commit_bar_ = nullptr;
  return commit_;
}

void TraceMonitor::Line(const std::string &line) {
  if (captured_ != nullptr) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    captured_->push_back(text);
  }
  if (printing_) {
    // Failure lines carry their own line end ("...Error=%u\n"); the line is printed once.
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::fprintf(stderr, "%s\n", text.c_str());
  }

  unsigned long long number = 0;
  unsigned pointer = 0;
  long long size = 0;
  // The mount announces the image it allocated, which is the whole flash.
  // Every trace line comes here: the prefix is compared before a line is parsed.
  if (line.rfind("SimDevice(", 0) == 0 &&
      std::sscanf(line.c_str(), "SimDevice(0x%8X) size = %lld", &pointer, &size) == 2) {
    flash_bytes_ = static_cast<std::uint32_t>(size);  // formatted as a signed 32-bit number
    return;
  }
  if (cluster_bar_ != nullptr && line.rfind("Cluster_Write[", 0) == 0) {
    cluster_bar_->Advance();
    return;
  }
  if (!in_commit_) return;
  if (line == ">>>'Device Confirm...'>>>") {
    commit_.started = true;
  } else if (line == "Got OVRA device") {
    commit_.device_found = true;
  } else if (line == "Update EraseUnit - (Table Area) to device...") {
    commit_.table_erased = true;
  } else if (line.rfind("Update EraseUnit[", 0) == 0 &&
             std::sscanf(line.c_str(), "Update EraseUnit[%llu] to device...", &number) == 1) {
    ++commit_.units_rewritten;
    if (commit_bar_ != nullptr) {
      // Units are rewritten in increasing order, so the unit number is how far the commit is.
      if (commit_bar_->total() != 0)
        commit_bar_->Set(number + 1);
      else
        commit_bar_->Advance();
    }
  }
}

}  // namespace zoltcli
