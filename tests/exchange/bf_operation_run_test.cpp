// Runs of operations over the pool, with exchanges whose replies the test scripts: the parts, the
// background parse, the handlers and the refresh, without a network in the way.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/global_settings.h"
#include "common/main_thread.h"
#include "exchange/bf_endpoints.h"
#include "exchange/bf_io.h"
#include "exchange/bf_operation.h"
#include "exchange/bf_request_info.h"
#include "exchange/bf_run_link.h"
#include "exchange/bf_session.h"
#include "exchange/scripted_io.h"
#include "support/error_lines.h"
#include "transport/io_manager.h"
#include "transport/job_manager.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::Script;
using testing::ScriptedIO;

// Items that keep the reply's "id", so tests can see which elements became items.
class IdItem : public TBFResultsItem {
 public:
  using TBFResultsItem::TBFResultsItem;
  // The read is strict: an element without "id" makes this throw, and the table in
  // ReplyFormsToItems counts on that to fail the whole run.
  void Parse(TJSONValue data) override { SetId(ReadJSONStr(data, "id")); }
};

// A listing that splits its market ids into parts, as the listing kinds do.
class IdListOperation : public TBFOperation {
 public:
  explicit IdListOperation(TBFAPINGOperation op = bfboListMarketBook)
      : TBFOperation(bfltUK, bfrtRPC, op) {}
  // The wait has to happen in this class's own destructor. A background parse calls the virtual
  // NewItem, and once the base destructor runs, this class's override and its members are already
  // gone.
  ~IdListOperation() override { WaitForBackgroundParse(); }
  std::vector<std::string> Ids;
  std::int32_t Limit = 200;
  int SetPartCalls = 0;

  // TotalCount and PartSize are inputs of the base method, so they must be set before it is
  // called. With 450 ids and a limit of 200 it makes three parts of 151, 151 and 148: equal parts
  // first, the remainder last.
  void ComputeParts() override {
    TotalCount = static_cast<std::int32_t>(Ids.size());
    PartSize = Limit;
    TBFOperation::ComputeParts();
  }
  // Puts the slice from `from` up to, but not including, `from + count` into the request. The
  // range must lie inside Ids: for 450 ids the third part gets from 302 and count 148, which ends
  // exactly at 450.
  void SetPartParams(std::int32_t from, std::int32_t count, std::int32_t) override {
    ++SetPartCalls;
    SetParamArray({boptmarketIds},
                  std::vector<std::string>(Ids.begin() + from, Ids.begin() + from + count), true);
  }
  // Answers true for the marketIds path even while Ids is empty, and false for every other path,
  // without asking the base class.
  bool IsParamProvided(const TBFParamPath& path) override {
    return path == TBFParamPath{boptmarketIds};
  }
  // The item gets this operation as its owner, which KeysAndSorting checks through Owner.
  std::unique_ptr<TBFResultsItem> NewItem() override { return std::make_unique<IdItem>(this); }
};

// Counts its calls, records what it saw, and may run an action.
struct Handler {
  explicit Handler(std::vector<std::string>* log = nullptr, std::string label = "")
      : order(log), name(std::move(label)) {}
  // Borrowed and may be null, in which case no order is recorded. Several handlers can share one
  // list to show who ran first.
  std::vector<std::string>* order;
  std::string name;
  int calls = 0;
  bool busy_seen = false;
  // Starts at -1 so that a handler that never ran differs from one that saw an empty operation.
  std::int32_t items_seen = -1;
  std::function<void(TBFOperation*)> action;

  // Everything needed from the sender is read before the action runs, because the action may
  // delete the sender. Nothing may touch the sender after that call. The wake-up lets a waiting
  // ServeUntil look at `calls` again.
  void Done(TBFOperation* sender) {
    ++calls;
    busy_seen = sender->Busy();
    items_seen = sender->ItemCount();
    if (order != nullptr) order->push_back(name);
    MainThreadQueue::Instance().Wake();
    if (action) action(sender);
  }
  // The event is bound to this object's address, so the handler must stay where it is for as long
  // as an operation may fire it. Two events from the same handler count as equal, which
  // AddHandler, RemoveHandler and IndexOfHandler rely on.
  TBFNotifyEvent Event() { return BindNotify<&Handler::Done>(this); }
};

