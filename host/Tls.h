#pragma once
// HTTPS: a certificate chain and its key (PEM files) made into the server's
// TLS settings, TLS 1.2 and 1.3 only, HTTP/1.1 by ALPN. The files can be
// loaded again (a renewed certificate) for the connections that follow.

#include <openssl/types.h>

#include <memory>
#include <mutex>
#include <string>

namespace host {

// OpenSSL's settings for new connections. A connection's SSL holds a
// reference of its own, so one that began with a context keeps it.
using TlsContext = std::shared_ptr<SSL_CTX>;

// Loads the certificate chain and key and checks that they belong
// together: null with error set to one line when a file cannot be read
// ("cannot load --tls-cert FILE: No such file or directory") or the key
// is not the certificate's. What --check-config and the start use.
TlsContext LoadTlsContext(const std::string& certFile, const std::string& keyFile,
                          std::string& error);

// The leaf certificate of context as one line: subject, serial and
// expiry ("subject CN=example.org, serial 1A2B, expires
// 2027-04-01T12:00:00Z"); empty without a certificate.
std::string DescribeCertificate(SSL_CTX& context);

// The TLS settings new connections get, safe from many threads.
class TlsFiles {
 public:
  // Null with error set, as LoadTlsContext.
  static std::unique_ptr<TlsFiles> Load(std::string certFile, std::string keyFile,
                                        std::string& error);
  // The settings of the last good load.
  TlsContext Current() const;
  // Loads the files again; on failure the settings in use stay and error
  // says why.
  bool Reload(std::string& error);
  // The line a log gives a load: where the pair came from and what the
  // certificate in use is ("TLS certificate FILE: subject ...").
  std::string Describe() const;

 private:
  TlsFiles(std::string certFile, std::string keyFile);
  const std::string certFile_;
  const std::string keyFile_;
  mutable std::mutex mutex_;
  TlsContext current_;
};

}  // namespace host
