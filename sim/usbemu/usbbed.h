// Emulated USB buses (umockdev): root hubs, hubs and burn devices in an
// emulated sysfs, and a usbfs model per device node that answers the URBs
// with the reference protocol's device model. Used in-process by the USB
// tests (which run under umockdev's preload) and by tsr-usbemu (which runs a
// program under the preload against the buses it emulates).
#ifndef TSR_SIM_USBEMU_USBBED_H
#define TSR_SIM_USBEMU_USBBED_H

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <linux/usbdevice_fs.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <vector>

#include "devmodel.h"
#include "tsr_devproto.h"
#include "tsr_simwire.h"

namespace tsr::usbemu {

/* The device model of one burn device, kept across its arrivals. */
struct ModelBox {
    explicit ModelBox(tsr::sim::ModelConfig cfg) : model(std::move(cfg)) {}
    std::mutex mu;
    tsr::sim::DeviceModel model;
    int leaveMs = -2; /* set when the device asked to leave: -1 for good, >= 0 to return */
};

/* The usbfs side of one device node. */
class NodeModel {
public:
    explicit NodeModel(std::shared_ptr<ModelBox> box) : box_(std::move(box)) {
        base_ = umockdev_ioctl_base_new();
        g_signal_connect(base_, "handle-ioctl", G_CALLBACK(&NodeModel::onIoctl), this);
    }
    ~NodeModel() {
        for (auto* d : done_)
            g_object_unref(d);
        g_object_unref(base_);
    }
    UMockdevIoctlBase* base() const { return base_; }
    /* From now on every ioctl fails with ENODEV, as after an unplug. */
    void setGone() {
        std::lock_guard<std::mutex> g(mu_);
        gone_ = true;
    }
    /* Counts of URBs by type, to show the transfers really went through usbfs. */
    int urbs(int type) {
        std::lock_guard<std::mutex> g(mu_);
        return counts_[type];
    }

private:
    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        static_cast<NodeModel*>(self)->handle(client);
        return TRUE;
    }

    void handle(UMockdevIoctlClient* client) {
        gulong req = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::lock_guard<std::mutex> g(mu_);
        /* Like the kernel after a disconnect: nothing new is accepted, but
         * URBs that finished before it can still be reaped. (libusb would
         * otherwise wait for an error on the node, which never comes here.) */
        bool reap = req == USBDEVFS_REAPURBNDELAY || req == USBDEVFS_REAPURB;
        if (gone_ && !(reap && !done_.empty())) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return;
        }
        switch (req) {
        case USBDEVFS_GET_CAPABILITIES: {
            /* Scatter-gather: libusb sends a bulk transfer as one URB. */
            uint32_t caps = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                            USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            UMockdevIoctlData* out = umockdev_ioctl_data_resolve(arg, 0, sizeof caps, nullptr);
            if (!out) {
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return;
            }
            memcpy(out->data, &caps, sizeof caps);
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM:
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        case USBDEVFS_SUBMITURB:
            submit(client, arg);
            return;
        case USBDEVFS_REAPURBNDELAY:
        case USBDEVFS_REAPURB:
            if (done_.empty()) {
                umockdev_ioctl_client_complete(client, -1, EAGAIN);
                return;
            }
            {
                /* The argument is the address of the caller's URB pointer. */
                UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
                if (!slot) {
                    umockdev_ioctl_client_complete(client, -1, EFAULT);
                    return;
                }
                umockdev_ioctl_data_set_ptr(slot, 0, done_.front());
            }
            g_object_unref(done_.front());
            done_.pop_front();
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        case USBDEVFS_DISCARDURB:
            /* Every URB completes at once: nothing is left to discard. */
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return;
        default:
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return;
        }
    }

    void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        /* The argument is the URB's address: fetch the URB, then its buffer. */
        GError* err = nullptr;
        UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &err);
        if (!urbData) {
            fprintf(stderr, "resolve urb: %s\n", err ? err->message : "?");
            g_clear_error(&err);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
        uint8_t* buf = nullptr;
        if (urb->buffer_length > 0) {
            UMockdevIoctlData* b = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                                               size_t(urb->buffer_length), &err);
            if (!b) {
                fprintf(stderr, "resolve urb buffer: %s\n", err ? err->message : "?");
                g_clear_error(&err);
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return;
            }
            buf = b->data;
        }
        ++counts_[urb->type];
        int status = 0;
        size_t actual = 0;
        {
            std::lock_guard<std::mutex> m(box_->mu);
            tsr::sim::DeviceModel& model = box_->model;
            if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length >= 8) {
                uint8_t rt = buf[0], rq = buf[1];
                uint16_t value = uint16_t(buf[2] | buf[3] << 8), index = uint16_t(buf[4] | buf[5] << 8);
                uint16_t length = uint16_t(buf[6] | buf[7] << 8);
                if (length > urb->buffer_length - 8)
                    length = uint16_t(urb->buffer_length - 8);
                uint32_t n = 0;
                status = model.control(rt, rq, value, index, buf + 8, length, &n);
                actual = n;
                int ms;
                if (model.takeLeave(&ms))
                    box_->leaveMs = ms;
            } else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == TSR_DP_EP_OUT) {
                status = model.bulkOut(buf, size_t(urb->buffer_length), &actual);
            } else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == TSR_DP_EP_IN) {
                status = model.bulkIn(buf, size_t(urb->buffer_length), &actual);
            } else {
                status = TSR_SIM_E_PIPE;
            }
        }
        urb->status = status == TSR_SIM_E_PIPE ? -EPIPE : 0;
        urb->actual_length = int(actual);
        g_object_ref(urbData);
        done_.push_back(urbData);
        umockdev_ioctl_client_complete(client, 0, 0);
    }

    std::shared_ptr<ModelBox> box_;
    UMockdevIoctlBase* base_;
    std::mutex mu_;
    bool gone_ = false;
    std::deque<UMockdevIoctlData*> done_;
    std::map<int, int> counts_;
};

