/*
 * Builds a fresh TLS context from the two PEM files and publishes it only once every check has
 * passed. Each early return in Load drops the half-built context and leaves the published one as
 * it was. Readers get a shared pointer, so a replaced context lives until its last holder lets go.
 */
#include "server/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/error.hpp>

namespace salvo::server {
namespace ssl = boost::asio::ssl;

namespace {

// OpenSSL's own words for the last failure, e.g. "no start line".
std::string OpenSslReason(const boost::system::error_code& ec) {
  std::string reason = ec.message();
  return reason.empty() ? "unknown OpenSSL error" : reason;
}

}  // namespace

TlsContext::TlsContext(std::filesystem::path cert, std::filesystem::path key)
    : cert_(std::move(cert)), key_(std::move(key)) {}

bool TlsContext::Load(std::string* error) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  // With these versions off, TLS 1.2 is the lowest a client can negotiate.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  boost::system::error_code ec;
  std::error_code fec;
  if (!std::filesystem::is_regular_file(cert_, fec)) {
    *error = "--tls-cert " + cert_.string() + ": no such file";
    return false;
  }
  if (!std::filesystem::is_regular_file(key_, fec)) {
    *error = "--tls-key " + key_.string() + ": no such file";
    return false;
  }
  ctx->use_certificate_chain_file(cert_.string(), ec);
  if (ec) {
    *error = "--tls-cert " + cert_.string() + ": not a PEM certificate chain (" + OpenSslReason(ec) + ")";
    return false;
  }
  ctx->use_private_key_file(key_.string(), ssl::context::pem, ec);
  // The certificate must already be loaded: OpenSSL compares the key with it here, so a mismatch
  // can surface as a load error.
  if (ec && ec.category() == boost::asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) {
    *error = "--tls-key " + key_.string() + ": does not belong to the certificate in " + cert_.string();
    return false;
  }
  if (ec) {
    *error = "--tls-key " + key_.string() + ": not a PEM private key (" + OpenSslReason(ec) + ")";
    return false;
  }
  // Catches pairs the load lets through, such as an EC key beside an RSA certificate, which
  // OpenSSL keeps in separate slots.
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    // OpenSSL's error queue is per thread; a leftover entry could be blamed on a later TLS call.
    ERR_clear_error();
    *error = "--tls-key " + key_.string() + ": does not belong to the certificate in " + cert_.string();
    return false;
  }
  // Locked only for the pointer swap, so file reads never hold up Current().
  std::lock_guard lock(mu_);
  current_ = std::move(ctx);
  return true;
}

// Null until a Load has succeeded.
std::shared_ptr<ssl::context> TlsContext::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

}  // namespace salvo::server
