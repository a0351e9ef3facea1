// A stand-alone GetRemoteTime server made with gSOAP, a peer for bench/load:
// it listens on 127.0.0.1 (a free port with 0), prints "listening on
// http://127.0.0.1:PORT" once it accepts, and serves every connection on a
// thread of its own with keep-alive, the toolkit's usual threaded server.
//
//   gsoap_peer PORT
#include "RemoteTime.nsmap"
#include "soapH.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

int m__GetRemoteTime(struct soap*, std::string& result) {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  char text[64];
  std::snprintf(text, sizeof text, "%d-%d-%dT%d:%d:%d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  result = text;
  return SOAP_OK;
}

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  soap* master = soap_new2(SOAP_IO_KEEPALIVE, SOAP_IO_KEEPALIVE);
  master->bind_flags = SO_REUSEADDR;
  master->accept_timeout = 0;
  master->send_timeout = master->recv_timeout = 30;
  master->max_keep_alive = 1000000000;  // as long as the client keeps it, like the others
  if (!soap_valid_socket(soap_bind(master, "127.0.0.1", port, 128))) {
    soap_print_fault(master, stderr);
    return 1;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(master->master, reinterpret_cast<sockaddr*>(&bound), &length);
  std::printf("listening on http://127.0.0.1:%d\n", ntohs(bound.sin_port));
  std::fflush(stdout);
  for (;;) {
    if (!soap_valid_socket(soap_accept(master))) continue;
    soap* connection = soap_copy(master);
    if (connection == nullptr) {
      soap_force_closesock(master);
      continue;
    }
    std::thread([connection] {
      soap_serve(connection);
      soap_destroy(connection);
      soap_end(connection);
      soap_free(connection);
    }).detach();
  }
}
