/* Preloaded into wrk by bench/load for the full-handshake cases: wrk keeps
 * a connection's TLS session across its reconnects (SSL_clear keeps it), so
 * every new connection would resume. Dropping the session before each
 * handshake starts makes every connection a full one, whatever the server
 * offers, with the same client for every server.
 *
 *   cc -O2 -shared -fPIC -o no_resume.so no_resume.c -ldl -lssl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <openssl/ssl.h>

int SSL_connect(SSL *ssl) {
  static int (*next)(SSL *);
  if (next == NULL) next = (int (*)(SSL *))dlsym(RTLD_NEXT, "SSL_connect");
  /* A non-blocking handshake calls this again until it ends: only the
   * first call of each connection starts one. */
  if (SSL_in_before(ssl)) SSL_set_session(ssl, NULL);
  return next(ssl);
}
