// The parts of the diagnosis every platform shares: how USB IDs and access
// results are written, and the reading of /proc/locks (plain text, so its
// tests run everywhere).
#include <cstdio>
#include <sstream>

#include "diagnosis.h"

namespace zel::frontend {

// A negative ID means the system did not say, and one unknown half hides both. The masks hold each
// half to four digits, so 0x1209 and 0x5A01 give "1209:5a01", 9 characters and the final zero.
std::string UsbIdText(int vendorId, int productId) {
    if (vendorId < 0 || productId < 0) return "????:????";
    char text[24];
    std::snprintf(text, sizeof text, "%04x:%04x", static_cast<unsigned>(vendorId) & 0xFFFFu,
                  static_cast<unsigned>(productId) & 0xFFFFu);
    return text;
}

int FlockHolder(const std::string& procLocks, unsigned devMajor, unsigned devMinor, unsigned long inode) {
    // "1: FLOCK  ADVISORY  WRITE 4242 00:05:371 0 EOF"; a waiter's line has
    // "->" after the number and holds nothing.
    std::istringstream lines(procLocks);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, file;
        long pid = -1;
        // On a waiter's line "->" lands in kind, so this one test drops waiters as well as locks
        // of other types.
        if (!(fields >> number >> kind) || kind != "FLOCK") continue;
        if (!(fields >> mode >> access >> pid >> file) || pid <= 0) continue;
        unsigned fileMajor = 0, fileMinor = 0;
        unsigned long fileInode = 0;
        char tail = 0;
        // tail must stay unread: a count of 4 means text follows the inode, fewer than 3 a
        // malformed field. Device numbers are hexadecimal and the inode decimal, so "00:05:371"
        // gives 0, 5 and 371.
        if (std::sscanf(file.c_str(), "%x:%x:%lu%c", &fileMajor, &fileMinor, &fileInode, &tail) != 3) continue;
        if (fileMajor == devMajor && fileMinor == devMinor && fileInode == inode) return static_cast<int>(pid);
    }
    return -1;
}

// A pid of 0 or less is left out, so unknown holders read "in use by another program".
std::string HolderText(int pid, const std::string& name) {
    std::string out = "in use by " + (name.empty() ? std::string("another program") : name);
    if (pid > 0) out += " (PID " + std::to_string(pid) + ")";
    return out;
}

std::string InUseText(const std::vector<HidNode>& nodes) {
    std::vector<std::string> owners;
    for (const HidNode& node : nodes) {
        if (!node.isWheel || node.access != HidNode::Access::InUse) continue;
        std::string who = node.ownerName.empty() ? "another program" : "another program, " + node.ownerName;
        if (node.ownerPid > 0) who += " (PID " + std::to_string(node.ownerPid) + ")";
        owners.push_back(node.devnode + " by " + who);
    }
    if (owners.empty()) return "";
    if (owners.size() == 1) {
        // The one wheel in use: the node goes without saying.
        const std::string& only = owners[0];
        // The node comes first in the entry, so the first " by " is the separator even if a
        // program's name contains one. In "/dev/hidraw3 by another program" it is found at 12, and
        // the text is taken from 16.
        return "it is in use by " + only.substr(only.find(" by ") + 4);
    }
    std::string out = "wheels are in use: ";
    for (size_t i = 0; i < owners.size(); ++i) out += (i == 0 ? "" : ", ") + owners[i];
    return out;
}

const char* AccessName(HidNode::Access access) {
    switch (access) {
        case HidNode::Access::Ok:
            return "ok";
        case HidNode::Access::PermissionDenied:
            return "permission_denied";
        case HidNode::Access::Busy:
            return "busy";
        case HidNode::Access::Gone:
            return "gone";
        case HidNode::Access::InUse:
            return "in_use";
        // Error, like a value outside the enumeration, leaves the switch and ends as "error".
        case HidNode::Access::Error:
            break;
    }
    return "error";
}

}  // namespace zel::frontend
