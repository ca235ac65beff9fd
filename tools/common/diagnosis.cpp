/*
 * Lists the machine's hidraw nodes through udev, tries each for access and turns the findings into
 * advice for the user. ListHidNodes fills one HidNode per device: IDs and name from its hid
 * parent, then the result of TryAccess, which for a wheel that opens also looks for another
 * process holding its lock. ExplainNoWheel reads that list together with AccessFacts; the overload
 * that is handed both asks the system nothing, so equal input gives equal text.
 */
#include "diagnosis.h"

#include <fcntl.h>
#include <grp.h>
#include <libudev.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ZEL_filter.h"
#include "zel_udev_rule.h"  // generated: ZEL_UDEV_RULE_TEXT, ZEL_UDEV_RULE_NAME

namespace zel::frontend {

namespace {

// The group the udev rule grants access to.
constexpr char kAccessGroup[] = "plugdev";

// Where udev reads rules from, in its order of precedence.
const char* const kRuleDirs[] = {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
                                 "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};

// udev answers null for a property the device lacks, and a std::string must not be built from
// null.
std::string Property(udev_device* dev, const char* key) {
    const char* value = udev_device_get_property_value(dev, key);
    return value ? value : "";
}

// HID_ID is "BBBB:VVVVVVVV:PPPPPPPP" in hexadecimal.
void ParseHidId(const std::string& id, int* vendorId, int* productId) {
    unsigned bus = 0, vendor = 0, product = 0;
    // All three fields must parse and both IDs must fit 16 bits; otherwise the outputs keep the -1
    // of a fresh HidNode. "0003:00001209:00005A01" gives vendor 0x1209 and product 0x5A01.
    if (std::sscanf(id.c_str(), "%x:%x:%x", &bus, &vendor, &product) == 3 && vendor <= 0xFFFF && product <= 0xFFFF) {
        *vendorId = static_cast<int>(vendor);
        *productId = static_cast<int>(product);
    }
}

bool IsWheelId(int vendorId, int productId) {
    return vendorId == ZEL_VENDOR_ID && (productId == ZEL_PRODUCT_ID_1 || productId == ZEL_PRODUCT_ID_2);
}

// A file that cannot be opened reads as empty text, which FindHolder ends up treating as no lock
// or no name. Reading to the end matters for /proc, whose files report a size of 0.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The library's owner holds a flock on the open node: find its process in
// /proc/locks, without taking the lock (that could refuse the owner's own
// open for a moment).
void FindOwner(HidNode* node) {
    int pid = -1;
    std::string name;
    // With no other holder the node keeps the Ok that TryAccess has just set.
    if (!FindHolder(node->devnode, &pid, &name)) return;
    node->access = HidNode::Access::InUse;
    node->ownerPid = pid;
    node->ownerName = name;
    node->accessError = HolderText(pid, name);
}

// Opens the node the way the library does, and closes it again at once.
void TryAccess(HidNode* node) {
    int fd;
    // A signal that interrupts open says nothing about the device, so EINTR repeats the call
    // instead of being reported.
    do {
        fd = open(node->devnode.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        close(fd);
        node->access = HidNode::Access::Ok;
        // flock is advisory and does not stop an open, so success alone does not show that the
        // wheel is free. The lookup can still change Ok to InUse.
        if (node->isWheel) FindOwner(node);
        return;
    }
    // Copied at once, because later library calls may change errno.
    const int error = errno;
    node->accessError = std::strerror(error);
    switch (error) {
        case EACCES:
        case EPERM:
            node->access = HidNode::Access::PermissionDenied;
            break;
        case EBUSY:
            node->access = HidNode::Access::Busy;
            break;
        // A device that vanished shows up either as a missing node or as a node with no device
        // behind it.
        case ENOENT:
        case ENODEV:
        case ENXIO:
            node->access = HidNode::Access::Gone;
            break;
        default:
            node->access = HidNode::Access::Error;
    }
}

std::string Describe(const HidNode& node) {
    std::string out = node.devnode + " (" + UsbIdText(node.vendorId, node.productId);
    if (!node.product.empty()) out += " " + node.product;
    return out + ")";
}

}  // namespace

bool FindHolder(const std::string& devnode, int* pid, std::string* name) {
    struct stat st;
    if (stat(devnode.c_str(), &st) != 0) return false;
    // /proc/locks names a file by the device of the filesystem it lives on and its inode. That is
    // st_dev; st_rdev, the number of the hidraw device itself, would not match.
    const int holder =
        FlockHolder(ReadFile("/proc/locks"), major(st.st_dev), minor(st.st_dev), static_cast<unsigned long>(st.st_ino));
    // A lock held by this very process does not count as another program's.
    if (holder < 0 || holder == static_cast<int>(getpid())) return false;
    // The holder may exit before this read. The name is then empty but the result still true, and
    // the messages fall back to "another program".
    std::string comm = ReadFile("/proc/" + std::to_string(holder) + "/comm");
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
    *pid = holder;
    *name = comm;
    return true;
}

std::vector<HidNode> ListHidNodes(bool tryAccess) {
    std::vector<HidNode> nodes;
    udev* context = udev_new();
    if (!context) return nodes;
    udev_enumerate* enumerate = udev_enumerate_new(context);
    // Each step runs only if the one before it succeeded. After a failure the list stays empty and
    // control still reaches the unrefs at the end.
    if (enumerate && udev_enumerate_add_match_subsystem(enumerate, "hidraw") >= 0 &&
        udev_enumerate_scan_devices(enumerate) >= 0) {
        udev_list_entry* item;
        udev_list_entry_foreach(item, udev_enumerate_get_list_entry(enumerate)) {
            udev_device* dev = udev_device_new_from_syspath(context, udev_list_entry_get_name(item));
            if (!dev) continue;  // gone while listing
            HidNode node;
            const char* devnode = udev_device_get_devnode(dev);
            node.syspath = udev_device_get_syspath(dev);
            if (devnode) node.devnode = devnode;
            // The hid parent knows the IDs and the product string whatever the
            // transport (USB, Bluetooth, uhid).
            if (udev_device* hid = udev_device_get_parent_with_subsystem_devtype(dev, "hid", nullptr)) {
                // libudev hands out the parent without a new reference: it belongs to dev, is not
                // released here and must be read before dev is.
                ParseHidId(Property(hid, "HID_ID"), &node.vendorId, &node.productId);
                node.product = Property(hid, "HID_NAME");
            }
            // Has to be set before TryAccess, which looks for a lock holder only on wheels.
            node.isWheel = IsWheelId(node.vendorId, node.productId);
            if (node.devnode.empty()) {
                node.access = HidNode::Access::Gone;
                node.accessError = "the system gives no device node";
            } else if (tryAccess) {
                TryAccess(&node);
            }
            nodes.push_back(std::move(node));
            udev_device_unref(dev);
        }
    }
    if (enumerate) udev_enumerate_unref(enumerate);
    udev_unref(context);
    return nodes;
}

AccessFacts CurrentAccessFacts() {
    AccessFacts facts;
    for (const char* dir : kRuleDirs) {
        const std::string path = std::string(dir) + "/" + ZEL_UDEV_RULE_NAME;
        struct stat st;
        // The first hit in order of precedence is the one reported. Only the file's presence is
        // tested, not its content.
        if (stat(path.c_str(), &st) == 0) {
            facts.installedRule = path;
            break;
        }
    }
    // Root counts as having access whatever its groups. For other users the answer stays false if
    // the group does not exist on this machine.
    facts.inAccessGroup = geteuid() == 0;
    if (const group* g = getgrnam(kAccessGroup)) {
        if (getegid() == g->gr_gid) facts.inAccessGroup = true;
        // However many supplementary groups the user has: ask for the count first.
        const int count = getgroups(0, nullptr);
        // A count of 0 or a failed call (-1) both give an empty list.
        std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
        // With size 0 getgroups would only return the count again, so an empty list skips the
        // call. If the second call fails, n is -1 and the loop does not run.
        const int n = groups.empty() ? 0 : getgroups(count, groups.data());
        for (int i = 0; i < n; ++i)
            if (groups[static_cast<size_t>(i)] == g->gr_gid) facts.inAccessGroup = true;
    }
    return facts;
}

const char* UdevRuleText() { return ZEL_UDEV_RULE_TEXT; }

std::string UdevRuleInstallCommand() {
    // tee runs under sudo because a plain redirection would be opened by the user's own shell,
    // without root's rights. The quotes around EOF keep the shell from expanding anything in the
    // rule text.
    return std::string("sudo tee /etc/udev/rules.d/") + ZEL_UDEV_RULE_NAME + " >/dev/null <<'EOF'\n" +
           ZEL_UDEV_RULE_TEXT + "\nEOF\nsudo udevadm control --reload-rules && sudo udevadm trigger\n";
}

std::string ExplainNoWheel(const std::vector<HidNode>& nodes) { return ExplainNoWheel(nodes, CurrentAccessFacts()); }

std::string ExplainNoWheel(const std::vector<HidNode>& nodes, const AccessFacts& facts) {
    std::vector<const HidNode*> wheels;
    for (const HidNode& node : nodes) {
        if (!node.isWheel) continue;
        // One usable wheel settles the matter, even when wheels before it failed: the text is
        // empty and their problems are not mentioned.
        if (node.access == HidNode::Access::Ok) return "";
        wheels.push_back(&node);
    }
    const std::string ids =
        UsbIdText(ZEL_VENDOR_ID, ZEL_PRODUCT_ID_1) +
        (ZEL_PRODUCT_ID_2 != ZEL_PRODUCT_ID_1 ? " or " + UsbIdText(ZEL_VENDOR_ID, ZEL_PRODUCT_ID_2) : std::string());
    std::string out;
    // Without a wheel the text separates two cases: other HID devices are listed, which points to
    // cable or power, or none at all, which also points to the driver or a container.
    if (wheels.empty()) {
        out = "No wheel is connected: no HID device has the wheel's USB IDs (" + ids + ").\n";
        if (nodes.empty())
            out +=
                "The system lists no HID devices at all (no /dev/hidraw* nodes): is the hidraw driver\n"
                "loaded, and does this machine (or container) see the USB devices?\n";
        out += "Check the wheel's cable and power; 'lsusb' should list " + ids + ".\n";
        return out;
    }
    // Remembers a refusal across the loop, so that the rule and group advice follows once, however
    // many wheels were denied.
    bool denied = false;
    for (const HidNode* node : wheels) {
        out += "The wheel " + Describe(*node) + " cannot be opened: ";
        switch (node->access) {
            case HidNode::Access::PermissionDenied:
                denied = true;
                out += "permission denied.\n";
                break;
            case HidNode::Access::Busy:
                out += "it is busy. Another program holds it; close that program and try again.\n";
                break;
            case HidNode::Access::InUse:
                out +=
                    "it is in use by " +
                    (node->ownerName.empty() ? std::string("another program") : "another program, " + node->ownerName) +
                    (node->ownerPid > 0 ? " (PID " + std::to_string(node->ownerPid) + ")" : std::string()) +
                    ".\nA wheel serves one program at a time: close that program and try again. To use one "
                    "wheel\nfrom several programs, run one server for it (the INDI driver or the Alpaca "
                    "server) and\npoint the other programs at that server.\n";
                break;
            case HidNode::Access::Gone:
                out += "it has gone (" + node->accessError +
                       "). It was unplugged while being checked, or its device node is missing; plug it in "
                       "again.\n";
                break;
            default:
                out += node->accessError + ".\n";
        }
    }
    // Rule and group advice helps only against missing permission, so wheels that are busy, in use
    // or gone end here.
    if (!denied) return out;
    // A rule that is present while access is still denied leads to the advice to replug or
    // trigger, not to install it again.
    if (facts.installedRule.empty()) {
        out += "Install the udev rule that gives the wheel's nodes to the logged-in user and the group " +
               std::string(kAccessGroup) + ":\n" + UdevRuleInstallCommand();
    } else {
        out += "The udev rule is installed (" + facts.installedRule +
               ") but was not applied to this wheel yet: unplug and plug in the wheel, or run\n"
               "sudo udevadm control --reload-rules && sudo udevadm trigger\n";
    }
    // Independent of the rule: a user can be told both to install it and to join the group.
    if (!facts.inAccessGroup)
        out += std::string("You are not in the group ") + kAccessGroup +
               " (a login at the machine's own seat does not need it):\nsudo usermod -aG " + kAccessGroup +
               " \"$USER\"   # then log out and in again\n";
    return out;
}

}  // namespace zel::frontend
