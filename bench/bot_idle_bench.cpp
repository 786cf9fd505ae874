// What the real program costs while it waits, and how quickly it acts once it may bet: the built
// varnel207 runs as a child process against the fake exchange (verified TLS on loopback) and the
// test run's PostgreSQL server, in a database of its own that the program creates at its first
// start.
//
//   idle:  nothing to bet (listEvents answers []) for a window of S seconds: the child's CPU time
//          (utime + stime from /proc/<pid>/stat, before and after the window) scaled to a minute,
//          and its peak resident memory (VmHWM from /proc/<pid>/status, read before SIGTERM).
//   order: a bot with one parameter row, one event with one market at a time (a new one once its
//          order has arrived, N in all), and a balance that gives the bot an allocation: the time
//          from the start of the cycle that reads the allocation to the arrival of the placeOrders
//          request at the fake exchange, and the database round trips from that start to the
//          stored bet id, less those of a cycle that places nothing; medians over the N orders.
//
// Round trips are counted by a small TCP relay that the child reaches instead of the server (its
// PGPORT points at the relay): every Sync or simple Query message the client sends ends one round
// trip of libpq, which waits for the server's answer before it sends more. The server's own counters
// were no good here: pg_stat_statements needs a server restart with a preloaded library,
// pg_stat_database counts transactions rather than statements, and a statement log needs a cluster
// of its own; the relay sees exactly what the program sends, with the time it was sent on the same
// clock as the fake exchange's handlers. It adds one loopback hop to every round trip.
//
//   bot_idle_bench [--idle-seconds S] [--orders N] [--program PATH] [--verbose]
//
// --verbose lists the statements of the cycle that placed the first order.
//
// PATH defaults to src/bot/varnel207 of the build that holds this program. Needs the environment of
// the test run's server (VARNEL_TEST_PGHOST, VARNEL_TEST_PGPORT, VARNEL_TEST_PGUSER).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/fake_exchange.h"
#include "support/pg_test_database.h"
#include "support/test_ca.h"

namespace varnel {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testing::Call;
using testing::ChildProcess;
using testing::FakeExchange;
using testing::Reply;

[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "bot_idle_bench: %s\n", text.c_str());
  std::exit(1);
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// ---------------------------------------------------------------------------------------------
// The relay between the program and the PostgreSQL server.

struct Statement {
  Clock::time_point at;  // when the message that ends the round trip reached the relay
  int connection = 0;
  std::string sql;  // the text of the last Parse (or of the Query) before it
};

class PgRelay {
 public:
  PgRelay(const std::string& host, const std::string& port) : host_(host), port_(port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) Die("relay: socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      Die("relay: cannot listen on loopback");
    }
    port_number_ = ntohs(address.sin_port);
    if (pipe2(wake_, O_CLOEXEC) != 0) Die("relay: pipe failed");
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~PgRelay() {
    stopping_ = true;
    const char byte = 0;
    if (write(wake_[1], &byte, 1) < 0) {
      // The acceptor then stays in poll; shutting the listener down below still ends it.
    }
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (const int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& pump : pumps_) pump.join();
    for (const int fd : all_fds_) close(fd);
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
  }

  std::string Port() const { return std::to_string(port_number_); }

  std::vector<Statement> Statements() const {
    std::lock_guard<std::mutex> guard(lock_);
    return statements_;
  }

 private:
  // The client's side of the protocol, as far as round trips go: the untyped start-up packets
  // first (an SSL or GSS request is followed by another one), then typed messages.
  struct ClientStream {
    std::string buffer;
    bool started = false;
    std::string parsed_sql;
  };

