// The TLS transport against an OpenSSL client over loopback TCP, both
// non-blocking, the server's side driven as the host's loop drives it: an
// edge-triggered set, a call again at once after any answer but a want,
// and after a want only the next edge of that direction. A transport that
// kept bytes while it answered kWantRead leaves the test waiting for an edge
// that never comes, which fails it.

#include "host/Tls.h"
#include "host/transport/TlsTransport.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace host {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kNoEdgeFor = std::chrono::seconds(3);

// A self-signed P-256 certificate and its key as PEM files; comment pads
// the certificate (a big one makes the server's first flight outgrow a
// small socket buffer).
void WritePair(const std::string& certFile, const std::string& keyFile, const std::string& name,
               long serial, const std::string& comment = "") {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  ASN1_TIME_set_string(X509_getm_notAfter(cert), "20400102030405Z");
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  X509_set_pubkey(cert, key);
  if (!comment.empty()) {
    X509_EXTENSION* extension =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, comment.c_str());
    ASSERT_NE(extension, nullptr);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* out = std::fopen(certFile.c_str(), "w");
  PEM_write_X509(out, cert);
  std::fclose(out);
  out = std::fopen(keyFile.c_str(), "w");
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// The client's end: OpenSSL on a non-blocking socket, stepped between the
// server's waits.
class Client {
 public:
  Client(SSL_CTX& context, int fd) : fd_(fd), ssl_(SSL_new(&context)) {
    SSL_set_fd(ssl_, fd);
    SSL_set_connect_state(ssl_);
  }
  ~Client() {
    SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  SSL* Ssl() { return ssl_; }
  int Fd() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

  // As far as the handshake goes without waiting; true once it is done.
  bool Handshake() {
    if (SSL_is_init_finished(ssl_)) return true;
    const int done = SSL_do_handshake(ssl_);
    if (done == 1) return true;
    ExpectWant(done);
    return false;
  }
  // What arrived, appended to received; false once the server closed.
  bool Pull() {
    char chunk[16384];
    for (;;) {
      std::size_t got = 0;
      if (SSL_read_ex(ssl_, chunk, sizeof chunk, &got) == 1) {
        received.append(chunk, got);
        continue;
      }
      if (SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN) return false;
      ExpectWant(0);
      return true;
    }
  }
  // One record of bytes; the socket has room for a small one.
  void Send(const std::string& bytes) {
    std::size_t sent = 0;
    ASSERT_EQ(SSL_write_ex(ssl_, bytes.data(), bytes.size(), &sent), 1);
    ASSERT_EQ(sent, bytes.size());
  }

  std::string received;

 private:
  void ExpectWant(int result) {
    const int error = SSL_get_error(ssl_, result);
    ASSERT_TRUE(error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        << "client: " << error << " " << ERR_reason_error_string(ERR_peek_error());
    ERR_clear_error();
  }

  int fd_;
  SSL* ssl_;
};

// A loopback TCP pair, non-blocking both ways; small buffers when asked.
std::pair<int, int> LoopbackPair(int clientReceiveBuffer = 0, int serverSendBuffer = 0) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener, 4), 0);
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // What the client sends goes out at once, not held for an ACK.
  const int on = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (clientReceiveBuffer > 0) {
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &clientReceiveBuffer, sizeof clientReceiveBuffer);
  }
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ::close(listener);
  if (serverSendBuffer > 0) {
    ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &serverSendBuffer, sizeof serverSendBuffer);
  }
  ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
  return {server, client};
}

