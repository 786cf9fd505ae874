#include "exchange/bf_run_link.h"

#include <memory>
#include <unordered_map>

#include "exchange/bf_operation.h"

namespace varnel {

namespace {

// Every link, by address. Main thread only.
std::unordered_map<TBFRunLink*, std::unique_ptr<TBFRunLink>>& Registry() {
  static std::unordered_map<TBFRunLink*, std::unique_ptr<TBFRunLink>> links;
  return links;
}

}  // namespace

TBFRunLink* TBFRunLink::Create(TBFOperation* operation) {
  auto link = std::make_unique<TBFRunLink>(operation);
  TBFRunLink* raw = link.get();
  Registry().emplace(raw, std::move(link));
  return raw;
}

void TBFRunLink::Detach(TBFRunLink* link) {
  link->op = nullptr;
  if (link->holders == 0) Registry().erase(link);
}

void TBFRunLink::Release(TBFRunLink* link) {
  if (--link->holders == 0 && link->op == nullptr) Registry().erase(link);
}

std::size_t TBFRunLink::LiveCountForTest() {
  return Registry().size();
}

void TBFRunLink::PartDone(void* object, THTTPIO& io) {
  auto* link = static_cast<TBFRunLink*>(object);
  const TBFLinkHold hold(link);  // taken when the part was sent
  if (link->op != nullptr) {
    // Counted here, ahead of every kind's own handling of the part, which resets the exchange.
    if (io.PastWriteBy) ++link->op->unwritten_parts_;
    link->op->TakeOwnResult(io);
    link->op->OnPartDone(io);  // may end the run and free the operation
  } else {
    io.Reset();  // nobody is left to read the reply
  }
}

void TBFRunLink::ParseJob(void* object, void* arg) {
  auto* link = static_cast<TBFRunLink*>(object);
  static_cast<TBFOperation*>(arg)->ParsePendingJSON(nullptr);
  link->SetParsing(false);
}

void TBFRunLink::ParseDone(void* object, void*) {
  auto* link = static_cast<TBFRunLink*>(object);
  const TBFLinkHold hold(link);                               // taken when the parse was started
  if (link->op != nullptr) link->op->OperationDone(nullptr);  // may free the operation
}

void TBFRunLink::ParseStartFailed(void* object, void* arg) {
  auto* link = static_cast<TBFRunLink*>(object);
  static_cast<TBFOperation*>(arg)->BackgroundParseFailedToStart(nullptr);
  link->SetParsing(false);
}

void TBFRunLink::SetParsing(bool value) {
  {
    std::lock_guard<std::mutex> lock(parse_lock_);
    parsing_ = value;
  }
  if (!value) parse_done_.notify_all();
}

void TBFRunLink::WaitForParse() {
  std::unique_lock<std::mutex> lock(parse_lock_);
  parse_done_.wait(lock, [this] { return !parsing_; });
}

}  // namespace varnel
