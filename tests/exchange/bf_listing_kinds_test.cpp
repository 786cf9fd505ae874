// The listing kinds over a pool of scripted exchanges: how their runs split id lists, which ids and
// paging positions each request carries, and how order listings page through long results.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/global_settings.h"
#include "common/main_thread.h"
#include "exchange/bf_endpoints.h"
#include "exchange/bf_listing_kinds.h"
#include "exchange/bf_order_paging.h"
#include "exchange/bf_request_info.h"
#include "exchange/bf_session.h"
#include "exchange/scripted_io.h"
#include "transport/io_manager.h"
#include "transport/job_manager.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::Script;
using testing::ScriptedIO;

constexpr std::int32_t kMaxInt = std::numeric_limits<std::int32_t>::max();

// A scripted exchange that decodes a first page as if it had been asked for far into a long
// listing, so that positions near the end of the record's counter can be reached in a test.
class FarIO : public ScriptedIO {
 public:
  using ScriptedIO::ScriptedIO;
  static inline std::atomic<std::int32_t> FirstPageAt{0};
  bool Transact() override {
    if (Request.FromRecord == 0) Request.FromRecord = FirstPageAt.load();
    return ScriptedIO::Transact();
  }
};

std::string JsonRpc(const std::string& result) {
  return R"({"jsonrpc":"2.0","result":)" + result + R"(,"id":1})";
}

// A reply of listClearedOrders (or of the listing whose list is `list`) holding `count` orders,
// whose bet ids are counted from `first`.
Script::Reply Page(int count, bool more, const std::string& list = "clearedOrders", int first = 0) {
  std::string orders;
  for (int i = 0; i < count; ++i) {
    orders += (i == 0 ? "" : ",") + std::string(R"({"betId":")") + std::to_string(first + i) +
              R"(","sizeSettled":2,"profit":1.5,"betOutcome":"WIN"})";
  }
  return {JsonRpc(R"({")" + list + R"(":[)" + orders + R"(],"moreAvailable":)" +
                  (more ? "true" : "false") + "}"),
          ""};
}

Script::Reply Empty() {
  return {JsonRpc("[]"), ""};
}

