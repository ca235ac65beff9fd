#include "service_worker.h"

#include <cstdio>

#include "alias_rule.h"
#include "diagnosis.h"
#include "text_rules.h"

namespace zel::frontend {

namespace {

std::string Text(const char* bytes, size_t max) {
    size_t n = 0;
    while (n < max && bytes[n] != '\0') ++n;
    return std::string(bytes, n);
}

}  // namespace

ServiceWorker::ServiceWorker(const ZelApi& api, int id, int simHandle, std::atomic<uint64_t>* generations, Hooks hooks)
    : api_(api), id_(id), simHandle_(simHandle), hooks_(std::move(hooks)), generations_(generations) {
    thread_ = std::thread([this] { Run(); });
}

ServiceWorker::~ServiceWorker() { Stop(); }

void ServiceWorker::SetKey(uint64_t key) {
    std::lock_guard<std::mutex> lock(mutex_);
    key_ = key;
}

template <typename Change>
uint64_t ServiceWorker::Ask(Change change) {
    uint64_t gen = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gen = nextGen_ = ++*generations_;
        change(goal_, gen);
    }
    // Woken with the lock let go: a thread woken while the caller still
    // holds it would only block on it and hand the core back.
    wake_.notify_one();
    return gen;
}

uint64_t ServiceWorker::SetConnected(bool connected) {
    return Ask([&](Goal& goal, uint64_t gen) {
        goal.connected = connected;
        goal.connectedGen = gen;
    });
}

uint64_t ServiceWorker::MoveTo(int slot) {
    return Ask([&](Goal& goal, uint64_t gen) {
        goal.slot = slot;
        goal.slotGen = gen;
    });
}

uint64_t ServiceWorker::SetDirection(bool bidirectional) {
    return Ask([&](Goal& goal, uint64_t gen) {
        goal.bidirectional = bidirectional;
        goal.directionGen = gen;
    });
}

uint64_t ServiceWorker::SetAlias(const std::string& alias) {
    return Ask([&](Goal& goal, uint64_t gen) {
        goal.alias = alias;
        goal.aliasGen = gen;
    });
}

uint64_t ServiceWorker::ReadPosition() {
    return Ask([](Goal& goal, uint64_t gen) { goal.readGen = gen; });
}

void ServiceWorker::SetPollMs(int ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    pollMs_ = ms < 10 ? 10 : ms;
}

void ServiceWorker::SetDebug(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    debug_ = on;
}

void ServiceWorker::Post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    wake_.notify_one();
}

void ServiceWorker::Unlist() {
    std::lock_guard<std::mutex> lock(mutex_);
    unlisted_ = true;
    wake_.notify_one();
}

void ServiceWorker::Released() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++releases_;
    wake_.notify_one();
}

uint64_t ServiceWorker::releases() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return releases_;
}

bool ServiceWorker::HeldElsewhere(int rc, std::string* holder) {
    if (rc != ZEL_ERR_REMOVED || hooks_.holders == nullptr) return false;
    const WheelHolders::Holder h = hooks_.holders->Check(id_);
    if (!h.known || !h.present) return false;
    // Still there: held, or let go a moment ago.
    *holder = HolderText(h.held ? h.pid : -1, h.held ? h.program : std::string());
    return true;
}

void ServiceWorker::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ServiceWorker::Emit(WheelNews news) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        news.wheel = key_;
    }
    hooks_.emit(std::move(news));
}

void ServiceWorker::Debug(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!debug_) return;
    }
    WheelNews news;
    news.kind = WheelNews::Debug;
    news.text = text;
    Emit(std::move(news));
}

int ServiceWorker::Call(const char* what, int rc) {
    if (rc != ZEL_OK) Debug(std::string(what) + ": " + ResultText(rc) + " (code " + std::to_string(rc) + ").");
    return rc;
}

