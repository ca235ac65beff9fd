/*
 * Keeps a set of wheel workers in step with what the library lists, and passes requests and news
 * between callers and those workers. A hub thread does the listing: it sleeps on wake_, runs
 * queued jobs, stops the workers of wheels that left and starts one for each new wheel. Each
 * worker reads its wheel and reports through hooks; OnProbed then gives the wheel the key under
 * which callers reach it. mutex_ guards the maps and flags and is released before a worker is
 * stopped or the sink is called, since both can lead back here.
 */
#include "wheel_service.h"

#include <algorithm>
#include <chrono>
#include <future>

#include "hotplug.h"
#include "service_worker.h"

namespace zel::frontend {

WheelService::WheelService(const ZelApi& api, NewsSink sink) : api_(api), sink_(std::move(sink)) {}

WheelService::~WheelService() { Stop(); }

// Works once in the life of the object: started_ is never cleared, so a later call returns at
// once, even after Stop. Setting listNow_ here makes the hub's first pass a listing.
void WheelService::Start(std::string* warning) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) return;
        started_ = true;
        listNow_ = true;
    }
    // The simulated bus has no system news: its plug controls say so instead.
    if (!api_.simulated) {
        std::string error;
        // The callback may fire before the hub thread exists; Rescan only sets a flag, which the
        // hub finds at its first wait.
        hotplug_ = WatchHidDevices([this] { Rescan(); }, &error);
        if (!hotplug_ && warning != nullptr)
            *warning = "wheels plugged in or out later are not seen until asked for (" + error + ")";
        // Holders handed in through SetHolders win over the system's.
        if (!holders_) holders_ = WatchSystemHolders(&error);
    }
    // Set before the hub starts, because the hub creates the workers that are given holders_.
    if (holders_) holders_->released = [this](int id) { OnReleased(id); };
    hub_ = std::thread([this] { HubRun(); });
}

void WheelService::SetHolders(std::unique_ptr<WheelHolders> holders) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) holders_ = std::move(holders);
}

// The order matters: first the flag that refuses new work, then the source of device news, then
// the hub, and only then the workers, when no thread is left that could add one.
void WheelService::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_ || stopping_) return;
        stopping_ = true;
        wake_.notify_all();
    }
    hotplug_.reset();
    if (hub_.joinable()) hub_.join();
    // Jobs the hub did not reach still answer their callers.
    std::deque<std::function<void()>> jobs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs.swap(jobs_);
    }
    // Run without the lock, which a plug job takes itself. A job dropped here would leave its
    // PlugSimulated caller waiting on the future. With the hub joined, the jobs' listings cannot
    // meet one of the hub's.
    for (auto& job : jobs) job();
    // Gathered under the lock but stopped outside it: a worker's last news passes through Emit,
    // which locks the same mutex.
    std::vector<std::shared_ptr<ServiceWorker>> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& w : byId_) workers.push_back(w.second);
        byId_.clear();
        for (auto& w : retired_) workers.push_back(w);
        retired_.clear();
        for (auto& e : entries_) e.second.worker.reset();
    }
    // Each closes its wheel if it is connected.
    for (auto& w : workers) w->Stop();
    // Its thread tells no worker any more.
    holders_.reset();
}

// A flag, not a count: several calls before the hub wakes give one listing.
void WheelService::Rescan() {
    std::lock_guard<std::mutex> lock(mutex_);
    listNow_ = true;
    wake_.notify_all();
}

std::vector<int> WheelService::ListInOrder() const {
    std::vector<int> ids;
    const int count = api_.GetNum();
    for (int i = 0; i < count; ++i) {
        int id = -1;
        // The set of wheels can change between GetNum and GetID, so an index that no longer
        // answers is skipped and the rest are kept.
        if (api_.GetID(i, &id) == ZEL_OK && id >= 0) ids.push_back(id);
    }
    return ids;
}

std::set<int> WheelService::ListIds() const {
    const std::vector<int> ids = ListInOrder();
    return std::set<int>(ids.begin(), ids.end());
}

