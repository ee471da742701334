#define _GNU_SOURCE
/* The HTTP benchmark's load generator: C connections to 127.0.0.1:PORT, each
 * sending GET PATH with keep-alive and waiting for the whole answer before
 * the next (closed loop), for SECONDS after a one-second warm-up. Prints
 * requests per second and the 50th, 90th and 99th latency percentiles in
 * microseconds: "rps p50 p90 p99 errors". One thread, epoll. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

typedef struct {
    int fd;
    char buf[16384];
    size_t have;
    uint64_t sent_at;
    int closing; /* the last answer said "Connection: close" */
} Conn;

static uint64_t now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000u + (uint64_t)t.tv_nsec / 1000u;
}

static int cmp(const void* a, const void* b) {
    uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
    return x < y ? -1 : x > y;
}

static char request[512];
static size_t request_len;

static int open_conn(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

/* The length of the whole answer at the start of buf (head and a
 * Content-Length or chunked body), 0 while it is incomplete. */
static int complete(const char* buf, size_t have) {
    const char* end = memmem(buf, have, "\r\n\r\n", 4);
    if (!end) return 0;
    size_t head = (size_t)(end - buf) + 4;
    if (memmem(buf, head, "Transfer-Encoding: chunked", 26) || memmem(buf, head, "transfer-encoding: chunked", 26)) {
        const char* last = memmem(buf + head - 2, have - head + 2, "\r\n0\r\n\r\n", 7);
        return last ? (int)(last + 7 - buf) : 0;
    }
    const char* cl = memmem(buf, head, "Content-Length: ", 16);
    if (!cl) cl = memmem(buf, head, "content-length: ", 16);
    size_t body = cl ? (size_t)strtoul(cl + 16, NULL, 10) : 0;
    return have >= head + body ? (int)(head + body) : 0;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: http_load PORT PATH CONNECTIONS SECONDS\n");
        return 64;
    }
    uint16_t port = (uint16_t)atoi(argv[1]);
    int n = atoi(argv[3]);
    double seconds = atof(argv[4]);
    request_len = (size_t)snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", argv[2]);
    Conn* conns = calloc((size_t)n, sizeof(Conn));
    int ep = epoll_create1(0);
    size_t cap = 1 << 22, count = 0;
    uint32_t* lat = malloc(cap * sizeof(uint32_t));
    long errors = 0;
    for (int i = 0; i < n; i++) {
        conns[i].fd = open_conn(port);
        if (conns[i].fd < 0) {
            fprintf(stderr, "connect failed\n");
            return 1;
        }
        struct epoll_event e = {.events = EPOLLIN, .data.u32 = (uint32_t)i};
        epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &e);
        conns[i].sent_at = now_us();
        if (write(conns[i].fd, request, request_len) != (ssize_t)request_len) errors++;
    }
    uint64_t start = now_us(), warm = start + 1000000u, stop = warm + (uint64_t)(seconds * 1e6);
    struct epoll_event events[512];
    for (;;) {
        uint64_t t = now_us();
        if (t >= stop) break;
        int k = epoll_wait(ep, events, 512, 100);
        for (int j = 0; j < k; j++) {
            Conn* c = &conns[events[j].data.u32];
            ssize_t r = read(c->fd, c->buf + c->have, sizeof c->buf - c->have);
            if (r <= 0) {
                /* A close between answers is the server's limit of requests
                 * per connection: reconnect. Inside an answer it is an error. */
                if (!c->closing && (r < 0 || c->have)) errors++;
                c->closing = 0;
                epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
                close(c->fd);
                c->fd = open_conn(port);
                c->have = 0;
                if (c->fd < 0) return 1;
                struct epoll_event e = {.events = EPOLLIN, .data.u32 = events[j].data.u32};
                epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &e);
                c->sent_at = now_us();
                if (write(c->fd, request, request_len) != (ssize_t)request_len) errors++;
                continue;
            }
            c->have += (size_t)r;
            int used = complete(c->buf, c->have);
            if (!used) continue;
            uint64_t done = now_us();
            if (done >= warm && count < cap) lat[count++] = (uint32_t)(done - c->sent_at);
            c->closing = memmem(c->buf, (size_t)used, "Connection: close", 17) != NULL;
            memmove(c->buf, c->buf + used, c->have - (size_t)used);
            c->have -= (size_t)used;
            c->sent_at = done;
            if (write(c->fd, request, request_len) != (ssize_t)request_len) errors++;
        }
    }
    qsort(lat, count, sizeof(uint32_t), cmp);
    double elapsed = (double)(stop - warm) / 1e6;
    if (count == 0) {
        printf("0 0 0 0 %ld\n", errors);
        return 1;
    }
    printf("%.0f %u %u %u %ld\n", (double)count / elapsed, lat[count / 2], lat[count * 9 / 10], lat[count * 99 / 100],
           errors);
    return 0;
}
