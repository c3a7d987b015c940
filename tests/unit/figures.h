// The figures the reliability sweeps measure, kept apart from what they assert: each sweep
// counts into its Figures, over every case of the run, and a GoogleTest listener prints them
// once when the run ends (figures.cpp): a summary line per sweep always, and the Markdown
// tables of docs/RELIABILITY.md when ZOLTAPI_RELIABILITY_REPORT is set (scripts/reliability.sh).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zolt_test {

// A Markdown table. Counted rows (Tally) gather a tried and a survived count under their key
// cells and print in key order; plain rows (Row) print as added, after them.
class FigureTable {
 public:
  FigureTable(std::string title, std::vector<std::string> header)
      : title_(std::move(title)), header_(std::move(header)) {}
  void Tally(const std::vector<std::string> &key, bool survived) {
    auto &[tried, kept] = counted_[key];
    ++tried;
    kept += survived ? 1 : 0;
  }
  void Row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  std::string Markdown() const;

 private:
  std::string title_;
  std::vector<std::string> header_;
  std::map<std::vector<std::string>, std::pair<int, int>> counted_;
  std::vector<std::vector<std::string>> rows_;
};

class Figures {
 public:
  // The figures of one sweep, by its name ("device faults"), made on first use.
  static Figures &Of(const std::string &sweep);

  long &operator[](const std::string &counter) { return counters_[counter]; }
  long Get(const std::string &counter) const {
    auto it = counters_.find(counter);
    return it == counters_.end() ? 0 : it->second;
  }
  // The sweep's summary line, made from its counters when the run ends.
  void Summary(std::function<std::string(const Figures &)> line) { summary_ = std::move(line); }
  // A table of the report, made on first use; tables print in the order they were first used.
  FigureTable &Table(const std::string &title, const std::vector<std::string> &header);
  // A paragraph of the report, printed after the tables.
  void Note(const std::string &text) { notes_.push_back(text); }

  std::string SummaryLine() const { return summary_ ? summary_(*this) : ""; }
  std::string Report() const;

 private:
  std::map<std::string, long> counters_;
  std::function<std::string(const Figures &)> summary_;
  std::deque<std::pair<std::string, FigureTable>> tables_;  // a deque: Table() hands out references
  std::vector<std::string> notes_;
};

}  // namespace zolt_test
