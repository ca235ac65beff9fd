// Why no wheel can be used: every HID device of the machine as the system
// lists it, which of them carry the wheel's USB IDs, and whether this process
// can open each node. Shared by zelwheel's doctor and the messages the other
// front ends give when they find no wheel.
#pragma once

#include <string>
#include <vector>

namespace zel::frontend {

struct HidNode {
    std::string devnode;  // "/dev/hidraw3"
    std::string syspath;  // the node's place in /sys (what the library binds to a wheel ID)
    std::string product;  // the device's product string, as the system reports it; may be empty
    int vendorId = -1;    // -1 when the system does not say
    int productId = -1;
    bool isWheel = false;  // vendor and product ID are the wheel's
    // Whether this process can open the node for reading and writing. InUse:
    // it opens, but another program has the wheel open, and the library gives
    // a wheel to one program at a time.
    enum class Access { Ok, PermissionDenied, Busy, Gone, Error, InUse } access = Access::Error;
    std::string accessError;  // the system's words when access is not Ok
    int ownerPid = -1;        // InUse: the program holding it, when the system tells
    std::string ownerName;    // its command name; may be empty
};

// The process that holds a whole-file lock (flock) on the file with this
// device and inode, from the text of /proc/locks; -1 when none does.
int FlockHolder(const std::string& procLocks, unsigned devMajor, unsigned devMinor, unsigned long inode);

// Every hidraw node present now (libudev), in the system's order, each tried
// for access (tryAccess false: none opened, access left Error). Empty where
// the system has no hidraw nodes or the listing fails.
std::vector<HidNode> ListHidNodes(bool tryAccess = true);

// Who holds the wheel at devnode through the library (its flock), found in
// /proc/locks without taking the lock: pid and command name of another
// process. False when no other process holds it (or the node is gone).
bool FindHolder(const std::string& devnode, int* pid, std::string* name);

// "in use by kstars (PID 4242)"; "in use by another program" when the holder
// is not known.
std::string HolderText(int pid, const std::string& name);

// What the explanations depend on besides the nodes, taken from the system
// by CurrentAccessFacts.
struct AccessFacts {
    std::string installedRule;  // where the wheel's udev rule is installed; empty when nowhere udev reads
    bool inAccessGroup = true;  // this user is root or in the rule's group
};
AccessFacts CurrentAccessFacts();

// Several lines saying why no wheel is usable and what to do, with the exact
// command where one helps; empty when some wheel node can be opened.
std::string ExplainNoWheel(const std::vector<HidNode>& nodes);
std::string ExplainNoWheel(const std::vector<HidNode>& nodes, const AccessFacts& facts);

// "it is in use by another program, kstars (PID 4242)" for the wheel nodes
// another program has open ("..., and /dev/hidraw5 by ..." for several); empty
// when none is. For a front end whose open of a listed wheel was refused.
std::string InUseText(const std::vector<HidNode>& nodes);

// The udev rule for the wheel (one line per product ID), and the shell
// commands that install it and make udev apply it to wheels already plugged in.
const char* UdevRuleText();
std::string UdevRuleInstallCommand();

// "1209:5a01", as lsusb and udev write USB IDs.
std::string UsbIdText(int vendorId, int productId);

// "ok", "permission_denied", "busy", "gone", "error", "in_use".
const char* AccessName(HidNode::Access access);

}  // namespace zel::frontend
