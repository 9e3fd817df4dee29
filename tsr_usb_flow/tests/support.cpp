/*
 * Helpers for the engine tests. TempDir makes a unique directory under /tmp and removes its whole
 * tree when destroyed. The file helpers write and read whole files in binary and throw
 * std::runtime_error on failure. LogCapture installs itself as the debug sink for its lifetime and
 * stores each line under a mutex, so lines from several threads can arrive while a test reads or
 * counts them. flowpack builds a container by running tsr-flowpack through the shell over chunk
 * files in a scratch directory. reseal decrypts a container, applies an edit, recomputes the
 * checksum and encrypts it again.
 */
#include "support.h"

#include <flow_format.h>
#include <tsr/platform.h>
#include <tsr_crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace flowtest {

TempDir::TempDir()
{
    // mkdtemp replaces the trailing XXXXXX in place, so after the call tmpl holds the path of the
    // directory it created.
    char tmpl[] = "/tmp/tsr_flow_test_XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // The error_code overload keeps the destructor from throwing; a removal that fails is silently
    // left behind.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const Bytes& data)
{
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    // A file that could not be opened also leaves the stream failed, so both an open failure and a
    // write failure throw.
    if (!o)
        throw std::runtime_error("write " + path);
}

void write_text(const std::string& path, const std::string& text) { write_file(path, Bytes(text.begin(), text.end())); }

Bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("read " + path);
    // Reads up to end of file, so an empty file gives an empty Bytes.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

LogCapture::LogCapture() { tsr_debug_set_sink(&LogCapture::sink, this); }
LogCapture::~LogCapture() { tsr_debug_set_sink(nullptr, nullptr); }

void LogCapture::sink(const char* line, void* ctx)
{
    auto* self = static_cast<LogCapture*>(ctx);
    // The lock is needed because lines can arrive from several threads at once, as in the
    // concurrency test.
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(line);
}

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool LogCapture::contains(const std::string& part) const { return count(part) > 0; }

int LogCapture::count(const std::string& part) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& l : lines_)
        n += l.find(part) != std::string::npos;
    return n;
}

std::string LogCapture::dump() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& l : lines_)
        all += l + "\n";
    return all;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

Bytes flowpack(const std::map<std::string, std::string>& chunks, const std::string& version, int kind,
               const std::string& extraArgs)
{
    TempDir dir;
    std::string cmd = std::string(TSR_TOOL_BIN_DIR) + "/tsr-flowpack";
    // A key kind adds --key; any other kind packs a plain flow.
    if (kind == TSR_FLOW_KIND_KEY)
        cmd += " --key";
    if (!version.empty())
        cmd += " --version '" + version + "'";
    // extraArgs is inserted unquoted, so it can carry several options.
    cmd += " " + extraArgs + " -o " + (dir / "out.tsr");
    for (const auto& c : chunks) {
        write_text(dir / c.first, c.second);
        cmd += " '" + c.first + "=" + (dir / c.first) + "'";
    }
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("tsr-flowpack failed: " + cmd);
    return read_file(dir / "out.tsr");
}

Bytes reseal(const Bytes& container, int kind, const std::function<void(Bytes&)>& fn)
{
    Bytes plain = container;
    TsrFlowHeader head;
    // The header is copied out with memcpy. Its size field bounds the ciphertext, which runs from
    // the end of the header to head.size.
    memcpy(&head, plain.data(), sizeof head);
    tsr_aes128_cbc_decrypt(tsr_flow_aes_key[kind], tsr_flow_aes_iv[kind], plain.data() + TSR_FLOW_HEADER_SIZE,
                           head.size - TSR_FLOW_HEADER_SIZE);
    fn(plain);
    // The header is read again because fn may have changed the size field.
    memcpy(&head, plain.data(), sizeof head);
    // Clamps to the real buffer so that a size field larger than the data is never read past: size
    // 100 with 80 bytes gives 80.
    const size_t covered = std::min<size_t>(head.size, plain.size());
    // The first 4 bytes hold the checksum itself, so the sum covers bytes 4 up to covered.
    head.crc = tsr_jamcrc(plain.data() + 4, covered - 4);
    memcpy(plain.data(), &head.crc, 4);
    // The mask rounds down to a whole number of blocks. With a block size of 16, 37 bytes after
    // the header encrypt 32 bytes and leave the last 5 in plaintext.
    const size_t enc = (covered - TSR_FLOW_HEADER_SIZE) & ~size_t(TSR_FLOW_BLOCK_SIZE - 1);
    tsr_aes128_cbc_encrypt(tsr_flow_aes_key[kind], tsr_flow_aes_iv[kind], plain.data() + TSR_FLOW_HEADER_SIZE, enc);
    return plain;
}

} // namespace flowtest
