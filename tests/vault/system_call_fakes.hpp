#pragma once
// Fakes of system calls for the one test program whose source includes this header: a wall
// clock that a test moves back, a rename (replacing, not replacing or exchanging) that fails once
// for a chosen target, as a failing disk would, kills the process there, or before which something
// else happens at the target, as a sync client would do it; and a file system without the
// exchange of two names. Every other call goes to the system. The core and the vault reach these
// through these functions, so they see the fakes.

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tamrelsafe::testing {

// Seconds subtracted from the wall clock while a test sets it back; 0 leaves it alone.
inline std::atomic<long long> wall_clock_offset_seconds{0};

// The next rename onto this path fails with EIO, and the fake disarms; empty: none fails.
inline std::string failing_rename_target;
// While set, every rename onto a path that begins so fails with ENOSPC, as a full disk would.
inline std::string failing_rename_prefix;
// Runs once, just before the next rename of any kind onto this path (both are cleared first): a
// test puts another file there between a writer's look at the path and its rename.
inline std::string before_rename_target;
inline std::function<void()> before_rename;
// While set, an exchange of two names fails with EINVAL, as on a file system without it.
inline bool exchange_unsupported = false;
// The process is killed (SIGKILL) at the next rename onto this path, as a kill or a power cut
// between an atomic write and its rename would stop it; empty: none.
inline std::string killing_rename_target;

// 2020-12-31T00:00:00Z: a day before 2021, so that the clock does not reach 2021 during a test.
inline constexpr long long kLastDayOf2020 = 1609372800;

// Moves the wall clock back to the last day of 2020 until the offset is reset to 0.
inline void set_clock_before_2021() {
    wall_clock_offset_seconds = 0;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    wall_clock_offset_seconds = now.tv_sec - kLastDayOf2020;
}

}  // namespace tamrelsafe::testing

extern "C" int clock_gettime(clockid_t clock, struct timespec* time) {
    const long result = ::syscall(SYS_clock_gettime, clock, time);
    if (result == 0 && clock == CLOCK_REALTIME) {
        time->tv_sec -= static_cast<time_t>(tamrelsafe::testing::wall_clock_offset_seconds.load());
    }
    return static_cast<int>(result);
}

namespace tamrelsafe::testing {

// Whether the rename onto the path fails (errno set), after the hook that runs before it.
inline bool rename_fails(const char* to) {
    if (!killing_rename_target.empty() && killing_rename_target == to) {
        ::raise(SIGKILL);
    }
    if (!before_rename_target.empty() && before_rename_target == to) {
        before_rename_target.clear();
        if (const std::function<void()> hook = std::exchange(before_rename, nullptr)) hook();
    }
    if (!failing_rename_prefix.empty() && std::string_view(to).starts_with(failing_rename_prefix)) {
        errno = ENOSPC;
        return true;
    }
    std::string& failing = failing_rename_target;
    if (failing.empty() || failing != to) {
        return false;
    }
    failing.clear();
    errno = EIO;
    return true;
}

}  // namespace tamrelsafe::testing

extern "C" int rename(const char* from, const char* to) {
    if (tamrelsafe::testing::rename_fails(to)) {
        return -1;
    }
    return static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

extern "C" int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned int flags) {
    if (tamrelsafe::testing::rename_fails(to)) {
        return -1;
    }
    if ((flags & RENAME_EXCHANGE) != 0 && tamrelsafe::testing::exchange_unsupported) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_renameat2, from_folder, from, to_folder, to, flags));
}
