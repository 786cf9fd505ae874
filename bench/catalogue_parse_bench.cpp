// A listMarketCatalogue reply read into result items, as an operation's run does once its last
// part has arrived: the reply text parsed and decoded to its "result" by the exchange's reply
// decoder, then one TBFMarket (with its event and runners) made and parsed for each element, with a
// market listing as owner that asked for the event, the start time and the runner descriptions.
// Timed from the reply text to the items; the items of a round are freed outside the timing.
//
//   catalogue_parse_bench [reply-file] [--rounds N]
//
// Without a file it reads a reply made in the shape of the exchange's real ones: 100 markets with
// long rules texts in their descriptions, 940 runners, dates with milliseconds and a zone letter,
// about 1.6 MB. The last line gives the median round:
//   catalogue: X ms per reply, Y MB/s, Z items/s
// where the items are the markets and their runners.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "exchange/bf_catalogue_items.h"
#include "exchange/bf_io.h"
#include "exchange/bf_listing_kinds.h"

namespace varnel {
namespace {

using Clock = std::chrono::steady_clock;

// A market's rules as the exchange writes them: HTML with escaped quotes, slashes and line breaks.
std::string RulesText(std::size_t length, int market) {
  static const char* const kParagraphs[] = {
      "<a href=\\\"https://example.invalid/rules\\\">Market information<\\/a><br><br>",
      "For further information please see <b>Rules &amp; Regs<\\/b>.\\n\\n",
      "Who will win this match? This market includes any extra time but excludes penalty "
      "shoot-outs. All bets stand regardless of changes to the venue of the match.\\n",
      "If the match is abandoned or postponed and not completed within three days of its "
      "scheduled start, all bets will be void, except those on markets that are unconditionally "
      "determined.<br>",
      "Customers should be aware that the actual start time of a match may differ from the time "
      "displayed; \\\"in-play\\\" betting becomes available once the match begins. \\u00a3 stakes "
      "are settled in your wallet's currency.\\n",
  };
  std::string text;
  text.reserve(length + 400);
  for (std::size_t i = static_cast<std::size_t>(market); text.size() < length; ++i) {
    text += kParagraphs[i % std::size(kParagraphs)];
  }
  return text;
}

std::string MakeReply() {
  constexpr int kMarkets = 100;
  constexpr std::size_t kRulesLength = 14900;
  std::string out = R"({"jsonrpc":"2.0","result":[)";
  for (int m = 0; m < kMarkets; ++m) {
    // Football's three outcomes, and fields of a horse race: 60 * 3 + 40 * 19 = 940 runners.
    const bool race = m % 5 >= 3;
    const int runners = race ? 19 : 3;
    const std::string id = std::to_string(234567890 + m * 7);
    const std::string event_id = std::to_string(33000000 + m);
    const std::string minute = std::to_string(10 + m % 50);
    const std::string date =
        "2026-12-17T" + std::to_string(12 + m % 10) + ":" + minute + ":00.000Z";
    if (m > 0) out += ',';
    out += R"({"marketId":"1.)" + id + R"(","marketName":")" +
           (race ? std::string("R") + std::to_string(m % 9 + 1) + " 2m4f Hcap Chs"
                 : std::string("Match Odds")) +
           R"(","marketStartTime":")" + date + R"(","description":{"persistenceEnabled":true,)" +
           R"("bspMarket":)" + (race ? "true" : "false") + R"(,"marketTime":")" + date +
           R"(","suspendTime":")" + date + R"(","bettingType":"ODDS","turnInPlayEnabled":true,)" +
           R"("marketType":")" + (race ? "WIN" : "MATCH_ODDS") +
           R"(","regulator":"MALTA LOTTERIES AND GAMBLING AUTHORITY","marketBaseRate":5.0,)" +
           R"("discountAllowed":true,"wallet":"UK wallet","rules":")" + RulesText(kRulesLength, m) +
           R"(","rulesHasDate":true,"priceLadderDescription":{"type":"CLASSIC"}},)" +
           R"("totalMatched":)" + std::to_string(m * 1234) + "." + std::to_string(m % 100) +
           R"(,"runners":[)";
    for (int r = 1; r <= runners; ++r) {
      if (r > 1) out += ',';
      const std::string name =
          race ? "Horse Name Number " + std::to_string(r)
               : (r == 3 ? std::string("The Draw") : "Team " + std::to_string(m * 2 + r));
      out += R"({"selectionId":)" + std::to_string(10000000 + m * 31 + r) + R"(,"runnerName":")" +
             name + R"(","handicap":0.0,"sortPriority":)" + std::to_string(r) + "}";
    }
    out += R"(],"eventType":{"id":")" + std::string(race ? "7" : "1") + R"(","name":")" +
           (race ? "Horse Racing" : "Soccer") + R"("},"competition":{"id":"10932509",)" +
           R"("name":"English Premier League"},"event":{"id":")" + event_id + R"(","name":")" +
           (race ? "Kempton 17th Dec" : "Team A v Team B") +
           R"(","countryCode":"GB","timezone":"Europe/London","venue":"Kempton","openDate":")" +
           date + R"("}})";
  }
  out += R"(],"id":1})";
  return out;
}