std::vector<std::string> MakeIds(const std::string& prefix, int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

TJSONDoc ParamsOf(const std::string& body) {
  return TJSONDoc::parse(body)["params"];
}

// The sizes of the id array at `pointer` in each request, and all its ids in request order.
struct Slices {
  std::vector<int> sizes;
  std::vector<std::string> ids;
};
Slices SlicesAt(const std::vector<std::string>& bodies, const std::string& pointer) {
  Slices slices;
  for (const std::string& body : bodies) {
    const TJSONDoc params = ParamsOf(body);
    const TJSONDoc::json_pointer at(pointer);
    if (!params.contains(at)) {
      slices.sizes.push_back(0);
      continue;
    }
    slices.sizes.push_back(static_cast<int>(params[at].size()));
    for (const auto& id : params[at]) slices.ids.push_back(id.get<std::string>());
  }
  return slices;
}

struct DoneCounter {
  int calls = 0;
  void Done(TBFOperation*) {
    ++calls;
    MainThreadQueue::Instance().Wake();
  }
  TBFNotifyEvent Event() { return BindNotify<&DoneCounter::Done>(this); }
};

class ListingKinds : public testing::ScriptedPoolTest<FarIO> {
 protected:
  void SetUp() override {
    ScriptedPoolTest::SetUp();
    FarIO::FirstPageAt.store(0);
  }
  // Starts the run and waits for its end; false when it never ended.
  static bool Run(TBFOperation& op, DoneCounter& done) {
    op.AddHandler(hkDone, done.Event(), 0);
    op.Start(0);
    return MainThreadQueue::Instance().ServeUntil([&] { return done.calls > 0; }, 30s);
  }
};

TEST_F(ListingKinds, ClearedOrdersSplitBetIdsIntoParts) {
  AsyncIO.store(false);  // the parts one after another, so the requests come in order
  Script::Instance().Set([](const std::string&, int) { return Page(0, false); });
  TBFListClearedOrders op;
  const auto ids = MakeIds("b", 450);
  op.SetBetIds(ids);
  DoneCounter done;
  ASSERT_TRUE(Run(op, done));
  const auto bodies = Script::Instance().Bodies();
  const Slices slices = SlicesAt(bodies, "/betIds");
  EXPECT_EQ(slices.sizes, (std::vector<int>{151, 151, 148}));
  EXPECT_EQ(slices.ids, ids);
  for (const std::string& body : bodies) {
    const TJSONDoc params = ParamsOf(body);
    EXPECT_EQ(params.value("betStatus", ""), "SETTLED");
    EXPECT_FALSE(params.contains("fromRecord"));
    EXPECT_FALSE(params.contains("recordCount"));
    EXPECT_FALSE(params.contains("marketIds"));
  }
  EXPECT_TRUE(op.Succeeded());
  EXPECT_EQ(done.calls, 1);
}

TEST_F(ListingKinds, SetBetIdsReplacesTheMarketIds) {
  AsyncIO.store(false);
  Script::Instance().Set([](const std::string&, int) { return Page(0, false); });
  TBFListClearedOrders op;
  op.MarketIds = {"1.1", "1.2"};
  DoneCounter done;
  ASSERT_TRUE(Run(op, done));
  op.SetBetIds({"b1"});
  EXPECT_TRUE(op.MarketIds.empty());
  op.Start(0);
  // Setting the list that is already set changes nothing, not even the market ids.
  op.MarketIds = {"1.3"};
  op.SetBetIds(op.BetIds);
  EXPECT_EQ(op.MarketIds, TArrayOfKeys{"1.3"});
  EXPECT_EQ(op.BetIds, TArrayOfKeys{"b1"});

  const auto bodies = Script::Instance().Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(ParamsOf(bodies[0])["marketIds"], TJSONDoc::array({"1.1", "1.2"}));
  EXPECT_FALSE(ParamsOf(bodies[0]).contains("betIds"));
  EXPECT_EQ(ParamsOf(bodies[1])["betIds"], TJSONDoc::array({"b1"}));
  EXPECT_FALSE(ParamsOf(bodies[1]).contains("marketIds"));
}

TEST_F(ListingKinds, OrderReferencesAreSplitIntoPartsAndReplaceTheOtherIds) {
  AsyncIO.store(false);
  Script::Instance().Set([](const std::string&, int) { return Page(0, false); });
  const auto refs = MakeIds("new_", 450);
  const struct Case {
    TBFAPINGOperation op;
    bool cleared;
  } cases[] = {{bfboListCurrentOrders, false}, {bfboListClearedOrders, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cleared ? "cleared" : "current");
    const std::string list = c.cleared ? "clearedOrders" : "currentOrders";
    Script::Instance().Set([&list](const std::string&, int) { return Page(0, false, list); });
    std::unique_ptr<TBFListOrders> op = c.cleared ? std::make_unique<TBFListClearedOrders>()
                                                  : std::make_unique<TBFListOrders>(c.op);
    op->MarketIds = {"1.1"};
    op->SetBetIds({"b1"});
    op->SetCustomerOrderRefs(refs);
    EXPECT_TRUE(op->MarketIds.empty());
    EXPECT_TRUE(op->BetIds.empty());
    DoneCounter done;
    ASSERT_TRUE(Run(*op, done));
    EXPECT_TRUE(op->Succeeded()) << op->ErrorMsg;
    const auto bodies = Script::Instance().Bodies();
    const Slices slices = SlicesAt(bodies, "/customerOrderRefs");
    EXPECT_EQ(slices.sizes, (std::vector<int>{151, 151, 148}));
    EXPECT_EQ(slices.ids, refs);
    for (const std::string& body : bodies) {
      const TJSONDoc params = ParamsOf(body);
      EXPECT_NE(body.find(c.cleared ? "listClearedOrders" : "listCurrentOrders"),
                std::string::npos);
      EXPECT_FALSE(params.contains("betIds"));
      EXPECT_FALSE(params.contains("marketIds"));
      EXPECT_EQ(params.contains("betStatus"), c.cleared);
    }

    // Bet ids set afterwards replace the references, in the next run's requests too.
    op->SetBetIds({"b2"});
    EXPECT_TRUE(op->CustomerOrderRefs.empty());
    Script::Instance().Set([&list](const std::string&, int) { return Page(0, false, list); });
    DoneCounter again;
    ASSERT_TRUE(Run(*op, again));
    const auto later = Script::Instance().Bodies();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(ParamsOf(later[0])["betIds"], TJSONDoc::array({"b2"}));
    EXPECT_FALSE(ParamsOf(later[0]).contains("customerOrderRefs"));
  }
}

TEST_F(ListingKinds, ClearedOrdersPageThroughLongResults) {
  struct Case {
    const char* name;
    bool async;
    int bet_ids;
    std::size_t requests;
    std::int32_t items;
  };
  const Case cases[] = {
      {"one part, synchronous", false, 5, 3, 300},
      {"one part, asynchronous", true, 5, 3, 300},
      // Two parts parse their pages in the background after the last one.
      {"two parts, asynchronous", true, 300, 6, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncIO.store(c.async);
    // Pages of 120, 120 and 60 orders, told apart by the position asked for.
    Script::Instance().Set([](const std::string& body, int) {
      const std::int32_t from = ParamsOf(body).value("fromRecord", 0);
      return from == 0     ? Page(120, true)
             : from == 120 ? Page(120, true, "clearedOrders", 120)
                           : Page(60, false, "clearedOrders", 240);
    });
    TBFListClearedOrders op;
    op.SetBetIds(MakeIds("b", c.bet_ids));
    DoneCounter done;
    ASSERT_TRUE(Run(op, done));
    EXPECT_TRUE(op.Succeeded()) << op.ErrorMsg;
    EXPECT_FALSE(op.Busy());
    EXPECT_EQ(op.ItemCount(), c.items);
    EXPECT_EQ(done.calls, 1);

    // Each part's pages carry that part's ids, then the positions 120 and 240 of whole pages.
    const auto bodies = Script::Instance().Bodies();
    ASSERT_EQ(bodies.size(), c.requests);
    std::map<std::string, std::vector<std::int32_t>> positions;  // by the part's ids
    for (const std::string& body : bodies) {
      const TJSONDoc params = ParamsOf(body);
      const std::int32_t from = params.value("fromRecord", -1);
      if (from >= 0) {
        EXPECT_EQ(params.value("recordCount", -1), 0);
      }
      positions[params.at("betIds").dump()].push_back(from);
    }
    ASSERT_EQ(positions.size(), c.requests / 3);
    for (auto& [part_ids, froms] : positions) {
      std::sort(froms.begin(), froms.end());
      EXPECT_EQ(froms, (std::vector<std::int32_t>{-1, 120, 240})) << part_ids;
    }
  }
}

TEST_F(ListingKinds, AFailedPageEndsThePaging) {
  struct Case {
    const char* name;
    int bet_ids;
    std::vector<Script::Reply> replies;  // by request, in order
  };
  const Case cases[] = {
      {"the continuation page fails", 5, {Page(120, true), {"", "TOO_MUCH_DATA"}}},
      // The second part's page announces more, but the run has already failed.
      {"an earlier part failed", 300, {{"", "TOO_MUCH_DATA"}, Page(120, true)}},
  };
  AsyncIO.store(false);  // the parts in order
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script::Instance().Set([&c](const std::string&, int index) {
      return index < static_cast<int>(c.replies.size()) ? c.replies[index] : Page(60, false);
    });
    TBFListClearedOrders op;
    op.SetBetIds(MakeIds("b", c.bet_ids));
    DoneCounter done;
    ASSERT_TRUE(Run(op, done));
    EXPECT_EQ(Script::Instance().Bodies().size(), 2u);
    EXPECT_FALSE(op.Succeeded());
    EXPECT_FALSE(op.Busy());
    EXPECT_EQ(op.ItemCount(), 0);
    EXPECT_EQ(op.ErrorMsg, "Application: TOO_MUCH_DATA");
    EXPECT_EQ(done.calls, 1);
  }
}

// A page that cannot be paged on from is no end of the listing: taken as one, the orders not yet
// listed would pass for orders the exchange does not hold (the bot would delete their rows and lay
// their markets again, or never record their settlement). Each such page fails the run, whichever
// of the two order listings it answers; a position that still fits is asked for.
TEST_F(ListingKinds, APageThatCannotBePagedOnFailsTheRun) {
  const auto page = [](const std::string& list, int count, const std::string& more) {
    std::string orders;
    for (int i = 0; i < count; ++i) {
      orders += (i == 0 ? "" : ",") + std::string(R"({"betId":")") + std::to_string(i) + R"("})";
    }
    return Script::Reply{JsonRpc(R"({")" + list + R"(":[)" + orders + "]" + more + "}"), ""};
  };
  const std::string more = R"(,"moreAvailable":true)";
  const std::string last = R"(,"moreAvailable":false)";
  struct Case {
    const char* name;
    std::int32_t first_page_at;
    std::vector<std::pair<int, std::string>> pages;  // by request: orders, the flag's member
    const char* error;                               // after the operation's name; "": succeeds
    std::size_t requests;
    std::int32_t items;
  };
  const char* const holds_none = " reply says more orders are available but lists none";
  const char* const past_end =
      " reply says more orders are available past the last position that can be asked for";
  const char* const no_flag = " reply has no moreAvailable flag";
  const Case cases[] = {
      {"more announced, no orders on a later page", 0, {{120, more}, {0, more}}, holds_none, 2, 0},
      {"more announced, no orders on the first page", 0, {{0, more}}, holds_none, 1, 0},
      {"the next position past the counter's end", kMaxInt - 100, {{120, more}}, past_end, 1, 0},
      {"the next position at the counter's end", kMaxInt - 120, {{120, more}, {0, last}}, "", 2,
       120},
      {"the next position well inside", kMaxInt - 300, {{120, more}, {60, last}}, "", 2, 180},
      {"no flag on the first page", 0, {{3, ""}}, no_flag, 1, 0},
      {"no flag on a later page", 0, {{120, more}, {3, ""}}, no_flag, 2, 0},
      {"the flag as text", 0, {{3, R"(,"moreAvailable":"false")"}}, no_flag, 1, 0},
      {"the flag as a number", 0, {{3, R"(,"moreAvailable":1)"}}, no_flag, 1, 0},
      {"the flag null", 0, {{0, R"(,"moreAvailable":null)"}}, no_flag, 1, 0},
  };
  for (const bool cleared : {false, true}) {
    const std::string list = cleared ? "clearedOrders" : "currentOrders";
    const std::string name = cleared ? "listClearedOrders" : "listCurrentOrders";
    for (const Case& c : cases) {
      SCOPED_TRACE(name + ": " + c.name);
      FarIO::FirstPageAt.store(c.first_page_at);
      Script::Instance().Set([&](const std::string&, int index) {
        // Later requests get a last page, so that a paging that goes on shows in the count.
        return index < static_cast<int>(c.pages.size())
                   ? page(list, c.pages[index].first, c.pages[index].second)
                   : page(list, 0, last);
      });
      std::unique_ptr<TBFListOrders> op =
          cleared ? std::make_unique<TBFListClearedOrders>()
                  : std::make_unique<TBFListOrders>(bfboListCurrentOrders);
      op->SetBetIds({"b1"});
      DoneCounter done;
      ASSERT_TRUE(Run(*op, done));
      const auto bodies = Script::Instance().Bodies();
      EXPECT_EQ(bodies.size(), c.requests);
      EXPECT_EQ(op->Succeeded(), *c.error == '\0');
      EXPECT_EQ(op->ErrorMsg, *c.error == '\0' ? "" : "Application: " + name + c.error);
      EXPECT_EQ(op->ItemCount(), c.items);
      EXPECT_EQ(done.calls, 1);
      if (bodies.size() == 2 && c.first_page_at > 0) {
        EXPECT_EQ(ParamsOf(bodies[1]).value("fromRecord", 0), c.first_page_at + 120);
      }
    }
  }
}

// Every order listing ends within a bound that follows from what it asked: a part of N ids has at
// most N pages that say more, each with an order it did not list before, and then one that says no
// more. A page past that bound fails the run as a failed request does, so the orders not yet listed
// count as unknown, never as not held; so does a page that lists only orders already listed, and a
// listing asked without ids stops after its cap of pages. The exchange here gives up saying more
// only after many pages, so that a listing that pages on shows in its count of requests.
TEST_F(ListingKinds, AnOrderListingEndsWithinTheBoundOfWhatItAsked) {
  // A page: the orders it lists (each the JSON of one order) and whether it says more.
  struct Shape {
    std::vector<std::string> orders;
    bool more;
  };
  using Pages = std::function<Shape(const std::string& part, int page)>;
  const auto bet = [](const std::string& id) { return R"({"betId":")" + id + R"("})"; };
  const Pages one_new_each = [&](const std::string& part, int page) {
    return Shape{{bet(part + "-" + std::to_string(page))}, true};
  };
  const auto new_each_then_last = [&](int more_pages) -> Pages {
    return [&, more_pages](const std::string& part, int page) {
      if (page >= more_pages) return Shape{{}, false};
      return Shape{{bet(part + "-" + std::to_string(page))}, true};
    };
  };
  const Pages same_order = [&](const std::string&, int) { return Shape{{bet("7")}, true}; };
  const Pages same_two = [&](const std::string&, int) { return Shape{{bet("7"), bet("8")}, true}; };
  const Pages same_unreadable = [](const std::string&, int) {
    return Shape{{R"({"betId":7})"}, true};
  };
  // One order more each page, the earlier ones listed again.
  const Pages growing = [&](const std::string&, int page) {
    if (page >= 2) return Shape{{}, false};
    Shape shape{{}, true};
    for (int i = 0; i <= page; ++i) shape.orders.push_back(bet("g" + std::to_string(i)));
    return shape;
  };
  const std::string still = " reply still says more orders are available after ";
  const std::string repeats =
      " reply says more orders are available but lists only orders already listed";
  struct Case {
    const char* name;
    int ids;  // 0: asked without ids
    bool async;
    Pages pages;
    std::chrono::milliseconds time_limit;
    std::size_t requests;
    std::string error;  // after the operation's name; empty: the run succeeds
    std::int32_t items;
  };
  const auto limit = TBFOrderPaging::kDefaultTimeLimit;
  const Case cases[] = {
      {"always more, one new order each, 1 id", 1, false, one_new_each, limit, 2,
       still + "2 pages for 1 id asked", 0},
      {"always more, one new order each, 3 ids", 3, true, one_new_each, limit, 4,
       still + "4 pages for 3 ids asked", 0},
      // Two parts of 151 and 149 ids, one after the other: the bound is each part's own, and the
      // second part pages no further once the first has failed.
      {"always more, one new order each, two parts", 300, false, one_new_each, limit, 153,
       still + "152 pages for 151 ids asked", 0},
      {"3 ids answered with 5 pages", 3, false, new_each_then_last(4), limit, 4,
       still + "4 pages for 3 ids asked", 0},
      {"3 ids answered with 4 pages, the last says no more", 3, false, new_each_then_last(3), limit,
       4, "", 3},
      {"3 ids answered with 4 pages, asynchronously", 3, true, new_each_then_last(3), limit, 4, "",
       3},
      {"a page repeats the one order listed", 3, false, same_order, limit, 2, repeats, 0},
      {"a page repeats the orders listed", 3, true, same_two, limit, 2, repeats, 0},
      {"a page repeats an order without a readable bet id", 3, false, same_unreadable, limit, 2,
       repeats, 0},
      {"a page with one new order among those listed", 2, false, growing, limit, 3, "", 3},
      {"asked without ids, always more", 0, false, one_new_each, limit,
       static_cast<std::size_t>(TBFOrderPaging::kMaxPagesWithoutIds),
       still + std::to_string(TBFOrderPaging::kMaxPagesWithoutIds) + " pages", 0},
      {"asked without ids, a page repeats", 0, false, same_order, limit, 2, repeats, 0},
      {"past the run's time limit", 3, false, one_new_each, std::chrono::milliseconds(0), 1,
       still + "0 s of paging", 0},
  };
  // Far more than any bound above: an exchange that goes on saying more must not hang the test.
  constexpr int kPagesBeforeTheLast = 400;
  for (const bool cleared : {false, true}) {
    const std::string list = cleared ? "clearedOrders" : "currentOrders";
    const std::string name = cleared ? "listClearedOrders" : "listCurrentOrders";
    for (const Case& c : cases) {
      SCOPED_TRACE(name + ": " + c.name);
      AsyncIO.store(c.async);
      std::map<std::string, int> pages_asked;  // by the part's ids; the script serialises replies
      Script::Instance().Set([&](const std::string& body, int) {
        const TJSONDoc params = ParamsOf(body);
        const std::string part = params.contains("betIds") ? params["betIds"].dump() : "all";
        const int page = pages_asked[part]++;
        const Shape shape =
            page < kPagesBeforeTheLast
                ? c.pages("p" + std::to_string(std::hash<std::string>{}(part)), page)
                : Shape{{}, false};
        std::string orders;
        for (const std::string& order : shape.orders) orders += (orders.empty() ? "" : ",") + order;
        return Script::Reply{JsonRpc(R"({")" + list + R"(":[)" + orders + R"(],"moreAvailable":)" +
                                     (shape.more ? "true" : "false") + "}"),
                             ""};
      });
      std::unique_ptr<TBFListOrders> op =
          cleared ? std::make_unique<TBFListClearedOrders>()
                  : std::make_unique<TBFListOrders>(bfboListCurrentOrders);
      if (c.ids > 0) op->SetBetIds(MakeIds("b", c.ids));
      op->PagingTimeLimit = c.time_limit;
      DoneCounter done;
      ASSERT_TRUE(Run(*op, done));
      EXPECT_EQ(Script::Instance().Bodies().size(), c.requests);
      EXPECT_EQ(op->ErrorMsg, c.error.empty() ? "" : "Application: " + name + c.error);
      EXPECT_EQ(op->Succeeded(), c.error.empty());
      EXPECT_EQ(op->ItemCount(), c.items);
      EXPECT_FALSE(op->Busy());
      EXPECT_EQ(done.calls, 1);
    }
  }
}

// A listing's reply must be its list, or hold it: a reply without it is no listing that found
// nothing (the bot would take its stored orders for gone), nor one item read from whatever came.
TEST_F(ListingKinds, AReplyWithoutItsListFailsTheRun) {
  enum Kind { kCurrent, kCleared, kCatalogue, kBook, kEvents };
  struct Case {
    Kind kind;
    std::string result;  // the reply's "result"
    const char* error;   // empty: the run succeeds
    std::int32_t items;
  };
  const char* const no_current = "Application: listCurrentOrders reply has no currentOrders list";
  const char* const no_cleared = "Application: listClearedOrders reply has no clearedOrders list";
  const Case cases[] = {
      {kCurrent, "{}", no_current, 0},
      {kCurrent, R"({"moreAvailable":false})", no_current, 0},
      {kCurrent, R"({"currentOrders":null,"moreAvailable":false})", no_current, 0},
      {kCurrent, R"({"currentOrders":{"betId":"1"},"moreAvailable":false})", no_current, 0},
      {kCurrent, R"({"currentOrders":[],"moreAvailable":false})", "", 0},
      {kCurrent, R"({"currentOrders":[{"betId":"1"}],"moreAvailable":false})", "", 1},
      {kCleared, "{}", no_cleared, 0},
      {kCleared, R"({"moreAvailable":true})", no_cleared, 0},
      {kCleared, R"({"clearedOrders":[],"moreAvailable":false})", "", 0},
      // Only the operation's own list counts: the other listing's list, or a bare array where
      // the object with the list is due, is no answer to this listing.
      {kCurrent, R"({"clearedOrders":[],"moreAvailable":false})", no_current, 0},
      {kCurrent, R"({"clearedOrders":[{"betId":"1"}]})", no_current, 0},
      {kCleared, R"({"currentOrders":[{"betId":"1"}],"moreAvailable":false})", no_cleared, 0},
      {kCurrent, "[]", no_current, 0},
      {kCurrent, R"([{"betId":"1"}])", no_current, 0},
      {kCleared, "[]", no_cleared, 0},
      {kCatalogue, R"({"clearedOrders":[]})",
       "Application: listMarketCatalogue reply is not a list", 0},
      {kEvents, R"({"clearedOrders":[{"betId":"1"}]})", "Application: listEvents reply is not a list",
       0},
      {kCatalogue, R"({"marketId":"1.1"})", "Application: listMarketCatalogue reply is not a list",
       0},
      {kCatalogue, "[]", "", 0},
      {kBook, "{}", "Application: listMarketBook reply is not a list", 0},
      {kBook, "[]", "", 0},
      {kEvents, R"({"event":{"id":"1"}})", "Application: listEvents reply is not a list", 0},
      {kEvents,
       R"([{"event":{"id":"1","name":"A v B","timezone":"GMT",)"
       R"("openDate":"2026-12-17T18:00:00.000Z"},"marketCount":1}])",
       "", 1},
  };
  for (const bool async : {false, true}) {
    AsyncIO.store(async);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.result + (async ? " (asynchronous)" : ""));
      Script::Instance().Set([&c](const std::string&, int) {
        return Script::Reply{JsonRpc(c.result), ""};
      });
      std::unique_ptr<TBFOperation> op;
      switch (c.kind) {
        case kCurrent:
          op = std::make_unique<TBFListOrders>(bfboListCurrentOrders);
          break;
        case kCleared:
          op = std::make_unique<TBFListClearedOrders>();
          break;
        case kCatalogue:
          op = std::make_unique<TBFListMarket>();
          break;
        case kBook: {
          auto book = std::make_unique<TBFListMarketBook>();
          book->MarketIds = {"1.1"};
          op = std::move(book);
          break;
        }
        case kEvents:
          op = std::make_unique<TBFOperation>(bfboListEvents);
          break;
      }
      DoneCounter done;
      ASSERT_TRUE(Run(*op, done));
      EXPECT_EQ(Script::Instance().Bodies().size(), 1u);
      EXPECT_EQ(op->ErrorMsg, c.error);
      EXPECT_EQ(op->Succeeded(), *c.error == '\0');
      EXPECT_EQ(op->ItemCount(), c.items);
      EXPECT_EQ(done.calls, 1);
    }
  }
}