// Builds the text of a JSON array of objects with consecutive ids: Ids(3, 2) gives [{"id": "3"},
// {"id": "4"}], and a count of 0 gives [].
std::string Ids(int from, int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    text += (i == 0 ? "" : ", ") + std::string(R"({"id": ")") + std::to_string(from + i) + "\"}";
  }
  return text + "]";
}

// The result is pasted in as it is, so it must already be JSON text; a string result has to bring
// its own quotes.
std::string JsonRpc(const std::string& result) {
  return R"({"jsonrpc": "2.0", "result": )" + result + R"(, "id": 1})";
}

// The digits after "1." are the position in the list, so the first id of a part tells where its
// slice starts: "1.151" is element 151.
std::vector<std::string> MakeIds(int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back("1." + std::to_string(i));
  return ids;
}

// Number of market ids in a request body.
int IdCount(const std::string& body) {
  // The search text includes the spaces around the colon, so it depends on how the request is
  // written out. A body without the list counts as 0 ids.
  const auto start = body.find("\"marketIds\" : [");
  if (start == std::string::npos) return 0;
  const auto end = body.find(']', start);
  int count = 0;
  // The counted range begins at the quoted name itself, so two of the quotes belong to "marketIds"
  // and each id adds two more. Three ids give 8 quotes, and (8 - 2) / 2 is 3.
  for (auto i = start; i < end; ++i) count += body[i] == '"' ? 1 : 0;
  return (count - 2) / 2;
}

// Tests that free an operation wait until the number of live run links is back at links_, which
// shows that the run has let go of everything it held. They compare with that starting count
// because it need not be zero.
class OperationRun : public testing::ScriptedPoolTest<> {
 protected:
  void SetUp() override {
    ScriptedPoolTest::SetUp();
    links_ = TBFRunLink::LiveCountForTest();
  }

  std::size_t links_ = 0;  // links alive before the test: those of other tests' dropped runs
};

TEST_F(OperationRun, SplitsIdsIntoParts) {
  struct Case {
    int ids;
    std::int32_t limit;
    std::vector<int> sizes;
  };
  // With no ids, or with a limit of 0, a run still sends one request. SetPartParams is not called
  // for it, so the body holds no ids and the expected sizes are {0}, even where five ids were
  // given.
  const Case cases[] = {
      {450, 200, {151, 151, 148}},
      {401, 200, {134, 134, 133}},
      {400, 200, {200, 200}},
      {200, 200, {200}},
      {0, 200, {0}},
      {5, 0, {0}},
  };
  AsyncIO.store(false);  // every part on this thread, in order
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ids) + " ids by " + std::to_string(c.limit));
    Script::Instance().Set([](const std::string&, int) {
      return Script::Reply{JsonRpc("[]"), ""};
    });
    IdListOperation op;
    op.Ids = MakeIds(c.ids);
    op.Limit = c.limit;
    Handler done;
    op.AddHandler(hkDone, done.Event(), 0);
    // With AsyncIO off the run is over when Start returns, so the checks below need no waiting.
    op.Start(0);
    std::vector<int> sizes;
    for (const std::string& body : Script::Instance().Bodies()) sizes.push_back(IdCount(body));
    EXPECT_EQ(sizes, c.sizes);
    // The sizes {0} stand for the unsplit request, which makes no SetPartParams call; otherwise
    // there is one call for each part.
    EXPECT_EQ(op.SetPartCalls,
              c.sizes == std::vector<int>{0} ? 0 : static_cast<int>(c.sizes.size()));
    EXPECT_EQ(done.calls, 1);
    EXPECT_TRUE(op.Succeeded());
  }
  // The slices follow each other: the second part starts where the first ended.
  Script::Instance().Set([](const std::string&, int) { return Script::Reply{JsonRpc("[]"), ""}; });
  IdListOperation op;
  op.Ids = MakeIds(450);
  // AsyncIO is still off and the limit is the default 200, so the bodies arrive in part order with
  // slices starting at 0, 151 and 302.
  op.Start(-1);
  const auto bodies = Script::Instance().Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[1].find(R"(["1.151", "1.152")"), std::string::npos);
  EXPECT_NE(bodies[2].find(R"(["1.302", )"), std::string::npos);
}

