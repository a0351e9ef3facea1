/* The floor for bench/load: answers every HTTP/1.1 request with one fixed
 * reply, the least a server can do for it. One SO_REUSEPORT listener and
 * one edge-triggered epoll set per thread; requests are framed by their
 * head and Content-Length, nothing else is looked at.
 *
 *   responder PORT THREADS REPLY-BODY-FILE    (PORT 0: any free port)
 *
 * Prints "listening on http://127.0.0.1:PORT/" once every thread listens. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kRoom = 16384, kEvents = 128 };

struct conn {
  int fd;
  size_t used; /* bytes of unanswered requests in in */
  char in[kRoom];
};

/* The reply, and the one to a request with "Connection: close". */
static char reply[2][8192];
static size_t reply_length[2];
static int port;

static int listener(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), on = 1;
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 4096) != 0) exit(1);
  socklen_t length = sizeof a;
  getsockname(fd, (struct sockaddr *)&a, &length);
  port = ntohs(a.sin_port);
  return fd;
}

/* The length of the whole first request in c->in, or 0 while it is not. */
static size_t request_length(const struct conn *c, int *close_after) {
  const char *end = memmem(c->in, c->used, "\r\n\r\n", 4);
  if (end == NULL) return 0;
  size_t head = (size_t)(end - c->in) + 4, body = 0;
  for (const char *p = c->in; p != NULL && p < end;) {
    if (strncasecmp(p, "Content-Length:", 15) == 0) body = strtoul(p + 15, NULL, 10);
    if (strncasecmp(p, "Connection: close", 17) == 0) *close_after = 1;
    p = memchr(p, '\n', (size_t)(end - p));
    if (p != NULL) ++p;
  }
  return head + body <= c->used ? head + body : 0;
}

static void serve(struct conn *c) {
  for (;;) {
    ssize_t n = recv(c->fd, c->in + c->used, kRoom - c->used, 0);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      break;
    }
    c->used += (size_t)n;
    size_t length;
    int close_after = 0;
    while ((length = request_length(c, &close_after)) > 0) {
      const ssize_t length_sent = (ssize_t)reply_length[close_after];
      if (send(c->fd, reply[close_after], reply_length[close_after], MSG_NOSIGNAL) != length_sent) {
        goto done;
      }
      if (close_after) goto done;
      memmove(c->in, c->in + length, c->used - length);
      c->used -= length;
    }
    if (c->used == kRoom) break; /* a head this long is no request of bench/load's */
  }
done:
  close(c->fd);
  free(c);
}

static void *run(void *listening) {
  int fd = (int)(long)listening, set = epoll_create1(0);
  struct epoll_event event = {.events = EPOLLIN | EPOLLET, .data.ptr = NULL}, ready[kEvents];
  epoll_ctl(set, EPOLL_CTL_ADD, fd, &event);
  for (;;) {
    int n = epoll_wait(set, ready, kEvents, -1);
    for (int i = 0; i < n; ++i) {
      if (ready[i].data.ptr != NULL) {
        serve(ready[i].data.ptr);
        continue;
      }
      int client;
      while ((client = accept4(fd, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
        struct conn *c = malloc(sizeof *c);
        c->fd = client;
        c->used = 0;
        struct epoll_event e = {.events = EPOLLIN | EPOLLRDHUP | EPOLLET, .data.ptr = c};
        epoll_ctl(set, EPOLL_CTL_ADD, client, &e);
      }
    }
  }
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: responder PORT THREADS REPLY-BODY-FILE\n");
    return 2;
  }
  port = atoi(argv[1]);
  int threads = atoi(argv[2]);
  FILE *file = fopen(argv[3], "rb");
  if (file == NULL) return 1;
  char body[4096];
  size_t body_length = fread(body, 1, sizeof body, file);
  fclose(file);
  for (int close_after = 0; close_after < 2; ++close_after) {
    size_t head = (size_t)snprintf(reply[close_after], sizeof reply[close_after],
                                   "HTTP/1.1 200 OK\r\nDate: Mon, 04 Jan 2027 00:00:00 GMT\r\n"
                                   "Content-Type: text/xml; charset=utf-8\r\n"
                                   "Content-Length: %zu\r\n%s\r\n",
                                   body_length, close_after ? "Connection: close\r\n" : "");
    memcpy(reply[close_after] + head, body, body_length);
    reply_length[close_after] = head + body_length;
  }
  pthread_t thread;
  for (int i = 0; i < threads; ++i) pthread_create(&thread, NULL, run, (void *)(long)listener());
  printf("listening on http://127.0.0.1:%d/\n", port);
  fflush(stdout);
  pthread_join(thread, NULL);
  return 0;
}
