#include "host/Tls.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace host {
namespace {

// Why file cannot be read, in the system's words; empty when it can. A
// folder opens but does not read.
std::string Unreadable(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat status {};
  const bool folder = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
  ::close(fd);
  return folder ? std::strerror(EISDIR) : std::string();
}

// What OpenSSL's error queue says, as a phrase, and the queue emptied: the
// system's reason when a system call failed (the file changed since it was
// looked at), noPem for a file without the PEM block, else OpenSSL's own
// reason.
std::string OpenSslReason(const char* noPem) {
  std::string reason;
  unsigned long first = 0;
  while (const unsigned long code = ERR_get_error()) {
    if (ERR_SYSTEM_ERROR(code) && reason.empty()) reason = std::strerror(ERR_GET_REASON(code));
    if (first == 0) first = code;
  }
  if (!reason.empty()) return reason;
  if (first == 0) return "unknown error";
  // No PEM block of the kind asked for; for a key, the decoders say
  // "unsupported".
  if ((ERR_GET_LIB(first) == ERR_LIB_PEM && ERR_GET_REASON(first) == PEM_R_NO_START_LINE) ||
      (ERR_GET_LIB(first) == ERR_LIB_OSSL_DECODER && ERR_GET_REASON(first) == ERR_R_UNSUPPORTED)) {
    return noPem;
  }
  const char* text = ERR_reason_error_string(first);
  return text != nullptr ? text : "unknown error";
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

// "cannot load --tls-cert FILE: why".
std::string CannotLoad(const char* option, const std::string& file, const std::string& why) {
  return "cannot load " + std::string(option) + " " + file + ": " + why;
}

// The text of a BIO's bytes.
std::string Text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// A library context of its own for a lane, with the configuration
// OpenSSL's default one reads (the providers an operator chose); without
// a configuration file, OpenSSL's default provider.
OSSL_LIB_CTX* NewLibrary() {
  OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
  if (library == nullptr) return nullptr;
  std::unique_ptr<char, void (*)(void*)> file(CONF_get1_default_config_file(),
                                              [](void* p) { OPENSSL_free(p); });
  if (file && ::access(file.get(), R_OK) == 0 &&
      OSSL_LIB_CTX_load_config(library, file.get()) != 1) {
    OSSL_LIB_CTX_free(library);
    return nullptr;
  }
  return library;
}

// The key that encrypts a load's session tickets (name, HMAC and AES
// keys), wiped once the lanes have taken it.
struct TicketKey {
  unsigned char bytes[80];
  ~TicketKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

}  // namespace

TlsContext LoadTlsContext(const std::string& certFile, const std::string& keyFile,
                          std::string& error, OSSL_LIB_CTX* library) {
  for (const auto& [option, file] : {std::pair{"--tls-cert", &certFile}, {"--tls-key", &keyFile}}) {
    if (std::string why = Unreadable(*file); !why.empty()) {
      error = CannotLoad(option, *file, why);
      return nullptr;
    }
  }
  ERR_clear_error();
  TlsContext context(SSL_CTX_new_ex(library, nullptr, TLS_server_method()), &SSL_CTX_free);
  if (!context) {
    error = "cannot make the TLS settings: " + OpenSslReason("");
    return nullptr;
  }
  SSL_CTX* native = context.get();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_options(
      native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(native, &SelectProtocol, nullptr);
  if (SSL_CTX_use_certificate_chain_file(native, certFile.c_str()) != 1) {
    error = CannotLoad("--tls-cert", certFile, OpenSslReason("no PEM certificate in it"));
    return nullptr;
  }
  const std::string mismatch =
      CannotLoad("--tls-key", keyFile, "it is not the key of the certificate in " + certFile);
  if (SSL_CTX_use_PrivateKey_file(native, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // Loading checks the key against the certificate already.
    const bool mismatched = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
    error =
        mismatched ? mismatch : CannotLoad("--tls-key", keyFile, OpenSslReason("no PEM key in it"));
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

std::string DescribeCertificate(SSL_CTX& context) {
  X509* leaf = SSL_CTX_get0_certificate(&context);
  if (leaf == nullptr) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> subject(BIO_new(BIO_s_mem()), &BIO_free);
  if (!subject) return {};
  // Control bytes escaped, UTF-8 kept.
  X509_NAME_print_ex(subject.get(), X509_get_subject_name(leaf), 0,
                     XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  std::string serial = "?";
  if (BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf), nullptr)) {
    if (char* hex = BN_bn2hex(number)) {
      serial = hex;
      OPENSSL_free(hex);
    }
    BN_free(number);
  }
  std::string expires = "?";
  std::tm when{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &when) == 1) {
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &when);
    expires = text;
  }
  ERR_clear_error();
  return "subject " + Text(subject.get()) + ", serial " + serial + ", expires " + expires;
}

TlsFiles::TlsFiles(std::string certFile, std::string keyFile, unsigned lanes)
    : certFile_(std::move(certFile)),
      keyFile_(std::move(keyFile)),
      laneCount_(std::clamp(lanes, 1u, kMostLanes)),
      lanes_(std::make_unique<Lane[]>(laneCount_)) {}

TlsFiles::~TlsFiles() {
  // A library outlives every context made in it, which any lane may hold.
  for (unsigned i = 0; i < laneCount_; ++i) lanes_[i].current.reset();
  for (unsigned i = 0; i < laneCount_; ++i) OSSL_LIB_CTX_free(lanes_[i].library);
}

std::unique_ptr<TlsFiles> TlsFiles::Load(std::string certFile, std::string keyFile, unsigned lanes,
                                         std::string& error) {
  std::unique_ptr<TlsFiles> files(new TlsFiles(std::move(certFile), std::move(keyFile), lanes));
  for (unsigned i = 0; i < files->laneCount_; ++i) {
    if (!(files->lanes_[i].library = NewLibrary())) {
      error = "cannot make the TLS settings: " + OpenSslReason("");
      return nullptr;
    }
  }
  if (!files->Reload(error)) return nullptr;
  return files;
}

TlsContext TlsFiles::Current(unsigned lane) const {
  const Lane& chosen = lanes_[lane % laneCount_];
  std::lock_guard lock(chosen.mutex);
  return chosen.current;
}

bool TlsFiles::Reload(std::string& error) {
  TicketKey key;
  if (RAND_bytes(key.bytes, sizeof key.bytes) != 1) {
    error = "cannot make the TLS settings: " + OpenSslReason("");
    return false;
  }
  // The first lane's settings serve every lane at once, so that the new
  // pair is in use as soon as one load is done (a reload's caller may
  // connect right after it); a load that fails leaves every lane as it was.
  TlsContext first = LoadTlsContext(certFile_, keyFile_, error, lanes_[0].library);
  if (!first) return false;
  SSL_CTX_set_tlsext_ticket_keys(first.get(), key.bytes, sizeof key.bytes);
  for (unsigned i = 0; i < laneCount_; ++i) Install(i, first);
  // Then each other lane gets its own copy. One that does not load, or
  // loads another certificate (the files changed meanwhile), keeps the
  // first lane's: the same settings, only shared.
  X509* leaf = SSL_CTX_get0_certificate(first.get());
  for (unsigned i = 1; i < laneCount_; ++i) {
    std::string ignored;
    TlsContext own = LoadTlsContext(certFile_, keyFile_, ignored, lanes_[i].library);
    if (!own || X509_cmp(SSL_CTX_get0_certificate(own.get()), leaf) != 0) continue;
    SSL_CTX_set_tlsext_ticket_keys(own.get(), key.bytes, sizeof key.bytes);
    Install(i, std::move(own));
  }
  return true;
}

void TlsFiles::Install(unsigned lane, TlsContext context) {
  std::lock_guard lock(lanes_[lane].mutex);
  lanes_[lane].current = std::move(context);
}

std::string TlsFiles::Describe() const {
  const TlsContext context = Current(0);
  return "TLS certificate " + certFile_ + ": " + DescribeCertificate(*context);
}

}  // namespace host
