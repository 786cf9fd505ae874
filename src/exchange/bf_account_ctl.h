// TBFAccountCtl: the process's one handle on the exchange account. It logs in and out through the
// session requests, keeps the session alive with a periodic keep-alive job, and owns the account
// details and funds operations, which it refreshes periodically while logged in.
//
// Owned by the exchange client's globals (AccountCtl). Main thread only; Login, Logout and the
// details fetch of Activate(true) return once their exchanges are done. The login and the details
// fetch serve the main thread's queue while they wait and end early when a stop is requested.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "exchange/bf_operation.h"

namespace varnel {

class TBFAccountCtl;
// Called with the control after a login or logout.
using TBFSessionEvent = TBoundMethod<TBFAccountCtl*>;

class TBFAccountCtl {
 public:
  TBFAccountCtl();
  // Logs out first while LogoutOnDestroy, unless a logout was tried since the last login: that
  // one's outcome stands, and a session it could not end expires at the exchange. The keep-alive
  // job goes whatever the logout's outcome.
  ~TBFAccountCtl();
  TBFAccountCtl(const TBFAccountCtl&) = delete;
  TBFAccountCtl& operator=(const TBFAccountCtl&) = delete;

  bool LoggedIn() const;
  // 1 the UK exchange, 2 the Australian one; ignored while logged in and for any other value.
  void SetWallet(std::int16_t wallet);
  // True when logged in afterwards; otherwise LastError says why (the exchange's error code, or the
  // transport's error text).
  bool Login(const std::string& user, const std::string& password);
  // Tried once, within the logout's bound (kLogoutTimeout). Whatever its outcome the periodic work
  // ends: the session is over or given up.
  bool Logout();
  // Starts or stops the periodic work of a logged-in session.
  void Activate(bool on);
  // The account details at login, fetched before it returns.
  void FetchDetails();
  // The scheduler's keep-alive job; its argument is not read.
  void KeepAliveJob(void* arg);
  void OnDetailsDone(TBFOperation* sender);
  void OnSessionIODone(THTTPIO& io);

  std::unique_ptr<TBFOperation> DetailsOp;
  std::unique_ptr<TBFOperation> FundsOp;
  std::string LastError;  // of the last login or logout; empty after success
  bool LogoutOnDestroy = true;
  TBFSessionEvent OnSessionChange;
  TBFSessionEvent OnSessionError;

 private:
  // A logout was sent since the last login; the destruction does not send another.
  bool logout_tried_ = false;
};

// The report of a failed login: `text`, then ": " and the control's LastError when there is a
// control and its LastError holds a reason.
std::string WithLoginReason(const TBFAccountCtl* control, const std::string& text);

}  // namespace varnel
