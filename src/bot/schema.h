// The bot's database schema: tables, the order reference sequence, the wallet-sharing trigger
// functions and the seed rows. Compiled into the program from schema.sql, so that the script the
// program runs is always the one it was built with. Immutable; any thread.
#pragma once

#include <string_view>

namespace varnel {

extern const std::string_view kSchemaSql;

}  // namespace varnel