void ServiceWorker::Run() {
    Probe();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stop_) break;
        if (unlisted_) unreachable_ = true;
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
            continue;
        }
        const Goal goal = goal_;
        const uint64_t seen = nextGen_;
        if (!unreachable_) {
            lock.unlock();
            const bool stepped = Step(goal);
            lock.lock();
            if (stepped) continue;
        }
        // Asleep until asked for something, or until the next poll of a move.
        auto changed = [this, seen] {
            return stop_ || (unlisted_ && !unreachable_) || !jobs_.empty() || nextGen_ != seen;
        };
        if (moving_ && !unreachable_)
            wake_.wait_until(lock, nextPoll_, changed);
        else
            wake_.wait(lock, changed);
    }
    const bool close = open_ && !unreachable_;
    lock.unlock();
    // An ID that left the listing may already name another wheel: closed
    // only while the wheel is still ours.
    if (close) api_.Close(id_);
    open_ = false;
}

void ServiceWorker::Probe() {
    WheelNews news;
    std::string toldHolder;
    // Tries in a row that were refused with nobody to be seen holding the
    // wheel, each after a close (a holder that cannot be named, or an open
    // refused for another reason): a few, then it waits for the next change.
    constexpr int kUnseenTries = 3;
    int unseen = 0;
    for (;;) {
        news = WheelNews();
        news.kind = WheelNews::Arrived;
        news.facts.id = id_;
        news.facts.simHandle = simHandle_;
        // Watched before the open, so that a close between the refusal and
        // the look at the holder is not missed.
        if (hooks_.holders != nullptr) hooks_.holders->Watch(id_);
        uint64_t seen = releases();
        news.rc = Call("Open", api_.Open(id_));
        if (news.rc == ZEL_OK) break;
        WheelHolders::Holder h;
        if (news.rc == ZEL_ERR_REMOVED && hooks_.holders != nullptr) h = hooks_.holders->Check(id_);
        const bool retry = h.known && h.present && !h.held && releases() != seen && ++unseen < kUnseenTries;
        if (!h.known || !h.present || (!h.held && !retry)) {
            if (hooks_.holders != nullptr) hooks_.holders->Forget(id_);
            news.kind = WheelNews::Unreadable;
            // Listed but not to be opened: most often the node's permissions.
            if (!api_.simulated) news.text = ExplainNoWheel(ListHidNodes());
            hooks_.probed(std::move(news));
            return;
        }
        if (retry) continue;
        unseen = 0;
        // Held: told (once per holder), and tried again once it lets go.
        // Another server's identity read holds the wheel a moment too; its
        // close comes as any holder's does. A close that leaves the wheel
        // held (another program's refused open) is only looked at: an open
        // here would wake every other waiter in turn.
        while (h.present && h.held) {
            news.kind = WheelNews::InUse;
            news.holder = HolderText(h.pid, h.program);
            news.text = "The wheel is " + news.holder + "; it is read as soon as that program lets it go.";
            if (news.holder != toldHolder) {
                toldHolder = news.holder;
                hooks_.probed(news);
            }
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || unlisted_ || releases_ != seen; });
                if (stop_ || unlisted_) {
                    lock.unlock();
                    hooks_.holders->Forget(id_);
                    return;
                }
                seen = releases_;
            }
            h = hooks_.holders->Check(id_);
        }
        // Freed, or its node went: tried afresh.
    }
    if (hooks_.holders != nullptr) hooks_.holders->Forget(id_);
    ZEL_INFO info{};
    news.rc = Call("GetProperty", api_.GetProperty(id_, &info));
    ReadFacts(info, &news.facts);
    api_.Close(id_);
    if (news.rc != ZEL_OK) news.kind = WheelNews::Unreadable;
    hooks_.probed(std::move(news));
}

void ServiceWorker::ReadFacts(const ZEL_INFO& info, WheelFacts* facts) {
    facts->id = id_;
    facts->simHandle = simHandle_;
    facts->displayName = Text(info.Name, sizeof info.Name);
    facts->slots = info.SlotCount;
    Call("GetFirmwareVersion", ReadFirmware(api_, id_, facts));
    // An old firmware keeps no serial number: not worth a debug line.
    ReadSerial(api_, id_, facts);
}

