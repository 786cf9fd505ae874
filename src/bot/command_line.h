// The program's options, looked up the way its users have always written them.
//
// getopt does not fit: an option may be given by letter or by long name, the last occurrence wins,
// a letter wins over a long name wherever they stand, a short option takes the next argument as its
// value unless that begins with "-", and a long option takes only what follows "=". Unknown options
// and stray arguments are ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

class TCommandLine {
 public:
  // `args` without the program name.
  explicit TCommandLine(std::vector<std::string> args) : args_(std::move(args)) {}

  // True when the option is given, whatever its value.
  bool HasOption(char letter, std::string_view long_name) const;
  // The option's value (empty when it has none), or nullopt when the option is absent.
  std::optional<std::string> GetOptionValue(char letter, std::string_view long_name) const;

 private:
  struct Found {
    std::size_t index;
    bool long_form;
  };
  std::optional<Found> Find(char letter, std::string_view long_name) const;

  std::vector<std::string> args_;
};

}  // namespace varnel
