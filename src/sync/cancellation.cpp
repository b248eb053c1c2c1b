/*
 * Keeps a process-wide counter that cancel_online_requests raises, and a mutex-guarded map from
 * each thread's id to its registered stop flag. A request takes both when it starts; is_cancelled
 * compares the counter with that snapshot and reads the flag. Raising the counter therefore ends
 * every request started before, while later ones start from the new value.
 */
#include "sync/cancellation.hpp"

#include <map>
#include <mutex>
#include <thread>

namespace tamrelsafe {
namespace {

constinit std::atomic<int> cancel_generation{0};

struct CancelRegistry {
    std::mutex mutex;
    std::map<std::thread::id, const std::atomic<bool>*> flags;
};

// Never destroyed: request threads that outlive main may still look up their flag.
CancelRegistry& registry() {
    static CancelRegistry* const instance = new CancelRegistry;
    return *instance;
}

const std::atomic<bool>* flag_of_this_thread() {
    CancelRegistry& r = registry();
    const std::lock_guard lock(r.mutex);
    const auto found = r.flags.find(std::this_thread::get_id());
    return found == r.flags.end() ? nullptr : found->second;
}

}  // namespace

void cancel_online_requests() { cancel_generation.fetch_add(1); }

void register_cancel_flag(const std::atomic<bool>*& previous, const std::atomic<bool>* flag) {
    CancelRegistry& r = registry();
    const std::lock_guard lock(r.mutex);
    // operator[] inserts a null entry for a thread that has none, so `previous` is null the first
    // time and the matching unregister erases the entry.
    const std::atomic<bool>*& slot = r.flags[std::this_thread::get_id()];
    previous = slot;
    slot = flag;
}

void unregister_cancel_flag(const std::atomic<bool>* previous) noexcept {
    CancelRegistry& r = registry();
    const std::lock_guard lock(r.mutex);
    if (previous) {
        r.flags[std::this_thread::get_id()] = previous;  // the entry exists: no allocation
    } else {
        r.flags.erase(std::this_thread::get_id());
    }
}

RequestCancellation RequestCancellation::at_request_start() {
    return RequestCancellation(cancel_generation.load(), flag_of_this_thread());
}

bool RequestCancellation::is_cancelled() const noexcept {
    // The flag is the one found at the start; a null flag leaves only the counter to decide.
    return cancel_generation.load() != generation_ || (flag_ != nullptr && flag_->load());
}

}  // namespace tamrelsafe
