// Cancelling online requests: all at once through a process-wide generation, or those of
// one thread through a stop flag that the thread registered. A cancelled request ends with
// status 0 and kCancelledText.
#pragma once

#include <atomic>
#include <string_view>

namespace tamrelsafe {

inline constexpr std::string_view kCancelledText = "Cancelled.";

// Every request in flight, on any thread, ends at its next check. Requests started
// afterwards run normally. Any thread may call it.
void cancel_online_requests();

// Makes `flag` the calling thread's stop flag and stores the flag it had before (null when
// none) in `previous`. Requests the thread starts from then on end once the flag is true.
// `flag` must stay valid until the matching unregister_cancel_flag on the same thread.
void register_cancel_flag(const std::atomic<bool>*& previous, const std::atomic<bool>* flag);

// Gives the calling thread back the flag it had before the matching register_cancel_flag,
// or no flag when `previous` is null.
void unregister_cancel_flag(const std::atomic<bool>* previous) noexcept;

// Registers a stop flag for the calling thread for the life of the scope, so that the
// pairing holds also when the thread's work ends by an exception. Scopes nest.
class CancelFlagScope {
public:
    explicit CancelFlagScope(const std::atomic<bool>& flag) { register_cancel_flag(previous_, &flag); }
    ~CancelFlagScope() { unregister_cancel_flag(previous_); }
    CancelFlagScope(const CancelFlagScope&) = delete;
    CancelFlagScope& operator=(const CancelFlagScope&) = delete;

private:
    const std::atomic<bool>* previous_ = nullptr;
};

// What one request remembers at its start: the generation and the calling thread's flag.
// A flag registered later is not seen by this request, only by the thread's next one.
class RequestCancellation {
public:
    [[nodiscard]] static RequestCancellation at_request_start();

    // True once cancel_online_requests ran since the start, or the thread's flag is set.
    [[nodiscard]] bool is_cancelled() const noexcept;

private:
    RequestCancellation(int generation, const std::atomic<bool>* flag) : generation_(generation), flag_(flag) {}

    int generation_;
    const std::atomic<bool>* flag_;
};

}  // namespace tamrelsafe
