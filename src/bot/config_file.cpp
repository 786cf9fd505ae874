#include "bot/config_file.h"

#include <cmath>
#include <fstream>
#include <stdexcept>

namespace varnel {

nlohmann::json ReadConfigFile(const std::string& path) {
  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file.is_open()) {
    throw std::runtime_error("Unable to open file \"" + path + "\"");
  }
  nlohmann::json config;
  bool parsed = false;
  try {
    // The stream form parses one value and leaves whatever follows it unread.
    file >> config;
    parsed = true;
  } catch (const nlohmann::json::exception&) {
    // The parser's own text is of no use to whoever edits the file; the message below names it.
  }
  if (!parsed || !config.is_object()) {
    throw std::runtime_error("Error reading config file " + path);
  }
  return config;
}

std::string ConfigString(const nlohmann::json& config, std::string_view key,
                         const std::string& fallback) {
  const auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

namespace {

std::int32_t Low32Bits(std::uint64_t value) {
  return static_cast<std::int32_t>(value);
}

// The low 32 bits of the integer nearest to `value`, ties to even. fmod is exact, so this holds for
// every finite double, also far beyond the 64-bit range.
std::int32_t RoundToLow32Bits(double value) {
  const double rounded = std::nearbyint(value);  // the default rounding mode: ties to even
  double low = std::fmod(rounded, 4294967296.0);
  if (low < 0) low += 4294967296.0;
  return Low32Bits(static_cast<std::uint64_t>(low));
}

}  // namespace

std::int32_t ConfigInt32(const nlohmann::json& config, std::string_view key,
                         std::int32_t fallback) {
  const auto it = config.find(key);
  if (it == config.end()) return fallback;
  if (it->is_number_unsigned()) return Low32Bits(it->get<std::uint64_t>());
  if (it->is_number_integer()) {
    return Low32Bits(static_cast<std::uint64_t>(it->get<std::int64_t>()));
  }
  if (it->is_number_float()) return RoundToLow32Bits(it->get<double>());
  return fallback;
}

void CheckIntervals(std::int32_t wallet_update_interval, std::int32_t bot_run_interval,
                    const std::string& file_name) {
  if (wallet_update_interval < 1) {
    throw std::runtime_error("WalletUpdateInterval must be at least 1 second in config file " +
                             file_name);
  }
  if (bot_run_interval < 1) {
    throw std::runtime_error("BotRunInterval must be at least 1 second in config file " +
                             file_name);
  }
}

}  // namespace varnel
