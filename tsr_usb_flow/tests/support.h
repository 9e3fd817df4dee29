// Shared helpers of the engine tests: temporary directories, the debug
// channel capture, containers made with tsr-flowpack, and resealing a
// container after changing its plaintext.
#ifndef TSR_FLOW_TEST_SUPPORT_H
#define TSR_FLOW_TEST_SUPPORT_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace flowtest {

using Bytes = std::vector<uint8_t>;

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_file(const std::string& path, const Bytes& data);
void write_text(const std::string& path, const std::string& text);
Bytes read_file(const std::string& path);

// Lines of the debug channel while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& part) const;
    int count(const std::string& part) const;
    std::string dump() const;
    void clear();

private:
    static void sink(const char* line, void* ctx);
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Runs tsr-flowpack over the chunks (file name -> Lua source) and returns the
// container. kind 1 packs a key flow; version "" adds no version chunk.
Bytes flowpack(const std::map<std::string, std::string>& chunks, const std::string& version = "", int kind = 0,
               const std::string& extraArgs = "");

// Decrypts the container, lets fn change the plaintext (resizing is allowed),
// then fixes the checksum over the header's size and encrypts again.
Bytes reseal(const Bytes& container, int kind, const std::function<void(Bytes&)>& fn);

} // namespace flowtest

#endif
