/* The two transports of libtsrfastboot behind one device interface. Results
 * are libusb's error numbers (0 success, LIBUSB_ERROR_* otherwise) for both. */
#ifndef TSRFASTBOOT_TRANSPORT_H
#define TSRFASTBOOT_TRANSPORT_H

#include <cstdint>
#include <memory>
#include <mutex>

namespace tsrfb {

class Device {
public:
    virtual ~Device() = default;
    virtual int control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, void* data,
                        uint16_t length, uint32_t timeoutMs, uint32_t* transferred) = 0;
    virtual int bulkOut(const void* data, uint32_t length, uint32_t timeoutMs, uint32_t* transferred) = 0;
    virtual int bulkIn(void* data, uint32_t length, uint32_t timeoutMs, uint32_t* transferred) = 0;

    /* Calls on one handle are serialised; different handles run in parallel. */
    std::mutex lock;
};

/* "usb:<bus>-<port>[.<port>...]" */
std::unique_ptr<Device> openUsbDevice(const char* path);
/* Sets libusb's log level; creates the library's context when needed. */
int usbInit(int logLevel);

/* "sim:<simulator directory>/<hub>-<port>" */
std::unique_ptr<Device> openSimDevice(const char* path);

} // namespace tsrfb

#endif
