#include "numbers.h"

#include <string>

namespace zoltcli {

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

}  // namespace zoltcli