bool ServiceWorker::Step(const Goal& goal) {
    if (goal.connectedGen != connectedDone_) {
        connectedDone_ = goal.connectedGen;
        if (goal.connected && !open_) {
            Open(goal);
        } else if (!goal.connected && open_) {
            Close(goal.connectedGen, goal.slotGen);
        } else if (!goal.connected) {
            WheelNews news;
            news.kind = WheelNews::Disconnected;
            news.gen = goal.connectedGen;
            Emit(std::move(news));
        } else {
            // Asked again for the state it is in: said again, for this request.
            WheelNews news = connectedNews_;
            news.gen = goal.connectedGen;
            news.position = moving_ ? -1 : position_;
            news.rc = ZEL_OK;
            Emit(std::move(news));
        }
        return true;
    }
    if (goal.aliasGen != aliasDone_) {
        aliasDone_ = goal.aliasGen;
        Alias(goal);
        return true;
    }
    if (goal.directionGen != directionDone_) {
        directionDone_ = goal.directionGen;
        bidirectional_ = goal.bidirectional;
        WheelNews news;
        news.kind = WheelNews::DirectionDone;
        news.gen = goal.directionGen;
        // Not connected: applied at the next connection.
        if (open_) news.rc = Call("SetDirection", api_.SetDirection(id_, goal.bidirectional));
        Emit(std::move(news));
        return true;
    }
    if (goal.readGen != readDone_) {
        readDone_ = goal.readGen;
        Read(goal.readGen);
        return true;
    }
    const bool pending = goal.slotGen > slotDone_ && goal.slotGen != movingGen_;
    if (pending && !open_) {
        slotDone_ = goal.slotGen;
        WheelNews news;
        news.kind = WheelNews::MoveFailed;
        news.gen = goal.slotGen;
        news.rc = ZEL_ERR_NOT_OPEN;
        news.slot = goal.slot;
        Emit(std::move(news));
        return true;
    }
    if (pending && !moving_) {
        Issue(goal);
        return true;
    }
    if (moving_ && Clock::now() >= nextPoll_) {
        Poll(goal);
        return true;
    }
    return false;
}

void ServiceWorker::Open(const Goal& goal) {
    WheelNews failed;
    failed.kind = WheelNews::ConnectFailed;
    failed.gen = goal.connectedGen;
    int rc = Call("Open", api_.Open(id_));
    if (rc != ZEL_OK) {
        failed.rc = rc;
        failed.text = "Cannot open the wheel";
        // Another program's wheel stays listed; only a wheel whose node has
        // gone is unplugged.
        const bool held = HeldElsewhere(rc, &failed.holder);
        if (held) failed.text += ": it is " + failed.holder;
        Emit(std::move(failed));
        if (MeansGone(rc) && !held) MarkUnreachable();
        return;
    }
    // Reading the properties of an open wheel reads its slot count, without
    // which the library refuses every move.
    ZEL_INFO info{};
    rc = Call("GetProperty", api_.GetProperty(id_, &info));
    if (rc != ZEL_OK || info.SlotCount <= 0) {
        api_.Close(id_);
        failed.rc = rc != ZEL_OK ? rc : ZEL_ERR_GENERAL;
        failed.text = "Cannot read the wheel's slot count";
        Emit(std::move(failed));
        if (MeansGone(rc)) MarkUnreachable();
        return;
    }
    WheelNews news;
    news.kind = WheelNews::Connected;
    news.gen = goal.connectedGen;
    slots_ = info.SlotCount;
    ReadFacts(info, &news.facts);
    // The move mode returns to one-way at every open.
    bidirectional_ = goal.bidirectional;
    directionDone_ = goal.directionGen;
    news.directionRc = Call("SetDirection", api_.SetDirection(id_, goal.bidirectional));
    int position = -1;
    rc = Call("GetPosition", api_.GetPosition(id_, &position));
    if (rc == ZEL_ERR_REMOVED || rc == ZEL_ERR_GENERAL) {
        api_.Close(id_);
        failed.rc = rc;
        failed.text = "Cannot read the wheel's position";
        Emit(std::move(failed));
        if (MeansGone(rc)) MarkUnreachable();
        return;
    }
    open_ = true;
    // A slot asked for before this connection is not carried into it.
    slotDone_ = goal.slotGen;
    position_ = position;
    // Still moving from before: polled, and the slot it settles on is told.
    moving_ = false;
    movingGen_ = 0;
    if (rc == ZEL_OK && position < 0) Track(0, -1, Clock::now(), Clock::duration::zero());
    news.rc = rc;
    news.position = position;
    if (simHandle_ >= 0 && api_.SimPosition != nullptr) news.truth = api_.SimPosition(simHandle_);
    connectedNews_ = news;
    Emit(std::move(news));
    if (rc == ZEL_ERR_FAULT) Fault(position, -1, 0);
}

