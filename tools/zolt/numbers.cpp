/*
 * Reads numbers typed on the command line in two ways: a validator that rewrites one argument in
 * place, and a parser that expands words into 16-bit file numbers. Both check the characters
 * before converting, so a sign, a space or a prefix is refused. The validator returns its
 * complaint as text, while the parser throws UsageError.
 */
#include "numbers.h"

#include "device.h"

namespace zoltcli {
namespace {

// One decimal file number of `word`, leading zeros allowed.
std::uint16_t FileNumber(const std::string &text, const std::string &word, const char *what) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    throw UsageError(std::string(what) + ": not a decimal number: \"" + (text.empty() ? word : text) + "\"" +
                     (text.empty() || text == word ? "" : " in \"" + word + "\"") +
                     " (file numbers: 3, a range 10-12, a list 1,4,7)");
  const std::size_t first = text.find_first_not_of('0');
  const std::string digits = first == std::string::npos ? "0" : text.substr(first);
  // The length test comes first and keeps std::stoul from throwing on a long run of digits; five
  // digits still reach 99999, hence the comparison.
  if (digits.size() > 5 || std::stoul(digits) > 0xFFFF)
    throw UsageError(std::string(what) + ": no file number is past 65535: \"" + word + "\"");
  return static_cast<std::uint16_t>(std::stoul(digits));
}

}  // namespace

const CLI::Validator &Decimal() {
  static const CLI::Validator decimal(
      [](std::string &text) -> std::string {
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
          return "not a decimal number: \"" + text + "\"";
        const std::size_t first = text.find_first_not_of('0');
        text = first == std::string::npos ? "0" : text.substr(first);
        return "";
      },
      "", "decimal");
  return decimal;
}

std::vector<std::uint16_t> FileNumbers(const std::vector<std::string> &words, const char *what) {
  std::vector<std::uint16_t> numbers;
  for (const std::string &word : words) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = word.find(',', start);
      const std::string item = word.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      // Only the first dash splits, so "1-2-3" leaves "2-3" as the end, which FileNumber refuses.
      const std::size_t dash = item.find('-');
      if (dash == std::string::npos) {
        numbers.push_back(FileNumber(item, word, what));
      } else {
        const std::uint16_t from = FileNumber(item.substr(0, dash), word, what);
        const std::uint16_t to = FileNumber(item.substr(dash + 1), word, what);
        // The end is tested before stepping, so "2-0" gives 2, 1, 0 without wrapping below zero.
        for (unsigned n = from;; n = from <= to ? n + 1 : n - 1) {
          numbers.push_back(static_cast<std::uint16_t>(n));
          if (n == to) break;
        }
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return numbers;
}

}  // namespace zoltcli
