// TBFOperation: one call of the exchange's API as an object. It holds the request document with
// its parameters (set by paths of parameter names), splits a run into parts that each carry a slice
// of an id list, hands the parts to the pool, turns the replies into result items, and ends every
// started run by firing its done handlers once. A periodic refresh job can start it again.
//
// Main thread only, except that a run of several parts is parsed on a one-shot worker while the
// operation is busy, and synchronous runs complete on the calling thread. Items are read only when
// the operation is not busy. A done handler may free the operation when it is the last handler.
// Freeing a busy operation is safe: completions and a background parse that arrive afterwards are
// dropped, and a parse already running is waited for. That parse creates items through NewItem and
// the items may read their owner's own fields, so a kind's destructor calls
// WaitForBackgroundParse() first, before any of its fields goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/bound_method.h"
#include "common/global_settings.h"
#include "common/sorted_hash_list.h"
#include "exchange/bf_json.h"
#include "exchange/bf_request_info.h"
#include "exchange/bf_results_item.h"
#include "exchange/bf_vocabulary.h"
#include "exchange/json_writer.h"
#include "transport/http_conn_rec.h"
#include "transport/http_io.h"

namespace varnel {

class TBFOperation;
struct TBFRunLink;

enum TBFHandlerKind : std::int32_t { hkDone, hkRefresh };

// An operation's handler: a method bound to an object, taking the sender.
using TBFNotifyEvent = TBoundMethod<TBFOperation*>;

template <auto Method, class T>
TBFNotifyEvent BindNotify(T* object) {
  return BindMethod<TBFOperation*, Method>(object);
}

struct TBFHandlerRec {
  TBFNotifyEvent Method;
  TPriority Priority = PriorityNormal;
  std::uint64_t Serial = 0;  // tells a handler removed and added again from the one fired
};

// Says whether one element of a reply becomes a result item.
using TBFItemFilter = TBoundMethod<TJSONValue, bool>;

using TArrayOfKeys = std::vector<std::string>;
// Orders two result items: negative, zero or positive.
using TBFItemCompare = std::int32_t (*)(TBFResultsItem* first, TBFResultsItem* second);

// Text order of the ids, byte by byte: "10" sorts before "9".
std::int32_t CompareItemsById(TBFResultsItem* first, TBFResultsItem* second);

class TBFOperation {
 public:
  explicit TBFOperation(TBFAPINGOperation op);
  TBFOperation(TBFAPINGEndpointLocationType location, TBFAPINGRequestType request_type,
               TBFAPINGOperation op);
  virtual ~TBFOperation();
  TBFOperation(const TBFOperation&) = delete;
  TBFOperation& operator=(const TBFOperation&) = delete;

  // --- Runs ---
  // Starts a run; StartDelay below 0 runs the parts on this thread. A refused start (no pool,
  // busy, a required parameter missing) sends nothing and fires nothing.
  void Start(std::int32_t start_delay);
  // Blocks until a background parse of this operation has ended; at once when none runs. The
  // first thing the destructor of every kind does. REQUIRES: main thread.
  void WaitForBackgroundParse();
  bool Busy() const { return PendingParts > 0; }
  bool Succeeded() const { return ErrorCount == 0; }
  // REQUIRES: not Busy(), else nothing.
  void Reset();
  std::int32_t ItemCount() const { return Items.Count(); }
  // REQUIRES: 0 <= index < ItemCount(), and not Busy().
  TBFResultsItem* GetItem(std::int32_t index) const;
  // The ids in list order; empty while busy or after a failed run.
  TArrayOfKeys GetKeys();
  void Sort(TBFItemCompare compare);
  void SortById() { Sort(&CompareItemsById); }
  void ClearItems();

  // --- Parameters ---
  void SetEndpoint(TBFAPINGEndpointLocationType location, TBFAPINGRequestType request_type,
                   TBFAPINGOperation op);
  void SetLocation(TBFAPINGEndpointLocationType location);
  void BuildRequest();
  static TJSONDoc NewParamNode(TBFAPINGOperationParam param);
  // Walks `path` from `index` below `node`, creating what is missing; advances `index`.
  TJSONDoc* WalkParamPath(TJSONDoc* node, const TBFParamPath& path, bool fresh, std::size_t& index);
  // The node at `path` below `root` (Params when null), created as needed; null when the root is no
  // object or the walk fails.
  TJSONDoc* GetParamNode(const TBFParamPath& path, TJSONDoc* root = nullptr,
                         bool clear_root = false);
  void SetParamStrings(const TBFParamPath& path, const std::vector<TBFAPINGOperationParam>& keys,
                       const std::vector<std::string>& values, TJSONDoc* root = nullptr);
  void SetParamInts(const TBFParamPath& path, const std::vector<TBFAPINGOperationParam>& keys,
                    const std::vector<std::int32_t>& values, TJSONDoc* root = nullptr);
  void SetParamArray(const TBFParamPath& path, const std::vector<std::string>& strings, bool clear,
                     TJSONDoc* root = nullptr);
  // Creates nothing; null when a step is missing.
  TJSONDoc* FindParamNode(const TBFParamPath& path, TJSONDoc* root = nullptr);
  void DeleteParams(const TBFParamPath& path, const std::vector<TBFAPINGOperationParam>& names,
                    TJSONDoc* root = nullptr);
  void RemoveParam(const TBFParamPath& path, TJSONDoc* root = nullptr);
  // Adds the defaults, then checks the required parameters.
  bool CheckRequiredParams(bool create_missing);
  void SetParamError(const std::string& message, const TBFParamPath& path);
  // The body of a part as it would be sent now.
  std::string RequestBody() const { return WriteJSONLine(RequestJSON); }