  int ConnectUpstream() const {
    int fd = -1;
    if (!host_.empty() && host_[0] == '/') {
      // A socket folder, as libpq names it.
      fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string path = host_ + "/.s.PGSQL." + port_;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
      }
      return fd;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host_.empty() ? "127.0.0.1" : host_.c_str(), port_.c_str(), &hints, &found) !=
        0) {
      return -1;
    }
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
      if (fd >= 0) close(fd);
      fd = -1;
    }
    freeaddrinfo(found);
    if (fd >= 0) NoDelay(fd);
    return fd;
  }

  // Small messages one at a time: without this, Nagle's algorithm against the peer's delayed
  // acknowledgement would add tens of milliseconds to a round trip.
  static void NoDelay(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  void Accept() {
    int connection = 0;
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (stopping_) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      NoDelay(client);
      const int server = ConnectUpstream();
      if (server < 0) {
        close(client);
        continue;
      }
      const int number = ++connection;
      std::lock_guard<std::mutex> guard(lock_);
      open_fds_.insert(open_fds_.end(), {client, server});
      all_fds_.insert(all_fds_.end(), {client, server});
      pumps_.emplace_back([this, client, server, number] { Pump(client, server, number, true); });
      pumps_.emplace_back([this, client, server, number] { Pump(server, client, number, false); });
    }
  }

  // Copies one direction until it ends; the client's direction is read for round trips on the way.
  void Pump(int from, int to, int connection, bool from_client) {
    ClientStream stream;
    char chunk[65536];
    for (;;) {
      const ssize_t got = read(from, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      const Clock::time_point now = Clock::now();
      if (from_client) Inspect(stream, std::string_view(chunk, static_cast<std::size_t>(got)), now,
                               connection);
      std::size_t sent = 0;
      while (sent < static_cast<std::size_t>(got)) {
        const ssize_t n = write(to, chunk + sent, static_cast<std::size_t>(got) - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      if (sent < static_cast<std::size_t>(got)) break;
    }
    // The other direction learns of the end too.
    shutdown(to, SHUT_WR);
    shutdown(from, SHUT_RD);
  }

  static std::uint32_t Int32At(const std::string& buffer, std::size_t at) {
    std::uint32_t value;
    std::memcpy(&value, buffer.data() + at, 4);
    return ntohl(value);
  }

  void Inspect(ClientStream& stream, std::string_view data, Clock::time_point now,
               int connection) {
    stream.buffer.append(data);
    for (;;) {
      std::string& b = stream.buffer;
      if (!stream.started) {
        if (b.size() < 8) return;
        const std::uint32_t length = Int32At(b, 0);
        if (b.size() < length) return;
        const std::uint32_t code = Int32At(b, 4);
        // SSLRequest and GSSENCRequest are answered with one byte and followed by the real
        // start-up packet; anything else is the start-up packet itself.
        if (code != 80877103 && code != 80877104) stream.started = true;
        b.erase(0, length);
        continue;
      }
      if (b.size() < 5) return;
      const std::size_t total = 1 + Int32At(b, 1);
      if (b.size() < total) return;
      const char type = b[0];
      const std::string body = b.substr(5, total - 5);
      b.erase(0, total);
      if (type == 'P') {
        // Parse: statement name, then the query text.
        const std::size_t name_end = body.find('\0');
        if (name_end != std::string::npos) {
          stream.parsed_sql = body.substr(name_end + 1, body.find('\0', name_end + 1) - name_end - 1);
        }
      } else if (type == 'Q' || type == 'S') {
        Statement statement;
        statement.at = now;
        statement.connection = connection;
        statement.sql = type == 'Q' ? body.substr(0, body.find('\0')) : stream.parsed_sql;
        std::lock_guard<std::mutex> guard(lock_);
        statements_.push_back(std::move(statement));
      }
    }
  }

  std::string host_;
  std::string port_;
  int listener_ = -1;
  int port_number_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex lock_;
  std::vector<Statement> statements_;  // guarded by lock_
  std::vector<std::thread> pumps_;     // guarded by lock_ while the acceptor runs
  std::vector<int> open_fds_;          // guarded by lock_
  std::vector<int> all_fds_;           // guarded by lock_
};

// ---------------------------------------------------------------------------------------------
// The child as the kernel sees it.

// The pid of this process's child running `name`: ChildProcess keeps its own to itself.
pid_t FindChild(const std::string& name) {
  const pid_t self = getpid();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == self && line.substr(open + 1, close - open - 1) == name) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

// utime + stime of the whole process (every thread, living or ended), in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) Die("cannot read /proc/" + std::to_string(pid) + "/stat");
  // Fields after the command's closing parenthesis start at the state, field 3; utime is 14.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 14; ++i) rest >> field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Vm...:" line of /proc/<pid>/status, in KiB.
long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// The scene: the fake exchange, the relay, the database and the configuration files.

std::string IsoUtc(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &parts);
  return text;
}

// Event `k` of the order phase has one market, whose id ends in k, and runners of its own: every
// order then costs what an order on a market never seen before costs.
std::string MarketId(int k) {
  return "1.2190" + std::to_string(100000 + k);
}

json EventJson(int k) {
  static const std::string open = IsoUtc(std::chrono::system_clock::now() + std::chrono::hours(2));
  return {{"id", std::to_string(31900000 + k)},
          {"name", "Benchfield " + std::to_string(k) + " v Markham"},
          {"countryCode", "GB"},
          {"timezone", "GMT"},
          {"openDate", open}};
}

json MarketJson(int k) {
  json runners = json::array();
  const int first = 4190000 + 10 * k;
  const std::vector<std::pair<int, std::string>> names = {
      {first, "Benchfield " + std::to_string(k)}, {first + 1, "Markham"}, {first + 2, "The Draw"}};
  int priority = 1;
  for (const auto& [id, name] : names) {
    runners.push_back(
        {{"selectionId", id}, {"runnerName", name}, {"handicap", 0.0}, {"sortPriority", priority++}});
  }
  return {{"marketId", MarketId(k)},
          {"marketName", "Match Odds"},
          {"marketStartTime", EventJson(k)["openDate"]},
          {"totalMatched", 0.0},
          {"event", EventJson(k)},
          {"runners", runners}};
}

// The balance the fake reports: with the wallet's default reserve and unit this gives a waiting bot
// an allocation of many events at a liability of 10 each.
json FundsJson() {
  return {{"availableToBetBalance", 10000.0}, {"exposure", 0.0},    {"retainedCommission", 0.0},
          {"exposureLimit", -10000.0},        {"discountRate", 0.0}, {"pointsBalance", 0},
          {"wallet", "UK"}};
}

struct Scene {
  FakeExchange fake;
  testing::PgServer server = testing::TestPgServer();
  PgRelay relay{server.host, server.port};
  std::string database = testing::UniqueDatabaseName("varnel_bench");
  std::string dir;
  std::string program;

  // What the fake lists: nothing while `current` is -1 or has reached `events`, else event
  // `current`, which moves on once its order has arrived.
  std::mutex lock;
  int current = -1;                                         // guarded by lock
  int events = 0;                                           // guarded by lock
  std::map<int, Clock::time_point> markets_sent;            // guarded by lock; first reply each
  std::map<int, Clock::time_point> order_arrived;           // guarded by lock; first order each

  explicit Scene(std::string program_path) : program(std::move(program_path)) {
    char pattern[] = "/tmp/varnel-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) Die("mkdtemp failed");
    dir = pattern;
    std::filesystem::create_directories(dir + "/no-certs");

    fake.On("SportsAPING/v1.0/listEvents", [this](const Call&) {
      std::lock_guard<std::mutex> guard(lock);
      if (current < 0 || current >= events) return Reply::Result(json::array());
      return Reply::Result(json::array({{{"event", EventJson(current)}, {"marketCount", 1}}}));
    });
    fake.On("SportsAPING/v1.0/listMarketCatalogue", [this](const Call&) {
      std::lock_guard<std::mutex> guard(lock);
      if (current < 0 || current >= events) return Reply::Result(json::array());
      // The reply leaves as soon as this returns.
      markets_sent.try_emplace(current, Clock::now());
      return Reply::Result(json::array({MarketJson(current)}));
    });
    fake.On("AccountAPING/v1.0/getAccountFunds",
            [](const Call&) { return Reply::Result(FundsJson()); });
    fake.On("SportsAPING/v1.0/placeOrders", [this](const Call& call) {
      const Clock::time_point now = Clock::now();
      const std::string market = call.params.value("marketId", "");
      std::lock_guard<std::mutex> guard(lock);
      for (int k = 0; k < events; ++k) {
        if (market != MarketId(k)) continue;
        order_arrived.try_emplace(k, now);
        if (current == k) current = k + 1;
      }
      return Reply::Result(
          {{"customerRef", call.params.value("customerRef", "")},
           {"status", "SUCCESS"},
           {"marketId", market},
           {"instructionReports",
            {{{"status", "SUCCESS"},
              {"betId", std::to_string(318000000000LL + static_cast<long long>(order_arrived.size()))},
              {"placedDate", IsoUtc(std::chrono::system_clock::now())},
              {"averagePriceMatched", 0.0},
              {"sizeMatched", 0.0}}}}});
    });
  }

  ~Scene() {
    try {
      testing::DropDatabase(database);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "bot_idle_bench: database %s left behind: %s\n", database.c_str(),
                   error.what());
    }
    std::filesystem::remove_all(dir);
  }

  // A configuration file for the fake's credentials and this scene's database.
  std::string WriteConfig(const std::string& file, int wallet_update_interval) const {
    const std::string path = dir + "/" + file;
    std::ofstream(path) << json{{"DBHostName", "127.0.0.1"},
                                {"DBName", database},
                                {"DBUser", server.user},
                                {"DBPass", ""},
                                {"WalletUpdateInterval", wallet_update_interval},
                                {"BotRunInterval", 1},
                                {"BFAppKey", "bot-app-key"},
                                {"BFUser", "bot-user"},
                                {"BFPass", "bot-password"}}
                               .dump(2);
    return path;
  }

  std::unique_ptr<ChildProcess> Start(const std::string& config,
                                      const std::vector<std::string>& options) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-c", config});
    return std::make_unique<ChildProcess>(
        program, args,
        std::map<std::string, std::string>{
            {"VARNEL_UK_API_HOST", fake.Host()},
            {"VARNEL_AU_API_HOST", fake.Host()},
            {"VARNEL_IDENTITY_HOST", fake.Host()},
            {"SSL_CERT_FILE", testing::TestCA::Instance().ca_cert},
            {"SSL_CERT_DIR", dir + "/no-certs"},
            {"PGPORT", relay.Port()},
            {"PGUSER", server.user},
            // Plain text to the relay, so that it can read the messages; no negotiation packets.
            {"PGSSLMODE", "disable"},
            {"PGGSSENCMODE", "disable"}});
  }
};

