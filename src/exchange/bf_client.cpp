#include "exchange/bf_client.h"

#include "exchange/bf_endpoints.h"
#include "exchange/bf_event_types.h"
#include "exchange/bf_io.h"
#include "exchange/bf_request_info.h"
#include "exchange/bf_session.h"
#include "transport/io_manager.h"

namespace varnel {

TBFAccountCtl* AccountCtl = nullptr;
TBFOrdersCtl* GlobalOrdersCtl = nullptr;

void SetupGlobals(bool start) {
  if (start) {
    BuildEndpoints();
    BuildEventTypes();
    BuildRequestInfo();
    IOManager = new TIOManager(&MakeIO<TBFio>);
    AccountCtl = new TBFAccountCtl();
    return;
  }
  // The globals are plain pointers that code running during shutdown tests before use; each is
  // cleared before its object goes, and freed here, in the one place that made them.
  if (GlobalOrdersCtl != nullptr) {
    TBFOrdersCtl* orders = GlobalOrdersCtl;
    GlobalOrdersCtl = nullptr;
    delete orders;
  }
  if (AccountCtl != nullptr) {
    // Logs out first; the pool still exists for the account's own operations until it returns.
    TBFAccountCtl* account = AccountCtl;
    AccountCtl = nullptr;
    delete account;
  }
  FreeEventTypes();
  FreeRequestInfo();
  if (IOManager != nullptr) {
    TIOManager* pool = IOManager;
    IOManager = nullptr;
    delete pool;
  }
}

void bfObjectsInit() {
  SetupGlobals(true);
}

void bfObjectsFinal() {
  SetupGlobals(false);
  SetSessionToken("");
  AppKey.clear();
}

}  // namespace varnel