// After Start the caller blocks until the hub has run the job, so it must not be called on the hub
// thread, for instance from the listing hook: that thread would wait for itself. Gives -1 once
// Stop has begun.
int WheelService::PlugSimulated(const ZELSIM_WHEEL& model) {
    if (!api_.simulated || api_.SimAddWheel == nullptr) return -1;
    // The wheel's ID is the one the listing gains by plugging it in. The
    // listing tables of the library are not to be used by two threads at
    // once, so once the hub runs, the hub plugs.
    auto plug = [this, model] {
        // With IDs {0, 1} before and {0, 1, 4} after, wheel 4 gets the new handle, which
        // StartWorker later passes to its worker.
        const std::set<int> before = ListIds();
        const int handle = api_.SimAddWheel(&model);
        if (handle < 0) return handle;
        const std::set<int> after = ListIds();
        std::lock_guard<std::mutex> lock(mutex_);
        for (int id : after)
            if (before.count(id) == 0) simHandles_[id] = handle;
        listNow_ = true;
        wake_.notify_all();
        return handle;
    };
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> result = done->get_future();
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tested under the lock that also guards the queueing, so each queued job is seen either
        // by the hub or by the sweep in Stop.
        if (stopping_) return -1;
        // Before Start, on the caller's thread: nothing else lists yet.
        queued = started_;
        if (queued) {
            jobs_.push_back([plug, done] { done->set_value(plug()); });
            wake_.notify_all();
        }
    }
    if (!queued) return plug();
    return result.get();
}

bool WheelService::UnplugSimulated(int handle) {
    if (!api_.simulated || api_.SimRemoveWheel == nullptr) return false;
    const bool ok = api_.SimRemoveWheel(handle) == 0;
    if (ok) Rescan();
    return ok;
}

void WheelService::Emit(const WheelNews& news) {
    {
        std::lock_guard<std::mutex> state(mutex_);
        // Once stopping, Disconnected alone still passes, so the closing of connected wheels is
        // told.
        if (stopping_ && news.kind != WheelNews::Disconnected) return;
    }
    sink_(news);
}

void WheelService::HubRun() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The predicate reads stored state, so a notify sent while the hub is busy elsewhere is
        // not lost.
        wake_.wait(lock, [this] { return stopping_ || listNow_ || !retired_.empty() || !jobs_.empty(); });
        if (stopping_) return;
        // One job per pass, ahead of any listing, and stopping_ is looked at again between jobs.
        // Two plugs queued together thus share one listing.
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
            continue;
        }
        std::vector<std::shared_ptr<ServiceWorker>> retired;
        retired.swap(retired_);
        const bool list = listNow_;
        // Cleared before the listing begins, so a change reported during it asks for another.
        // listing_ keeps ReadLocked false meanwhile.
        listNow_ = false;
        listing_ = list;
        lock.unlock();
        // Joined here, never on a worker's own thread or a caller's.
        for (auto& w : retired) w->Stop();
        retired.clear();
        if (list) List();
        lock.lock();
        listing_ = false;
        read_.notify_all();
        // Reached with nothing left to read when the listing found no new wheel or the reads ended
        // while listing_ was still set. Otherwise the last probed hook makes this call. Both
        // decide under the lock, so one listing does not get it twice.
        if (list && readHook_ && ReadLocked() && !stopping_) {
            lock.unlock();
            readHook_();
            lock.lock();
        }
    }
}

// Departures are told before new workers start, so a returning wheel's Left precedes its next
// Arrived.
void WheelService::List() {
    const std::vector<int> order = ListInOrder();
    const std::set<int> ids(order.begin(), order.end());
    std::vector<WheelNews> news;
    std::vector<std::shared_ptr<ServiceWorker>> leaving;
    std::vector<int> fresh;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        DropGoneLocked(ids, &news, &leaving);
        // Runs after the drop, so a wheel dropped to be read afresh is missing from byId_ and
        // counts as new.
        for (int id : ids)
            if (byId_.count(id) == 0) fresh.push_back(id);
    }
    // The worker's last news comes before its wheel's Left.
    for (auto& w : leaving) w->Stop();
    leaving.clear();
    for (const WheelNews& n : news) Emit(n);
    if (holders_) holders_->Listed(order);
    if (listingHook_) listingHook_(order);

    for (int id : fresh)
        if (!StartWorker(id)) return;
}

