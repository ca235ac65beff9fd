#include <windows.h>
#include <dbt.h>

// mingw's HID headers declare C functions without a linkage guard of their own.
extern "C" {
#include <hidsdi.h>
}

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hotplug.h"
#include "wheel_service.h"

namespace zel::frontend {

namespace {

// A message-only window on a thread of its own receives the system's
// WM_DEVICECHANGE for HID interfaces.
class DeviceNotifications : public HotplugMonitor {
public:
    explicit DeviceNotifications(std::function<void()> changed) : changed_(std::move(changed)) {
        thread_ = std::thread([this] { Run(); });
        std::unique_lock<std::mutex> lock(mutex_);
        started_.wait(lock, [this] { return ready_; });
    }
    ~DeviceNotifications() override {
        if (threadId_ != 0) PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
        thread_.join();
    }
    bool ok() const { return ok_; }

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_DEVICECHANGE && (wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE)) {
            auto* self = reinterpret_cast<DeviceNotifications*>(GetWindowLongPtrW(window, GWLP_USERDATA));
            if (self != nullptr) self->changed_();
            return TRUE;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    void Run() {
        const wchar_t* className = L"ZelHidNotifications";
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &DeviceNotifications::WindowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = className;
        RegisterClassExW(&wc);  // fails harmlessly when a second monitor registers it again
        HWND window = CreateWindowExW(0, className, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
        HDEVNOTIFY notify = nullptr;
        if (window != nullptr) {
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
            DEV_BROADCAST_DEVICEINTERFACE_W filter{};
            filter.dbcc_size = sizeof filter;
            filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            HidD_GetHidGuid(&filter.dbcc_classguid);
            notify = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ok_ = notify != nullptr;
            threadId_ = ok_ ? GetCurrentThreadId() : 0;
            ready_ = true;
        }
        started_.notify_all();
        if (ok_) {
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            UnregisterDeviceNotification(notify);
        }
        if (window != nullptr) DestroyWindow(window);
    }

    const std::function<void()> changed_;
    std::mutex mutex_;
    std::condition_variable started_;
    bool ready_ = false;
    bool ok_ = false;
    DWORD threadId_ = 0;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<HotplugMonitor> WatchHidDevices(std::function<void()> changed, std::string* error) {
    auto monitor = std::make_unique<DeviceNotifications>(std::move(changed));
    if (!monitor->ok()) {
        *error = "no device notifications for HID interfaces";
        return nullptr;
    }
    return monitor;
}

namespace {

// Windows names no holder of a HID handle and tells of no close. A refused
// open of a wheel the last listing found is taken as another program's hold
// (the library refuses a second owner as it refuses an unplugged wheel); an
// unplugged wheel leaves the next listing, which device news brings at once.
// A wheel found held at arrival is read again at the next device change.
class ListedHolders : public WheelHolders {
public:
    void Listed(const std::vector<int>& ids) override {
        std::lock_guard<std::mutex> lock(mutex_);
        listed_.assign(ids.begin(), ids.end());
    }
    Holder Check(int id) override {
        Holder h;
        std::lock_guard<std::mutex> lock(mutex_);
        for (int listed : listed_)
            if (listed == id) h.known = h.present = true;
        return h;
    }
    void Watch(int) override {}
    void Forget(int) override {}

private:
    std::mutex mutex_;
    std::vector<int> listed_;
};

}  // namespace

std::unique_ptr<WheelHolders> WatchSystemHolders(std::string*) { return std::make_unique<ListedHolders>(); }

}  // namespace zel::frontend
