// The TLS settings shared by every connection the client opens, HTTP and
// WebSocket alike: TLS 1.2 or later, the peer verified against the system
// trust store, its name (or address) checked per connection.
#pragma once

#include <string>

#include <openssl/ssl.h>

#include "net/error.hpp"

namespace marlune::net::tls {

// The process's client context. The trust store is read once per value of
// SSL_CERT_FILE and SSL_CERT_DIR, so a process that points them elsewhere is
// honoured at its next connection; contexts live as long as the process.
Result<SSL_CTX*> client_context();

// Makes `ssl` accept only a certificate for `host` (an address when
// `ip_literal`), and names the host to the server for a name.
Result<void> expect_peer(SSL* ssl, const std::string& host, bool ip_literal);

// The text of OpenSSL's oldest queued error, and the queue emptied.
std::string openssl_error_text();

}  // namespace marlune::net::tls