// A JSON-RPC reply without its result is no listing at all, whatever else it holds.
TEST_F(ListingKinds, AReplyWithoutResultFailsTheRun) {
  const struct Case {
    TBFAPINGOperation op;
    std::string body;
  } cases[] = {
      {bfboListCurrentOrders, R"({"jsonrpc":"2.0","currentOrders":[],"id":1})"},
      {bfboListCurrentOrders, R"({"jsonrpc":"2.0","id":1})"},
      {bfboListClearedOrders, R"({"jsonrpc":"2.0","clearedOrders":[],"moreAvailable":false})"},
      {bfboListEvents, R"({"jsonrpc":"2.0","id":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Script::Instance().Set([&c](const std::string&, int) { return Script::Reply{c.body, ""}; });
    std::unique_ptr<TBFOperation> op;
    if (c.op == bfboListClearedOrders) {
      op = std::make_unique<TBFListClearedOrders>();
    } else if (c.op == bfboListCurrentOrders) {
      op = std::make_unique<TBFListOrders>(c.op);
    } else {
      op = std::make_unique<TBFOperation>(c.op);
    }
    DoneCounter done;
    ASSERT_TRUE(Run(*op, done));
    EXPECT_EQ(Script::Instance().Bodies().size(), 1u);
    EXPECT_FALSE(op->Succeeded());
    EXPECT_EQ(op->ErrorMsg, "Application: JSON-RPC reply without result or error");
    EXPECT_EQ(op->ItemCount(), 0);
  }
}

// A continuation page of the wrong shape fails the run and ends the paging: it is neither asked
// for again nor followed by further pages. The script answers the same way a few times, then with
// a last page, so that a paging that goes on is seen by its count of requests, not by a hang.
TEST_F(ListingKinds, AContinuationPageOfAnotherShapeEndsThePaging) {
  const std::string order = R"({"betId":"7","sizeSettled":2,"profit":1.5,"betOutcome":"WIN"})";
  const struct Case {
    std::string result;
    const char* error;
  } cases[] = {
      {"[" + order + "]", "Application: listClearedOrders reply has no clearedOrders list"},
      {"[]", "Application: listClearedOrders reply has no clearedOrders list"},
      {R"({"currentOrders":[)" + order + R"(],"moreAvailable":true})",
       "Application: listClearedOrders reply has no clearedOrders list"},
      {R"({"clearedOrders":)" + order + R"(,"moreAvailable":true})",
       "Application: listClearedOrders reply has no clearedOrders list"},
  };
  constexpr int kBadAnswers = 5;
  for (const bool async : {false, true}) {
    AsyncIO.store(async);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.result + (async ? " (asynchronous)" : ""));
      Script::Instance().Set([&c](const std::string&, int index) {
        if (index == 0) return Page(120, true);
        return index <= kBadAnswers ? Script::Reply{JsonRpc(c.result), ""} : Page(0, false);
      });
      TBFListClearedOrders op;
      op.SetBetIds({"b1"});
      DoneCounter done;
      ASSERT_TRUE(Run(op, done));
      EXPECT_EQ(Script::Instance().Bodies().size(), 2u);
      EXPECT_FALSE(op.Succeeded());
      EXPECT_EQ(op.ErrorMsg, c.error);
      EXPECT_EQ(op.ItemCount(), 0);
      EXPECT_EQ(done.calls, 1);
    }
  }
}

