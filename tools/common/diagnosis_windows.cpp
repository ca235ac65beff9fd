// The diagnosis on Windows: the HID device interfaces SetupAPI lists, each
// with its USB IDs and product string, and whether this process can open it
// the way the library does.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <setupapi.h>

// mingw's HID headers declare C functions without a linkage guard of their own.
extern "C" {
#include <hidsdi.h>
}

#include <vector>

#include "ZEL_filter.h"
#include "diagnosis.h"
#include "platform.h"

namespace zel::frontend {

namespace {

bool IsWheelId(int vendorId, int productId) {
    return vendorId == ZEL_VENDOR_ID && (productId == ZEL_PRODUCT_ID_1 || productId == ZEL_PRODUCT_ID_2);
}

std::string Utf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return "";
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

// The IDs and product string, through a handle that asks for no access (as
// any user may open one).
void ReadIdentity(HidNode* node) {
    HANDLE h =
        CreateFileA(node->devnode.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    if (HidD_GetAttributes(h, &attributes)) {
        node->vendorId = attributes.VendorID;
        node->productId = attributes.ProductID;
    }
    wchar_t product[127] = {};
    if (HidD_GetProductString(h, product, sizeof product - sizeof product[0])) node->product = Utf8(product);
    CloseHandle(h);
}

// Opens the interface for reading and writing, shared, as the library does.
void TryAccess(HidNode* node) {
    HANDLE h = CreateFileA(node->devnode.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        node->access = HidNode::Access::Ok;
        return;
    }
    const DWORD error = GetLastError();
    node->accessError = LastSystemError();
    switch (error) {
        case ERROR_ACCESS_DENIED:
            node->access = HidNode::Access::PermissionDenied;
            break;
        case ERROR_SHARING_VIOLATION:
            // The library opens a wheel sharing nothing: another program has it.
            node->access = node->isWheel ? HidNode::Access::InUse : HidNode::Access::Busy;
            break;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DEVICE_NOT_CONNECTED:
            node->access = HidNode::Access::Gone;
            break;
        default:
            node->access = HidNode::Access::Error;
    }
}

}  // namespace

std::vector<HidNode> ListHidNodes(bool tryAccess) {
    std::vector<HidNode> nodes;
    GUID guid;
    HidD_GetHidGuid(&guid);
    HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return nodes;
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA iface{};
        iface.cbSize = sizeof iface;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &iface)) break;
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &size, nullptr);
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
        std::vector<char> buffer(size);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, size, nullptr, nullptr)) continue;
        HidNode node;
        node.devnode = detail->DevicePath;
        node.syspath = node.devnode;  // the interface path is what the library binds to a wheel ID
        ReadIdentity(&node);
        node.isWheel = IsWheelId(node.vendorId, node.productId);
        if (tryAccess) TryAccess(&node);
        nodes.push_back(node);
    }
    SetupDiDestroyDeviceInfoList(set);
    return nodes;
}

// The system does not say who holds a handle.
bool FindHolder(const std::string&, int*, std::string*) { return false; }

// Windows needs no rule or group for HID devices.
AccessFacts CurrentAccessFacts() { return AccessFacts{}; }

const char* UdevRuleText() { return ""; }

std::string UdevRuleInstallCommand() { return ""; }

std::string ExplainNoWheel(const std::vector<HidNode>& nodes) { return ExplainNoWheel(nodes, CurrentAccessFacts()); }

std::string ExplainNoWheel(const std::vector<HidNode>& nodes, const AccessFacts&) {
    std::string out;
    bool anyWheel = false;
    for (const HidNode& node : nodes) {
        if (!node.isWheel) continue;
        if (node.access == HidNode::Access::Ok) return "";
        anyWheel = true;
        out += "The wheel " + node.devnode + " (" + UsbIdText(node.vendorId, node.productId) + ") cannot be opened: ";
        switch (node.access) {
            case HidNode::Access::Busy:
                out += "another program holds it; close that program and try again.\n";
                break;
            case HidNode::Access::InUse:
                out +=
                    "it is in use by another program.\nA wheel serves one program at a time: close that "
                    "program and try again. To use one wheel\nfrom several programs, run one server for it "
                    "(the INDI driver or the Alpaca server) and\npoint the other programs at that server.\n";
                break;
            case HidNode::Access::Gone:
                out += "it has gone (" + node.accessError + "); plug it in again.\n";
                break;
            default:
                out += node.accessError + ".\n";
        }
    }
    if (anyWheel) return out;
    const std::string ids =
        UsbIdText(ZEL_VENDOR_ID, ZEL_PRODUCT_ID_1) +
        (ZEL_PRODUCT_ID_2 != ZEL_PRODUCT_ID_1 ? " or " + UsbIdText(ZEL_VENDOR_ID, ZEL_PRODUCT_ID_2) : std::string());
    out = "No wheel is connected: no HID device has the wheel's USB IDs (" + ids + ").\n";
    if (nodes.empty()) out += "Windows lists no HID devices at all.\n";
    out += "Check the wheel's cable and power; Device Manager should list it under Human Interface Devices.\n";
    return out;
}

}  // namespace zel::frontend