// With ids {1, 2}, workers for 1, 2 and 3, and 2 marked unreadable, worker 1 stays while 2 and 3
// go; List then starts a new worker for 2.
void WheelService::DropGoneLocked(const std::set<int>& ids, std::vector<WheelNews>* news,
                                  std::vector<std::shared_ptr<ServiceWorker>>* leaving) {
    for (auto it = byId_.begin(); it != byId_.end();) {
        // A wheel that could not be read is read afresh at each change.
        const bool afresh = unreachable_.count(it->first) != 0 || unreadable_.count(it->first) != 0;
        if (ids.count(it->first) != 0 && !afresh) {
            ++it;
            continue;
        }
        // Gone, or its worker found it gone (then it is read afresh).
        it->second->Unlist();
        leaving->push_back(it->second);
        // Entries are matched by worker. A wheel that never got as far as Arrived has no entry,
        // and so gives no Left.
        for (auto e = entries_.begin(); e != entries_.end();) {
            if (e->second.worker != it->second) {
                ++e;
                continue;
            }
            WheelNews left;
            left.kind = WheelNews::Left;
            left.wheel = e->first;
            news->push_back(left);
            e->second.worker.reset();
            // Without a serial number the wheel cannot be known again.
            e = e->second.serial.empty() ? entries_.erase(e) : std::next(e);
        }
        simHandles_.erase(it->first);
        it = byId_.erase(it);
    }
    // The marks have served their purpose; kept, they would drop the new workers at the next
    // listing.
    unreachable_.clear();
    unreadable_.clear();
}

bool WheelService::StartWorker(int id) {
    ServiceWorker::Hooks hooks;
    hooks.emit = [this](const WheelNews& n) { Emit(n); };
    // The hook is built before the worker exists, so it reaches it through this slot, filled
    // below. The pointer is weak so that the worker does not keep itself alive through its own
    // hook.
    auto self = std::make_shared<std::weak_ptr<ServiceWorker>>();
    // A wheel in use is told, and read again once freed: the first news
    // alone ends its read for WaitUntilRead.
    auto told = std::make_shared<bool>(false);
    hooks.probed = [this, self, told](WheelNews n) {
        std::shared_ptr<ServiceWorker> w;
        {
            // Set under this lock, which its creator holds until then.
            std::lock_guard<std::mutex> lock(mutex_);
            w = self->lock();
        }
        if (w) OnProbed(w, std::move(n));
        // The count falls after OnProbed has sent the news, so whoever waits for the reads has
        // been told by then. InUse followed by Arrived lowers it once.
        bool read = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (*told) return;
            *told = true;
            --probing_;
            read_.notify_all();
            read = ReadLocked() && !stopping_;
        }
        if (read && readHook_) readHook_();
    };
    hooks.holders = holders_.get();
    hooks.unreachable = [this](int goneId) { OnUnreachable(goneId); };
    int simHandle = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto h = simHandles_.find(id);
        if (h != simHandles_.end()) simHandle = h->second;
    }
    // The worker starts reading the wheel at once; its first news waits
    // for the lock below, under which it is made known.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    // Raised while listing_ is still set, which leaves no gap in which ReadLocked could hold
    // before this read ends.
    ++probing_;
    auto worker = std::make_shared<ServiceWorker>(api_, id, simHandle, &generations_, std::move(hooks));
    *self = worker;
    byId_[id] = worker;
    return true;
}