void WaitStarted(ChildProcess& child, const std::string& what) {
  if (!child.WaitForStdout(" started", std::chrono::seconds(60))) {
    child.Signal(SIGTERM);
    child.Wait(std::chrono::seconds(10));
    Die(what + ": the program did not start.\nstdout:\n" + child.Stdout() + "\nstderr:\n" +
        child.Stderr());
  }
}

void Stop(ChildProcess& child, const std::string& what) {
  child.Signal(SIGTERM);
  const std::optional<int> status = child.Wait(std::chrono::seconds(120));
  if (!status) Die(what + ": the program did not end within 120 s of SIGTERM");
  if (*status != 0) {
    std::fprintf(stderr, "bot_idle_bench: %s: exit status %d\nstdout:\n%s\nstderr:\n%s\n",
                 what.c_str(), *status, child.Stdout().c_str(), child.Stderr().c_str());
  }
}

// ---------------------------------------------------------------------------------------------
// Reading the relay's statements.

bool SameConnection(const std::vector<Statement>& all, std::size_t a, std::size_t b) {
  return a < all.size() && b < all.size() && all[a].connection == all[b].connection;
}

// A cycle begins by reading the bot's row afresh (so does the start, once): the BEGIN of that
// read, when it has one, or the read itself.
bool IsCycleStart(const std::vector<Statement>& all, std::size_t i) {
  const auto reads_bot = [&](std::size_t at) {
    return at < all.size() && all[at].sql.rfind("select * from bots", 0) == 0;
  };
  if (all[i].sql == "BEGIN") return reads_bot(i + 1) && SameConnection(all, i, i + 1);
  return reads_bot(i) && (i == 0 || all[i - 1].sql != "BEGIN" || !SameConnection(all, i - 1, i));
}