TEST_F(ListingKinds, APageWithoutItsOrdersFailsThePagedRun) {
  struct Case {
    const char* name;
    bool async;
    int bet_ids;
  };
  const Case cases[] = {
      {"one part, synchronous", false, 5},
      // Two parts keep their pages for a parse in the background.
      {"two parts, asynchronous", true, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncIO.store(c.async);
    // The first page announces more; the continuation has no list of orders.
    Script::Instance().Set([](const std::string& body, int) {
      return ParamsOf(body).value("fromRecord", 0) == 0
                 ? Page(120, true)
                 : Script::Reply{JsonRpc(R"({"moreAvailable":false})"), ""};
    });
    TBFListClearedOrders op;
    op.SetBetIds(MakeIds("b", c.bet_ids));
    DoneCounter done;
    ASSERT_TRUE(Run(op, done));
    EXPECT_FALSE(op.Succeeded());
    EXPECT_FALSE(op.Busy());
    EXPECT_EQ(op.ItemCount(), 0);
    EXPECT_EQ(op.ErrorMsg, "Application: listClearedOrders reply has no clearedOrders list");
    EXPECT_EQ(done.calls, 1);
  }
}

TEST_F(ListingKinds, MarketCatalogueSplitsEventIdsByProjectionWeight) {
  struct Case {
    int ids;
    std::initializer_list<TBFAPINGMarketProjection> projections;
    std::vector<int> sizes;
    std::int32_t max_results;
  };
  const Case cases[] = {
      {37, {mpEVENT, mpMARKET_START_TIME, mpRUNNER_DESCRIPTION}, {37}, 37},
      {300, {mpMARKET_DESCRIPTION, mpRUNNER_METADATA}, {100, 100, 100}, 100},
      {450, {}, {151, 151, 148}, 151},
  };
  AsyncIO.store(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ids) + " event ids");
    Script::Instance().Set([](const std::string&, int) { return Empty(); });
    TBFListMarket op;
    op.SetMarketProjection(c.projections);
    op.EventIds = MakeIds("e", c.ids);
    DoneCounter done;
    ASSERT_TRUE(Run(op, done));
    const auto bodies = Script::Instance().Bodies();
    const Slices slices = SlicesAt(bodies, "/filter/eventIds");
    EXPECT_EQ(slices.sizes, c.sizes);
    EXPECT_EQ(slices.ids, op.EventIds);
    for (const std::string& body : bodies) {
      EXPECT_EQ(ParamsOf(body).value("maxResults", 0), c.max_results);
    }
    EXPECT_TRUE(op.Succeeded()) << op.ErrorMsg;
  }
}

