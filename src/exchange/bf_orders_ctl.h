// TBFOrdersCtl: turns one order of its owner into one placeOrders operation with exactly one LIMIT
// instruction, attaches the owner's result handler and, unless the owner takes the operations
// over, a handler that frees each operation once its run is done, and starts it.
//
// An order operation lives until its done handlers have run: the owner's handler (when
// HandlerOwnsOps) or FreeSender frees it. Operations that FreeSender would free and that are still
// in flight when the control is destroyed are freed with it; their late replies are dropped.
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "exchange/bf_operation.h"

namespace varnel {

class TBFOrdersCtl {
 public:
  TBFOrdersCtl() = default;
  ~TBFOrdersCtl();
  TBFOrdersCtl(const TBFOrdersCtl&) = delete;
  TBFOrdersCtl& operator=(const TBFOrdersCtl&) = delete;

  // Builds and starts one order. True when the operation started (its done handlers will run);
  // false when its start was refused (no pool, or a required parameter such as the market id is
  // missing): the operation is then freed at once, no handler runs, and `error` (when given) gets
  // the refusal's text. `customer_ref` goes out as the request's customerRef and, when it fits the
  // exchange's 32 characters, as the instruction's customerOrderRef, by which the bet can be found.
  // Past `write_by` the request is not written, and the operation ends NotWritten.
  bool PlaceOrder(const std::string& market_id, std::int32_t selection_id, TBFAPINGPriceSide side,
                  TMoney size, TMoney price, bool persist, const std::string& customer_ref,
                  std::int32_t start_delay, const TWriteBy& write_by = TWriteBy{},
                  std::string* error = nullptr);
  // The same order built and checked as PlaceOrder builds it, but not started: for an owner whose
  // handler takes the operations over (HandlerOwnsOps) and that sends it later, once it may
  // (TBFOperation::Start); until then the caller owns it. nullptr when its start would be refused,
  // with `error` (when given) set as PlaceOrder sets it.
  TBFOperation* BuildOrder(const std::string& market_id, std::int32_t selection_id,
                           TBFAPINGPriceSide side, TMoney size, TMoney price, bool persist,
                           const std::string& customer_ref, std::string* error = nullptr);
  // A new order operation of kind `op` with its handlers and one empty instruction, which is
  // returned through `instruction` for the caller to fill. The caller owns the operation until it
  // starts it.
  TBFOperation* NewOrderOp(TBFAPINGOperation op, TJSONDoc*& instruction,
                           const std::string& market_id, const std::string& customer_ref);
  // Done handler that frees its sender, the finished order operation.
  void FreeSender(TBFOperation* sender);

  bool HandlerOwnsOps = false;
  TBFNotifyEvent OnOrderDone;
  // Called with each order operation just before it starts, so that an owner that takes the
  // operations over knows them while they are in flight (a synchronous run may end, and be freed,
  // inside the start).
  TBFNotifyEvent OnOrderStarted;

 private:
  bool FreesItsOps() const { return !HandlerOwnsOps || !OnOrderDone.HasCode(); }

  // Operations that FreeSender will free, so that the control's end frees those still running.
  std::unordered_set<TBFOperation*> owned_ops_;
};

}  // namespace varnel