// The server's side as the loop drives it: one descriptor in an
// edge-triggered set, a readiness flag per direction that an edge sets and
// a want clears.
class EdgeDriver {
 public:
  explicit EdgeDriver(int fd) : set_(::epoll_create1(EPOLL_CLOEXEC)) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.fd = fd;
    EXPECT_EQ(::epoll_ctl(set_, EPOLL_CTL_ADD, fd, &event), 0);
  }
  ~EdgeDriver() { ::close(set_); }

  // call (a transport's) until it answers other than a want, waiting for
  // the edge each want names while peer steps the client; what it answered
  // last, or kFailed with a test failure when no edge came.
  template <class Call>
  auto Drive(Call call, const std::function<void()>& peer) -> decltype(call()) {
    for (;;) {
      auto answer = call();
      const Io io = IoOf(answer);
      if (io != Io::kWantRead && io != Io::kWantWrite) return answer;
      ++wants[io];
      bool& ready = io == Io::kWantRead ? readable_ : writable_;
      ready = false;
      const auto end = Clock::now() + kNoEdgeFor;
      while (!ready) {
        if (Clock::now() > end) {
          ADD_FAILURE() << (io == Io::kWantRead ? "no readable edge came after kWantRead"
                                                : "no writable edge came after kWantWrite");
          return decltype(call()){Io::kFailed};
        }
        peer();
        Wait(5);
      }
    }
  }

  // Takes the edges that came so far, as the loop does before it calls
  // the transport: none of them can stand for bytes that come later.
  void TakeEdges() { Wait(0); }

  std::map<Io, int> wants;  // the wants answered, by direction

 private:
  static Io IoOf(Io io) { return io; }
  static Io IoOf(IoResult result) { return result.io; }

  void Wait(int milliseconds) {
    epoll_event events[4];
    const int count = ::epoll_wait(set_, events, 4, milliseconds);
    for (int i = 0; i < count; ++i) {
      const auto bits = events[i].events;
      if ((bits & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) readable_ = true;
      if ((bits & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) writable_ = true;
    }
  }

  int set_;
  bool readable_ = false;
  bool writable_ = false;
};

class TlsTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WritePair(folder_.File("server.pem"), folder_.File("server.key"), "tls transport test", 0x1A2B);
    std::string error;
    server_ = LoadTlsContext(folder_.File("server.pem"), folder_.File("server.key"), error);
    ASSERT_TRUE(server_) << error;
    client_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(client_.get(), SSL_VERIFY_NONE, nullptr);
    static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(client_.get(), kAlpn, sizeof kAlpn);
  }

  // A handshake driven to its end: the server's answer.
  Io Handshake(TlsTransport& server, Client& client, EdgeDriver& driver) {
    return driver.Drive([&] { return server.Handshake(); }, [&] { client.Handshake(); });
  }

  // Everything the server reads until its first want, each read into
  // room bytes; the last answer in last.
  std::string ReadAll(TlsTransport& server, std::size_t room, Io& last) {
    std::string got;
    std::vector<char> buffer(room);
    for (;;) {
      const IoResult result = server.Read(buffer);
      last = result.io;
      if (result.io != Io::kDone) return got;
      EXPECT_GT(result.bytes, 0u);
      got.append(buffer.data(), result.bytes);
    }
  }

  testsupport::TempFolder folder_{"tls-transport"};
  TlsContext server_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client_{nullptr, &SSL_CTX_free};
};

