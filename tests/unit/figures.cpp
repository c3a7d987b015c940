/*
 * Keeps the figures of each sweep in one process-wide list and prints them through a GoogleTest
 * listener when the test program ends. Figures::Of finds or makes the entry a sweep counts into;
 * the listener later walks the same list in order of creation, printing the summary line and, if
 * the environment variable is set, the report. A static initializer appends the listener, so no
 * test has to register it.
 */
#include "figures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace zolt_test {
namespace {

// A function-local static is built on the first call, so the list is ready whoever asks first. The
// unique_ptr keeps each Figures at its address when the vector grows, which the references from
// Figures::Of depend on.
std::vector<std::pair<std::string, std::unique_ptr<Figures>>> &Sweeps() {
  static std::vector<std::pair<std::string, std::unique_ptr<Figures>>> sweeps;
  return sweeps;
}

std::string Cells(const std::vector<std::string> &cells) {
  std::string line = "|";
  for (const std::string &c : cells) line += " " + c + " |";
  return line + "\n";
}

// Prints the figures of every sweep that ran once the whole run is over, so that a sweep split
// into many cases still gives one line and one set of tables.
class FiguresListener : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest &) override {
    const bool report = std::getenv("ZOLTAPI_RELIABILITY_REPORT") != nullptr;
    for (const auto &[name, figures] : Sweeps()) {
      std::printf("[ sweep    ] %s: %s\n", name.c_str(), figures->SummaryLine().c_str());
      if (report) std::printf("%s", figures->Report().c_str());
    }
    std::fflush(stdout);
  }
};

// Append passes ownership of the listener to GoogleTest. The bool exists just to run the lambda.
[[maybe_unused]] const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FiguresListener);
  return true;
}();

}  // namespace

std::string FigureTable::Markdown() const {
  std::string out = "\n#### " + title_ + "\n\n" + Cells(header_) + "|";
  // One rule cell per header cell: two headers give |---|---|.
  for (std::size_t i = 0; i < header_.size(); ++i) out += "---|";
  out += "\n";
  for (const auto &[key, counts] : counted_) {
    std::vector<std::string> cells = key;
    cells.push_back(std::to_string(counts.first));
    cells.push_back(std::to_string(counts.second));
    out += Cells(cells);
  }
  for (const auto &row : rows_) out += Cells(row);
  return out;
}

Figures &Figures::Of(const std::string &sweep) {
  for (auto &[name, figures] : Sweeps())
    if (name == sweep) return *figures;
  Sweeps().emplace_back(sweep, std::make_unique<Figures>());
  return *Sweeps().back().second;
}

// The header counts only when the title is new; for a known title it is ignored.
FigureTable &Figures::Table(const std::string &title, const std::vector<std::string> &header) {
  for (auto &[t, table] : tables_)
    if (t == title) return table;
  tables_.emplace_back(title, FigureTable(title, header));
  return tables_.back().second;
}

std::string Figures::Report() const {
  std::string out;
  for (const auto &[title, table] : tables_) out += table.Markdown();
  for (const std::string &n : notes_) out += "\n" + n + "\n";
  return out + "\n";
}

}  // namespace zolt_test
