// Which usage record each open manager writes, process-wide.
//
// Two managers writing one record overwrite each other's counts, and the keys
// counted only by the lost write are handed out again after a restart. Both
// keys providers compile this core in, so a table kept here would exist once
// per library and see only half of the managers: the table lives in
// libCofferkitCustom.so alone (which libcofferkit.so links), and both copies
// of the core reach it through these two exports.
#ifndef COFFERKIT_RECORD_REGISTRY_H
#define COFFERKIT_RECORD_REGISTRY_H

#include "tsr/export.h"

TSR_BEGIN_C
// Claims the record at realPath (already resolved) for owner: 0 when claimed
// or already held by owner, -1 when another owner holds it.
TSR_EXPORT int CofferkitClaimRecord(const char* realPath, const void* owner);
// Releases every record held by owner.
TSR_EXPORT void CofferkitReleaseRecords(const void* owner);
TSR_END_C

#endif