inline std::string hex(const std::vector<uint8_t>& v) {
    std::string s;
    char b[3];
    for (uint8_t x : v) {
        snprintf(b, sizeof b, "%02X", x);
        s += b;
    }
    return s;
}

inline std::vector<uint8_t> deviceDescriptors(uint16_t vid, uint16_t pid, bool hub) {
    std::vector<uint8_t> d = {18, 1, 0x00, 0x02, uint8_t(hub ? 9 : 0), 0, 0, 64,
                              uint8_t(vid), uint8_t(vid >> 8), uint8_t(pid), uint8_t(pid >> 8),
                              0x00, 0x01, 0, 0, 0, 1};
    if (hub) {
        std::vector<uint8_t> c = {9, 2, 25, 0, 1, 1, 0, 0xE0, 0,
                                  9, 4, 0, 0, 1, 9, 0, 0, 0,
                                  7, 5, 0x81, 0x03, 4, 0, 12};
        d.insert(d.end(), c.begin(), c.end());
    } else {
        std::vector<uint8_t> c = {9, 2, 32, 0, 1, 1, 0, 0x80, 50,
                                  9, 4, 0, 0, 2, 0xFF, 0, 0, 0,
                                  7, 5, TSR_DP_EP_OUT, 0x02, 0x00, 0x02, 0,
                                  7, 5, TSR_DP_EP_IN, 0x02, 0x00, 0x02, 0};
        d.insert(d.end(), c.begin(), c.end());
    }
    return d;
}

/* A testbed with its buses. Create it after TMPDIR points where the testbed
 * directory may go; programs that see it must run under umockdev's preload
 * with the UMOCKDEV_DIR this sets in the environment. */
class UsbBed {
public:
    explicit UsbBed(std::string storeRoot);
    ~UsbBed();
    UsbBed(const UsbBed&) = delete;
    UsbBed& operator=(const UsbBed&) = delete;

    static bool mocked() { return umockdev_in_mock_environment(); }

    /* chain "" is the root hub of the bus; "1" a device on its port 1;
     * "1.4" port 4 of the hub on port 1. */
    static std::string sysPath(int bus, const std::string& chain);

    bool addHub(int bus, const std::string& chain, int devnum);
    /* A device; with a model it answers on /dev/bus/usb/BBB/DDD. */
    bool addDevice(int bus, const std::string& chain, int devnum, uint16_t vid, uint16_t pid,
                   const std::shared_ptr<ModelBox>& box);
    /* A burn device of the build's vendor with the next free device number,
     * adding the root hub and the hubs on the way when missing. */
    bool plug(int bus, const std::string& chain, uint16_t vid, uint16_t pid, const std::shared_ptr<ModelBox>& box);

    /* A model storing under <storeRoot>/<name>. */
    std::shared_ptr<ModelBox> makeModel(uint8_t type, const std::string& name);
    std::string storeFile(const std::string& name, const std::string& kind, const std::string& item) const {
        return storeRoot_ + "/" + name + "/" + kind + "/" + item;
    }

    /* Unplug: the node answers ENODEV, the removal event goes out, the sysfs entry goes. */
    void remove(int bus, const std::string& chain);

    NodeModel* node(int bus, int devnum);

    struct Plugged {
        int bus;
        std::string chain;
        uint16_t vid, pid;
        std::shared_ptr<ModelBox> box;
    };
    /* Devices whose model asked to leave the bus since the last call, with
     * the request (-1 for good, >= 0 to return after that many ms). */
    std::vector<std::pair<Plugged, int>> takeLeaves();

private:
    static std::string devNode(int bus, int devnum);
    bool add(int bus, const std::string& chain, int devnum, uint16_t vid, uint16_t pid, bool hub,
             const std::shared_ptr<ModelBox>& box);

    std::string storeRoot_;
    UMockdevTestbed* tb_ = nullptr;
    std::map<std::string, std::unique_ptr<NodeModel>> nodes_;
    std::map<std::string, std::string> nodeOf_;
    std::set<std::string> present_;          /* sysfs paths */
    std::map<std::string, Plugged> devices_; /* sysfs path -> burn device */
    std::map<int, int> nextDevnum_;
};

} // namespace tsr::usbemu

#endif