TEST_F(ListingKinds, SetMarketProjectionWritesOrRemovesTheNames) {
  TBFListMarket op;
  op.SetMarketProjection({mpRUNNER_METADATA, mpEVENT});
  EXPECT_EQ(op.Params()["marketProjection"], TJSONDoc::array({"RUNNER_METADATA", "EVENT"}));
  EXPECT_TRUE(op.HasProjection(mpEVENT));
  EXPECT_FALSE(op.HasProjection(mpCOMPETITION));
  op.SetMarketProjection({mpCOMPETITION});
  EXPECT_EQ(op.Params()["marketProjection"], TJSONDoc::array({"COMPETITION"}));
  op.SetMarketProjection({});
  EXPECT_FALSE(op.Params().contains("marketProjection"));
  EXPECT_EQ(op.MarketProjection, 0u);
}

TEST_F(ListingKinds, MarketBookSplitsMarketIdsByPriceWeight) {
  struct Case {
    const char* name;
    TBFAPINGPriceOptions price_data;
    std::vector<int> sizes;
  };
  const Case cases[] = {
      {"no price data", 0, {100}},
      {"all offers", 1u << poEX_ALL_OFFERS, {11, 11, 11, 11, 11, 11, 11, 11, 11, 1}},
  };
  AsyncIO.store(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script::Instance().Set([](const std::string&, int) { return Empty(); });
    TBFListMarketBook op;
    op.MarketIds = MakeIds("1.", 100);
    op.PriceData = c.price_data;
    DoneCounter done;
    ASSERT_TRUE(Run(op, done));
    const Slices slices = SlicesAt(Script::Instance().Bodies(), "/marketIds");
    EXPECT_EQ(slices.sizes, c.sizes);
    EXPECT_EQ(slices.ids, op.MarketIds);
    EXPECT_TRUE(op.Succeeded()) << op.ErrorMsg;
  }
}

