#pragma once
// The database handle by name only, for headers that hold or pass one without running statements.
#include <memory>

namespace quorindale::db {

class Pool;
// Every holder copies this handle; the pool lives as long as any copy (db/pool.hpp).
using Db = std::shared_ptr<Pool>;

}  // namespace quorindale::db
