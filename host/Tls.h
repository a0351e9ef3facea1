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
// is not the certificate's. What --check-config and the start use; the
// context belongs to library, OpenSSL's default one when null.
TlsContext LoadTlsContext(const std::string& certFile, const std::string& keyFile,
                          std::string& error, OSSL_LIB_CTX* library = nullptr);

// The leaf certificate of context as one line: subject, serial and
// expiry ("subject CN=example.org, serial 1A2B, expires
// 2027-04-01T12:00:00Z"); empty without a certificate.
std::string DescribeCertificate(SSL_CTX& context);

// The TLS settings new connections get, safe from many threads. Each
// serving thread takes them from a lane of its own: an OpenSSL library
// context and its settings, so that threads share no lock or reference
// count inside OpenSSL while they shake hands (shared, a resumed handshake
// costs about a sixth more CPU than in separate processes). The lanes of a
// load share its ticket key, so that a ticket one thread issued resumes on
// any other.
class TlsFiles {
 public:
  // Null with error set, as LoadTlsContext. Threads past the last lane
  // share the lanes in turn.
  static std::unique_ptr<TlsFiles> Load(std::string certFile, std::string keyFile, unsigned lanes,
                                        std::string& error);
  ~TlsFiles();
  TlsFiles(const TlsFiles&) = delete;
  TlsFiles& operator=(const TlsFiles&) = delete;

  // The most lanes a load makes: each holds a copy of OpenSSL's
  // algorithms (about 300 KiB).
  static constexpr unsigned kMostLanes = 64;

  // The settings of the last good load, for the thread that takes lane.
  TlsContext Current(unsigned lane) const;
  // Loads the files again; on failure the settings in use stay and error
  // says why. The first lane's new settings serve every lane from the
  // first load on, each other lane's own from its load.
  bool Reload(std::string& error);
  // The line a log gives a load: where the pair came from and what the
  // certificate in use is ("TLS certificate FILE: subject ...").
  std::string Describe() const;

 private:
  // One lane's library and settings, on a cache line of its own: a lane
  // is read by its own threads only, but for a reload.
  struct alignas(64) Lane {
    OSSL_LIB_CTX* library = nullptr;
    mutable std::mutex mutex;
    TlsContext current;
  };

  TlsFiles(std::string certFile, std::string keyFile, unsigned lanes);
  void Install(unsigned lane, TlsContext context);
  const std::string certFile_;
  const std::string keyFile_;
  const unsigned laneCount_;
  std::unique_ptr<Lane[]> lanes_;
};

}  // namespace host
