#include "exchange/bf_account_ctl.h"

#include "common/global_settings.h"
#include "common/main_thread.h"
#include "common/stop_request.h"
#include "exchange/bf_account_items.h"
#include "exchange/bf_io.h"
#include "exchange/bf_session.h"
#include "transport/job_manager.h"

namespace varnel {

namespace {

// The keep-alive's reply is not looked at. Its completion is bound to nothing of the control, so
// a reply that comes after the control is gone finds nothing freed.
void IgnoreKeepAliveReply(void*, THTTPIO&) {}

}  // namespace

TBFAccountCtl::TBFAccountCtl()
    : DetailsOp(std::make_unique<TBFOperation>(bfaoGetAccountDetails)),
      FundsOp(std::make_unique<TBFOperation>(bfaoGetAccountFunds)) {
  DetailsOp->JobPriority = PriorityLowest;
  FundsOp->JobPriority = PriorityLowest;
  DetailsOp->AddHandler(hkDone, BindNotify<&TBFAccountCtl::OnDetailsDone>(this), PriorityHighest);
}

TBFAccountCtl::~TBFAccountCtl() {
  // A second logout after one that failed would only keep the process waiting as long again.
  if (LogoutOnDestroy && !logout_tried_) Logout();
  if (JobManager != nullptr) JobManager->RemoveJob(BindJob<&TBFAccountCtl::KeepAliveJob>(this));
}

bool TBFAccountCtl::LoggedIn() const {
  return IsLoggedIn();
}

void TBFAccountCtl::SetWallet(std::int16_t wallet) {
  if (LoggedIn() || (wallet != 1 && wallet != 2)) return;
  const auto location = static_cast<TBFAPINGEndpointLocationType>(wallet - 1);
  DetailsOp->SetLocation(location);
  FundsOp->SetLocation(location);
}

bool TBFAccountCtl::Login(const std::string& user, const std::string& password) {
  LastError.clear();
  const bool ok = DoLogin(user, password, BindIOEvent<&TBFAccountCtl::OnSessionIODone>(this));
  // The exchange's error text says why in every other case; a reply that says SUCCESS but hands
  // out no token leaves none, and whoever asked must still learn why there is no session.
  if (!ok && LastError.empty()) {
    LastError = std::string(ErrorLevelPrefix[elApplication]) + "no session token in the reply";
  }
  if (ok) logout_tried_ = false;
  Activate(ok);
  const TBFSessionEvent& event = ok ? OnSessionChange : OnSessionError;
  if (event.HasCode()) event(this);
  return ok;
}

bool TBFAccountCtl::Logout() {
  logout_tried_ = true;
  const bool ok = DoLogout(BindIOEvent<&TBFAccountCtl::OnSessionIODone>(this));
  // A session whose logout failed is given up, not kept alive: the keep-alive would hold open
  // what the logout meant to end, and would go out while the process ends.
  Activate(false);
  const TBFSessionEvent& event = ok ? OnSessionChange : OnSessionError;
  if (event.HasCode()) event(this);
  return ok;
}

void TBFAccountCtl::Activate(bool on) {
  const TJobMethod keep_alive = BindJob<&TBFAccountCtl::KeepAliveJob>(this);
  if (on) {
    DetailsOp->StartAutoRefresh(AccountDetailsTicks.load(), false);
    FundsOp->StartAutoRefresh(AccountFundsTicks.load(), false);
    if (JobManager != nullptr) {
      JobManager->SetJob(KeepAliveTicks.load(), keep_alive, this, PriorityLowest, true, false);
    }
    FetchDetails();
    FundsOp->Start(0);
    return;
  }
  if (JobManager != nullptr) {
    JobManager->SetJob(KeepAliveTicks.load(), keep_alive, this, PriorityLowest, false, false);
  }
  DetailsOp->StopAutoRefresh(false);
  FundsOp->StopAutoRefresh(false);
}

void TBFAccountCtl::FetchDetails() {
  if (!MainThreadQueue::Instance().IsMainThread() || !AsyncIO.load()) {
    DetailsOp->Start(-1);
    return;
  }
  // Fetched before the login returns, as a synchronous run would, but the main thread serves its
  // jobs while it waits, and a stop request ends the wait: the reply is then handled whenever it
  // comes, or dropped at the shutdown.
  DetailsOp->Start(0);
  ServeUntilDoneOrStopped([this] { return !DetailsOp->Busy(); });
}

void TBFAccountCtl::KeepAliveJob(void*) {
  DoKeepAlive(THTTPIOEvent{&IgnoreKeepAliveReply, nullptr});
}

void TBFAccountCtl::OnDetailsDone(TBFOperation* sender) {
  if (!sender->Succeeded() || sender->ItemCount() < 1) return;
  const auto* details = dynamic_cast<const TBFAccountDetails*>(sender->GetItem(0));
  if (details == nullptr) return;
  // Values already chosen are never replaced: the bot sets its locale before it logs in.
  if (Locale.empty()) Locale = details->LocaleCode;
  if (CurrencyCode.empty()) CurrencyCode = details->CurrencyCode;
}

std::string WithLoginReason(const TBFAccountCtl* control, const std::string& text) {
  if (control == nullptr || control->LastError.empty()) return text;
  return text + ": " + control->LastError;
}

void TBFAccountCtl::OnSessionIODone(THTTPIO& io) {
  if (dynamic_cast<TBFio*>(&io) != nullptr) LastError = io.ErrorMessage;
}

}  // namespace varnel