// The wallet's refresh runs on a timer of its own and may fall into any cycle's span: its
// statements, with the BEGIN and COMMIT right around them.
bool IsWalletWork(const std::vector<Statement>& all, std::size_t i) {
  const auto wallet = [&](std::size_t at) {
    return at < all.size() && all[at].sql.find("wallets") != std::string::npos;
  };
  if (wallet(i)) return true;
  if (all[i].sql == "BEGIN") return wallet(i + 1) && SameConnection(all, i, i + 1);
  if (all[i].sql == "COMMIT") return i > 0 && wallet(i - 1) && SameConnection(all, i - 1, i);
  return false;
}

// The cycles that start in [from, to): when each starts, and the round trips of each whole one
// (up to the next start), the wallet's refresh left out.
struct Cycles {
  std::vector<Clock::time_point> starts;
  std::vector<double> trips;
};

Cycles FindCycles(const std::vector<Statement>& all, std::size_t from, std::size_t to) {
  Cycles cycles;
  double count = 0;
  for (std::size_t i = from; i < to; ++i) {
    if (IsCycleStart(all, i)) {
      if (!cycles.starts.empty()) cycles.trips.push_back(count);
      cycles.starts.push_back(all[i].at);
      count = 0;
    }
    if (!IsWalletWork(all, i)) ++count;
  }
  return cycles;
}