void ServiceWorker::Close(uint64_t gen, uint64_t slotGen) {
    api_.Close(id_);
    open_ = false;
    moving_ = false;
    movingGen_ = 0;
    // A move asked for while connected ends with the connection.
    slotDone_ = slotGen;
    WheelNews news;
    news.kind = WheelNews::Disconnected;
    news.gen = gen;
    Emit(std::move(news));
}

void ServiceWorker::Alias(const Goal& goal) {
    WheelNews news;
    news.kind = WheelNews::AliasDone;
    news.gen = goal.aliasGen;
    // Not connected: the wheel is opened for the write alone.
    const bool wasOpen = open_;
    int rc = wasOpen ? ZEL_OK : Call("Open", api_.Open(id_));
    const bool held = !wasOpen && HeldElsewhere(rc, &news.holder);
    if (held) news.text = "Cannot open the wheel: it is " + news.holder;
    if (rc == ZEL_OK) rc = Call("SetID", api_.SetID(id_, ToAliasRecord(goal.alias)));
    // The wheel does not confirm an alias: its display name shows what it took.
    ZEL_INFO info{};
    if (rc == ZEL_OK) rc = Call("GetProperty", api_.GetProperty(id_, &info));
    if (!wasOpen) api_.Close(id_);
    if (rc == ZEL_OK) {
        news.text = Text(info.Name, sizeof info.Name);
        connectedNews_.facts.displayName = news.text;
    }
    news.rc = rc;
    Emit(std::move(news));
    if (MeansGone(rc) && !held) MarkUnreachable();
}

void ServiceWorker::Issue(const Goal& goal) {
    int rc = api_.SetPosition(id_, goal.slot);
    if (rc == ZEL_ERR_GENERAL && bidirectional_) {
        // A long either-way move is split in two, which needs a settled
        // position first: read one and ask once more.
        int position = -1;
        api_.GetPosition(id_, &position);
        rc = api_.SetPosition(id_, goal.slot);
    }
    const auto now = Clock::now();
    if (rc == ZEL_OK) {
        Track(goal.slotGen, goal.slot, now, Clock::duration::zero());
        Debug("Move to " + FilterAtPosition(goal.slot) + " issued.");
        return;
    }
    if (rc == ZEL_ERR_MOVING) {
        // Still on its way from before: issued once it settles.
        if (waitingGen_ != goal.slotGen)
            Debug("The move to " + FilterLabel(goal.slot) + " waits: the wheel is still moving.");
        waitingGen_ = goal.slotGen;
        Track(0, -1, now, std::chrono::milliseconds(pollMs()));
        return;
    }
    slotDone_ = goal.slotGen;
    if (MeansGone(rc)) return MarkUnreachable();
    if (rc == ZEL_ERR_FAULT) return Fault(-1, goal.slot, goal.slotGen);
    WheelNews news;
    news.kind = WheelNews::MoveFailed;
    news.gen = goal.slotGen;
    news.rc = rc;
    news.slot = goal.slot;
    Emit(std::move(news));
}