TEST_F(OperationRun, SeveralPartsParsedInTheBackgroundAndHandlersFiredOnce) {
  Script::Instance().Set([](const std::string& body, int) {
    // Each part answers with items named after its first id, so the order can be checked.
    const auto at = body.find("\"1.");
    // `at` is the position of the opening quote, so adding 3 skips the quote, the 1 and the dot;
    // stoi then stops at the closing quote. The three parts yield 0, 151 and 302.
    const int first = std::stoi(body.substr(at + 3));
    return Script::Reply{JsonRpc(Ids(first, 2)), ""};
  });
  IdListOperation op;
  op.Ids = MakeIds(450);
  Handler done;
  op.AddHandler(hkDone, done.Event(), 0);
  op.Start(0);
  EXPECT_TRUE(op.Busy());
  ASSERT_TRUE(ServeUntil([&] { return done.calls > 0; }));
  EXPECT_EQ(done.calls, 1);
  // The operation is no longer busy by the time its done handlers fire, and they already see the
  // items of all parts: three parts with two items each make 6.
  EXPECT_FALSE(done.busy_seen);
  EXPECT_EQ(done.items_seen, 6);
  EXPECT_TRUE(op.Succeeded());
  EXPECT_EQ(op.ErrorMsg, "");
  EXPECT_EQ(op.GetKeys().size(), 6u);
  // A later stray wake-up fires nothing more.
  MainThreadQueue::Instance().ServeUntil([] { return false; }, 50ms);
  EXPECT_EQ(done.calls, 1);
}

TEST_F(OperationRun, AFailedPartFailsTheRunAndDropsItsItems) {
  for (const bool async : {false, true}) {
    SCOPED_TRACE(async ? "background parse" : "parsed as they come");
    AsyncIO.store(async);
    // The first request gets an error and the second a good reply with three items. Those three
    // must not survive, since a listing with a part missing would look complete.
    Script::Instance().Set([](const std::string&, int index) {
      return index == 0 ? Script::Reply{"", "INVALID_SESSION_INFORMATION"}
                        : Script::Reply{JsonRpc(Ids(0, 3)), ""};
    });
    Script::Instance().Hold();  // both requests out before either reply, in a known order
    IdListOperation op;
    op.Ids = MakeIds(300);
    Handler done;
    op.AddHandler(hkDone, done.Event(), 0);
    // A background run is started first and released once both of its requests are waiting. A run
    // on this thread has to be released before Start, because Start itself would wait for the held
    // replies and never come back.
    if (async) {
      op.Start(0);
      ASSERT_TRUE(Script::Instance().WaitForRequests(2));
    }
    Script::Instance().Release();
    if (!async) op.Start(0);
    ASSERT_TRUE(ServeUntil([&] { return done.calls > 0; }));
    EXPECT_EQ(done.calls, 1);
    EXPECT_FALSE(op.Succeeded());
    EXPECT_EQ(op.ItemCount(), 0);
    EXPECT_TRUE(op.GetKeys().empty());
    EXPECT_EQ(op.ErrorMsg, "Application: INVALID_SESSION_INFORMATION");
  }
}

