/*
 * Builds and caches the OpenSSL client contexts and sets per-connection peer checks.
 * client_context reads the two certificate-location variables on each call, joins them into a map
 * key, and under a mutex that is held across fork() returns the cached context or builds,
 * configures and stores a new one. expect_peer sets the name or address a single SSL object must
 * present, and openssl_error_text turns OpenSSL's error queue into message text for the failures
 * above.
 */
#include "net/tls.hpp"

#include <pthread.h>

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace marlune::net::tls {
namespace {

std::mutex& contexts_mutex() {
  static std::mutex mutex;
  return mutex;
}

// A fork while another thread reads the map must not leave the child's copy
// of the mutex locked for ever.
void hold_across_fork() {
  // A function-local static initialiser runs once even under concurrent first calls, so the fork
  // handlers are registered only once. The parent takes the mutex before fork(), and both parent
  // and child unlock it afterwards.
  static const bool installed = [] {
    return ::pthread_atfork([] { contexts_mutex().lock(); }, [] { contexts_mutex().unlock(); },
                            [] { contexts_mutex().unlock(); }) == 0;
  }();
  (void)installed;
}

}  // namespace

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  // The rest of the queue is discarded so that a later failure does not report an error left over
  // from this one.
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

Result<SSL_CTX*> client_context() {
  // Never destroyed: connections may still use a context while the process
  // exits, and a map destroyed at exit would leave its contexts unreachable.
  static auto& contexts = *new std::map<std::string, SSL_CTX*>;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  // The newline separates the two values in the key; for example, a file of /etc/ca.pem with no
  // directory gives the key "/etc/ca.pem\n".
  std::string key = std::string(file ? file : "") + '\n' + (dir ? dir : "");
  // This runs before the first lock, so the fork handlers exist before the mutex can ever be held.
  hold_across_fork();
  std::lock_guard lock(contexts_mutex());
  if (auto it = contexts.find(key); it != contexts.end()) return it->second;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return fail(ErrorKind::Tls, "cannot create a TLS context: " + openssl_error_text());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // On failure the new context is freed and nothing is cached, so the next call for the same key
  // tries again.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    const std::string why = openssl_error_text();
    SSL_CTX_free(ctx);
    return fail(ErrorKind::Tls, "cannot load the system's trusted certificates: " + why);
  }
  contexts.emplace(std::move(key), ctx);
  return ctx;
}

Result<void> expect_peer(SSL* ssl, const std::string& host, bool ip_literal) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard must be a whole label: a certificate for "f*.example.com" is refused.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address literal is only checked against the certificate and is not sent as SNI, which
  // carries names only. For a name, && stops at the first call that fails.
  const bool named = ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                                      SSL_set1_host(ssl, host.c_str()) == 1;
  if (!named) return fail(ErrorKind::Tls, "cannot set the expected host name " + host);
  return {};
}

}  // namespace marlune::net::tls
