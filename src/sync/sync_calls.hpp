// The eleven calls of the sync service: login, logout and devices; the online copy (called a
// snapshot by the service); the account lock. Each is a blocking function for a worker thread
// that makes one exchange and returns a reply led by a SyncError and a message for the user;
// nothing the service sends makes a call throw. Passwords and tokens are wiped from request
// bodies and parsed replies before a call returns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secret_string.hpp"
#include "sync/sync_replies.hpp"
#include "sync/url.hpp"

namespace tamrelsafe {

inline constexpr std::size_t kReplyCap = 65536;
inline constexpr std::size_t kDownloadCap = 29360128;
inline constexpr std::size_t kMaxPackageBytes = 20971520;
inline constexpr std::size_t kMaxDownloadStructureBytes = 1000;  // "{", "[", ":" and "," in a download

// The account's login lock: the service's time texts, each possibly empty.
struct AccountLock {
    std::string began;
    std::string ends;
};

struct LoginReply {
    SyncError error = SyncError::network;
    std::string message;
    std::string email;        // left empty by online_login; the login job fills it
    SecretString token;       // set only on ok
    std::string device_name;  // set only on ok
    std::string device_id;    // lower-case UUID or empty; set only on ok
    std::string lock_until;   // set only for account_locked
    std::optional<AccountLock> lock;
};

struct DeviceReply {
    SyncError error = SyncError::network;
    std::string message;
    std::string name;
    std::string id;
};

struct OnlineDevice {
    std::string id;  // lower-case UUID, never empty
    std::string name;
    std::string created;
    std::string last_seen;
    bool current = false;
    bool website = false;  // a session of the service's website, not an installation of the program
};

struct DeviceListReply {
    SyncError error = SyncError::network;
    std::string message;
    std::vector<OnlineDevice> devices;
};

struct SnapshotUpload {
    SyncError error = SyncError::network;
    std::string message;
    std::string id;
    std::string timestamp;
};

struct SnapshotDownload {
    SyncError error = SyncError::network;
    std::string message;
    std::string id;
    std::string timestamp;
    std::string content;  // the package bytes
    std::string uploaded_by;
    std::string uploaded_by_name;
    bool damaged = false;  // with unexpected_response: the reply named a copy that is no package
    bool known = false;    // with ok: the copy has the known seal mark, so content was left empty
};

struct LockReply {
    SyncError error = SyncError::network;
    std::string message;
    bool locked = false;
    std::string began;
    std::string ends;
};

[[nodiscard]] LoginReply online_login(const Url& server, std::string_view email, const SecretString& password,
                                      std::string_view device_name, std::string_view unlock_code);
[[nodiscard]] SyncError online_logout(const Url& server, const SecretString& token);
[[nodiscard]] DeviceReply online_current_device(const Url& server, const SecretString& token);
[[nodiscard]] DeviceListReply online_list_devices(const Url& server, const SecretString& token);
[[nodiscard]] DeviceReply online_rename_device(const Url& server, const SecretString& token, std::string_view name);
[[nodiscard]] SyncError online_remove_device(const Url& server, const SecretString& token, std::string_view device_id,
                                             const SecretString& password);

[[nodiscard]] SnapshotUpload online_upload_snapshot(const Url& server, const SecretString& token,
                                                    std::string_view package, std::string_view last_id);
// With a known seal mark (container.hpp), a copy of that mark is told by its ends and not decoded.
[[nodiscard]] SnapshotDownload online_download_snapshot(const Url& server, const SecretString& token,
                                                        std::string_view known_mark = {});
[[nodiscard]] SnapshotUpload online_snapshot_history(const Url& server, const SecretString& token);

[[nodiscard]] LockReply online_get_lock(const Url& server, const SecretString& token);
[[nodiscard]] LockReply online_decide_lock(const Url& server, const SecretString& token, bool unlock);

}  // namespace tamrelsafe