TEST_F(OperationRun, ReplyFormsToItems) {
  struct Case {
    TBFAPINGOperation op;
    std::string reply;
    const char* error;  // empty: the run succeeds
    std::int32_t items;
  };
  const char* const unreadable = "Error parsing JSON data.";
  const char* const no_list = "Application: listMarketBook reply is not a list";
  const char* const not_object = "Application: getAccountFunds reply is not an object";
  const char* const no_result = "Application: JSON-RPC reply without result or error";
  // One bad element costs the whole reply: [{"id": "a"}, 5] leaves no item at all, although its
  // first element could be read.
  const Case cases[] = {
      // An operation whose result is one object reads it as one item; a listing refuses it.
      {bfaoGetAccountFunds, JsonRpc(R"({"id": "only"})"), "", 1},
      {bfboListMarketBook, JsonRpc(R"({"id": "only"})"), no_list, 0},
      {bfboListMarketBook, JsonRpc("[]"), "", 0},
      {bfboListMarketBook, JsonRpc(R"([{"id": "a"}, {"id": "a"}])"), "", 2},  // equal ids both stay
      {bfaoGetAccountFunds, JsonRpc(R"("text")"), not_object, 0},
      // An array where the operation answers with one object is not read as items.
      {bfaoGetAccountFunds, JsonRpc(R"([{"id": "a"}, {"id": "b"}])"), not_object, 0},
      {bfaoGetAccountFunds, JsonRpc("[]"), not_object, 0},
      // A JSON-RPC reply without its result is never read as if the reply were the result.
      {bfaoGetAccountFunds, R"({"jsonrpc": "2.0", "id": "only"})", no_result, 0},
      {bfboListMarketBook, R"({"jsonrpc": "2.0", "id": 1})", no_result, 0},
      {bfboListMarketBook, JsonRpc(R"("text")"), no_list, 0},
      {bfboListMarketBook, JsonRpc(R"([{"id": "a"}, 5])"), unreadable, 0},
      // A strict read raises.
      {bfboListMarketBook, JsonRpc(R"([{"id": "a"}, {"name": "no id"}])"), unreadable, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(OperationName[c.op] + (": " + c.reply));
    Script::Instance().Set([&](const std::string&, int) { return Script::Reply{c.reply, ""}; });
    // No ids are set, so each case is a single request whose reply alone decides the outcome.
    IdListOperation op(c.op);
    op.Start(-1);
    EXPECT_FALSE(op.Busy());
    EXPECT_EQ(op.Succeeded(), *c.error == '\0');
    EXPECT_EQ(op.ItemCount(), c.items);
    EXPECT_EQ(op.ErrorMsg, c.error);
  }
}

TEST_F(OperationRun, KeysAndSorting) {
  Script::Instance().Set([](const std::string&, int) {
    return Script::Reply{JsonRpc(R"([{"id": "9"}, {"id": "10"}, {"id": "1"}, {"id": "9"}])"), ""};
  });
  IdListOperation op;
  op.Start(-1);
  // Before sorting, the keys follow the order of the reply and keep duplicates.
  EXPECT_EQ(op.GetKeys(), (TArrayOfKeys{"9", "10", "1", "9"}));
  op.SortById();
  // Ids are compared as text, not as numbers, so "10" comes before "9".
  EXPECT_EQ(op.GetKeys(), (TArrayOfKeys{"1", "10", "9", "9"}));
  EXPECT_EQ(static_cast<IdItem*>(op.GetItem(1))->Owner, &op);
}

TEST_F(OperationRun, RefusedStartSendsNothingAndFiresNothing) {
  TBFOperation place(bfltUK, bfrtRPC, bfboPlaceOrders);
  Handler done;
  place.AddHandler(hkDone, done.Event(), 0);
  // The required parameter is checked before anything is sent. The refusal shows only in ErrorMsg;
  // the done handler stays silent, as the last check of this test confirms.
  place.Start(-1);
  EXPECT_EQ(place.ErrorMsg, "For operation placeOrders got empty required param marketId");

  Script::Instance().Hold();
  IdListOperation busy;
  busy.Start(0);
  // The reply is held from here on, so the operation is surely busy for the two calls below.
  ASSERT_TRUE(Script::Instance().WaitForRequests(1));
  busy.Start(0);  // busy: ignored
  busy.Reset();   // busy: ignored
  EXPECT_TRUE(busy.GetKeys().empty());
  Script::Instance().Release();
  ASSERT_TRUE(ServeUntil([&] { return !busy.Busy(); }));
  // The script is not set again during this test, so this single body also shows that the refused
  // placeOrders sent nothing.
  EXPECT_EQ(Script::Instance().Bodies().size(), 1u);
  EXPECT_EQ(done.calls, 0);
}

TEST_F(OperationRun, HandlersInPriorityOrderOnceEach) {
  Script::Instance().Set([](const std::string&, int) { return Script::Reply{JsonRpc("[]"), ""}; });
  std::vector<std::string> order;
  Handler low(&order, "low"), normal(&order, "normal"), high(&order, "high"),
      other(&order, "other");
  IdListOperation op;
  op.AddHandler(hkDone, low.Event(), PriorityLowest);
  op.AddHandler(hkDone, normal.Event(), PriorityNormal);
  op.AddHandler(hkDone, high.Event(), PriorityHighest);
  op.AddHandler(hkDone, high.Event(), PriorityLowest);  // already there: keeps its priority
  op.AddHandler(hkDone, other.Event(), PriorityNormal);
  op.AddHandler(hkDone, TBFNotifyEvent{}, PriorityHighest);  // no code: ignored
  // The index is the position in firing order, not in order of adding: this handler was added
  // third and stands at 0. The search is made within one kind, hence -1 for hkRefresh below.
  EXPECT_EQ(op.IndexOfHandler(hkDone, high.Event()), 0);
  EXPECT_EQ(op.IndexOfHandler(hkRefresh, high.Event()), -1);
  op.Start(-1);
  // Handlers of equal priority fire in the order they were added, so "normal" comes before
  // "other".
  EXPECT_EQ(order, (std::vector<std::string>{"high", "normal", "other", "low"}));
  // Without a handler of the kind asked for, FireHandlers returns false.
  EXPECT_FALSE(op.FireHandlers(hkRefresh));
}

TEST_F(OperationRun, HandlersChangedWhileFiring) {
  Script::Instance().Set([](const std::string&, int) { return Script::Reply{JsonRpc("[]"), ""}; });
  std::vector<std::string> order;
  Handler first(&order, "first"), removed(&order, "removed"), added(&order, "added");
  IdListOperation op;
  // This action runs in both rounds. In the second, the handler to remove is already gone and the
  // one to add is already there, so the repeated calls change nothing.
  first.action = [&](TBFOperation* sender) {
    sender->RemoveHandler(hkDone, removed.Event());
    sender->AddHandler(hkDone, added.Event(), PriorityHighest);
  };
  op.AddHandler(hkDone, first.Event(), 10);
  op.AddHandler(hkDone, removed.Event(), 0);
  op.Start(-1);
  // A handler removed before its turn is not called in the same round. One added ahead of the
  // current position waits for the next round, where it comes first.
  EXPECT_EQ(order, std::vector<std::string>{"first"});
  order.clear();
  op.Start(-1);
  EXPECT_EQ(order, (std::vector<std::string>{"added", "first"}));
}

TEST_F(OperationRun, LastHandlerMayFreeTheOperation) {
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "synchronous");
    Script::Instance().Set([](const std::string&, int) {
      return Script::Reply{JsonRpc(Ids(0, 1)), ""};
    });
    auto* op = new IdListOperation;
    // With the limit of 200, 300 ids make two parts, which are parsed in the background; one id
    // makes a single request, which Start(-1) completes before it returns.
    op->Ids = MakeIds(background ? 300 : 1);
    Handler before, freeing;
    // The handler owns the deletion, so neither this test nor the run may use the operation
    // afterwards. It needs the lowest priority, because a handler after it would be called with a
    // freed sender.
    freeing.action = [](TBFOperation* sender) { delete sender; };
    op->AddHandler(hkDone, before.Event(), 0);
    op->AddHandler(hkDone, freeing.Event(), PriorityLowest);
    op->Start(background ? 0 : -1);
    ASSERT_TRUE(ServeUntil([&] { return freeing.calls > 0; }));
    EXPECT_EQ(before.calls, 1);
    // The last link may be dropped by another thread shortly after the handler has run, so the
    // count is waited for and not read once.
    EXPECT_TRUE(ServeUntil([&] { return TBFRunLink::LiveCountForTest() == links_; }));
  }
}

