// The program's entry: command line, bot creation, signals and the main loop.
//
// `TVarnel207` is the application object: it reads the options, creates the one bot through the
// factory it is given, starts it and then serves the calls that other threads hand to the main
// thread until a termination signal sets the stop flag. Main thread only, except SignalHandler.
#pragma once

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bot/command_line.h"
#include "bot/entry_bot.h"

namespace varnel {

// Exit statuses besides 0.
inline constexpr int kExitFailedCreation = 1;
inline constexpr int kExitBadCommandLine = 2;
inline constexpr int kExitFailedStart = 217;

class TVarnel207 {
 public:
  TVarnel207(std::vector<std::string> args, TBotFactory factory, std::ostream& out);

  // Writes the usage or the version text when asked; true when it wrote one.
  bool ProcessInfoOptions();
  // Loads the stored bot `arg` names; leaves Bot null and says why when it cannot.
  void CreateBotById(const std::string& arg);
  // Registers or loads the bot the options describe; leaves Bot null and says why when it cannot.
  void CreateBotFromOptions();
  // One step of the main loop: serves handed-over calls for up to 10 s.
  void DoRun();
  // An error escaped a step: report it and stop.
  void HandleException(const std::exception& error);
  // Runs DoRun until the stop flag is set; at least one step runs.
  void RunMainLoop();

  void Terminate() { terminated_.store(true); }
  // The stop flag, or a stop requested elsewhere (a bot that lost its row asks for one).
  bool Terminated() const;

  const TCommandLine& Options() const { return options_; }
  int ExitStatus() const { return exit_status_; }

  std::unique_ptr<TEntryBot> Bot;

 private:
  TCommandLine options_;
  TBotFactory factory_;
  std::ostream& out_;
  int exit_status_ = 0;
  // Set by the signal handler on whatever thread the signal lands on.
  std::atomic<bool> terminated_{false};
  static_assert(std::atomic<bool>::is_always_lock_free,
                "the signal handler needs a lock-free flag");
};

// The one application object; the signal handler reaches the stop flag through it.
extern TVarnel207* Application;
// The bot of a failed start, which is kept, never freed, until the process ends.
extern TEntryBot* AbandonedBot;

void InstallSignalHandlers();
void SignalHandler(int signal);

// The process's main routine: returns the exit status.
int ApplicationMain(int argc, char** argv, const TBotFactory& factory);

}  // namespace varnel
