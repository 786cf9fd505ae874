// The exchange client's process-wide objects: the tables, the one pool of exchanges (of the
// client's kind), the one account control and a slot for an order control. Made once after the
// scheduler exists and before the bot; released in reverse after the bot is gone and before the
// scheduler goes. Main thread only.
#pragma once

#include "exchange/bf_account_ctl.h"
#include "exchange/bf_orders_ctl.h"

namespace varnel {

// Null outside start-up and shutdown; owned by the client.
extern TBFAccountCtl* AccountCtl;
// Freed at shutdown when set; nothing in the program sets it.
extern TBFOrdersCtl* GlobalOrdersCtl;

// Start-up (true) or shutdown (false) of the objects.
void SetupGlobals(bool start);
// The client's start-up: SetupGlobals(true).
void bfObjectsInit();
// The client's shutdown: SetupGlobals(false), then the session and the texts it kept.
void bfObjectsFinal();

}  // namespace varnel