TEST_F(OperationRun, ARaisingDoneHandlerSkipsNoLaterHandlerAndIsReported) {
  struct Case {
    const char* name;
    int ids;
    std::int32_t start_delay;
  };
  // The three cases cover the ways to reach the done handlers: inside Start, after a single
  // request on a worker, and after the parse of two parts.
  const Case cases[] = {
      {"synchronous", 1, -1},
      {"on a worker", 1, 0},
      {"parsed in the background", 300, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedErrorLines lines;
    Script::Instance().Set([](const std::string&, int) {
      return Script::Reply{JsonRpc(Ids(0, 1)), ""};
    });
    auto* op = new IdListOperation;
    op->Ids = MakeIds(c.ids);
    Handler raising, freeing;
    raising.action = [](TBFOperation*) { throw std::runtime_error("handler broke"); };
    // The last handler frees its operation, as the order control's does.
    freeing.action = [](TBFOperation* sender) { delete sender; };
    op->AddHandler(hkDone, raising.Event(), PriorityHighest);
    op->AddHandler(hkDone, freeing.Event(), PriorityLowest);
    // In the synchronous case the handler runs inside Start, so its exception would come out here
    // if the firing loop did not catch it.
    EXPECT_NO_THROW(op->Start(c.start_delay));
    ASSERT_TRUE(ServeUntil([&] { return freeing.calls > 0; }));
    EXPECT_EQ(raising.calls, 1);
    EXPECT_EQ(freeing.calls, 1);
    EXPECT_TRUE(ServeUntil([&] { return TBFRunLink::LiveCountForTest() == links_; }))
        << TBFRunLink::LiveCountForTest() << " links live, " << links_ << " before";
    const std::vector<std::string> written = lines.Lines();
    // The lines are captured anew for each case, so exactly one line means the exception was
    // reported once and not again by an outer layer.
    ASSERT_EQ(written.size(), 1u) << lines.Text();
    EXPECT_NE(written[0].find("Operation listMarketBook, done handler: handler broke"),
              std::string::npos)
        << written[0];
  }
}

TEST_F(OperationRun, FreedWhileItsPartsAreInFlight) {
  Script::Instance().Set([](const std::string&, int) {
    return Script::Reply{JsonRpc(Ids(0, 2)), ""};
  });
  Script::Instance().Hold();
  Handler done;
  auto op = std::make_unique<IdListOperation>();
  op->Ids = MakeIds(450);
  op->AddHandler(hkDone, done.Event(), 0);
  op->Start(0);
  ASSERT_TRUE(Script::Instance().WaitForRequests(3));
  // The replies are still held here, so the destructor must not wait for them, or the test would
  // hang. It waits only for a parse, and none has begun.
  op.reset();
  Script::Instance().Release();
  // The pool is checked only after its running exchanges have ended; before that they would not
  // yet be idle. Three parts used three exchanges.
  ASSERT_TRUE(ServeUntil([&] { return pool_->RunningCount() == 0; }));
  EXPECT_TRUE(ServeUntil([&] { return TBFRunLink::LiveCountForTest() == links_; }));
  EXPECT_EQ(done.calls, 0);
  EXPECT_EQ(pool_->IdleCount(), 3u);  // the exchanges went back to the pool
}

// Items that wait at the first element until the test lets them go, so an operation can be freed
// while its background parse runs.
struct ParseGate {
  // Guards `entered` and `open`, which are shared by the parsing thread, the main thread and the
  // thread that opens the gate.
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
};
// Items are made inside NewItem, which has no room for a gate argument, so they find it here. It
// must be set before Start and stay valid until the parse has ended.
ParseGate* gate = nullptr;

class GatedItem : public IdItem {
 public:
  using IdItem::IdItem;
  void Parse(TJSONValue data) override {
    std::unique_lock<std::mutex> lock(gate->lock);
    gate->entered = true;
    gate->changed.notify_all();
    MainThreadQueue::Instance().Wake();
    // The condition is checked under the lock, so a gate opened before the wait begins is not
    // missed. Once open it stays open, and later items pass without stopping.
    gate->changed.wait(lock, [] { return gate->open; });
    IdItem::Parse(data);
  }
};

class GatedOperation : public IdListOperation {
 public:
  // Waiting in the base class alone would be too late: by then the object is no longer a
  // GatedOperation, and a virtual NewItem call would reach the base version.
  ~GatedOperation() override { WaitForBackgroundParse(); }
  std::unique_ptr<TBFResultsItem> NewItem() override { return std::make_unique<GatedItem>(this); }
};

TEST_F(OperationRun, FreedWhileItsRepliesAreParsed) {
  ParseGate local;
  gate = &local;
  Script::Instance().Set([](const std::string&, int) {
    return Script::Reply{JsonRpc(Ids(0, 2)), ""};
  });
  Handler done;
  auto op = std::make_unique<GatedOperation>();
  op->Ids = MakeIds(300);
  op->AddHandler(hkDone, done.Event(), 0);
  op->Start(0);
  ASSERT_TRUE(ServeUntil([&] {
    std::lock_guard<std::mutex> lock(local.lock);
    return local.entered;
  }));
  // The destructor waits for the parse, which the gate holds; open it from another thread once
  // the main thread is inside the destructor or about to be (either order ends the same way).
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    std::lock_guard<std::mutex> lock(local.lock);
    local.open = true;
    local.changed.notify_all();
  });
  // This blocks until the gate opens, so the opening thread has to be running already.
  op.reset();
  opener.join();
  EXPECT_TRUE(ServeUntil([&] { return TBFRunLink::LiveCountForTest() == links_; }));
  EXPECT_EQ(done.calls, 0);
  // The gate is a local of this test, so the pointer is cleared before it goes out of scope; the
  // parse that used it has ended.
  gate = nullptr;
}

