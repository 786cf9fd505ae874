#include "bot/lay_bot_factory.h"

#include <stdexcept>

namespace varnel {

std::unique_ptr<TEntryBot> CreateBotLay207(std::int32_t, const std::string&, const std::string&,
                                           std::int16_t, const std::string&) {
  // The betting bot is not part of this build yet; say so rather than pretend to run one.
  throw std::runtime_error("This build has no betting bot yet: nothing was started.");
}

}  // namespace varnel
