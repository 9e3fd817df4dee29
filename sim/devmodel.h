/* The device side of the reference burn protocol, independent of how the
 * transfers arrive: tsr-devsim feeds it from its socket sessions, the USB
 * tests feed it from an emulated usbfs. Not thread-safe: one caller at a time
 * (the owner holds a lock per device). */
#ifndef TSR_SIM_DEVMODEL_H
#define TSR_SIM_DEVMODEL_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tsr::sim {

/* The additive checksum of the protocol: the sum modulo 2^32 of the
 * little-endian 32-bit words of the data, plus the 1 to 3 trailing bytes read
 * as one little-endian value. Streamable: feeding pieces gives the same
 * value as feeding the whole. */
class AddSum {
public:
    void feed(const void* data, size_t len);
    uint32_t value() const { return sum_ + tail_; }
    void reset() { sum_ = tail_ = 0; tailBytes_ = 0; }

private:
    uint32_t sum_ = 0;
    uint32_t tail_ = 0;     /* the bytes of an unfinished word */
    unsigned tailBytes_ = 0;
};
uint32_t addSum(const void* data, size_t len);

struct ModelConfig {
    uint8_t type = 0;        /* TSR_DP_TYPE_* */
    std::string serial;
    std::string storeDir;    /* partitions in <dir>/part, keys in <dir>/key; empty: keep nothing */
};

class DeviceModel {
public:
    explicit DeviceModel(ModelConfig config);
    ~DeviceModel();
    DeviceModel(const DeviceModel&) = delete;
    DeviceModel& operator=(const DeviceModel&) = delete;

    /* A control transfer. data holds wLength bytes (OUT) or receives up to
     * wLength bytes (IN, *actual set). Returns 0 or TSR_SIM_E_PIPE (stall). */
    int control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                uint8_t* data, uint16_t length, uint32_t* actual);
    /* A piece of a bulk OUT transfer; *accepted bytes were taken. Returns 0,
     * or TSR_SIM_E_PIPE when the device expected fewer bytes (or none). */
    int bulkOut(const uint8_t* data, size_t len, size_t* accepted);
    /* Bytes still expected on bulk OUT by the current command. */
    uint64_t bulkOutExpected() const;
    /* A bulk IN transfer: up to len bytes of the pending read. Returns 0, or
     * TSR_SIM_E_PIPE when no read is pending. */
    int bulkIn(uint8_t* data, size_t len, size_t* actual);

    /* After a control request: whether the device asked to leave the bus;
     * *returnMs >= 0 asks to come back after that delay (second stage). */
    bool takeLeave(int* returnMs);
    /* The device (re)appears on the bus. Pending transfers are forgotten. */
    void arrive(bool secondStage);
    /* The next chunk or key verification reports a bad checksum. */
    void injectBadChecksum() { badSumArmed_ = true; }

    int stage() const { return stage_; }
    uint32_t bootCount() const { return bootCount_; }
    /* Keys written while no store directory is set (and for inspection). */
    const std::map<std::string, std::vector<uint8_t>>& keys() const { return keys_; }

private:
    enum class Pending { None, Chunk, Key, Read };
    void setStatus(uint32_t code, uint32_t sum, uint64_t count);
    void abandonPending();
    void endWriteSession(bool keep);
    int handleOut(uint8_t request, uint16_t value, const uint8_t* data, uint16_t length);
    void finishChunk();
    void finishKey();
    std::string partPath(const std::string& name) const;
    std::string keyPath(const std::string& name) const;

    ModelConfig cfg_;
    int stage_ = 1;
    uint32_t bootCount_ = 0;
    bool badSumArmed_ = false;
    int leave_ = 0;            /* 0 none, 1 stay away, 2 return */
    int returnMs_ = 0;

    uint32_t statusCode_ = 0, statusSum_ = 0;
    uint64_t statusCount_ = 0;

    /* write session */
    bool writing_ = false;
    std::string writeName_;
    uint64_t writeSize_ = 0, writeNext_ = 0;
    int writeFd_ = -1;

    /* pending bulk phase */
    Pending pending_ = Pending::None;
    uint64_t pendOffset_ = 0;
    uint32_t pendLength_ = 0, pendDone_ = 0, pendSum_ = 0;
    AddSum running_;
    std::string keyName_;
    std::vector<uint8_t> keyBuf_;
    std::vector<uint8_t> readBuf_;
    bool ioFailed_ = false;

    std::map<std::string, std::vector<uint8_t>> keys_;
};

} // namespace tsr::sim

#endif