TEST_F(TlsTransportTest, HandshakeGoesThroughWantsAndNegotiatesHttp11) {
  // A certificate bigger than the socket's room: the server's first
  // flight waits for the client to read it.
  WritePair(folder_.File("big.pem"), folder_.File("big.key"), "big", 7, std::string(40000, 'x'));
  std::string error;
  TlsContext big = LoadTlsContext(folder_.File("big.pem"), folder_.File("big.key"), error);
  ASSERT_TRUE(big) << error;
  struct Case {
    const char* name;
    int maxVersion;
    const char* protocol;
  } cases[] = {{"TLS 1.3", TLS1_3_VERSION, "TLSv1.3"}, {"TLS 1.2", TLS1_2_VERSION, "TLSv1.2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SSL_CTX_set_max_proto_version(client_.get(), c.maxVersion);
    auto [serverFd, clientFd] = LoopbackPair(4096, 4096);
    TlsTransport server(serverFd, *big);
    Client client(*client_, clientFd);
    EdgeDriver driver(server.Fd());
    ASSERT_EQ(Handshake(server, client, driver), Io::kDone) << server.Failure();
    EXPECT_GE(driver.wants[Io::kWantRead], 1);
    EXPECT_GE(driver.wants[Io::kWantWrite], 1);
    EXPECT_EQ(server.Protocol(), c.protocol);
    EXPECT_EQ(server.Alpn(), "http/1.1");
    EXPECT_FALSE(server.Resumed());
  }
}

TEST_F(TlsTransportTest, AReplyBiggerThanTheSocketTakesGoesOutInPartialWrites) {
  auto [serverFd, clientFd] = LoopbackPair(8192, 8192);
  TlsTransport server(serverFd, *server_);
  Client client(*client_, clientFd);
  EdgeDriver driver(server.Fd());
  ASSERT_EQ(Handshake(server, client, driver), Io::kDone);
  std::string reply(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>('a' + i % 23);
  std::size_t sent = 0;
  int partial = 0;
  while (sent < reply.size()) {
    const std::span<const char> rest(reply.data() + sent, reply.size() - sent);
    const IoResult result =
        driver.Drive([&] { return server.Write(rest); }, [&] { client.Pull(); });
    ASSERT_EQ(result.io, Io::kDone) << server.Failure();
    ASSERT_GT(result.bytes, 0u);
    ASSERT_LE(result.bytes, rest.size());
    if (result.bytes < rest.size()) ++partial;
    sent += result.bytes;
  }
  EXPECT_GE(partial, 1);
  EXPECT_GE(driver.wants[Io::kWantWrite], 1);
  const auto end = Clock::now() + kNoEdgeFor;
  while (client.received.size() < reply.size() && Clock::now() < end) client.Pull();
  EXPECT_TRUE(client.received == reply) << client.received.size() << " of " << reply.size();
}

// The edge-triggered trap: records that arrived together are all handed out
// before kWantRead, however little room each read has, and a read that says
// the socket is drained has left nothing behind.
TEST_F(TlsTransportTest, RecordsOfOneEdgeAreAllHandedOutBeforeWantRead) {
  struct Case {
    const char* name;
    std::size_t room;
    bool withFinished;         // the first record arrives with the client's Finished
    std::size_t body;          // one read takes all records up to about 16 KiB
    bool toldDrained;          // the last read says the socket is empty (else it may)
    bool closeNotify = false;  // the client's close_notify follows the records
  } cases[] = {
      {"room for all", 65536, false, 3000, true},
      {"less room than a record", 7, false, 3000, false},
      {"the request comes with the client's Finished", 65536, true, 3000, false},
      {"with the Finished, little room", 5, true, 3000, false},
      {"more than one read takes", 65536, false, 40000, false},
      {"more than one read takes, little room", 7, false, 40000, false},
      {"close_notify after the records", 65536, false, 3000, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> records = {"GET / HTTP/1.1\r\n", "Host: a\r\n", "\r\n",
                                              std::string(c.body, 'b'), "end"};
    std::string all;
    for (const auto& r : records) all += r;
    auto [serverFd, clientFd] = LoopbackPair();
    TlsTransport server(serverFd, *server_);
    Client client(*client_, clientFd);
    EdgeDriver driver(server.Fd());
    bool sent = false;
    auto sendAll = [&] {
      for (const auto& r : records) client.Send(r);
      if (c.closeNotify) SSL_shutdown(client.Ssl());
      sent = true;
    };
    const Io handshake = driver.Drive([&] { return server.Handshake(); },
                                      [&] {
                                        if (client.Handshake() && c.withFinished && !sent) {
                                          sendAll();
                                        }
                                      });
    ASSERT_EQ(handshake, Io::kDone) << server.Failure();
    if (!c.withFinished) sendAll();  // all before the server reads
    // Every byte at the server and its edges taken: from here on no edge
    // comes, and a read that waits for one fails.
    int queued = -1;
    for (int now = 0; now != queued; ::usleep(20000)) {
      queued = now;
      ::ioctl(server.Fd(), FIONREAD, &now);
    }
    driver.TakeEdges();
    std::string got;
    std::vector<char> buffer(c.room);
    bool drained = false;
    while (got.size() < all.size()) {
      // A read that says the socket is empty leaves nothing for later:
      // the caller waits for an edge that would not come.
      ASSERT_FALSE(drained) << "told drained after " << got.size() << " bytes";
      const IoResult result = driver.Drive([&] { return server.Read(buffer); }, [] {});
      ASSERT_EQ(result.io, Io::kDone) << "after " << got.size() << " bytes";
      got.append(buffer.data(), result.bytes);
      drained = result.drained;
    }
    EXPECT_EQ(got, all);
    if (c.toldDrained) {
      EXPECT_TRUE(drained);
    }
    if (c.closeNotify) {
      EXPECT_FALSE(drained) << "the close_notify is still to be told";
      EXPECT_EQ(driver.Drive([&] { return server.Read(buffer); }, [] {}).io, Io::kClosed);
    }
  }
}

TEST_F(TlsTransportTest, HowThePeerEndsIsTold) {
  struct Case {
    const char* name;
    std::function<void(Client&)> end;
    bool write;  // the server writes rather than reads
    Io expected;
    const char* failure;
  } cases[] = {
      {"close_notify", [](Client& c) { SSL_shutdown(c.Ssl()); }, false, Io::kClosed, ""},
      {"a FIN without close_notify", [](Client& c) { ::shutdown(c.Fd(), SHUT_WR); }, false,
       Io::kClosed, ""},
      {"a reset",
       [](Client& c) {
         const linger abort{1, 0};
         ::setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
         ::close(c.Release());
       },
       false, Io::kFailed, "Connection reset by peer"},
      // No SIGPIPE either: it would end the test.
      {"a write after a reset",
       [](Client& c) {
         const linger abort{1, 0};
         ::setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
         ::close(c.Release());
       },
       true, Io::kFailed, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [serverFd, clientFd] = LoopbackPair();
    TlsTransport server(serverFd, *server_);
    Client client(*client_, clientFd);
    EdgeDriver driver(server.Fd());
    ASSERT_EQ(Handshake(server, client, driver), Io::kDone);
    c.end(client);
    const std::string bytes(64 * 1024, 'r');
    char buffer[16384];
    Io io = Io::kDone;
    for (int i = 0; i < 100 && io == Io::kDone; ++i) {
      io = c.write ? driver.Drive([&] { return server.Write(bytes); }, [] {}).io
                   : driver.Drive([&] { return server.Read(buffer); }, [] {}).io;
    }
    EXPECT_EQ(io, c.expected);
    if (c.failure != nullptr) {
      EXPECT_EQ(server.Failure(), c.failure);
    }
  }
}

TEST_F(TlsTransportTest, ShutdownSendsCloseNotify) {
  auto [serverFd, clientFd] = LoopbackPair();
  TlsTransport server(serverFd, *server_);
  Client client(*client_, clientFd);
  EdgeDriver driver(server.Fd());
  ASSERT_EQ(Handshake(server, client, driver), Io::kDone);
  ASSERT_EQ(driver.Drive([&] { return server.Write(std::string_view("bye")); }, [] {}).io,
            Io::kDone);
  EXPECT_EQ(driver.Drive([&] { return server.Shutdown(); }, [] {}), Io::kDone);
  EXPECT_EQ(server.Shutdown(), Io::kDone) << "sent once";
  bool open = true;
  const auto end = Clock::now() + kNoEdgeFor;
  while (open && Clock::now() < end) open = client.Pull();
  EXPECT_FALSE(open) << "the client read close_notify";
  EXPECT_EQ(client.received, "bye");
}

TEST_F(TlsTransportTest, ASessionResumesByTicketOnAnotherThreadsLane) {
  std::string error;
  auto files = TlsFiles::Load(folder_.File("server.pem"), folder_.File("server.key"), 2, error);
  ASSERT_TRUE(files) << error;
  struct Case {
    const char* name;
    int maxVersion;
  } cases[] = {{"TLS 1.2", TLS1_2_VERSION}, {"TLS 1.3", TLS1_3_VERSION}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SSL_CTX_set_max_proto_version(client_.get(), c.maxVersion);
    SSL_SESSION* session = nullptr;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first" : "resumed");
      auto [serverFd, clientFd] = LoopbackPair();
      // Issued on the first lane, shown on the second.
      TlsTransport server(serverFd, *files->Current(round));
      Client client(*client_, clientFd);
      if (session != nullptr) SSL_set_session(client.Ssl(), session);
      EdgeDriver driver(server.Fd());
      ASSERT_EQ(Handshake(server, client, driver), Io::kDone) << server.Failure();
      EXPECT_EQ(server.Resumed(), round == 1);
      // The reply comes after the tickets: once it is read they are too.
      ASSERT_EQ(driver.Drive([&] { return server.Write(std::string_view("ok")); }, [] {}).io,
                Io::kDone);
      const auto end = Clock::now() + kNoEdgeFor;
      while (client.received.empty() && Clock::now() < end) client.Pull();
      EXPECT_EQ(client.received, "ok");
      if (session == nullptr) {
        session = SSL_get1_session(client.Ssl());
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(SSL_SESSION_is_resumable(session), 1);
      }
      // Ended in order: OpenSSL offers no session of a connection that
      // was not.
      SSL_shutdown(client.Ssl());
    }
    SSL_SESSION_free(session);
  }
}

TEST(TlsFilesTest, FilesThatDoNotLoadSayWhyWithThePath) {
  testsupport::TempFolder folder("tls-transport");
  const std::string cert = folder.File("one.pem");
  const std::string key = folder.File("one.key");
  WritePair(cert, key, "one", 1);
  WritePair(folder.File("two.pem"), folder.File("two.key"), "two", 2);
  const std::string locked = folder.File("locked.key");
  std::filesystem::copy_file(key, locked);
  ::chmod(locked.c_str(), 0);
  std::ofstream(folder.File("garbage.pem")) << "-----BEGIN CERTIFICATE-----\nnot base64\n";
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string error;
  } cases[] = {
      {"a missing certificate", folder.File("none.pem"), key,
       "cannot load --tls-cert " + folder.File("none.pem") + ": No such file or directory"},
      {"a missing key", cert, folder.File("none.key"),
       "cannot load --tls-key " + folder.File("none.key") + ": No such file or directory"},
      {"an unreadable key", cert, locked,
       "cannot load --tls-key " + locked + ": Permission denied"},
      {"a folder", folder.File(""), key,
       "cannot load --tls-cert " + folder.File("") + ": Is a directory"},
      {"a key for a certificate", key, key,
       "cannot load --tls-cert " + key + ": no PEM certificate in it"},
      {"a certificate for a key", cert, cert,
       "cannot load --tls-key " + cert + ": no PEM key in it"},
      {"a broken certificate", folder.File("garbage.pem"), key,
       "cannot load --tls-cert " + folder.File("garbage.pem") + ": bad end line"},
      {"another certificate's key", cert, folder.File("two.key"),
       "cannot load --tls-key " + folder.File("two.key") +
           ": it is not the key of the certificate in " + cert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Root reads any file (the service test meets this case without root's capabilities).
    if (c.key == locked && ::geteuid() == 0) continue;
    std::string error;
    EXPECT_EQ(LoadTlsContext(c.cert, c.key, error), nullptr);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(ERR_peek_error(), 0u) << "the error queue is left empty";
  }
}

TEST(TlsFilesTest, ALoadIsDescribedBySubjectSerialAndExpiry) {
  testsupport::TempFolder folder("tls-transport");
  WritePair(folder.File("a.pem"), folder.File("a.key"), "a.example", 0x1A2B);
  WritePair(folder.File("b.pem"), folder.File("b.key"), "b.example", 255);
  std::string error;
  auto files = TlsFiles::Load(folder.File("a.pem"), folder.File("a.key"), 2, error);
  ASSERT_TRUE(files) << error;
  EXPECT_EQ(files->Describe(),
            "TLS certificate " + folder.File("a.pem") +
                ": subject CN=a.example, serial 1A2B, expires 2040-01-02T03:04:05Z");
  const TlsContext before = files->Current(1);
  std::filesystem::copy_file(folder.File("b.pem"), folder.File("a.pem"),
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(folder.File("b.key"), folder.File("a.key"),
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(files->Reload(error)) << error;
  EXPECT_EQ(files->Describe(),
            "TLS certificate " + folder.File("a.pem") +
                ": subject CN=b.example, serial FF, expires 2040-01-02T03:04:05Z");
  EXPECT_EQ(DescribeCertificate(*before),
            "subject CN=a.example, serial 1A2B, expires 2040-01-02T03:04:05Z")
      << "a context in use keeps its certificate";
  for (unsigned lane : {0u, 1u, 2u}) {
    EXPECT_NE(DescribeCertificate(*files->Current(lane)).find("CN=b.example"), std::string::npos)
        << "every thread's lane serves the reloaded pair, lane " << lane;
  }
  std::ofstream(folder.File("a.key"), std::ios::trunc) << "";
  EXPECT_FALSE(files->Reload(error));
  for (unsigned lane : {0u, 1u}) {
    EXPECT_NE(DescribeCertificate(*files->Current(lane)).find("CN=b.example"), std::string::npos)
        << "the pair in use stays, lane " << lane;
  }
}

}  // namespace
}  // namespace host