TEST_F(ListingKinds, MarketBookPriceAndOrderProjection) {
  struct Case {
    const char* name;
    TBFAPINGPriceOptions price_data;
    std::int32_t depth;
    TBFAPINGOrderProjection orders;
    const char* price_projection;  // "" when absent
    const char* order_projection;  // "" when absent
  };
  // One operation through all cases, so that each case also shows what the previous one left
  // behind is removed.
  const Case cases[] = {
      {"best offers with depth", 1u << poEX_BEST_OFFERS, 3, opNone,
       R"({"priceData":["EX_BEST_OFFERS"],"exBestOffersOverrides":)"
       R"({"bestPricesDepth":3,"rollupLimit":0,"rollupModel":"STAKE"}})",
       ""},
      {"best offers without depth", 1u << poEX_BEST_OFFERS, 0, opEXECUTABLE,
       R"({"priceData":["EX_BEST_OFFERS"]})", "EXECUTABLE"},
      {"all offers with traded", (1u << poEX_ALL_OFFERS) | (1u << poEX_TRADED), 2, opALL,
       R"({"priceData":["EX_ALL_OFFERS","EX_TRADED"],"exBestOffersOverrides":)"
       R"({"bestPricesDepth":2,"rollupLimit":0,"rollupModel":"STAKE"}})",
       "ALL"},
      {"no ladder asked for", 1u << poSP_AVAILABLE, 3, opNone, R"({"priceData":["SP_AVAILABLE"]})",
       ""},
      {"no price data", 0, 3, opNone, "", ""},
  };
  TBFListMarketBook op;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    op.PriceData = c.price_data;
    op.BestPricesDepth = c.depth;
    op.OrderProjection = c.orders;
    op.AddDefaultParams();
    const TJSONDoc& params = op.Params();
    if (*c.price_projection == '\0') {
      EXPECT_FALSE(params.contains("priceProjection"));
    } else {
      EXPECT_EQ(params.value("priceProjection", TJSONDoc()), TJSONDoc::parse(c.price_projection));
    }
    EXPECT_EQ(params.value("orderProjection", ""), c.order_projection);
    EXPECT_TRUE(params.contains("currencyCode"));  // the defaults of the base are kept
  }
}