void WheelService::OnProbed(const std::shared_ptr<ServiceWorker>& worker, WheelNews news) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto present = byId_.find(worker->id());
        // The ID may belong to a newer worker by now, so the worker itself is compared and late
        // news from a replaced one is dropped.
        if (stopping_ || present == byId_.end() || present->second != worker) return;
        if (news.kind == WheelNews::Arrived) {
            // 0 stands for no match, as nextKey_ starts at 1. Only an entry without a worker is
            // reused: a second present wheel with the same serial number gets a key of its own.
            uint64_t key = 0;
            if (!news.facts.serial.empty())
                for (auto& e : entries_)
                    if (e.second.serial == news.facts.serial && !e.second.worker) key = e.first;
            if (key == 0) key = nextKey_++;
            entries_[key] = Entry{news.facts.serial, worker};
            news.wheel = key;
        } else if (news.kind == WheelNews::Unreadable) {
            unreadable_.insert(worker->id());
        }
    }
    // Done before Emit, because the sink may answer Arrived with a request for this key at once.
    if (news.kind == WheelNews::Arrived) worker->SetKey(news.wheel);
    Emit(news);
}

// Marks the ID as well as asking for a listing, since the wheel may still be listed and would
// otherwise keep its worker.
void WheelService::OnUnreachable(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    unreachable_.insert(id);
    listNow_ = true;
    wake_.notify_all();
}

void WheelService::OnReleased(int id) {
    std::shared_ptr<ServiceWorker> worker;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto w = byId_.find(id);
        if (stopping_ || w == byId_.end()) return;
        worker = w->second;
    }
    worker->Released();
}

// Null both for an unknown key and for a wheel that is away. The returned pointer keeps the worker
// alive through the caller's request even if the hub drops it meanwhile.
std::shared_ptr<ServiceWorker> WheelService::WorkerOf(uint64_t wheel) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto e = entries_.find(wheel);
    return e == entries_.end() ? nullptr : e->second.worker;
}

uint64_t WheelService::SetConnected(uint64_t wheel, bool connected) {
    const auto w = WorkerOf(wheel);
    return w ? w->SetConnected(connected) : 0;
}

uint64_t WheelService::MoveTo(uint64_t wheel, int slot) {
    const auto w = WorkerOf(wheel);
    return w ? w->MoveTo(slot) : 0;
}

uint64_t WheelService::SetDirection(uint64_t wheel, bool bidirectional) {
    const auto w = WorkerOf(wheel);
    return w ? w->SetDirection(bidirectional) : 0;
}

uint64_t WheelService::SetAlias(uint64_t wheel, const std::string& alias) {
    const auto w = WorkerOf(wheel);
    return w ? w->SetAlias(alias) : 0;
}

uint64_t WheelService::ReadPosition(uint64_t wheel) {
    const auto w = WorkerOf(wheel);
    return w ? w->ReadPosition() : 0;
}

bool WheelService::WaitUntilRead(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return read_.wait_for(lock, limit, [this] { return stopping_ || ReadLocked(); });
}

// Unlike WaitUntilRead, whose condition also holds once stopping, this is false from then on.
bool WheelService::AllRead() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_ && !stopping_ && ReadLocked();
}

void WheelService::SetPollMs(uint64_t wheel, int ms) {
    if (const auto w = WorkerOf(wheel)) w->SetPollMs(ms);
}

void WheelService::SetDebug(uint64_t wheel, bool on) {
    if (const auto w = WorkerOf(wheel)) w->SetDebug(on);
}

bool WheelService::Post(uint64_t wheel, std::function<void()> job) {
    const auto w = WorkerOf(wheel);
    if (!w) return false;
    w->Post(std::move(job));
    return true;
}

std::vector<uint64_t> WheelService::Present() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint64_t> keys;
    for (const auto& e : entries_)
        if (e.second.worker) keys.push_back(e.first);
    return keys;
}

// Counts one thread per worker: three wheels with the hub and device news running make 5, plus the
// holders' own.
int WheelService::ThreadCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(byId_.size() + retired_.size()) + (hub_.joinable() ? 1 : 0) + (hotplug_ ? 1 : 0) +
           (holders_ ? holders_->Threads() : 0);
}

}  // namespace zel::frontend
