// Which key sources and usage records each open manager uses, process-wide
// and across processes.
//
// Two managers on one record overwrite each other's counts; two managers on
// one key source hand every key out twice; a record that is some key's
// source destroys the keys at its first save. Both keys providers compile
// this core in, so a table kept here would exist once per library and see
// only half of the managers: the table lives in libCofferkitCustom.so alone
// (which libcofferkit.so links), and both copies of the core reach it
// through these exports.
//
// Every claim also takes an advisory lock for the life of the claim, so that
// a second station process on the same files is refused too. Records are
// replaced by rename, so the lock cannot sit on the file itself: it is a
// byte of ".cofferkit.lock" in the file's directory, at an offset derived
// from the file's name (open-file-description locks, released when the
// claim is released or the process ends).
#ifndef COFFERKIT_RECORD_REGISTRY_H
#define COFFERKIT_RECORD_REGISTRY_H

#include <stddef.h>

#include "tsr/export.h"

#define COFFERKIT_LOCK_FILE ".cofferkit.lock"

enum {
    kClaimSource = 1,  // keys are read from it
    kClaimRecord = 2,  // it is written
    kClaimShared = 4,  // a source that gives every device the same key: others may read it too
    kClaimDirectory = 8,
};

enum {
    kClaimed = 0,
    kClaimHeldHere = -1,       // *other names the key of the manager holding it
    kClaimHeldElsewhere = -2,  // another process holds it
    kClaimLockFailed = -3,     // the lock file cannot be opened
};

TSR_BEGIN_C
// Claims realPath (already resolved) for owner, known to the operator as
// label. On kClaimHeldHere, other receives the holder's label (the owner's
// own when it claims one file both as a source and as a record).
TSR_EXPORT int CofferkitClaim(const char* realPath, int flags, const void* owner, const char* label, char* other,
                              int otherCap);
// Releases every claim of owner.
TSR_EXPORT void CofferkitReleaseRecords(const void* owner);

// The key journal of the process (see journal.h), shared by the managers of
// both libraries. Open: 0, or -1 when the file cannot be opened for
// appending (any journal open before is closed either way; path NULL only
// closes). Write: appends the line with one write and flushes it to the
// disk (fdatasync); 0 when written, 1 when no journal is open, -1 on failure.
TSR_EXPORT int CofferkitJournalOpen(const char* path);
TSR_EXPORT int CofferkitJournalWrite(const char* line, size_t length);
TSR_END_C

#endif
