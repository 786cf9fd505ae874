/*
 * Runs one exchange request as one or more parts and turns the replies into result items. Start
 * works out the parts and sends them; each completion lowers PendingParts, and the one that brings
 * it to 0 ends the sending phase. ErrorCount starts equal to PendingParts and falls with it only
 * while replies are good, so equality means that no part has failed. Replies are parsed on
 * arrival, or, for several parts with async IO, kept and parsed together on a background thread.
 * Both ways end in OperationDone, whose handlers may free the operation, so completions go through
 * link_, which outlives it.
 */
#include "exchange/bf_operation.h"

#include <algorithm>
#include <exception>

#include "common/log.h"
#include "common/text_utils.h"
#include "exchange/bf_io.h"
#include "exchange/bf_run_link.h"
#include "exchange/bf_session.h"
#include "transport/io_manager.h"
#include "transport/job_manager.h"
#include "transport/parallel_job.h"

namespace varnel {

namespace {

// The sort of the hash list takes a plain function; the item comparison rides along here for the
// duration of one sort on this thread.
thread_local TBFItemCompare active_compare = nullptr;

std::int32_t CompareHashListData(void* first, void* second) {
  return active_compare(static_cast<TBFResultsItem*>(first), static_cast<TBFResultsItem*>(second));
}

void LogLine(const std::vector<std::string>& items, bool add_crlf) {
  if (LogAssigned()) Log(JoinStrings(items, add_crlf, " "), false);
}

}  // namespace

// Compares bytes as unsigned, so the order does not depend on the platform's signedness of char.
// It is text order, not numeric: "1.10" comes before "1.9", and an id that is the beginning of
// another comes before it.
std::int32_t CompareItemsById(TBFResultsItem* first, TBFResultsItem* second) {
  const std::string& a = first->Id;
  const std::string& b = second->Id;
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

TBFOperation::TBFOperation(TBFAPINGOperation op)
    : TBFOperation(DefaultLocation, DefaultRequestType, op) {}

TBFOperation::TBFOperation(TBFAPINGEndpointLocationType location, TBFAPINGRequestType request_type,
                           TBFAPINGOperation op)
    : link_(TBFRunLink::Create(this)) {
  // The endpoint is always set here, whatever the defaults of the fields say, so that the URL and
  // the request document exist before the first call.
  ItemClass = OperationItemClass[op];
  RequestType = request_type;
  Operation = op;
  SetLocation(location);
  BuildRequest();
}

TBFOperation::~TBFOperation() {
  if (RefreshTicks > 0 && JobManager != nullptr) {
    JobManager->RemoveJob(BindJob<&TBFOperation::RefreshJob>(this));
  }
  // A parse already running writes into this object; it is short and needs nothing of the main
  // thread, so it is waited for. Its completion, and those of parts still in flight, find the
  // link without an operation and drop the replies.
  WaitForBackgroundParse();
  TBFRunLink::Detach(link_);
  ClearPendingJSON();
  ClearItems();
}

// A derived class whose fields the parse reads has to call this in its own destructor: when the
// base destructor runs, those fields are already destroyed.
void TBFOperation::WaitForBackgroundParse() {
  link_->WaitForParse();
}

void TBFOperation::Start(std::int32_t start_delay) {
  if (IOManager == nullptr || Busy() || !CheckRequiredParams(true)) return;
  Reset();
  StartTime = DebugMode.load() ? TIOManager::GetTick() : 0;
  const std::string name = OperationName[Operation];
  LogLine({"--> Start operation " + name}, false);

  THTTPConnRec request;
  SetupRequest(request, URL);
  request.StartDelay = start_delay;
  request.WriteBy = WriteBy;
  const std::int32_t parts = PrepareParts();
  run_parts_ = parts;
  unwritten_parts_ = 0;
  std::int32_t from = 0;
  // Counts on a local copy, because a completion that runs inside SendPart lowers PendingParts
  // while this loop is still going.
  for (std::int32_t counter = parts; counter >= 1; --counter) {
    // With nothing to split, count is 0 and the single request goes out without a range. A list
    // that fits one part gets a count of TotalCount.
    const std::int32_t count = std::min(TotalCount - from, PartSize);
    request.PartCount = count;
    if (count > 0) {
      request.PartFrom = from;
      from += count;
      LogLine(
          {"-->", name, "part", std::to_string(counter) + ",", "part size", std::to_string(count)},
          false);
    }
    // After the last part of a synchronous run the operation may be gone: nothing of it is read
    // once the loop has sent that part.
    SendPart(request);
  }
}

std::int32_t TBFOperation::PrepareParts() {
  // One part and no range is the starting point; ComputeParts overrides change it only where a
  // list has to be split.
  PendingParts = 1;
  TotalCount = 0;
  PartSize = 0;
  ComputeParts();
  ErrorCount = PendingParts;
  IOManager->Reserve(PendingParts);
  ParseInBackground = PendingParts > 1 && AsyncIO.load();
  if (ParseInBackground) {
    ClearPendingJSON();
    PendingJSON.reserve(static_cast<std::size_t>(PendingParts));
  }
  return PendingParts;
}

void TBFOperation::ComputeParts() {
  if (TotalCount == 0 || PartSize == 0 || PartSize >= TotalCount) return;
  PendingParts = TotalCount / PartSize;
  // Rounds the number of parts up, then evens out their size without passing the limit. For 401
  // ids and a limit of 200 this gives 3 parts and a size of min(401 / 3 + 1, 200) = 134, so Start
  // sends 134, 134 and 133 instead of 200, 200 and 1.
  if (TotalCount % PartSize != 0) {
    ++PendingParts;
    PartSize = std::min(TotalCount / PendingParts + 1, PartSize);
  }
}

void TBFOperation::SetPartParams(std::int32_t, std::int32_t, std::int32_t) {}

bool TBFOperation::IsParamProvided(const TBFParamPath&) {
  return false;
}

void TBFOperation::SendPart(THTTPConnRec& request) {
  if (request.PartCount > 0 || request.FromRecord > 0) {
    SetPartParams(request.PartFrom, request.PartCount, request.FromRecord);
  }
  // The parts share one RequestJSON, so the body has to be written out before the next part's
  // parameters overwrite it.
  request.Body = WriteJSONLine(RequestJSON);
  TBFRunLink* link = link_;
  // Held before Execute, since the completion may run inside that call and free the operation; for
  // the same reason no member is read after it.
  link->Hold();
  IOManager->Execute(request, THTTPIOEvent{&TBFRunLink::PartDone, link}, 0);
}

void TBFOperation::OnPartDone(THTTPIO& io) {
  if (ParseInBackground) {
    OnPartDoneBackground(io);
    return;
  }
  // Once a part fails, ErrorCount stays behind and the two never meet again in this run. With 3
  // parts, a good reply gives 2 and 2, a failure then leaves ErrorCount 2 and PendingParts 1, and
  // the last reply is ignored. ErrorMsg therefore keeps the first error.
  if (ErrorCount == PendingParts) {
    if (io.ErrorLevel == elNone) {
      auto* bf = dynamic_cast<TBFio*>(&io);
      if (bf != nullptr && bf->JSON != nullptr && ParseResults(bf->JSON->Value())) {
        --ErrorCount;
      } else {
        ErrorMsg = "Error parsing JSON data.";
      }
    } else {
      ErrorMsg = io.ErrorMessage;
    }
  }
  io.Reset();
  --PendingParts;
  if (DebugMode.load() && LogAssigned()) LogPartReceived();
  if (PendingParts == 0) OperationDone(nullptr);
}

void TBFOperation::TakeOwnResult(THTTPIO& io) const {
  if (io.ErrorLevel != elNone) return;
  auto* bf = dynamic_cast<TBFio*>(&io);
  if (bf != nullptr) bf->TakeOperationResult(Operation);
}

void TBFOperation::OnPartDoneBackground(THTTPIO& io) {
  if (ErrorCount == PendingParts) {
    auto* bf = dynamic_cast<TBFio*>(&io);
    if (io.ErrorLevel == elNone) {
      // Replies are kept in order of arrival, which becomes the order of the items. A missing
      // document is stored as null and fails the run later, in ParsePendingJSON.
      PendingJSON.push_back(bf != nullptr ? std::move(bf->JSON) : nullptr);
      --ErrorCount;
    } else {
      ErrorMsg = io.ErrorMessage;
    }
  }
  io.Reset();
  --PendingParts;
  if (DebugMode.load() && LogAssigned()) LogPartReceived();
  if (PendingParts != 0) return;
  if (ErrorCount != 0) {
    ClearPendingJSON();
    OperationDone(nullptr);
    return;
  }
  // The count had reached 0; it is raised again so that the run still counts as pending while the
  // worker fills the items. OperationDone sets it back to 0.
  PendingParts = std::max<std::int32_t>(1, static_cast<std::int32_t>(PendingJSON.size()));
  if (DebugMode.load()) {
    LogLine({"-->", OperationName[Operation], "start async reading at",
             std::to_string(TIOManager::TickDelta(StartTime, TIOManager::GetTick())), "ms"},
            true);
  }
  TBFRunLink* link = link_;
  link->Hold();
  // Marked before the thread starts, so that a destructor's wait cannot miss a parse that has just
  // begun.
  link->SetParsing(true);
  // From here the operation may be gone when this returns: a thread that cannot start ends the
  // run (and may free the operation) before RunParallelJob returns.
  RunParallelJob(TJobMethod{&TBFRunLink::ParseJob, link}, this,
                 TJobMethod{&TBFRunLink::ParseDone, link},
                 TJobMethod{&TBFRunLink::ParseStartFailed, link});
}

// Runs on the worker thread. From here ErrorCount is just 0 or 1: after the first failure the
// remaining replies are released unparsed.
void TBFOperation::ParsePendingJSON(void*) {
  ErrorCount = 0;
  for (std::unique_ptr<TBFJSON>& reply : PendingJSON) {
    if (ErrorCount == 0 && (reply == nullptr || !ParseResults(reply->Value()))) {
      ErrorMsg = "Error parsing JSON data.";
      ErrorCount = 1;
    }
    // Frees each document as soon as it is read, to limit memory. Items must therefore copy what
    // they keep and hold no views into the JSON.
    reply.reset();
  }
  PendingJSON.clear();
}

void TBFOperation::BackgroundParseFailedToStart(void*) {
  ClearPendingJSON();
  ErrorMsg = std::string(ErrorLevelPrefix[elSystem]) + "Error starting thread";
  ErrorCount = 1;
}

// Appends one item per array element, or one for a lone object; any other JSON fails. An empty
// array is a success. Items added before a failure stay until OperationDone clears them.
bool TBFOperation::ParseResults(TJSONValue json) {
  try {
    if (json.is_array()) {
      const simdjson::dom::array elements = json.get_array().value();
      // Counts the items already there, because every part of a run adds to the same lists.
      const auto room = static_cast<std::size_t>(Items.Count()) + elements.size();
      Items.SetCapacity(static_cast<std::int32_t>(room));
      owned_items_.reserve(room);
      for (TJSONValue element : elements) {
        if (!element.is_object()) return false;
        if (!FilterItem(element)) continue;
        std::unique_ptr<TBFResultsItem> item = NewItem();
        item->Parse(element);
        AddItem(std::move(item));
      }
      return true;
    }
    if (json.is_object()) {
      if (!FilterItem(json)) return true;
      std::unique_ptr<TBFResultsItem> item = NewItem();
      item->Parse(json);
      AddItem(std::move(item));
      return true;
    }
    return false;
  } catch (...) {
    // A reply that cannot be read fails its part, whatever raised.
    return false;
  }
}

std::unique_ptr<TBFResultsItem> TBFOperation::NewItem() {
  return CreateResultsItem(ItemClass, this);
}

bool TBFOperation::FilterItem(TJSONValue element) {
  return !OnFilter.HasCode() || OnFilter(element);
}

// Items finds the object by Id through a raw pointer, while owned_items_ owns it. The item must be
// parsed first, or it would be listed under an empty Id.
void TBFOperation::AddItem(std::unique_ptr<TBFResultsItem> item) {
  Items.Add(item->Id, item.get());
  owned_items_.push_back(std::move(item));
}

void TBFOperation::OperationDone(void*) {
  PendingParts = 0;
  // Drops what the good parts delivered, so that a failed run never shows a partial result.
  if (ErrorCount > 0) ClearItems();
  // StartTime changes meaning here, from the tick of the start to the duration of the run in ms.
  if (DebugMode.load()) StartTime = TIOManager::TickDelta(StartTime, TIOManager::GetTick());
  if (LogAssigned()) {
    const std::string name = OperationName[Operation];
    if (Succeeded()) {
      LogLine({"--> Operation", name, "done", TimeText("in", StartTime)}, true);
    } else {
      LogLine(
          {"--> (!) Operation", name, "done", TimeText("in", StartTime), "with error:", ErrorMsg},
          true);
    }
  }
  FireHandlers(hkDone);  // may free the operation: nothing of it is touched afterwards
}

void TBFOperation::LogPartReceived() {
  const std::string name = OperationName[Operation];
  // PendingParts is already lowered, so three parts are logged as 3, 2, 1 in order of arrival; the
  // number does not tell which range came back.
  const std::string part = std::to_string(PendingParts + 1);
  const std::string time = TimeText("at", TIOManager::TickDelta(StartTime, TIOManager::GetTick()));
  if (ErrorCount == PendingParts) {
    LogLine({"-->", name, "part", part, "recieved", time}, true);
  } else {
    LogLine({"--> (!)", name, "part", part, "recieved", time, "with error:", ErrorMsg}, true);
  }
}

std::string TBFOperation::TimeText(const char* word, std::uint32_t ms) const {
  if (!DebugMode.load()) return "";
  return JoinStrings({word, std::to_string(ms), "ms"}, false, " ");
}

void TBFOperation::Reset() {
  if (Busy()) return;
  ClearItems();
  ErrorMsg.clear();
  ErrorCount = 0;
}

TBFResultsItem* TBFOperation::GetItem(std::int32_t index) const {
  return static_cast<TBFResultsItem*>(Items.Items(index));
}

TArrayOfKeys TBFOperation::GetKeys() {
  if (Busy() || !Succeeded()) {
    Keys.clear();
    return {};
  }
  // The cache is judged by its size alone, so whatever reorders or replaces items has to clear
  // Keys itself.
  if (Keys.size() != static_cast<std::size_t>(ItemCount())) RebuildKeys();
  return Keys;
}

void TBFOperation::RebuildKeys() {
  Keys.clear();
  Keys.reserve(static_cast<std::size_t>(ItemCount()));
  for (std::int32_t i = 0; i < ItemCount(); ++i) Keys.push_back(GetItem(i)->Id);
}

void TBFOperation::Sort(TBFItemCompare compare) {
  if (Busy() || compare == nullptr) return;
  const std::uint32_t start = DebugMode.load() ? TIOManager::GetTick() : 0;
  active_compare = compare;
  // Reorders only the list; owned_items_ keeps the order of arrival, so access by index has to go
  // through Items.
  Items.Sort(&CompareHashListData);
  active_compare = nullptr;
  Keys.clear();
  if (start > 0 && LogAssigned()) {
    Log("--> Sorting done in " +
            std::to_string(TIOManager::TickDelta(start, TIOManager::GetTick())) + " ms\r\n",
        false);
  }
}

// The list lets go of its raw pointers before the objects are destroyed. Pointers obtained from
// GetItem are dangling afterwards, and so after the next Start.
void TBFOperation::ClearItems() {
  for (std::unique_ptr<TBFResultsItem>& item : owned_items_) item->Owner = nullptr;
  Items.Clear();
  owned_items_.clear();
  Keys.clear();
}

void TBFOperation::ClearPendingJSON() {
  PendingJSON.clear();
}

}  // namespace varnel
