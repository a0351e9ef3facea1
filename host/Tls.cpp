/*
 * Builds an OpenSSL server context from a certificate and key file and holds the current one for
 * sharing between threads. A load fills a fresh context step by step and gives it out only when
 * each step succeeded. The holder then swaps its pointer under a mutex, so a failed reload changes
 * nothing, and readers take their own reference.
 */
#include "host/Tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/ssl/context.hpp>

#include <cstring>

namespace host {
namespace {

// What OpenSSL said last, as one line.
std::string OpenSslReason() {
  // Takes the newest queue entry, then empties the queue, so a second call reports "unknown
  // error".
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The server's choice of application protocol: HTTP/1.1 when the client
// offers it; none (and the handshake goes on) when it does not.
int SelectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* offered, unsigned int offeredLength, void*) {
  // ALPN lists put a length byte before each name: 8, then the 8 bytes of "http/1.1". The array is
  // static because OpenSSL reads the chosen name after the callback returns.
  static constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, kHttp11, sizeof kHttp11, offered, offeredLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::shared_ptr<boost::asio::ssl::context> LoadTlsContext(const std::string& certFile,
                                                          const std::string& keyFile,
                                                          std::string& error) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_options(
      native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(native, &SelectProtocol, nullptr);
  // Errors left on this thread by earlier calls would otherwise be reported as the reason here.
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(native, certFile.c_str()) != 1) {
    error = "--tls-cert: cannot load '" + certFile + "': " + OpenSslReason();
    return nullptr;
  }
  const std::string mismatch =
      "--tls-key: '" + keyFile + "' is not the key of the certificate in '" + certFile + "'";
  if (SSL_CTX_use_PrivateKey_file(native, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // Loading checks the key against the certificate already.
    const bool mismatched = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
    error = mismatched ? mismatch : "--tls-key: cannot load '" + keyFile + "': " + OpenSslReason();
    ERR_clear_error();
    return nullptr;
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    error = mismatch;
    ERR_clear_error();
    return nullptr;
  }
  return context;
}

TlsFiles::TlsFiles(std::string certFile, std::string keyFile)
    : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}

std::unique_ptr<TlsFiles> TlsFiles::Load(std::string certFile, std::string keyFile,
                                         std::string& error) {
  // The constructor is private, so make_unique could not reach it.
  std::unique_ptr<TlsFiles> files(new TlsFiles(std::move(certFile), std::move(keyFile)));
  if (!files->Reload(error)) return nullptr;
  return files;
}

// The returned reference keeps a context alive for its holder even after a reload replaces it.
std::shared_ptr<boost::asio::ssl::context> TlsFiles::Current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

bool TlsFiles::Reload(std::string& error) {
  // Files are read before the lock is taken, so Current never waits for the disk. When two reloads
  // overlap, the last to reach the lock wins.
  auto context = LoadTlsContext(certFile_, keyFile_, error);
  if (!context) return false;
  std::lock_guard lock(mutex_);
  current_ = std::move(context);
  return true;
}

}  // namespace host
