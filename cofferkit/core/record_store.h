// Where usage records live.
//
// By default every usage record is a file beside its key source, replaced
// durably and atomically by durable.cpp. A manager whose records several
// stations share keeps them in a RecordStore instead. While such a manager
// works (its lock held, the store's transaction open) it installs the store
// for the calling thread; the record reads and writes of durable.cpp then go
// to the store for every path the store owns. The managers' own code - how
// they count, what they write - is thus the same over either place.
#ifndef COFFERKIT_RECORD_STORE_H
#define COFFERKIT_RECORD_STORE_H

#include <string>

namespace cofferkit {

class RecordStore {
public:
    virtual ~RecordStore() = default;
    // True for a record path kept in this store.
    virtual bool Owns(const std::string& path) const = 0;
    // True when read: *exists tells whether there is such a record and
    // *text holds it. False when the store cannot be read.
    virtual bool Read(const std::string& path, std::string* text, bool* exists) = 0;
    // 0, or -1 with *error set.
    virtual int Write(const std::string& path, const std::string& text, std::string* error) = 0;
};

// The store installed for the calling thread, or nullptr (files).
RecordStore* ThreadRecordStore();
// The store of path when the calling thread's store owns it, else nullptr.
RecordStore* StoreFor(const std::string& path);

// Installs a store for the calling thread for its lifetime (nullptr: files).
class RecordStoreScope {
public:
    explicit RecordStoreScope(RecordStore* store);
    ~RecordStoreScope();
    RecordStoreScope(const RecordStoreScope&) = delete;
    RecordStoreScope& operator=(const RecordStoreScope&) = delete;

private:
    RecordStore* prev_;
};

}  // namespace cofferkit

#endif
