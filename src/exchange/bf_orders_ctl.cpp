#include "exchange/bf_orders_ctl.h"

#include <cmath>
#include <memory>

#include "exchange/money_text.h"
#include "transport/io_manager.h"

namespace varnel {

TBFOrdersCtl::~TBFOrdersCtl() {
  // Their replies can no longer reach anybody who wants them; freeing a busy operation drops them.
  for (TBFOperation* op : owned_ops_) delete op;
}

TBFOperation* TBFOrdersCtl::NewOrderOp(TBFAPINGOperation op, TJSONDoc*& instruction,
                                       const std::string& market_id,
                                       const std::string& customer_ref) {
  auto operation = std::make_unique<TBFOperation>(op);
  if (FreesItsOps()) {
    operation->AddHandler(hkDone, BindNotify<&TBFOrdersCtl::FreeSender>(this), PriorityLowest);
  }
  if (OnOrderDone.HasCode()) operation->AddHandler(hkDone, OnOrderDone, PriorityNormal);
  operation->GetParamNode({boptinstructions}, nullptr, true)->push_back(TJSONDoc::object());
  if (!market_id.empty()) operation->SetParamStrings({}, {boptmarketId}, {market_id});
  if (!customer_ref.empty()) operation->SetParamStrings({}, {boptcustomerRef}, {customer_ref});
  // Taken last: adding members beside the list may move it in memory.
  instruction = &operation->FindParamNode({boptinstructions})->back();
  return operation.release();
}

TBFOperation* TBFOrdersCtl::BuildOrder(const std::string& market_id, std::int32_t selection_id,
                                       TBFAPINGPriceSide side, TMoney size, TMoney price,
                                       bool persist, const std::string& customer_ref,
                                       std::string* error) {
  TJSONDoc* instruction = nullptr;
  std::unique_ptr<TBFOperation> op(
      NewOrderOp(bfboPlaceOrders, instruction, market_id, customer_ref));
  op->SetParamStrings({}, {boptorderType, boptside}, {"LIMIT", SideName[side]}, instruction);
  op->SetParamInts({}, {boptselectionId}, {selection_id}, instruction);
  // The exchange keeps the instruction's own reference with the bet and finds the bet by it, so an
  // order whose answer was lost can still be looked up; it takes no more than 32 characters.
  if (!customer_ref.empty() && customer_ref.size() <= kMaxCustomerOrderRef) {
    op->SetParamStrings({}, {boptcustomerOrderRef}, {customer_ref}, instruction);
  }
  op->SetParamStrings(
      {boptlimitOrder}, {boptsize, boptprice, boptpersistenceType},
      {MoneyToText(RoundSizeForOrder(size)), MoneyToText(price), PersistenceName[persist ? 1 : 0]},
      instruction);
  // A refused start would leave an operation that no handler ever sees end: nobody would free it
  // and the owner would wait for its answer for ever. The same test as the start's own, made first.
  if (IOManager == nullptr || !op->CheckRequiredParams(true)) {
    if (error != nullptr) *error = IOManager == nullptr ? "No pool of exchanges" : op->ErrorMsg;
    return nullptr;
  }
  return op.release();
}

bool TBFOrdersCtl::PlaceOrder(const std::string& market_id, std::int32_t selection_id,
                              TBFAPINGPriceSide side, TMoney size, TMoney price, bool persist,
                              const std::string& customer_ref, std::int32_t start_delay,
                              const TWriteBy& write_by, std::string* error) {
  TBFOperation* started =
      BuildOrder(market_id, selection_id, side, size, price, persist, customer_ref, error);
  if (started == nullptr) return false;
  // From here its done handlers dispose of it.
  started->WriteBy = write_by;
  if (FreesItsOps()) owned_ops_.insert(started);
  if (OnOrderStarted.HasCode()) OnOrderStarted(started);
  started->Start(start_delay);
  return true;
}

void TBFOrdersCtl::FreeSender(TBFOperation* sender) {
  owned_ops_.erase(sender);
  // The lowest-priority done handler: nothing runs on the operation after it.
  delete sender;
}

}  // namespace varnel