  // --- Handlers and refresh ---
  void AddHandler(TBFHandlerKind kind, TBFNotifyEvent handler, TPriority priority);
  // Removes one handler; a firing already under way does not call it any more.
  void RemoveHandler(TBFHandlerKind kind, TBFNotifyEvent handler);
  std::int32_t IndexOfHandler(TBFHandlerKind kind, TBFNotifyEvent handler) const;
  // True when the list had a handler. The last handler may free the operation.
  bool FireHandlers(TBFHandlerKind kind);
  void RefreshJob(void* arg);
  void StartAutoRefresh(std::int32_t ticks, bool run_now);
  void StopAutoRefresh(bool remove);

  // --- Virtual operations, overridden by the listing kinds ---
  virtual void ComputeParts();
  virtual void SetPartParams(std::int32_t from, std::int32_t count, std::int32_t from_record);
  virtual bool IsParamProvided(const TBFParamPath& path);
  virtual void OnPartDone(THTTPIO& io);
  virtual void AddDefaultParams();
  virtual void ClearParams();

  // --- Fields ---
  TBFItemKind ItemClass = ikResultsItem;
  TSortedHashList Items;  // names and order; the items themselves are owned by owned_items_
  TArrayOfKeys Keys;
  std::int32_t PendingParts = 0;
  std::int32_t PartSize = 0;
  std::int32_t TotalCount = 0;
  bool ParseInBackground = false;
  std::vector<std::unique_ptr<TBFJSON>> PendingJSON;
  TBFAPINGEndpointLocationType Location = bfltUK;
  TBFAPINGRequestType RequestType = bfrtRPC;
  TBFAPINGOperation Operation = bfboListCompetitions;
  std::string URL;
  TJSONDoc RequestJSON;
  std::uint32_t StartTime = 0;
  std::int32_t RefreshTicks = 0;
  TPriority JobPriority = 0;
  bool AutoRefresh = false;
  TBFItemFilter OnFilter;
  std::string ErrorMsg;
  std::int32_t ErrorCount = 0;
  // The window within which each part's request may still be written, set by the owner before a
  // start (an order's sender, which may lose the right to send it); unset, none.
  TWriteBy WriteBy;

  // The last run failed with no request of it written: every part was past WriteBy once
  // connected, so the exchange never saw any of them. REQUIRES: not Busy().
  bool NotWritten() const { return run_parts_ > 0 && unwritten_parts_ == run_parts_; }

  // The parameter object: RequestJSON's "params" in the JSON-RPC style, RequestJSON itself in REST.
  TJSONDoc& Params();

 protected:
  std::int32_t PrepareParts();
  // Sends one part; with a synchronous run its completion has run when this returns, and that may
  // have ended the run and freed the operation. REQUIRES: the part is counted in PendingParts.
  void SendPart(THTTPConnRec& request);
  void OnPartDoneBackground(THTTPIO& io);
  void ParsePendingJSON(void* arg);
  void OperationDone(void* arg);
  bool ParseResults(TJSONValue json);
  // A new, empty item of the operation's class; a kind with an item class of its own overrides it.
  virtual std::unique_ptr<TBFResultsItem> NewItem();
  bool FilterItem(TJSONValue element);
  void RebuildKeys();
  void ClearPendingJSON();
  void LogPartReceived();

 private:
  friend struct TBFRunLink;
  // The run's milliseconds so far as text for the diagnostic lines; empty outside debug mode.
  std::string TimeText(const char* word, std::uint32_t ms) const;
  void AddItem(std::unique_ptr<TBFResultsItem> item);
  // Keeps a decoded reply only in this operation's own result shape, before any handler looks at
  // it: a reply without its list must never pass for an empty listing, another listing's list
  // never for this one's, and an array never for one report.
  void TakeOwnResult(THTTPIO& io) const;
  void BackgroundParseFailedToStart(void* arg);

  // Every completion and the background parse reach the operation through this link, which
  // outlives it while any of them is outstanding. Main thread only, but for the parse flag.
  TBFRunLink* link_;
  std::vector<std::unique_ptr<TBFResultsItem>> owned_items_;
  std::vector<TBFHandlerRec> handlers_[2];
  // The parts of the last run, and those of them found past WriteBy and never written.
  std::int32_t run_parts_ = 0;
  std::int32_t unwritten_parts_ = 0;
  std::uint64_t last_handler_serial_ = 0;
};

}  // namespace varnel