TEST_F(OperationRun, RefreshJobStartsTheOperationOrAsksItsHandlers) {
  Script::Instance().Set([](const std::string&, int) { return Script::Reply{JsonRpc("[]"), ""}; });
  // Requests run on this thread, so a refresh started by a tick has sent its request by the time
  // the tick returns, and the bodies can be counted at once.
  AsyncIO.store(false);
  auto tick = [&](int count) {
    for (int i = 0; i < count; ++i) JobManager->TickForTest();
  };
  IdListOperation op;
  op.StartAutoRefresh(0, false);  // never had an interval: nothing
  op.StartAutoRefresh(-1, false);
  EXPECT_EQ(JobManager->JobCountForTest(), 1u);  // the pool's clean-up only

  // Starting twice keeps one job: the count below is the pool's own job plus this one.
  op.StartAutoRefresh(3, false);
  op.StartAutoRefresh(3, false);
  EXPECT_EQ(JobManager->JobCountForTest(), 2u);
  tick(3);
  EXPECT_EQ(Script::Instance().Bodies().size(), 0u);
  tick(1);  // every interval + 1 ticks
  EXPECT_EQ(Script::Instance().Bodies().size(), 1u);

  // Disabled, the countdown stands still; enabled again with the old interval, it goes on.
  tick(2);
  op.StopAutoRefresh(false);
  tick(10);
  EXPECT_EQ(Script::Instance().Bodies().size(), 1u);
  // An interval of 0 means the earlier one, here 3. Two ticks passed before the stop and two
  // follow now, which makes the four that a refresh takes; the ten in between did not count.
  op.StartAutoRefresh(0, false);
  tick(2);
  EXPECT_EQ(Script::Instance().Bodies().size(), 2u);
  EXPECT_EQ(op.RefreshTicks, 3);

  // With a refresh handler the handler decides; nothing is sent by itself.
  Handler refresh;
  op.AddHandler(hkRefresh, refresh.Event(), 0);
  tick(4);
  EXPECT_EQ(refresh.calls, 1);
  EXPECT_EQ(Script::Instance().Bodies().size(), 2u);

  // With true the interval is forgotten and the job removed, while the earlier stop with false
  // kept both.
  op.StopAutoRefresh(true);
  EXPECT_EQ(op.RefreshTicks, 0);
  EXPECT_EQ(JobManager->JobCountForTest(), 1u);
}

TEST_F(OperationRun, RefreshOfABusyOperationSendsNothingAndDestructionRemovesTheJob) {
  Script::Instance().Hold();
  {
    IdListOperation op;
    op.StartAutoRefresh(1, false);
    op.StopAutoRefresh(false);
    op.StopAutoRefresh(true);  // not enabled: does nothing, the job stays registered
    EXPECT_EQ(JobManager->JobCountForTest(), 2u);
    op.StartAutoRefresh(0, false);
    // The refresh is enabled again and the operation is made busy, so the two ticks below complete
    // the interval of 1 while its request is still out.
    op.Start(0);
    ASSERT_TRUE(Script::Instance().WaitForRequests(1));
    JobManager->TickForTest();
    JobManager->TickForTest();
    EXPECT_EQ(Script::Instance().Bodies().size(), 1u);
    Script::Instance().Release();
    ASSERT_TRUE(ServeUntil([&] { return !op.Busy(); }));
  }
  // The operation is gone here. Its job has to go with it, since a later tick would otherwise
  // reach a freed object.
  EXPECT_EQ(JobManager->JobCountForTest(), 1u);
}

}  // namespace
}  // namespace varnel
