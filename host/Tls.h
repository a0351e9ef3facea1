#pragma once
// HTTPS: a certificate chain and its key (PEM files) made into the server's
// TLS settings, TLS 1.2 and 1.3 only, HTTP/1.1 by ALPN. The files can be
// loaded again (a renewed certificate) for the connections that follow.

#include <memory>
#include <mutex>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace host {

// Loads the certificate chain and key and checks that they belong
// together: null with error set to one line when a file cannot be read or
// the key is not the certificate's. What --check-config and the start use.
std::shared_ptr<boost::asio::ssl::context> LoadTlsContext(const std::string& certFile,
                                                          const std::string& keyFile,
                                                          std::string& error);

// The TLS settings new connections get, safe from many threads.
class TlsFiles {
 public:
  // Null with error set, as LoadTlsContext.
  static std::unique_ptr<TlsFiles> Load(std::string certFile, std::string keyFile,
                                        std::string& error);
  // The settings of the last good load.
  std::shared_ptr<boost::asio::ssl::context> Current() const;
  // Loads the files again; on failure the settings in use stay and error
  // says why.
  bool Reload(std::string& error);

 private:
  TlsFiles(std::string certFile, std::string keyFile);
  const std::string certFile_;
  const std::string keyFile_;
  mutable std::mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> current_;
};

}  // namespace host
