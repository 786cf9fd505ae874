// Connection settings of the store's own libpq layer for a database of the test server. Header
// only, so that the support library need not link the bot's library.
#pragma once

#include <string>

#include "store/pg_connection.h"
#include "support/pg_test_database.h"

namespace varnel::testing {

// The port is left to PGPORT, as the program leaves it; this points PGPORT at the test server.
inline TPgSettings TestPgSettings(const std::string& database, const std::string& password = "") {
  UseTestPgPort();
  const PgServer server = TestPgServer();
  return TPgSettings{server.host, database, server.user, password};
}

}  // namespace varnel::testing
