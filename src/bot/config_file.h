// The bot's JSON configuration file: database connection, the two intervals, exchange credentials.
//
// The file is read when the bot is created and again at each login; every key that is missing or of
// another JSON type keeps its default. Main thread only (ConfigFileName is a plain global).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bot/config_file_name.h"

namespace varnel {

// Parses the file at `path` and returns its top-level object. Text after the first JSON value is
// not looked at. Throws std::runtime_error with "Unable to open file "<path>"" when the file cannot
// be opened, and with "Error reading config file <path>" when it is empty, not JSON or not an
// object.
nlohmann::json ReadConfigFile(const std::string& path);

// The string under `key`; `fallback` when the key is missing or holds no JSON string.
std::string ConfigString(const nlohmann::json& config, std::string_view key,
                         const std::string& fallback);

// The number under `key` as a signed 32-bit value: a fraction is rounded to the nearest integer,
// halves to the even neighbour, and only the low 32 bits of the integer are kept. `fallback` when
// the key is missing or holds no JSON number.
std::int32_t ConfigInt32(const nlohmann::json& config, std::string_view key, std::int32_t fallback);

// Refuses intervals below one second: the bot would log in and then never run its cycle or refresh
// the wallet. Throws std::runtime_error naming the key and `file_name`.
void CheckIntervals(std::int32_t wallet_update_interval, std::int32_t bot_run_interval,
                    const std::string& file_name);

}  // namespace varnel