std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  if (text.size() > 110) text = text.substr(0, 107) + "...";
  return text;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// ---------------------------------------------------------------------------------------------

struct Options {
  double idle_seconds = 60;
  int orders = 5;
  std::string program;
  bool verbose = false;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--idle-seconds" && i + 1 < argc) {
      options.idle_seconds = std::atof(argv[++i]);
    } else if (arg == "--orders" && i + 1 < argc) {
      options.orders = std::atoi(argv[++i]);
    } else if (arg == "--program" && i + 1 < argc) {
      options.program = argv[++i];
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else {
      Die("usage: bot_idle_bench [--idle-seconds S] [--orders N] [--program PATH] [--verbose]");
    }
  }
  if (options.idle_seconds <= 0) Die("--idle-seconds wants a positive number");
  if (options.orders < 1) Die("--orders wants at least 1");
  if (options.program.empty()) {
    // This program sits in <build>/bench; the bot in <build>/src/bot.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    options.program = (self.parent_path().parent_path() / "src/bot/varnel207").string();
  }
  if (access(options.program.c_str(), X_OK) != 0) Die("no program at " + options.program);
  return options;
}

struct IdleFigures {
  double cpu_ms_per_minute = 0;
  double hwm_mib = 0;
  double rss_mib = 0;
  double trips_per_minute = 0;
  double trips_per_cycle = 0;
  double cycles_per_minute = 0;
  std::map<std::string, double> calls_per_minute;  // by method
};

IdleFigures MeasureIdle(Scene& scene, const std::string& config, const Options& options) {
  IdleFigures figures;
  auto child = scene.Start(config, {"-m", "MATCH_ODDS", "-n", "bench_idle"});
  WaitStarted(*child, "idle");
  const pid_t pid = FindChild(std::filesystem::path(options.program).filename().string());
  if (pid <= 0) Die("idle: cannot find the child's pid");
  // The start's own work (login, first listing, clean-up) stays out of the window.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::size_t calls0 = scene.fake.Calls().size();
  const std::size_t trips0 = scene.relay.Statements().size();
  const Clock::time_point t0 = Clock::now();
  const double cpu0 = CpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(options.idle_seconds));
  const double cpu1 = CpuSeconds(pid);
  const double window_s = std::chrono::duration<double>(Clock::now() - t0).count();
  figures.hwm_mib = static_cast<double>(StatusKiB(pid, "VmHWM")) / 1024.0;
  figures.rss_mib = static_cast<double>(StatusKiB(pid, "VmRSS")) / 1024.0;
  const std::vector<Statement> statements = scene.relay.Statements();
  const std::vector<Call> calls = scene.fake.Calls();
  Stop(*child, "idle");

  const double per_minute = 60.0 / window_s;
  figures.cpu_ms_per_minute = (cpu1 - cpu0) * 1000.0 * per_minute;
  figures.trips_per_minute = static_cast<double>(statements.size() - trips0) * per_minute;
  const Cycles cycles = FindCycles(statements, trips0, statements.size());
  figures.trips_per_cycle = Median(cycles.trips);
  if (cycles.starts.size() > 1) {
    figures.cycles_per_minute = static_cast<double>(cycles.starts.size() - 1) * 60.0 /
                                std::chrono::duration<double>(cycles.starts.back() -
                                                              cycles.starts.front())
                                    .count();
  }
  for (std::size_t i = calls0; i < calls.size(); ++i) ++figures.calls_per_minute[calls[i].method];
  for (auto& [method, count] : figures.calls_per_minute) count *= per_minute;
  return figures;
}

