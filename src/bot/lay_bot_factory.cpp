/*
 * Keeps the concrete bot class out of the header: callers get an owning TEntryBot pointer, and a
 * constructor's exception reaches them.
 */
#include "bot/lay_bot_factory.h"

#include "bot/bot_lay207.h"

namespace varnel {

std::unique_ptr<TEntryBot> CreateBotLay207(std::int32_t bot_id, const std::string& market_type,
                                           const std::string& sport_id, std::int16_t wallet,
                                           const std::string& name) {
  return std::make_unique<TBotLay207>(bot_id, market_type, sport_id, wallet, name);
}

}  // namespace varnel
