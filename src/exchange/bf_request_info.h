// The required parameters of each operation: the paths the check takes, in order, each with whether
// an empty value (empty object, array or text) passes.
//
// Made by the client's start-up and released by its shutdown; only read in between, from the main
// thread, where requests are checked.
#pragma once

#include <memory>
#include <vector>

#include "exchange/bf_vocabulary.h"

namespace varnel {

using TBFParamPath = std::vector<TBFAPINGOperationParam>;

struct TBFOpReqInfo {
  std::vector<TBFParamPath> Paths;
  std::vector<bool> AllowEmpty;
};

// Null before BuildRequestInfo and after FreeRequestInfo.
extern std::unique_ptr<TBFOpReqInfo> RequestInfo[kOperationCount];

void BuildRequestInfo();
void FreeRequestInfo();

}  // namespace varnel