struct OrderSample {
  double from_cycle_ms = 0;    // the start of the cycle that read the allocation to the request
  double from_markets_ms = 0;  // the markets reply to the request
  double trips = 0;            // round trips from that cycle's start to the stored reply
  double before_request = 0;   // of them, sent before the request arrived
  std::size_t due = 0;         // the cycle's first statement
  std::size_t end = 0;         // past the reply's write (or the next cycle's first statement)
  Clock::time_point arrived;
};

int Run(const Options& options) {
  // The fake exchange and this process trust the test CA only; the child is told the same.
  testing::TrustTestCA();
  Scene scene(options.program);
  // The intervals of the README's example for the idle bot; for the order phase the wallet is
  // refreshed every second, so that each order gets its allocation soon (the time from the cycle
  // that reads it to the request does not depend on that).
  const std::string idle_config = scene.WriteConfig("idle.conf", 10);
  const std::string order_config = scene.WriteConfig("order.conf", 1);

  // First start: the program creates its database from the server's template1, which must have no
  // other session at that moment; the tests that do the same hold this lock too.
  double first_start_ms = 0;
  {
    testing::TTemplateDatabaseLock template_lock;
    const Clock::time_point t0 = Clock::now();
    auto child = scene.Start(idle_config, {"-m", "MATCH_ODDS", "-n", "bench_idle"});
    WaitStarted(*child, "first start");
    first_start_ms = Ms(Clock::now() - t0);
    Stop(*child, "first start");
  }

  const IdleFigures idle = MeasureIdle(scene, idle_config, options);

  // Orders: a bot of its own with one parameter row (lay at 1.5, one bet on the first runner).
  const std::string bot_id =
      testing::PgRun(scene.database,
                     "insert into bots (name, sport, market_type, wallet) values ('bench_order', 1, "
                     "(select id from market_types where name = 'MATCH_ODDS'), 1) returning id")
          .at(0)
          .at(0)
          .value();
  testing::PgRun(scene.database,
                 "insert into bot_params (bot, runner_idx, bet_side, bet_odds, bets) values (" +
                     bot_id + ", 0, false, 1.5, 1)");
  {
    std::lock_guard<std::mutex> guard(scene.lock);
    scene.current = 0;
    scene.events = options.orders;
  }
  const std::size_t order_trips0 = scene.relay.Statements().size();
  auto child = scene.Start(order_config, {"-m", "MATCH_ODDS", "-n", "bench_order"});
  WaitStarted(*child, "order");
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30 + 10 * options.orders);
  std::size_t placed = 0;
  while (Clock::now() < deadline && placed < static_cast<std::size_t>(options.orders)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> guard(scene.lock);
    placed = scene.order_arrived.size();
  }
  // A few more cycles: the last reply's write and the cycle boundary after it are wanted.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::vector<Statement> all = scene.relay.Statements();
  Stop(*child, "order");
  const std::string stored =
      testing::PgRun(scene.database,
                     "select count(*) || ' rows, ' || count(*) filter (where bf_id like '318%') || "
                     "' with their bet ids' from orders where bot = " + bot_id)
          .at(0)
          .at(0)
          .value_or("NULL");

  std::printf("first start: %.0f ms to create the database and start\n", first_start_ms);
  std::printf("idle: %.0f ms CPU per minute, peak RSS %.1f MiB\n", idle.cpu_ms_per_minute,
              idle.hwm_mib);
  std::printf("idle: over %.0f s: RSS at the end %.1f MiB; %.0f cycles, %.0f database round trips "
              "per minute (%.0f per cycle); exchange calls per minute:",
              options.idle_seconds, idle.rss_mib, idle.cycles_per_minute, idle.trips_per_minute,
              idle.trips_per_cycle);
  for (const auto& [method, count] : idle.calls_per_minute) {
    std::printf(" %s %.0f", method.substr(method.rfind('/') + 1).c_str(), count);
  }
  std::printf("\n");

  std::vector<OrderSample> samples;
  {
    std::lock_guard<std::mutex> guard(scene.lock);
    for (const auto& [k, arrived] : scene.order_arrived) {
      OrderSample sample;
      sample.arrived = arrived;
      sample.from_markets_ms = Ms(arrived - scene.markets_sent.at(k));
      samples.push_back(sample);
    }
  }
  if (samples.empty()) {
    std::printf("order: NONE - no placeOrders request within %d s of the start\n",
                30 + 10 * options.orders);
    std::fprintf(stderr, "stdout:\n%s\nstderr:\n%s\nstatements:\n", child->Stdout().c_str(),
                 child->Stderr().c_str());
    for (std::size_t i = order_trips0; i < all.size(); ++i) {
      std::fprintf(stderr, "  %4zu %s\n", i, OneLine(all[i].sql).c_str());
    }
    return 1;
  }
  // For each order, the cycle that read its allocation: the last cycle start before the request.
  // Its cost runs to the write of the order's reply (its bet id), which the exchange's answer
  // brings in after the cycle; the listing that follows a worked-off list is not the order's.
  for (OrderSample& sample : samples) {
    sample.due = sample.end = all.size();
    for (std::size_t i = order_trips0; i < all.size(); ++i) {
      if (!IsCycleStart(all, i)) continue;
      if (all[i].at > sample.arrived) {
        sample.end = i;
        break;
      }
      sample.due = i;
    }
    if (sample.due == all.size()) Die("order: no cycle start before a request");
    for (std::size_t i = sample.due; i < sample.end; ++i) {
      if (all[i].at > sample.arrived && all[i].sql.rfind("update orders set bf_id", 0) == 0) {
        sample.end = i + 1 < all.size() && all[i + 1].sql == "COMMIT" ? i + 2 : i + 1;
        break;
      }
    }
    sample.from_cycle_ms = Ms(sample.arrived - all[sample.due].at);
    for (std::size_t i = sample.due; i < sample.end; ++i) {
      if (IsWalletWork(all, i)) continue;
      ++sample.trips;
      if (all[i].at <= sample.arrived) ++sample.before_request;
    }
  }
  const auto median_of = [&](double OrderSample::*field) {
    std::vector<double> values;
    for (const OrderSample& sample : samples) values.push_back(sample.*field);
    return Median(values);
  };
  std::vector<double> latencies;
  for (const OrderSample& sample : samples) latencies.push_back(sample.from_cycle_ms);
  // A cycle that places nothing costs the same whatever the listing says: the idle bot's.
  const double plain_cycle = idle.trips_per_cycle;
  const double trips = median_of(&OrderSample::trips);
  std::printf("order: %.1f ms from due cycle to request, %.0f database round trips\n",
              Median(latencies), trips - plain_cycle);
  std::printf(
      "order: median of %zu orders (from due cycle: %.1f to %.1f ms); from the cycle's start to "
      "the stored bet id %.0f round trips, %.0f of them before the request, against %.0f of a "
      "plain cycle; %.0f ms from the markets reply to the request (waits for the allocation and "
      "the next cycle); stored: %s\n",
      samples.size(), *std::min_element(latencies.begin(), latencies.end()),
      *std::max_element(latencies.begin(), latencies.end()), trips,
      median_of(&OrderSample::before_request), plain_cycle,
      median_of(&OrderSample::from_markets_ms), stored.c_str());
  if (options.verbose) {
    const OrderSample& first = samples.front();
    std::printf("the cycle that placed the first order to its stored bet id (+ms from its start; wallet work marked w):\n");
    bool marked = false;
    for (std::size_t i = first.due; i < first.end; ++i) {
      if (!marked && all[i].at > first.arrived) {
        std::printf("  %8.2f -- the request arrives\n", Ms(first.arrived - all[first.due].at));
        marked = true;
      }
      std::printf("  %8.2f %s%s\n", Ms(all[i].at - all[first.due].at),
                  IsWalletWork(all, i) ? "w " : "  ", OneLine(all[i].sql).c_str());
    }
  }
  return 0;
}

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  try {
    return varnel::Run(varnel::ParseOptions(argc, argv));
  } catch (const std::exception& error) {
    varnel::Die(error.what());
  }
}
