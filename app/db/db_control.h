#pragma once
// The local database's control: its process-wide lock state, put back by whoever opens and
// closes databases again and again in one process.

namespace orvanta::control {

// Forgets a poisoned database lock.
void clear_db_poison();

}  // namespace orvanta::control
