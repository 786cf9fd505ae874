// Money as the exchange reads it in order requests: the text of a fixed-point amount, and the size
// of an order rounded to the two decimals that the exchange accepts for stakes.
//
// Pure functions; any thread may call them.
#pragma once

#include <string>

#include "exchange/json_access.h"

namespace varnel {

// General decimal form: an optional "-", the integer digits and, only when the fraction is not
// zero, a point and the fraction's digits without trailing zeros ("2.5", "3", "1.01", "-0.0001").
// No thousands separators and no exponent.
std::string MoneyToText(TMoney amount);

// The size rounded to 2 decimals, ties to even, computed in 80-bit extended floating point: the
// amount in whole units is divided by a computed 1/100, rounded to a whole number, multiplied by
// the same 1/100 and scaled back to money (ties to even). The inexact 1/100 decides halfway cases:
// 2.125 gives 2.12 but 0.045 gives 0.05 and 0.165 gives 0.17. Sizes whose rounding would leave the
// range of money give the nearest amount that money holds.
TMoney RoundSizeForOrder(TMoney size);

}  // namespace varnel
