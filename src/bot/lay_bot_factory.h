// Creates the program's bot: the lay strategy over the bot base.
#pragma once

#include "bot/entry_bot.h"

namespace varnel {

std::unique_ptr<TEntryBot> CreateBotLay207(std::int32_t bot_id, const std::string& market_type,
                                           const std::string& sport_id, std::int16_t wallet,
                                           const std::string& name);

}  // namespace varnel
