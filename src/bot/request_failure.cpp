#include "bot/request_failure.h"

#include "common/error_report.h"
#include "exchange/bf_operation.h"
#include "exchange/bf_vocabulary.h"

namespace varnel {

std::string FailedRequestText(const TBFOperation& op) {
  std::string text = OperationName[op.Operation];
  text += " failed: ";
  // A run can fail without a text (a part never started); the line still says which request.
  text += op.ErrorMsg.empty() ? std::string("no error text") : op.ErrorMsg;
  return text;
}

void ReportFailedRequest(std::string_view where, const TBFOperation& op) {
  ReportError(where, FailedRequestText(op));
}

}  // namespace varnel