struct TRound {
  double ms = 0;
  std::size_t items = 0;
};

// One reply to items; the items stay in `markets` until the caller frees them.
TRound ReadReply(TBFio& io, TBFListMarket& owner,
                 std::vector<std::unique_ptr<TBFMarket>>& markets) {
  const Clock::time_point start = Clock::now();
  if (!io.ParseJSON()) {
    std::fprintf(stderr, "the reply does not decode: %s\n", io.ErrorMessage.c_str());
    std::exit(1);
  }
  simdjson::dom::array elements;
  if (io.JSON->Value().get(elements) != simdjson::SUCCESS) {
    std::fprintf(stderr, "the reply's result is no array\n");
    std::exit(1);
  }
  std::size_t items = 0;
  for (const TJSONValue element : elements) {
    auto market = std::make_unique<TBFMarket>(&owner);
    market->Parse(element);
    items += 1 + static_cast<std::size_t>(market->RunnerCount());
    markets.push_back(std::move(market));
  }
  const Clock::time_point end = Clock::now();
  return {std::chrono::duration<double, std::milli>(end - start).count(), items};
}

int Main(int argc, char** argv) {
  std::string file;
  int rounds = 400;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      file = arg;
    }
  }

  TBFio io(nullptr);
  if (file.empty()) {
    io.ResponseBody = MakeReply();
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    io.ResponseBody = text.str();
  }
  const double megabytes = static_cast<double>(io.ResponseBody.size()) / 1e6;

  TBFListMarket owner;
  owner.SetMarketProjection({mpEVENT, mpMARKET_START_TIME, mpRUNNER_DESCRIPTION});

  std::vector<std::unique_ptr<TBFMarket>> markets;
  markets.reserve(1000);
  // Warm-up: the first rounds fault in the allocator's pages and the caches.
  for (int i = 0; i < 20; ++i) {
    ReadReply(io, owner, markets);
    markets.clear();
  }
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(rounds));
  std::size_t items = 0;
  for (int i = 0; i < rounds; ++i) {
    const TRound round = ReadReply(io, owner, markets);
    times.push_back(round.ms);
    items = round.items;
    markets.clear();
  }
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  std::printf("reply: %.2f MB, %zu items; rounds: %d; fastest %.3f ms, slowest %.3f ms\n",
              megabytes, items, rounds, times.front(), times.back());
  std::printf("catalogue: %.3f ms per reply, %.1f MB/s, %.0f items/s\n", median,
              megabytes / (median / 1000.0), static_cast<double>(items) / (median / 1000.0));
  return 0;
}

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  return varnel::Main(argc, argv);
}
