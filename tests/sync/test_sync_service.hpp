// The test sync service (tests/sync/service/sync_service.py) in a process of its own, started
// once per test program on first use and stopped when the program exits. It listens on
// loopback only; its TLS ports use a certificate authority that it makes at start.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "sync/url.hpp"

namespace tamrelsafe::testing {

class TestSyncService {
public:
    // Starts the service on first use; a failure to start fails the calling test by throwing.
    static TestSyncService& shared();

    // The PEM text of the certificate authority that signed the service's good certificates.
    [[nodiscard]] const std::string& ca_pem() const { return ca_pem_; }

    // The port of a listener named in the service's description ("https", "http", "expired", ...),
    // 0 when the service has no such listener.
    [[nodiscard]] int port(std::string_view listener) const;

    // An address of a listener: https unless the listener is "http" or "http6".
    [[nodiscard]] Url url(std::string_view listener, std::string_view host = "localhost",
                          std::string_view path = "") const;

    ~TestSyncService();
    TestSyncService(const TestSyncService&) = delete;
    TestSyncService& operator=(const TestSyncService&) = delete;

private:
    TestSyncService();

    int pid_ = -1;
    int input_ = -1;  // the service ends when this pipe closes
    std::string folder_;
    std::string ca_pem_;
    std::map<std::string, int, std::less<>> ports_;
};

}  // namespace tamrelsafe::testing
