/*
 * Keeps one record store per thread; a scope installs it and restores the previous one on exit, so
 * scopes nest.
 */
#include "record_store.h"

namespace cofferkit {

namespace {
thread_local RecordStore* tCurrent = nullptr;
}

RecordStore* ThreadRecordStore() { return tCurrent; }

RecordStore* StoreFor(const std::string& path) { return tCurrent && tCurrent->Owns(path) ? tCurrent : nullptr; }

RecordStoreScope::RecordStoreScope(RecordStore* store) : prev_(tCurrent) { tCurrent = store; }

RecordStoreScope::~RecordStoreScope() { tCurrent = prev_; }

}  // namespace cofferkit
