/*
 * Builds emulated USB buses in a umockdev testbed. plug() first adds the root hub and any hubs
 * still missing on the way, then the device, all through add(). For a device with a model, add()
 * attaches a NodeModel ioctl handler to its /dev node before it writes the sysfs record. The
 * sysfs-path maps track what is present, which burn devices exist and which node each one owns.
 * remove() marks the node gone, and takeLeaves() collects the leave requests that the models
 * raised.
 */
#include "usbbed.h"

namespace tsr::usbemu {

UsbBed::UsbBed(std::string storeRoot) : storeRoot_(std::move(storeRoot)) { tb_ = umockdev_testbed_new(); }

UsbBed::~UsbBed() {
    g_object_unref(tb_); /* first: no handler runs after this */
    nodes_.clear();
}

// Each dot-separated prefix adds one level. For example, bus 1 with chain "1.4" gives
// ".../usb1/1-1/1-1.4".
std::string UsbBed::sysPath(int bus, const std::string& chain) {
    std::string root = "/sys/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(bus);
    if (chain.empty())
        return root;
    std::string p = root;
    size_t start = 0;
    for (;;) {
        size_t dot = chain.find('.', start);
        p += "/" + std::to_string(bus) + "-" + chain.substr(0, dot);
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return p;
}

// For example, bus 1 and devnum 5 give "/dev/bus/usb/001/005".
std::string UsbBed::devNode(int bus, int devnum) {
    char b[64];
    snprintf(b, sizeof b, "/dev/bus/usb/%03d/%03d", bus, devnum);
    return b;
}

bool UsbBed::addHub(int bus, const std::string& chain, int devnum) {
    // The root hub (empty chain) gets one vendor/product pair and every other hub gets a second
    // pair. Hubs get no model, so their nodes have no ioctl handler.
    uint16_t vid = chain.empty() ? 0x1d6b : 0x05e3, pid = chain.empty() ? 0x0002 : 0x0608;
    return add(bus, chain, devnum, vid, pid, true, nullptr);
}

bool UsbBed::addDevice(int bus, const std::string& chain, int devnum, uint16_t vid, uint16_t pid,
                       const std::shared_ptr<ModelBox>& box) {
    if (!add(bus, chain, devnum, vid, pid, false, box))
        return false;
    // Only devices with a model are listed in devices_, so takeLeaves() never reports hubs.
    // Plugging again at the same path replaces the entry.
    if (box)
        devices_[sysPath(bus, chain)] = Plugged{bus, chain, vid, pid, box};
    return true;
}

bool UsbBed::plug(int bus, const std::string& chain, uint16_t vid, uint16_t pid,
                  const std::shared_ptr<ModelBox>& box) {
    // operator[] yields 0 for a new bus, so numbering starts at 1. For example, plug(1, "1.4") on
    // an empty bus gives the root hub 1, hub "1" 2 and the device 3.
    int& next = nextDevnum_[bus];
    if (next == 0)
        next = 1;
    /* The root hub, then every hub on the way. */
    std::vector<std::string> hubs = {""};
    // For chain "1.2.3" the hubs are "", "1" and "1.2".
    for (size_t dot = chain.find('.'); dot != std::string::npos; dot = chain.find('.', dot + 1))
        hubs.push_back(chain.substr(0, dot));
    for (const auto& h : hubs) {
        // Hubs already present are kept, so several devices share them.
        if (present_.count(sysPath(bus, h)))
            continue;
        if (!addHub(bus, h, next++))
            return false;
    }
    return addDevice(bus, chain, next++, vid, pid, box);
}

std::shared_ptr<ModelBox> UsbBed::makeModel(uint8_t type, const std::string& name) {
    tsr::sim::ModelConfig cfg;
    cfg.type = type;
    cfg.serial = "UMD" + name;
    cfg.storeDir = storeRoot_ + "/" + name;
    return std::make_shared<ModelBox>(cfg);
}

void UsbBed::remove(int bus, const std::string& chain) {
    std::string path = sysPath(bus, chain);
    auto it = nodeOf_.find(path);
    // The NodeModel stays in nodes_ until destruction, because its signal handler holds this
    // pointer. Only its path mapping is dropped.
    if (it != nodeOf_.end()) {
        nodes_[it->second]->setGone();
        nodeOf_.erase(it);
    }
    present_.erase(path);
    devices_.erase(path);
    umockdev_testbed_uevent(tb_, path.c_str(), "remove");
    umockdev_testbed_remove_device(tb_, path.c_str());
}

NodeModel* UsbBed::node(int bus, int devnum) {
    auto it = nodes_.find(devNode(bus, devnum));
    return it == nodes_.end() ? nullptr : it->second.get();
}

std::vector<std::pair<UsbBed::Plugged, int>> UsbBed::takeLeaves() {
    std::vector<std::pair<Plugged, int>> out;
    for (auto& kv : devices_) {
        // Takes the same mutex under which NodeModel::submit sets leaveMs. Resetting to -2 reports
        // each request only once.
        std::lock_guard<std::mutex> g(kv.second.box->mu);
        if (kv.second.box->leaveMs != -2) {
            out.push_back({kv.second, kv.second.box->leaveMs});
            kv.second.box->leaveMs = -2;
        }
    }
    return out;
}

bool UsbBed::add(int bus, const std::string& chain, int devnum, uint16_t vid, uint16_t pid, bool hub,
                 const std::shared_ptr<ModelBox>& box) {
    std::string path = sysPath(bus, chain);
    std::string node = devNode(bus, devnum);
    // Moves the bus counter past an explicitly given number. For example, devnum 7 makes the next
    // plug() use 8.
    int& next = nextDevnum_[bus];
    if (devnum >= next)
        next = devnum + 1;
    if (box) {
        /* The node's model is attached before anything can open it. */
        auto model = std::make_unique<NodeModel>(box);
        GError* err = nullptr;
        if (!umockdev_testbed_attach_ioctl(tb_, node.c_str(), model->base(), &err)) {
            fprintf(stderr, "attach_ioctl %s: %s\n", node.c_str(), err ? err->message : "?");
            g_clear_error(&err);
            return false;
        }
        nodes_[node] = std::move(model);
        nodeOf_[path] = node;
    }
    char head[512];
    snprintf(head, sizeof head,
             "P: %s\nN: bus/usb/%03d/%03d\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
             "E: DEVNAME=%s\nE: BUSNUM=%03d\nE: DEVNUM=%03d\nE: PRODUCT=%x/%x/100\n",
             path.c_str() + 4, bus, devnum, node.c_str(), bus, devnum, vid, pid);
    char attrs[512];
    // Each attribute value ends in an escaped newline, like a sysfs file. The root hub's devpath
    // is "0", and maxchild 4 matches the 4-port hubs.
    snprintf(attrs, sizeof attrs,
             "A: busnum=%d\\n\nA: devnum=%d\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\n"
             "A: bNumConfigurations=1\\n\nA: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: devpath=%s\\n\n"
             "A: maxchild=%d\\n\n",
             bus, devnum, vid, pid, chain.empty() ? "0" : chain.c_str(), hub ? 4 : 0);
    std::string rec = std::string(head) + attrs + "H: descriptors=" + hex(deviceDescriptors(vid, pid, hub)) + "\n";
    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(tb_, rec.c_str(), &err)) {
        fprintf(stderr, "add_from_string %s: %s\n", path.c_str(), err ? err->message : "?");
        g_clear_error(&err);
        return false;
    }
    // The path is recorded only on success, so a later plug() tries again to add a hub that
    // failed.
    present_.insert(path);
    return true;
}

} // namespace tsr::usbemu