void ServiceWorker::Read(uint64_t gen) {
    WheelNews news;
    news.kind = WheelNews::Position;
    news.gen = gen;
    if (!open_) {
        news.rc = ZEL_ERR_NOT_OPEN;
        return Emit(std::move(news));
    }
    if (moving_) {
        // Polled already; its end is told as Settled.
        news.position = -1;
        return Emit(std::move(news));
    }
    news.rc = api_.GetPosition(id_, &news.position);
    if (news.rc == ZEL_ERR_FAULT) api_.GetHWErrorCode(id_, &news.hwError);
    if (news.rc == ZEL_OK && news.position >= 0) position_ = news.position;
    if (news.rc == ZEL_OK && news.position < 0) {
        // The library took up a move again (a wheel that stopped off
        // target): polled from here on, like any move.
        Track(0, -1, Clock::now(), std::chrono::milliseconds(pollMs()));
    }
    const int rc = news.rc;
    Emit(std::move(news));
    if (MeansGone(rc)) MarkUnreachable();
}

void ServiceWorker::Track(uint64_t gen, int slot, Clock::time_point now, Clock::duration firstPoll) {
    moving_ = true;
    movingGen_ = gen;
    movingSlot_ = slot;
    started_ = now;
    deadline_ = now + std::chrono::milliseconds(WheelService::MoveBudgetMs(slots_));
    nextPoll_ = now + firstPoll;
}

int ServiceWorker::pollMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pollMs_;
}

void ServiceWorker::Poll(const Goal& goal) {
    int position = -1;
    const int rc = api_.GetPosition(id_, &position);
    const auto now = Clock::now();
    nextPoll_ = now + std::chrono::milliseconds(pollMs());
    // A newer slot than the move under way waits for it to end.
    const bool newer = goal.slotGen > slotDone_ && goal.slotGen > movingGen_;
    const uint64_t latest = goal.slotGen > movingGen_ ? goal.slotGen : movingGen_;
    if (rc == ZEL_OK && position < 0) {
        if (now <= deadline_) return;
        moving_ = false;
        slotDone_ = latest;
        WheelNews news;
        news.kind = WheelNews::TimedOut;
        news.gen = latest;
        news.slot = newer ? goal.slot : movingSlot_;
        Emit(std::move(news));
        return;
    }
    if (rc == ZEL_OK) {
        moving_ = false;
        position_ = position;
        if (movingGen_ > slotDone_) slotDone_ = movingGen_;
        Debug("Settled at " + FilterAtPosition(position) + " after " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count()) + " ms.");
        if (newer) return;  // the newer slot goes out at the next step, at once
        WheelNews news;
        news.kind = WheelNews::Settled;
        news.gen = movingGen_;
        news.position = position;
        if (simHandle_ >= 0 && api_.SimPosition != nullptr) news.truth = api_.SimPosition(simHandle_);
        movingGen_ = 0;
        Emit(std::move(news));
        return;
    }
    if (MeansGone(rc)) return MarkUnreachable();
    if (rc == ZEL_ERR_FAULT) {
        // The move under way ends here, and so does one waiting for it.
        moving_ = false;
        slotDone_ = latest;
        const int slot = newer ? goal.slot : movingSlot_;
        movingGen_ = 0;
        return Fault(position, slot, latest);
    }
    Call("GetPosition", rc);
    if (now > deadline_) {
        moving_ = false;
        slotDone_ = latest;
        WheelNews news;
        news.kind = WheelNews::MoveFailed;
        news.gen = latest;
        news.rc = rc;
        news.slot = newer ? goal.slot : movingSlot_;
        Emit(std::move(news));
    }
}

void ServiceWorker::Fault(int position, int slot, uint64_t gen) {
    // The code must be read now: the next poll without fault resets it to 0.
    int hwError = 0;
    api_.GetHWErrorCode(id_, &hwError);
    WheelNews news;
    news.kind = WheelNews::Fault;
    news.gen = gen;
    news.hwError = hwError;
    news.position = position;
    news.slot = slot;
    Emit(std::move(news));
}

void ServiceWorker::MarkUnreachable() {
    unreachable_ = true;
    open_ = false;
    moving_ = false;
    hooks_.unreachable(id_);
}

}  // namespace zel::frontend
