#include "bot/varnel207.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "bot/config_file_name.h"
#include "bot/subsystems.h"
#include "bot/usage_text.h"
#include "common/main_thread.h"
#include "common/stop_request.h"
#include "common/text_utils.h"

namespace varnel {

namespace {

std::atomic<TVarnel207*> application{nullptr};

// Decimal digits with an optional sign, nothing else, within [low, high].
std::optional<std::int64_t> ParseInteger(std::string_view text, std::int64_t low,
                                         std::int64_t high) {
  // from_chars takes a "-" but no "+"; one sign of either kind, never two.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return std::nullopt;
  }
  if (text.empty() || text[0] == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

std::string TrimmedOption(const TCommandLine& options, char letter, std::string_view long_name) {
  return Trim(options.GetOptionValue(letter, long_name).value_or(std::string()));
}

std::string ExecutableFileName() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.filename().string();
}

// The report of an error that ended the start, in the form of an uncaught error: where it stopped,
// its kind and message, the call trace and an empty line.
void ReportFailedStart(const std::exception& error) {
  std::cerr << "An unhandled exception occurred while starting the bot (TVarnel.Start):\n"
            << "Exception: " << error.what() << "\n";
  void* frames[64];
  int count = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, count);
  for (int i = 0; i < count; ++i) {
    std::cerr << "  $" << frames[i];
    if (symbols != nullptr) std::cerr << "  " << symbols[i];
    std::cerr << "\n";
  }
  std::free(symbols);
  std::cerr << "\n";
  std::cerr.flush();
}

}  // namespace

TVarnel207* Application = nullptr;

// A bot whose start failed is deliberately never freed: freeing it would clear the row that the
// failed start wrote, and the row must show what happened. Kept reachable from a global with
// external linkage so that leak checkers do not take it for a lost object.
TEntryBot* AbandonedBot = nullptr;

TVarnel207::TVarnel207(std::vector<std::string> args, TBotFactory factory, std::ostream& out)
    : options_(std::move(args)), factory_(std::move(factory)), out_(out) {}

bool TVarnel207::ProcessInfoOptions() {
  if (options_.HasOption('h', "help")) {
    std::string usage(kUsageText);
    usage.replace(usage.find("%s"), 2, ExecutableFileName());
    out_ << usage << "\n";
    return true;
  }
  if (options_.HasOption('v', "version")) {
    out_ << kVersionText << "\n";
    return true;
  }
  return false;
}

void TVarnel207::CreateBotById(const std::string& arg) {
  Bot.reset();
  std::optional<std::int64_t> id = ParseInteger(arg, INT32_MIN, INT32_MAX);
  if (!id) {
    out_ << "Invalid bot ID: " << arg << "\n";
    exit_status_ = kExitBadCommandLine;
    return;
  }
  try {
    Bot = factory_(static_cast<std::int32_t>(*id), "", "1", 1, "");
  } catch (const std::exception& error) {
    out_ << error.what() << "\n";
    exit_status_ = kExitFailedCreation;
  }
}

void TVarnel207::CreateBotFromOptions() {
  Bot.reset();
  const std::string market = TrimmedOption(options_, 'm', "market");
  if (market.empty()) {
    out_ << "Market type (-m) is not specified.\n";
    exit_status_ = kExitBadCommandLine;
    return;
  }
  std::string sport = TrimmedOption(options_, 's', "sportID");
  if (sport.empty()) {
    sport = "1";
  } else if (!ParseInteger(sport, INT32_MIN, INT32_MAX)) {
    out_ << "Invalid sport BF_ID: " << sport << "\n";
    exit_status_ = kExitBadCommandLine;
    return;
  }
  const std::string wallet_text = TrimmedOption(options_, 'w', "wallet");
  std::int64_t wallet = 1;
  if (!wallet_text.empty()) {
    std::optional<std::int64_t> parsed = ParseInteger(wallet_text, 1, 2);
    if (!parsed) {
      out_ << "Invalid wallet ID: " << wallet_text << "\n";
      exit_status_ = kExitBadCommandLine;
      return;
    }
    wallet = *parsed;
  }
  const std::string name = TrimmedOption(options_, 'n', "name");
  try {
    Bot = factory_(-1, market, sport, static_cast<std::int16_t>(wallet), name);
  } catch (const std::exception& error) {
    out_ << error.what() << "\n";
    exit_status_ = kExitFailedCreation;
  }
}

void TVarnel207::DoRun() {
  MainThreadQueue::Instance().Serve(std::chrono::milliseconds(10000));
}

void TVarnel207::HandleException(const std::exception& error) {
  exit_status_ = 0;
  out_ << error.what() << "\n";
  Terminate();
}

bool TVarnel207::Terminated() const {
  return terminated_.load() || StopRequested();
}

void TVarnel207::RunMainLoop() {
  do {
    try {
      DoRun();
    } catch (const std::exception& error) {
      HandleException(error);
    }
  } while (!Terminated());
}

void SignalHandler(int /*signal*/) {
  RequestStop();
  TVarnel207* app = application.load();
  if (app != nullptr) app->Terminate();
}

void InstallSignalHandlers() {
  for (int signal : kTerminationSignals) {
    struct sigaction action {};
    action.sa_handler = SignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(signal, &action, nullptr);
  }
}

int ApplicationMain(int argc, char** argv, const TBotFactory& factory) {
  // Released in reverse order when this returns, the scheduler thread last.
  TSubsystems subsystems;

  TVarnel207 app(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), factory,
                 std::cout);
  Application = &app;
  application.store(&app);
  struct ApplicationGone {
    ~ApplicationGone() {
      application.store(nullptr);
      Application = nullptr;
    }
  } application_gone;

  if (app.ProcessInfoOptions()) return app.ExitStatus();

  const TCommandLine& options = app.Options();
  if (options.HasOption('c', "config")) {
    std::filesystem::path path(TrimmedOption(options, 'c', "config"));
    ConfigFileName = std::filesystem::absolute(path).lexically_normal().string();
  }
  if (options.HasOption('b', "bot")) {
    app.CreateBotById(TrimmedOption(options, 'b', "bot"));
  } else {
    app.CreateBotFromOptions();
  }
  if (!app.Bot) return app.ExitStatus();

  InstallSignalHandlers();
  if (options.HasOption('t', "test")) app.Bot->SetTestMode(true);
  const std::string closing_line = "Bot " + app.Bot->Name() + " is now gracefully shuts down";
  try {
    app.Bot->Start();
  } catch (const std::exception& error) {
    std::cout.flush();
    if (const int status = app.Bot->ExitStatus(); status != 0) {
      // Another process took the row over during the start; the bot has said so.
      app.Bot.reset();
      return status;
    }
    if (StopRequested()) {
      // A stop signal ended the start, which gave the row back: as after any signal.
      std::cout << closing_line << std::endl;
      app.Bot.reset();
      return app.ExitStatus();
    }
    ReportFailedStart(error);
    AbandonedBot = app.Bot.release();
    return kExitFailedStart;
  }

  app.RunMainLoop();
  const bool row_lost = app.Bot->ExitStatus() != 0;
  if (!row_lost) std::cout << closing_line << std::endl;
  app.Bot->Shutdown();
  const int bot_status = app.Bot->ExitStatus();
  app.Bot.reset();
  return bot_status != 0 ? bot_status : app.ExitStatus();
}

}  // namespace varnel
