#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace support {

namespace signal_detail {

struct SlotBase {
    explicit SlotBase(std::uint64_t id) : id(id) {}
    virtual ~SlotBase() = default;
    const std::uint64_t id;
    // Cleared on disconnect, so an emit that copied the list earlier skips the slot.
    std::atomic<bool> active{true};
};

// Shared by the signal and its connections; a connection holds it weakly, so
// it may outlive the signal.
struct Core {
    std::mutex mutex;
    std::vector<std::shared_ptr<SlotBase>> slots;
    std::uint64_t next_id = 1;

    void remove(std::uint64_t id) {
        std::shared_ptr<SlotBase> removed;  // destroyed outside the lock: its captures may be heavy
        std::lock_guard lock(mutex);
        for (auto it = slots.begin(); it != slots.end(); ++it) {
            if ((*it)->id == id) {
                (*it)->active.store(false);
                removed = std::move(*it);
                slots.erase(it);
                return;
            }
        }
    }
};

}  // namespace signal_detail

// The subscription returned by Signal::connect. It disconnects when destroyed;
// keep it as long as the slot should be called.
class Connection {
  public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept : core_(std::move(other.core_)), slot_(std::move(other.slot_)) {}
    Connection& operator=(Connection&& other) noexcept {
        if (this != &other) {
            disconnect();
            core_ = std::move(other.core_);
            slot_ = std::move(other.slot_);
        }
        return *this;
    }
    ~Connection() { disconnect(); }

    // No call starts after this returns. A call already under way on another
    // thread may still finish; slots that touch thread-bound objects post to
    // their own thread.
    void disconnect() {
        auto slot = slot_.lock();
        slot_.reset();
        if (!slot) return;
        slot->active.store(false);
        if (auto core = core_.lock()) core->remove(slot->id);
        core_.reset();
    }

    bool connected() const {
        auto slot = slot_.lock();
        return slot && slot->active.load() && !core_.expired();
    }

  private:
    template <class...>
    friend class Signal;
    Connection(std::weak_ptr<signal_detail::Core> core, std::weak_ptr<signal_detail::SlotBase> slot)
        : core_(std::move(core)), slot_(std::move(slot)) {}

    std::weak_ptr<signal_detail::Core> core_;
    std::weak_ptr<signal_detail::SlotBase> slot_;
};

// A change notice with any number of subscribers. connect and emit may be
// called from any thread; slots run on the emitting thread, outside the
// signal's lock, so a slot may connect, disconnect or emit again. A slot
// connected during an emit is first called by the next one.
template <class... Args>
class Signal {
  public:
    using Slot = std::function<void(Args...)>;

    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    [[nodiscard]] Connection connect(Slot fn) {
        std::lock_guard lock(core_->mutex);
        auto slot = std::make_shared<Entry>(core_->next_id++, std::move(fn));
        core_->slots.push_back(slot);
        return Connection(core_, slot);
    }

    void emit(Args... args) const {
        std::vector<std::shared_ptr<signal_detail::SlotBase>> snapshot;
        {
            std::lock_guard lock(core_->mutex);
            snapshot = core_->slots;
        }
        for (const auto& slot : snapshot) {
            if (!slot->active.load()) continue;
            static_cast<const Entry&>(*slot).fn(args...);
        }
    }

    std::size_t slot_count() const {
        std::lock_guard lock(core_->mutex);
        return core_->slots.size();
    }

  private:
    struct Entry : signal_detail::SlotBase {
        Entry(std::uint64_t id, Slot fn) : SlotBase(id), fn(std::move(fn)) {}
        Slot fn;
    };
    std::shared_ptr<signal_detail::Core> core_ = std::make_shared<signal_detail::Core>();
};

}  // namespace support
