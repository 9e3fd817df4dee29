#include "manager_base.h"

#include <cstring>
#include <new>

#include "key_log.h"

namespace cofferkit {

namespace {

KeyRecord* NewHandle(const TakenKey& key) {
    KeyRecord* h = new KeyRecord;
    char* data = new (std::nothrow) char[key.bytes.size() + 1];
    if (!data) {
        delete h;
        throw std::bad_alloc();
    }
    std::memcpy(data, key.bytes.data(), key.bytes.size());
    data[key.bytes.size()] = '\0';
    h->index = key.index;
    h->data = data;
    h->length = static_cast<int32_t>(key.bytes.size());
    return h;
}

void FreeHandle(KeyRecord* h) {
    delete[] static_cast<char*>(h->data);
    delete h;
}

}  // namespace

KeyManagerBase::~KeyManagerBase() {
    ReleaseAllHandles();
    for (KeyRecord* h : released_) delete h;
}

void KeyManagerBase::Release(KeyRecord* h) {
    delete[] static_cast<char*>(h->data);
    h->data = nullptr;
    h->length = 0;
    h->index = -1;
    released_.push_back(h);
    if (released_.size() > kReleasedKept) {
        delete released_.front();
        released_.pop_front();
    }
}

int KeyManagerBase::Init(const char* path) {
    try {
        std::lock_guard<std::mutex> g(mu_);
        if (open_) {
            // A shared manager given a new source: the old record is closed
            // as by UnInit first.
            std::string error;
            if (Save(&error) != 0) KeyErr("%s save failed: %s\n", kind_.c_str(), error.c_str());
            OnClose();
            open_ = false;
        }
        ReleaseAllHandles();
        threadValues_.clear();
        int rc = OnInit(path ? path : "");
        open_ = rc == 0;
        if (!open_) OnClose();
        return rc;
    } catch (...) {
        KeyErr("%s Init failed: out of memory\n", kind_.c_str());
        return -1;
    }
}

int KeyManagerBase::UnInit() {
    try {
        std::lock_guard<std::mutex> g(mu_);
        if (!open_) return 0;
        std::string error;
        int rc = Save(&error);
        if (rc != 0) KeyErr("%s final save failed: %s\n", kind_.c_str(), error.c_str());
        OnClose();
        open_ = false;
        ReleaseAllHandles();
        return rc == 0 ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

long long KeyManagerBase::GetKeyCount() {
    try {
        std::lock_guard<std::mutex> g(mu_);
        if (!open_) return 0;
        long long n = Count();
        return n < 0 ? 0 : n;
    } catch (...) {
        return 0;
    }
}

int KeyManagerBase::GetKeySize(int* size) {
    if (!size) return -1;
    try {
        std::lock_guard<std::mutex> g(mu_);
        if (!open_) return -1;
        return KeySize(size);
    } catch (...) {
        return -1;
    }
}

int KeyManagerBase::GetKeyValue(KeyRecord** handle, KeyRecord* request) {
    if (!handle || !request || !request->data || request->length < 0) return -1;
    try {
        std::lock_guard<std::mutex> g(mu_);
        if (!open_) return -1;
        Checkpoint();
        TakenKey key;
        int rc = Take(*request, &key);
        if (rc != 0) {
            request->index = key.index;
            return rc < 0 ? rc : -1;
        }
        if (request->length > 0 && key.bytes.size() > static_cast<std::size_t>(request->length)) {
            Rollback();
            KeyErr("%s key of %zu bytes does not fit a buffer of %d\n", kind_.c_str(), key.bytes.size(),
                   request->length);
            return -1;
        }
        KeyRecord* h = nullptr;
        try {
            h = NewHandle(key);
            handles_.emplace(h, key.token);
        } catch (...) {
            if (h) FreeHandle(h);
            Rollback();
            return -1;
        }
        std::string error;
        if (Save(&error) != 0) {
            handles_.erase(h);
            FreeHandle(h);
            Rollback();
            KeyErr("%s usage record not written, key not handed out: %s\n", kind_.c_str(), error.c_str());
            return -1;
        }
        std::memcpy(request->data, key.bytes.data(), key.bytes.size());
        request->index = key.index;
        request->length = static_cast<int32_t>(key.bytes.size());
        *handle = h;
        return 0;
    } catch (...) {
        return -1;
    }
}

int KeyManagerBase::UpdateState(KeyRecord** handle, bool success) {
    if (!handle || !*handle) return -1;
    try {
        std::lock_guard<std::mutex> g(mu_);
        KeyRecord* h = *handle;
        auto it = handles_.find(h);
        if (it == handles_.end()) {
            KeyErr("%s UpdateState with an unknown handle\n", kind_.c_str());
            return -1;
        }
        if (!success) GiveBack(*h, it->second);
        std::string error;
        int rc = Save(&error);
        handles_.erase(it);
        Release(h);
        *handle = nullptr;
        if (rc != 0) {
            // The record on disk still shows the key as used: the worst a
            // crash now does is lose the returned key, never reuse it twice.
            KeyErr("%s usage record not written: %s\n", kind_.c_str(), error.c_str());
            return -1;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

int KeyManagerBase::NeedDeviceInfo(bool* need) {
    if (need) *need = false;
    return 0;
}

int KeyManagerBase::GetDeviceDependValue(int*, char*, int*) { return 0; }

int KeyManagerBase::SetKeyInfo(void**, const char*, void*) { return 0; }

int KeyManagerBase::SetDeviceValue(intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }

std::size_t KeyManagerBase::OutstandingHandles() {
    std::lock_guard<std::mutex> g(mu_);
    return handles_.size();
}

void KeyManagerBase::SetThreadValue(const std::string& value) {
    threadValues_[std::this_thread::get_id()] = value;
}

std::string KeyManagerBase::ThreadValue() const {
    auto it = threadValues_.find(std::this_thread::get_id());
    return it == threadValues_.end() ? std::string() : it->second;
}

void KeyManagerBase::ReleaseAllHandles() {
    for (auto& e : handles_) Release(e.first);
    handles_.clear();
}

int CopyName(char* dst, const char* src, int cap) {
    if (!dst || cap <= 0) return 0;
    int n = static_cast<int>(std::strlen(src));
    if (n > cap - 1) n = cap - 1;
    std::memcpy(dst, src, static_cast<std::size_t>(n));
    dst[n] = '\0';
    return n;
}

}  // namespace cofferkit
