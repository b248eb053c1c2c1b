// The HTTPS client on loopback against an in-process OpenSSL server: the TLS connection
// (resolve, connect, handshake) alone, one small request-response with a fresh handshake,
// and the largest upload (20 MiB) and download (28 MiB) of the sync service. The baseline
// for the transfers is a bare OpenSSL client on the same server: SSL_write/SSL_read loops
// with no HTTP around them. Both count MB/s of body bytes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "sync/connection.hpp"
#include "sync/http_exchange.hpp"

namespace tamrelsafe {
namespace {

// Body sizes of the largest sync transfers. 20 MiB is 20,971,520 bytes and 28 MiB is 29,360,128;
// SetBytesProcessed multiplies these by the iteration count.
constexpr std::size_t kUploadBytes = 20 * 1024 * 1024;
constexpr std::size_t kDownloadBytes = 28 * 1024 * 1024;
// Read buffer size on both sides. write_all sends at most 64 of these per SSL_write, which is
// 1,048,576 bytes, the same 1 << 20 that RawClient::write uses.
constexpr std::size_t kPiece = 16384;

// A self-signed P-256 certificate for 127.0.0.1 and its key.
struct Identity {
    // BenchServer frees the key and certificate in its destructor; pem holds a copy of the
    // certificate only, not the key.
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    std::string pem;
};

Identity make_identity() {
    Identity identity;
    identity.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    // Version value 2 means X.509 v3, which the extensions added below require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, identity.key);
    X509V3_CTX context;
    // Extension context with cert as both issuer and subject, as a self-signed certificate needs.
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] :
         {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    X509_sign(cert, identity.key, EVP_sha256());
    identity.certificate = cert;
    // Writes the certificate as PEM into a memory BIO and copies it out before freeing the BIO,
    // since data points into the BIO's own buffer.
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    identity.pem.assign(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return identity;
}

// Serves one connection at a time: "GET /download" gets the 28 MiB body, "POST /upload" has
// its body read and gets 204, anything else gets a small JSON reply.
class BenchServer {
public:
    // Binds to loopback with port 0 (address is zeroed), so the kernel picks a free port, and
    // getsockname reads it back into port_. Throws if bind or listen fails, before the serving
    // thread exists.
    BenchServer() : identity_(make_identity()) {
        std::signal(SIGPIPE, SIG_IGN);  // as the program does: the server writes to clients that have gone
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context_, identity_.certificate);
        SSL_CTX_use_PrivateKey(context_, identity_.key);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0) {
            throw std::runtime_error("cannot listen");
        }
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Order matters: stopping_ is set before the listener is shut down, so the accept4 that then
    // fails returns to the loop test and ends it. The join must finish before the context,
    // certificate and key it uses are freed.
    ~BenchServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(context_);
        X509_free(identity_.certificate);
        EVP_PKEY_free(identity_.key);
    }

    [[nodiscard]] const std::string& ca_pem() const { return identity_.pem; }
    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] Url url() const {
        Url url;
        url.host = "127.0.0.1";
        url.port = std::to_string(port_);
        return url;
    }

private:
    // Handles one connection at a time on this single thread, so concurrent clients wait in the
    // backlog of 16. A failed handshake still gets SSL_shutdown, SSL_free and close.
    void serve() {
        while (!stopping_) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            SSL* ssl = SSL_new(context_);
            SSL_set_fd(ssl, connection);
            if (SSL_accept(ssl) == 1) answer(ssl);
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ::close(connection);
        }
    }

    // Reads up to the blank line that ends the head, then reads and drops the rest of the body,
    // and replies only after that. An upload is therefore timed until the server has taken every
    // byte.
    static void answer(SSL* ssl) {
        std::string head;
        std::string buffer(kPiece, '\0');
        std::size_t end = std::string::npos;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            const int read = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
            if (read <= 0) return;
            head.append(buffer.data(), static_cast<std::size_t>(read));
        }
        std::size_t body_left = 0;
        if (const std::size_t at = head.find("Content-Length: "); at != std::string::npos && at < end) {
            body_left = std::stoul(head.substr(at + 16));
        }
        // Part of the body may arrive together with the head. Example: head holds 120 bytes with
        // the blank line at 96, so 120 - 96 - 4 = 20 body bytes are in; with Content-Length 50, 30
        // are left. The min keeps body_left at zero instead of wrapping when more arrived than
        // declared.
        body_left -= std::min(body_left, head.size() - end - 4);
        while (body_left > 0) {
            const int read = SSL_read(ssl, buffer.data(), static_cast<int>(std::min(buffer.size(), body_left)));
            if (read <= 0) return;
            body_left -= static_cast<std::size_t>(read);
        }
        // Routes on the request-line prefix; "/small" and every other path fall through to the
        // 11-byte JSON reply.
        if (head.starts_with("GET /download")) {
            const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kDownloadBytes) + "\r\n\r\n";
            write_all(ssl, reply);
            write_all(ssl, shared_body());
        } else if (head.starts_with("POST /upload")) {
            write_all(ssl, "HTTP/1.1 204 No Content\r\n\r\n");
        } else {
            write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\": true}");
        }
    }

    // Built once on first use and kept for the program's life, so filling 28 MiB is never part of
    // a timed download.
    static const std::string& shared_body() {
        static const std::string body(kDownloadBytes, 'd');
        return body;
    }

    // Stops quietly on the first failed write; the client then sees a short body.
    static void write_all(SSL* ssl, std::string_view bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const int written =
                SSL_write(ssl, bytes.data() + at, static_cast<int>(std::min(bytes.size() - at, kPiece * 64)));
            if (written <= 0) return;
            at += static_cast<std::size_t>(written);
        }
    }

    Identity identity_;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Made on first call and never destroyed. The CA PEM goes to set_certificate_authorities inside