// Emptying an id list between runs leaves the next run as if no ids had ever been set: none of the
// last run's ids go out again.
TEST_F(ListingKinds, ARunAfterTheIdsWereEmptiedSendsNoneOfTheLastRunsIds) {
  AsyncIO.store(false);
  Script::Instance().Set([](const std::string&, int) { return Empty(); });
  TBFListMarket market;
  market.SetMarketProjection({mpEVENT});
  market.EventIds = {"e1", "e2"};
  DoneCounter first;
  ASSERT_TRUE(Run(market, first));
  market.EventIds.clear();
  DoneCounter second;
  ASSERT_TRUE(Run(market, second));
  auto bodies = Script::Instance().Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(ParamsOf(bodies[0])["filter"]["eventIds"], TJSONDoc::array({"e1", "e2"}));
  EXPECT_EQ(ParamsOf(bodies[0])["maxResults"], 2);
  EXPECT_FALSE(ParamsOf(bodies[1]).contains(TJSONDoc::json_pointer("/filter/eventIds")))
      << bodies[1];
  EXPECT_EQ(ParamsOf(bodies[1])["maxResults"], 200);

  TBFListMarketBook book;
  book.MarketIds = {"1.1", "1.2"};
  DoneCounter book_done;
  ASSERT_TRUE(Run(book, book_done));
  book.MarketIds.clear();
  // Like a first run without ids: the required market ids are missing and nothing is sent.
  book.Start(0);
  EXPECT_FALSE(book.Busy());
  EXPECT_NE(book.ErrorMsg.find("marketIds"), std::string::npos) << book.ErrorMsg;
  bodies = Script::Instance().Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(ParamsOf(bodies[2])["marketIds"], TJSONDoc::array({"1.1", "1.2"}));
}

TEST_F(ListingKinds, ClearParamsEmptiesTheIdLists) {
  Script::Instance().Set([](const std::string&, int) { return Empty(); });
  TBFListMarketBook book;
  book.MarketIds = {"1.1"};
  EXPECT_TRUE(book.IsParamProvided({boptmarketIds}));
  EXPECT_FALSE(book.IsParamProvided({boptbetIds}));
  book.ClearParams();
  EXPECT_TRUE(book.MarketIds.empty());
  EXPECT_FALSE(book.IsParamProvided({boptmarketIds}));
  // Without ids the required market ids are missing: nothing is sent.
  book.Start(0);
  EXPECT_FALSE(book.Busy());
  EXPECT_NE(book.ErrorMsg.find("marketIds"), std::string::npos);
  EXPECT_TRUE(Script::Instance().Bodies().empty());

  TBFListMarket market;
  market.EventIds = {"e1"};
  market.SetMarketProjection({mpEVENT});
  market.ClearParams();
  EXPECT_TRUE(market.EventIds.empty());
  EXPECT_TRUE(market.Params().empty());
}

}  // namespace
}  // namespace varnel
