// Who holds a wheel on Linux, and when it lets go: the wheel's hidraw node
// (the n-th wheel node as udev lists them is the wheel at listing index n,
// the library's own order), its holder's flock in /proc/locks, and inotify on
// the node, whose IN_CLOSE_WRITE comes with every close by a program that had
// it open for writing. One thread waits in poll (FdWatch); nothing happens
// at rest.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "diagnosis.h"
#include "fd_watch.h"
#include "wheel_service.h"

namespace zel::frontend {

namespace {

class SystemHolders : public WheelHolders {
public:
    explicit SystemHolders(int inotifyFd) : inotify_(inotifyFd) {}
    ~SystemHolders() override {
        watch_.reset();
        close(inotify_);
    }
    bool Start(std::string* error) {
        watch_ = FdWatch::Start(
            inotify_, [this] { Received(); }, error);
        return watch_ != nullptr;
    }

    void Listed(const std::vector<int>& ids) override {
        std::vector<std::string> nodes;
        for (const HidNode& node : ListHidNodes(false))
            if (node.isWheel && !node.devnode.empty()) nodes.push_back(node.devnode);
        std::lock_guard<std::mutex> lock(mutex_);
        std::map<int, Node> next;
        // When the counts differ a wheel came or went in between: the IDs
        // still listed keep what they had, and the next change tells the rest.
        for (size_t i = 0; i < ids.size(); ++i) {
            if (nodes.size() == ids.size()) {
                struct stat st;
                if (stat(nodes[i].c_str(), &st) == 0 && S_ISCHR(st.st_mode)) next[ids[i]] = Node{nodes[i], st.st_rdev};
            } else if (nodes_.count(ids[i]) != 0) {
                next[ids[i]] = nodes_[ids[i]];
            }
        }
        nodes_.swap(next);
    }

    Holder Check(int id) override {
        Holder h;
        Node node;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto n = nodes_.find(id);
            if (n == nodes_.end()) return h;
            node = n->second;
        }
        h.known = true;
        struct stat st;
        h.present = stat(node.devnode.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == node.rdev;
        if (h.present) h.held = FindHolder(node.devnode, &h.pid, &h.program);
        return h;
    }

    void Watch(int id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (watching_.count(id) != 0) return;
        const auto n = nodes_.find(id);
        if (n == nodes_.end()) return;
        // The same inode gives the same watch: several IDs may share one.
        const int wd = inotify_add_watch(inotify_, n->second.devnode.c_str(), IN_CLOSE_WRITE);
        if (wd < 0) return;
        watching_[id] = wd;
        ids_[wd].insert(id);
    }

    void Forget(int id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto w = watching_.find(id);
        if (w == watching_.end()) return;
        const int wd = w->second;
        watching_.erase(w);
        auto& ids = ids_[wd];
        ids.erase(id);
        if (ids.empty()) {
            ids_.erase(wd);
            inotify_rm_watch(inotify_, wd);
        }
    }

    int Threads() const override { return 1; }

private:
    struct Node {
        std::string devnode;
        dev_t rdev = 0;
    };

    void Received() {
        std::set<int> freed;
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = read(inotify_, buffer, sizeof buffer)) > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                const auto ids = ids_.find(event->wd);
                if (ids == ids_.end()) continue;
                freed.insert(ids->second.begin(), ids->second.end());
                // The node went: its watch has ended with it.
                if ((event->mask & IN_IGNORED) != 0) {
                    for (int id : ids->second) watching_.erase(id);
                    ids_.erase(ids);
                }
            }
        }
        for (int id : freed)
            if (released) released(id);
    }

    const int inotify_;
    std::mutex mutex_;
    std::map<int, Node> nodes_;         // wheel ID -> its node at the last listing
    std::map<int, int> watching_;       // wheel ID -> watch
    std::map<int, std::set<int>> ids_;  // watch -> wheel IDs
    std::unique_ptr<FdWatch> watch_;
};

}  // namespace

std::unique_ptr<WheelHolders> WatchSystemHolders(std::string* error) {
    const int inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotifyFd < 0) {
        *error = std::string("inotify: ") + std::strerror(errno);
        return nullptr;
    }
    auto holders = std::make_unique<SystemHolders>(inotifyFd);
    if (!holders->Start(error)) return nullptr;
    return holders;
}

}  // namespace zel::frontend