// that same first call, so every benchmark that takes its URL from here has it in place before
// connecting.
BenchServer& server() {
    static BenchServer* const instance = [] {
        auto* made = new BenchServer;
        set_certificate_authorities(made->ca_pem());
        return made;
    }();
    return *instance;
}

// Times Connection::open alone; no HTTP bytes are exchanged.
void BM_TlsConnection(benchmark::State& state) {
    const Url url = server().url();
    for (auto _ : state) {
        Connection connection(RequestCancellation::at_request_start(), request_clock_now());
        std::string error;
        if (!connection.open(url, error)) state.SkipWithError(error.c_str());
    }
}
BENCHMARK(BM_TlsConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SmallRequestWithFreshHandshake(benchmark::State& state) {
    const Url url = server().url();
    for (auto _ : state) {
        // "/small" gets the server's fallback 200 JSON reply; any other status marks the benchmark
        // skipped with the exchange's error text.
        const HttpResponse response = http_exchange(url, "GET", "/small", "", "token1234", 65536);
        if (response.status != 200) state.SkipWithError(response.error.c_str());
    }
}
BENCHMARK(BM_SmallRequestWithFreshHandshake)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Download28MiB(benchmark::State& state) {
    const Url url = server().url();
    for (auto _ : state) {
        // The cap equals the body size, and success is judged by the body reaching exactly
        // kDownloadBytes.
        const HttpResponse response = http_exchange(url, "GET", "/download", "", "token1234", kDownloadBytes);
        if (response.body.size() != kDownloadBytes) state.SkipWithError(response.error.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownloadBytes));
}
BENCHMARK(BM_Download28MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Upload20MiB(benchmark::State& state) {
    const Url url = server().url();
    const std::string body(kUploadBytes, 'u');
    for (auto _ : state) {
        // The 65536 cap applies to the reply; the server answers 204 only after reading the whole
        // 20 MiB body.
        const HttpResponse response = http_exchange(url, "POST", "/upload", body, "token1234", 65536);
        if (response.status != 204) state.SkipWithError(response.error.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadBytes));
}
BENCHMARK(BM_Upload20MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- Baseline: OpenSSL alone, blocking, on the same server ----------------------------------

struct RawClient {
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    int socket = -1;

    // Connects straight to the server's port with no name lookup and sets SSL_VERIFY_NONE, so this
    // baseline does not depend on set_certificate_authorities. Calling server() here also starts
    // the server if no earlier benchmark did.
    RawClient() {
        context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(server().port()));
        ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ssl = SSL_new(context);
        SSL_set_fd(ssl, socket);
        SSL_connect(ssl);
    }
    ~RawClient() {
        SSL_free(ssl);
        ::close(socket);
        SSL_CTX_free(context);
    }
    void write(std::string_view bytes) const {
        for (std::size_t at = 0; at < bytes.size();) {
            const int written =
                SSL_write(ssl, bytes.data() + at, static_cast<int>(std::min<std::size_t>(bytes.size() - at, 1 << 20)));
            if (written <= 0) return;
            at += static_cast<std::size_t>(written);
        }
    }
    std::size_t read_all() const {
        std::string buffer(kPiece, '\0');
        std::size_t total = 0;
        // Reads until SSL_read returns zero or less, which happens once the server shuts down and
        // closes after its reply.
        for (int read; (read = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()))) > 0;) {
            total += static_cast<std::size_t>(read);
        }
        // Counts every byte read, the reply head included, which is why the download check uses <
        // kDownloadBytes rather than !=.
        return total;
    }
};

void BM_RawOpenSslDownload28MiB(benchmark::State& state) {
    for (auto _ : state) {
        // A new client on each iteration, so each transfer includes its own TCP connect and TLS
        // handshake.
        const RawClient client;
        // The request has no Content-Length, so the server expects no body and answers at once.
        client.write("GET /download HTTP/1.1\r\n\r\n");
        if (client.read_all() < kDownloadBytes) state.SkipWithError("short download");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownloadBytes));
}
BENCHMARK(BM_RawOpenSslDownload28MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawOpenSslUpload20MiB(benchmark::State& state) {
    const std::string body(kUploadBytes, 'u');
    for (auto _ : state) {
        const RawClient client;
        client.write("POST /upload HTTP/1.1\r\nContent-Length: " + std::to_string(kUploadBytes) + "\r\n\r\n");
        client.write(body);
        // Reading to the end waits for the 204 and the close, so the timing covers the server
        // reading all of the body.
        client.read_all();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadBytes));
}
BENCHMARK(BM_RawOpenSslUpload20MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tamrelsafe
