#include "bot/command_line.h"

namespace varnel {

namespace {

struct OptionName {
  std::string_view name;
  bool long_form = false;
};

// The name an argument gives, or nullopt when it names no option at all.
std::optional<OptionName> NameOf(std::string_view arg) {
  if (arg.empty() || arg[0] != '-') return std::nullopt;
  arg.remove_prefix(1);
  if (!arg.empty() && arg[0] == '-') {
    arg.remove_prefix(1);
    return OptionName{arg.substr(0, arg.find('=')), true};
  }
  // In the short form the whole remainder is the name, an "=" included.
  return OptionName{arg, false};
}

}  // namespace

std::optional<TCommandLine::Found> TCommandLine::Find(char letter,
                                                      std::string_view long_name) const {
  const std::string_view wanted[] = {std::string_view(&letter, 1), long_name};
  // The letter is looked for everywhere before the long name, and the last occurrence wins.
  for (std::string_view name : wanted) {
    for (std::size_t i = args_.size(); i-- > 0;) {
      std::optional<OptionName> given = NameOf(args_[i]);
      if (given && given->name == name) return Found{i, given->long_form};
    }
  }
  return std::nullopt;
}

bool TCommandLine::HasOption(char letter, std::string_view long_name) const {
  return Find(letter, long_name).has_value();
}

std::optional<std::string> TCommandLine::GetOptionValue(char letter,
                                                        std::string_view long_name) const {
  std::optional<Found> found = Find(letter, long_name);
  if (!found) return std::nullopt;
  const std::string& arg = args_[found->index];
  if (found->long_form) {
    std::size_t equals = arg.find('=');
    return equals == std::string::npos ? std::string() : arg.substr(equals + 1);
  }
  std::size_t next = found->index + 1;
  if (next >= args_.size() || (!args_[next].empty() && args_[next][0] == '-')) return std::string();
  return args_[next];
}

}  // namespace varnel
