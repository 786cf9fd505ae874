// Process-wide settings shared by the scheduler, the transport, the exchange client and the bot.
//
// They start with built-in values; the bot overwrites a few of them once, on the main thread, while
// it chooses its wallet and before any worker thread exists. Worker threads only read them. The
// values read by several threads are atomics so that a late write is still well defined.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace varnel {

using TPriority = std::int8_t;

inline constexpr TPriority PriorityLowest = -128;
inline constexpr TPriority PriorityHighest = 127;
inline constexpr TPriority PriorityNormal = 0;

// Milliseconds the scheduler sleeps before each tick; read again before every sleep.
inline std::atomic<std::int32_t> TickMs{100};
// Converts the bot's seconds into ticks. A value of its own, not derived from TickMs.
inline std::atomic<std::int32_t> TicksPerSecond{10};
// Times exchanges and operations and prefixes log lines with the date-time.
inline std::atomic<bool> DebugMode{true};
// Index into HTTPDumpLimits for the traffic dump of exchanges: 0, 1 or 2.
inline std::atomic<std::int32_t> HTTPDumpLevel{0};
// Bytes of one socket buffer dumped at each level; at levels 1 and 2 also the total after which an
// exchange dumps no more.
inline constexpr std::int32_t HTTPDumpLimits[3] = {2147483647, 2048, 512};
// Locale sent with the catalogue listings. Main thread only.
inline std::string Locale = "RU";
// Interval in ticks of the pool's clean-up job.
inline std::atomic<std::int32_t> IOCleanupTicks{600};
// Clean-up rounds an idle exchange survives in the pool.
inline std::atomic<std::int32_t> IOIdleRounds{5};
// Interval in ticks of the periodic account-details request; below 1: none.
inline std::atomic<std::int32_t> AccountDetailsTicks{50};
// Interval in ticks of the periodic account-funds request.
inline std::atomic<std::int32_t> AccountFundsTicks{50};
// Interval in ticks of the session keep-alive job.
inline std::atomic<std::int32_t> KeepAliveTicks{5400};
// Requests with a start delay of 0 or more run on worker threads; when off, every request runs on
// the calling thread.
inline std::atomic<bool> AsyncIO{true};
// Minutes added to every event's open date-time when an event is parsed.
inline std::atomic<std::int32_t> EventTimeOffset{0};

}  // namespace varnel
