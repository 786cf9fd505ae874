/*
 * Thin reads over one libpq result. The counts and the command tag test for a missing result
 * first; the column and cell reads hand the pointer to libpq as it is, so check Empty() or Rows()
 * before them.
 */
#include "store/pg_result.h"

#include <cstdlib>

#include <libpq-fe.h>

namespace varnel {

void TPgResult::Deleter::operator()(pg_result* result) const {
  PQclear(result);
}

TPgResult::TPgResult(pg_result* result) : result_(result) {}

int TPgResult::Rows() const {
  return result_ ? PQntuples(result_.get()) : 0;
}

int TPgResult::Columns() const {
  return result_ ? PQnfields(result_.get()) : 0;
}

std::string TPgResult::ColumnName(int column) const {
  const char* name = PQfname(result_.get(), column);
  return name != nullptr ? name : "";
}

bool TPgResult::IsNull(int row, int column) const {
  return PQgetisnull(result_.get(), row, column) != 0;
}

// The view points into the PGresult's own memory, so copy it if it must outlive this object.
std::string_view TPgResult::Value(int row, int column) const {
  return std::string_view(PQgetvalue(result_.get(), row, column),
                          static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
}

std::int64_t TPgResult::AffectedRows() const {
  if (!result_) return 0;
  const char* tuples = PQcmdTuples(result_.get());
  // libpq gives the count as text, empty for commands such as BEGIN.
  return tuples != nullptr && *tuples != '\0' ? std::strtoll(tuples, nullptr, 10) : 0;
}

std::string TPgResult::CommandTag() const {
  if (!result_) return {};
  const char* tag = PQcmdStatus(result_.get());
  return tag != nullptr ? tag : "";
}

}  // namespace varnel
