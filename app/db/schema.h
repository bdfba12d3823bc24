#pragma once
#include <string_view>

#include "app/core/expected.h"
#include "app/db/sqlite.h"

namespace orvanta {

// Creates what is missing, appends the columns of later versions and runs the one-time data
// fixes. Fails with SQLite's text when a batch statement or a column addition fails for any
// reason but the column already being there.
Status apply_schema(const sql::Connection& c);

// Adds the column unless the table has it; only SQLite's duplicate-column error is tolerated.
// Yields true when the column was added now.
Result<bool> add_column_if_missing(const sql::Connection& c, std::string_view table,
                                   std::string_view column, std::string_view definition);

}  // namespace orvanta
