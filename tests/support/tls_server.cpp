/*
 * Runs a TLS listener on one background thread and counts what clients ask it for. The constructor
 * builds a certificate and an SSL context per configured name, plus a fallback, and starts the
 * thread last, so the thread reads the contexts without a lock. Each connection starts on the
 * fallback context, and the server-name callback may switch it to another while the ClientHello is
 * handled. Only the counters change after that, under a mutex, so tests can read them while the
 * server runs.
 */
#include "support/tls_server.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quorindale::test {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Ctx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

Key make_key() {
  Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) throw std::runtime_error("EC key generation failed");
  return key;
}

// An empty `cn` still yields a non-empty name, holding an organisation and no CN.
void add_cn(X509_NAME* name, const std::string& cn) {
  if (cn.empty()) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test Org"), -1, -1, 0);
  } else {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                               static_cast<int>(cn.size()), -1, 0);  // the whole text, NUL bytes included
  }
}

// The validity offsets count from now: the defaults, -86400 and 7776000 seconds, span yesterday to
// 90 days ahead, and a negative `not_after` gives a certificate that has already expired.
Cert make_cert(const TestCertificate& c, EVP_PKEY* key, EVP_PKEY* authority) {
  static std::atomic<long> serial{1};
  Cert x(X509_new(), &X509_free);
  // The field is zero-based: 2 means X.509 v3, the version that permits extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), static_cast<long>(c.not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(c.not_after.count()));
  X509_set_pubkey(x.get(), key);
  add_cn(X509_get_subject_name(x.get()), c.subject_cn);
  if (c.self_signed) {
    X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  } else {
    X509_NAME* issuer = X509_NAME_new();
    add_cn(issuer, c.issuer_cn);
    // The name is copied, so the local one is freed here.
    X509_set_issuer_name(x.get(), issuer);
    X509_NAME_free(issuer);
  }
  if (!c.dns_name.empty()) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
    const std::string value = "DNS:" + c.dns_name;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, value.c_str());
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The issuer name is only text: whatever `issuer_cn` says, the same authority key signs.
  X509_sign(x.get(), c.self_signed ? key : authority, EVP_sha256());
  return x;
}

}  // namespace

struct TlsServer::Impl {
  Key authority = make_key();
  std::vector<Key> keys;
  std::vector<Cert> certs;
  std::map<std::string, Ctx> by_name;
  Ctx fallback{nullptr, &SSL_CTX_free};
  int listener = -1;
  std::uint16_t port = 0;
  std::thread thread;
  std::atomic<bool> stopping{false};
  // Guards `counts` and `total`, which the serving thread writes and test threads read.
  mutable std::mutex m;
  std::map<std::string, int> counts;
  int total = 0;

  Ctx context_for(const TestCertificate& c) {
    keys.push_back(make_key());
    certs.push_back(make_cert(c, keys.back().get(), authority.get()));
    Ctx ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
    SSL_CTX_use_certificate(ctx.get(), certs.back().get());
    SSL_CTX_use_PrivateKey(ctx.get(), keys.back().get());
    if (c.refuse_after_certificate) {
      // In TLS 1.3 a client can finish its handshake before the server refuses a missing
      // certificate; in 1.2 the refusal arrives within it.
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
      // The callback accepts whatever chain a client presents, so only the absence of a
      // certificate is refused.
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         [](int, X509_STORE_CTX*) { return 1; });
    }
    return ctx;
  }

  static int on_server_name(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // A client that sends no name is counted under the empty string.
    const std::string key = name ? name : "";
    {
      std::lock_guard lock(self->m);
      ++self->counts[key];
    }
    auto it = self->by_name.find(key);
    if (it != self->by_name.end()) SSL_set_SSL_CTX(ssl, it->second.get());
    // An unlisted name is no error: the handshake goes on with the fallback certificate.
    return SSL_TLSEXT_ERR_OK;
  }

  void serve() {
    while (!stopping) {
      int client = accept(listener, nullptr, nullptr);
      if (client < 0) {
        if (stopping) return;
        continue;
      }
      // Connections are served one at a time, so a silent client would block the next one and the
      // destructor's join; each read or write gives up after 5 seconds.
      timeval limit{5, 0};
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      {
        std::lock_guard lock(m);
        // Counted at accept, before any TLS bytes: a client that connects and sends no ClientHello
        // raises `total` but no per-name count.
        ++total;
      }
      SSL* ssl = SSL_new(fallback.get());
      SSL_set_fd(ssl, client);
      // The result is ignored because clients may break off on purpose.
      SSL_accept(ssl);
      SSL_free(ssl);
      // SSL_set_fd leaves the socket with the caller, so SSL_free does not close it.
      close(client);
    }
  }
};

TlsServer::TlsServer(std::map<std::string, TestCertificate> by_name, TestCertificate fallback)
    : impl_(std::make_unique<Impl>()) {
  // The checks close right after the handshake, before the server's last writes (session
  // tickets): such a write must fail, not end the test process.
  signal(SIGPIPE, SIG_IGN);
  for (const auto& [name, cert] : by_name) impl_->by_name.emplace(name, impl_->context_for(cert));
  impl_->fallback = impl_->context_for(fallback);
  SSL_CTX_set_tlsext_servername_callback(impl_->fallback.get(), &Impl::on_server_name);
  SSL_CTX_set_tlsext_servername_arg(impl_->fallback.get(), impl_.get());

  impl_->listener = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(impl_->listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(impl_->listener, 64) != 0)
    throw std::runtime_error("TLS test server: cannot listen");
  // The port was left at 0, so the kernel chose one; read it back.
  socklen_t len = sizeof addr;
  getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

TlsServer::~TlsServer() {
  // Set before the shutdown, which wakes a blocked accept: the loop then sees the flag and returns
  // instead of retrying.
  impl_->stopping = true;
  shutdown(impl_->listener, SHUT_RDWR);
  close(impl_->listener);
  impl_->thread.join();
}

std::uint16_t TlsServer::port() const { return impl_->port; }

int TlsServer::handshakes(const std::string& server_name) const {
  std::lock_guard lock(impl_->m);
  auto it = impl_->counts.find(server_name);
  return it == impl_->counts.end() ? 0 : it->second;
}

int TlsServer::total_handshakes() const {
  std::lock_guard lock(impl_->m);
  return impl_->total;
}

}  // namespace quorindale::test
