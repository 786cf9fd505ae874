// What the program's entry needs of a bot, and nothing more: the entry creates one, sets its test
// mode, starts it, names it in the closing line and frees it. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace varnel {

class TEntryBot {
 public:
  // Stops a running bot before it is freed.
  virtual ~TEntryBot() = default;

  // REQUIRES: before Start. In test mode the bot stores its orders but sends none.
  virtual void SetTestMode(bool test_mode) = 0;
  // The bot's registered name.
  virtual std::string Name() const = 0;
  // Throws an exception carrying a message when the bot cannot start.
  virtual void Start() = 0;
  // Stops a running bot; freeing it afterwards only frees it. The entry calls it after its main
  // loop, so that it can still ask for the exit status the stop leaves.
  virtual void Shutdown() {}
  // The exit status the bot asks for: 0, or kExitRowLost once another process has taken its row.
  virtual int ExitStatus() const { return 0; }
};

// The status of a process whose bot another process took over: it has said so on standard error.
inline constexpr int kExitRowLost = 217;

// Creates a bot. A negative id asks for registration from the other arguments; otherwise the stored
// bot with that id is loaded. Throws an exception carrying a message when it fails.
using TBotFactory = std::function<std::unique_ptr<TEntryBot>(
    std::int32_t bot_id, const std::string& market_type, const std::string& sport_id,
    std::int16_t wallet, const std::string& name)>;

}  // namespace varnel
