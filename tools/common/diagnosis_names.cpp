// The parts of the diagnosis every platform shares: how USB IDs and access
// results are written.
#include <cstdio>

#include "diagnosis.h"

namespace zel::frontend {

std::string UsbIdText(int vendorId, int productId) {
    if (vendorId < 0 || productId < 0) return "????:????";
    char text[24];
    std::snprintf(text, sizeof text, "%04x:%04x", static_cast<unsigned>(vendorId) & 0xFFFFu,
                  static_cast<unsigned>(productId) & 0xFFFFu);
    return text;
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
        case HidNode::Access::Error:
            break;
    }
    return "error";
}

}  // namespace zel::frontend
