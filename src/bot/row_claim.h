// TRowClaim: this process's hold on its bot's row, from the claim at the start to the clear at the
// stop. The claim writes a mark of its own into the row (claimed_by, random and new at each claim)
// beside its first heartbeat; the row is this process's exactly while it still holds that mark and
// a heartbeat. A heartbeat's time cannot say who wrote it: two claims within one second write the
// same stamp. The heartbeat's time only tells other processes whether the bot is alive.
//
// Whether it is alive is judged on one clock, the store's: every beat (the claim's, the
// heartbeat's, the cycle's) stamps the row with the store's time (beat_at, to the microsecond), and
// the claim compares that stamp with the store's time in its own statement. Processes in other
// time zones, or on machines whose clocks differ, thus agree on a beat's age, and a step of a
// process's local clock changes nothing of it; only a step of the store's own clock does. The
// local time of the beat (update_time) is still written, for people to read and for earlier
// builds; a row holding it without the store's time (last written by an earlier build) is judged
// on the local clock, as that build judged it. A row without update_time (stopped, or freed by an
// operator) is free.
//
// Every write of the row by this process requires the mark (the heartbeat, the clear), or is made
// under a lock that found it (HoldForWrite): a write of the whole row as read then sends the mark
// back unchanged, and no claim can come between the check and the write.
//
// Once the row is found another's, it stays lost: Lost() is true from then on, and `on_lost` (the
// bot's: drop its order operations, abort the runs in flight, ask the process to stop) has been
// called once. A bot that never claimed its row (never started) holds no claim and loses nothing.
//
// Owned by the bot, which keeps the data module alive longer. Main thread only. Every call that
// asks the store throws what the store throws: then nothing is known, and nothing may be sent or
// written on the strength of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "bot/confirmed_beat.h"
#include "bot/own_row_checks.h"
#include "store/pg_query.h"
#include "transport/write_by.h"

namespace varnel {

class Tvarneldm;

class TRowClaim {
 public:
  // `dm` outlives this; `bot_id` names the row; `on_lost` runs once, when the row is found another
  // process's.
  TRowClaim(Tvarneldm& dm, std::int16_t bot_id, std::function<void()> on_lost);
  TRowClaim(const TRowClaim&) = delete;
  TRowClaim& operator=(const TRowClaim&) = delete;

  // Claims the row, with a new mark, when its heartbeat is not live: none, or older than twice the
  // row's run interval by the store's clock (by the local clock for a row of an earlier build, see
  // above), then sets that run interval; the test and the write are one statement, so of two
  // processes starting together only one finds the row free. A heartbeat ahead of the clock it is
  // judged by counts as live. Commits. False when another process runs the bot.
  bool Claim(std::int32_t run_interval);
  // A claim was made (and not lost since, or lost: see Lost()).
  bool Claimed() const { return !mark_.empty(); }
  bool Lost() const { return lost_; }

  // True while the row as read (`claimed_by`, `update_time` of a "select * from bots" row) is this
  // process's. For a bot that never claimed its row, always true.
  bool IsOwn(TPgQuery& row) const;

  // Writes a heartbeat while the row is this process's and confirms it (ConfirmedBeat); otherwise
  // gives the row up (Lose). Reads the bot's row again afterwards, so that a later write of the
  // whole row sends this beat back, not an older one; then runs the hook of SetOnConfirmed.
  void WriteHeartbeat();
  // `on_confirmed` runs after each heartbeat the store confirmed (the bot's: send the orders it
  // kept back for want of a confirmation).
  void SetOnConfirmed(std::function<void()> on_confirmed) {
    on_confirmed_ = std::move(on_confirmed);
  }

  // For the cycle's write of the whole row (`row`, being edited), made right after HoldForWrite
  // found the row this process's: stamps the beat with the store's time of that lock, in the
  // transaction that holds it. A beat the process never counts as confirmed: it only keeps the row
  // live for others.
  void StampBeat(TPgQuery& row);

  // Asked right before a request goes out (an order, a lookup's listing). True when the row was
  // confirmed this process's recently enough that no other process can claim it before the
  // request has left: when the last confirmed heartbeat may be near the age of a claim (one run
  // interval), or the row was marked unconfirmed, a heartbeat confirms it first. False, the row
  // given up, when it is not this process's.
  bool OwnForSend();

  // The window within which an order's request sent now may still be written: until the last
  // confirmed heartbeat is two run intervals old on either of this process's clocks, counted from
  // times taken before the beat's statement. The store stamps the beat later than that, unrounded,
  // and another process may claim the row only once that stamp is more than two run intervals old
  // on the store's clock: the window has closed by then. Checked by the transport right before the
  // first byte. Unset for a bot that never claimed its row.
  TWriteBy OrderWriteBy() const;

  // An order was found past its window: the next OwnForSend confirms the row first, whatever the
  // age of the last beat.
  void MarkUnconfirmed() { unconfirmed_ = true; }

  // Before a write of the bot's row or of its order rows, which commits the open transaction: the
  // row is locked while it is still this process's, so that no claim can come between the check
  // and the write. Found another's, the row is given up (Lose) and the transaction rolled back.
  // True when the write may go ahead.
  bool HoldForWrite();

  // Another process has the row: from now on Lost(); runs `on_lost` the first time.
  void Lose();

  // The stop's end: clears the row (no heartbeat, no demand, no mark, run_interval 0) only while it
  // is this process's; found another's, gives it up (Lose).
  void Clear();
  // The same after a start that failed past its claim, so that a new start at once meets the real
  // error, not a live-looking row. Never throws: a failure is said.
  void Release() noexcept;

  // What the bot's duties (the lookups, the clean-up) ask before a request and before a write.
  TOwnRowChecks Checks();

  // As if the last confirmation had come `age` earlier: a frozen process, for tests.
  void SetBackConfirmedBeatForTest(std::chrono::milliseconds age) {
    confirmed_.SetBackForTest(age);
  }

 private:
  // Locks the row in the open transaction and tells whether it is this process's, reading the
  // store's time with the lock (locked_at_); rolled back when not.
  bool LockOwn();
  std::chrono::seconds RunInterval() const;

  // Set at construction.
  Tvarneldm& dm_;
  const std::int16_t bot_id_;
  const std::function<void()> on_lost_;
  std::function<void()> on_confirmed_;

  // The mark the claim wrote; empty before a claim.
  std::string mark_;
  // The store's time when LockOwn last locked the row, as the store writes it.
  std::string locked_at_;
  bool lost_ = false;
  // When the store last confirmed this process's heartbeat in the row.
  TConfirmedBeat confirmed_;
  bool unconfirmed_ = false;
};

// A new claim mark: 128 random bits as 32 hexadecimal digits. Unique, not secret.
std::string NewClaimMark();

}  // namespace varnel
