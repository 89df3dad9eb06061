/*
 * Plays the org.freedesktop.resolve1 service on a given bus address, answering from one
 * fake_resolved_config. The sd-bus handlers and the optional DNS stub share that struct:
 * SetLinkDNS rewrites the servers, and the stub reads them again for each query. Everything runs
 * in the one loop of fake_resolved_serve, so handlers and stub never overlap and need no lock
 * between them. A caller waits for ready before using the service and sets stop to end it.
 */
#include "fake_resolved.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

// Reads the link index of a call: 1 for the known link, else the error.
static int read_link(sd_bus_message* m, const struct fake_resolved_config* config,
                     sd_bus_error* error) {
  int32_t ifindex = 0;
  // Reading moves the message on, so a caller such as set_link_dns continues with the argument
  // after the index.
  int r = sd_bus_message_read(m, "i", &ifindex);
  if (r < 0) return r;
  // sd_bus_error_setf fills in the error and returns a negative number. Handlers pass on any
  // result <= 0, and sd-bus then sends the error as the reply.
  if (ifindex != config->ifindex)
    return sd_bus_error_setf(error, "org.freedesktop.resolve1.NoSuchLink", "Link %d not known",
                             (int)ifindex);
  return 1;
}

static int get_link(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  const struct fake_resolved_config* config = userdata;
  int r = read_link(m, config, error);
  if (r <= 0) return r;
  // The path is fixed whatever the link index is, and must match the one fake_resolved_serve
  // registers for link_vtable.
  return sd_bus_reply_method_return(m, "o", "/org/freedesktop/resolve1/link/_37");
}

static int link_dns(sd_bus* bus, const char* path, const char* interface, const char* property,
                    sd_bus_message* reply, void* userdata, sd_bus_error* error) {
  (void)bus, (void)path, (void)interface, (void)property, (void)error;
  const struct fake_resolved_config* config = userdata;
  // The getters here chain on r: after the first failure the loop ends and no further append runs.
  // With no entries the container is still opened and closed, which gives a valid empty array.
  int r = sd_bus_message_open_container(reply, 'a', "(iay)");
  for (int i = 0; r >= 0 && i < config->n_servers; ++i) {
    const struct fake_resolved_server* s = &config->servers[i];
    r = sd_bus_message_open_container(reply, 'r', "iay");
    if (r >= 0) r = sd_bus_message_append(reply, "i", (int32_t)s->family);
    // Family 2 is AF_INET, with 4 address bytes; any other family sends the full 16.
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', s->address, s->family == 2 ? 4 : 16);
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

static int link_domains(sd_bus* bus, const char* path, const char* interface, const char* property,
                        sd_bus_message* reply, void* userdata, sd_bus_error* error) {
  (void)bus, (void)path, (void)interface, (void)property, (void)error;
  const struct fake_resolved_config* config = userdata;
  int r = sd_bus_message_open_container(reply, 'a', "(sb)");
  for (int i = 0; r >= 0 && i < config->n_domains; ++i)
    r = sd_bus_message_append(reply, "(sb)", config->domains[i].name,
                              config->domains[i].route_only);
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

static int global_domains(sd_bus* bus, const char* path, const char* interface,
                          const char* property, sd_bus_message* reply, void* userdata,
                          sd_bus_error* error) {
  (void)bus, (void)path, (void)interface, (void)property, (void)error;
  const struct fake_resolved_config* config = userdata;
  int r = sd_bus_message_open_container(reply, 'a', "(isb)");
  // Unlike the link's own list, each entry here carries a link index in front of its name.
  for (int i = 0; r >= 0 && i < config->n_global; ++i)
    r = sd_bus_message_append(reply, "(isb)", (int32_t)config->global[i].ifindex,
                              config->global[i].name, config->global[i].route_only);
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

// Replaces the link's servers, as a runtime setting does.
static int set_link_dns(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  struct fake_resolved_config* config = userdata;
  int r = 0;
  // With any_link set, the call's index becomes the known one: after SetLinkDNS for link 3,
  // GetLink accepts 3 and refuses the index known before.
  if (config->any_link) {
    int32_t ifindex = 0;
    if ((r = sd_bus_message_read(m, "i", &ifindex)) < 0) return r;
    config->ifindex = ifindex;
  } else if ((r = read_link(m, config, error)) <= 0) {
    return r;
  }
  r = sd_bus_message_enter_container(m, 'a', "(iay)");
  if (r < 0) return r;
  int n = 0;
  // Entering returns 1 for each struct, 0 at the end of the array and a negative number on error,
  // so the loop's end still has to be told apart from a failure below.
  while ((r = sd_bus_message_enter_container(m, 'r', "iay")) > 0) {
    int32_t family = 0;
    const void* data = NULL;
    size_t size = 0;
    if ((r = sd_bus_message_read(m, "i", &family)) < 0) return r;
    if ((r = sd_bus_message_read_array(m, 'y', &data, &size)) < 0) return r;
    // The struct is left before its content is judged, so a skipped entry does not stop the next
    // one from being read. data points into the message and stays valid while the message lives.
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    // Entries after the fourth stored one, or with an address over 16 bytes, are read and dropped.
    if (n < 4 && size <= 16) {
      config->servers[n].family = family;
      for (size_t i = 0; i < size; ++i)
        config->servers[n].address[i] = ((const unsigned char*)data)[i];
      ++n;
    }
  }
  if (r < 0) return r;
  // An empty list sets this to 0, after which the stub leaves queries unanswered.
  config->n_servers = n;
  return sd_bus_reply_method_return(m, "");
}

static int flush_caches(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  (void)error;
  struct fake_resolved_config* config = userdata;
  // Counts the calls, so whoever holds the config can tell that a flush was asked for.
  ++config->flushes;
  return sd_bus_reply_method_return(m, "");
}

// The signature strings must agree with what the handlers read and append. The offset 0 of a
// property hands its getter the registered userdata unchanged, which is why the getters can use it
// as the config.
static const sd_bus_vtable manager_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetLink", "i", "o", get_link, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", set_link_dns, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("FlushCaches", "", "", flush_caches, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Domains", "a(isb)", global_domains, 0, 0),
    SD_BUS_VTABLE_END};

static const sd_bus_vtable link_vtable[] = {
    SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("DNS", "a(iay)", link_dns, 0, 0),
    SD_BUS_PROPERTY("Domains", "a(sb)", link_domains, 0, 0), SD_BUS_VTABLE_END};

// The stub: each query is sent on to the link's first IPv4 server and its
// answer back to whoever asked, matched by the query's id.
struct stub_query {
  int used;
  // Kept as the two raw bytes that open a DNS message, so matching needs no byte-order conversion.
  unsigned char id[2];
  struct sockaddr_in from;
};
enum { kStubQueries = 64 };

// With an address, the socket is bound to port 53 there, which usually needs privileges. With NULL
// it stays unbound, and the kernel picks a port at the first send; that one serves as the upstream
// side.
static int stub_open(const char* address) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 || address == NULL) return fd;
  struct sockaddr_in at;
  memset(&at, 0, sizeof at);
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  if (inet_pton(AF_INET, address, &at.sin_addr) != 1 ||
      bind(fd, (const struct sockaddr*)&at, sizeof at) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static void stub_ask(int stub, int upstream, const struct fake_resolved_config* config,
                     struct stub_query* queries, int* next) {
  unsigned char packet[4096];
  struct sockaddr_in from;
  socklen_t length = sizeof from;
  const ssize_t n = recvfrom(stub, packet, sizeof packet, 0, (struct sockaddr*)&from, &length);
  // Covers both a failed receive (-1, as the socket does not block) and a packet too short for the
  // 12-byte DNS header.
  if (n < 12) return;
  int server = -1;
  for (int i = 0; i < config->n_servers && server < 0; ++i)
    if (config->servers[i].family == AF_INET) server = i;
  if (server < 0) return;  // no server on the link: unanswered, as resolved leaves it
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  memcpy(&to.sin_addr, config->servers[server].address, 4);
  // Slots are used in a ring: after 64 queries the next one takes slot 0 again, even if that slot
  // still waits for an answer.
  struct stub_query* q = &queries[*next];
  *next = (*next + 1) % kStubQueries;
  q->used = 1;
  memcpy(q->id, packet, 2);
  q->from = from;
  (void)sendto(upstream, packet, (size_t)n, 0, (const struct sockaddr*)&to, sizeof to);
}

static void stub_answer(int stub, int upstream, struct stub_query* queries) {
  unsigned char packet[4096];
  const ssize_t n = recv(upstream, packet, sizeof packet, 0);
  if (n < 12) return;
  for (int i = 0; i < kStubQueries; ++i) {
    // The first waiting slot with the same id gets the answer; if none matches, the packet is
    // dropped.
    if (!queries[i].used || memcmp(queries[i].id, packet, 2) != 0) continue;
    // Freeing the slot means a repeated answer finds no match. The reply leaves through the stub
    // socket, so it comes from the address that was asked.
    queries[i].used = 0;
    (void)sendto(stub, packet, (size_t)n, 0, (const struct sockaddr*)&queries[i].from,
                 sizeof queries[i].from);
    return;
  }
}

// Blocks until stop is set or a step fails, so it needs a thread or process of its own. Returns 0
// after a normal stop and a negative errno-style code otherwise.
int fake_resolved_serve(const char* address, const struct fake_resolved_config* config,
                        volatile int* ready, volatile int* stop) {
  sd_bus* bus = NULL;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address);
  // Makes the connection say hello to a bus daemon, without which it could not own a name.
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  // Drops const because userdata is a plain void pointer and SetLinkDNS and FlushCaches write
  // through it. The caller's struct must therefore be writable and outlive this call.
  void* cfg = (void*)config;
  if (r >= 0)
    r = sd_bus_add_object_vtable(bus, NULL, "/org/freedesktop/resolve1",
                                 "org.freedesktop.resolve1.Manager", manager_vtable, cfg);
  if (r >= 0)
    r = sd_bus_add_object_vtable(bus, NULL, "/org/freedesktop/resolve1/link/_37",
                                 "org.freedesktop.resolve1.Link", link_vtable, cfg);
  int stub = -1, upstream = -1;
  if (r >= 0 && config->stub) {
    stub = stub_open(config->stub);
    upstream = stub_open(NULL);
    if (stub < 0 || upstream < 0) r = -errno;
  }
  // Comes after the objects and sockets, since clients may call as soon as the name is owned.
  // Flags of 0 make the request fail if another connection holds the name.
  if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.resolve1", 0);
  struct stub_query queries[kStubQueries];
  memset(queries, 0, sizeof queries);
  int next = 0;
  if (r >= 0) {
    // Set only once the name is owned. If the setup fails, ready is left alone and the return
    // value is the only sign.
    __atomic_store_n(ready, 1, __ATOMIC_SEQ_CST);
    while (!__atomic_load_n(stop, __ATOMIC_SEQ_CST)) {
      r = sd_bus_process(bus, NULL);
      if (r < 0) break;
      // sd-bus may hold messages it has already read, which poll would not report, so it is
      // drained before waiting.
      if (r > 0) continue;
      struct pollfd fds[3] = {{sd_bus_get_fd(bus), (short)sd_bus_get_events(bus), 0},
                              {stub, POLLIN, 0},
                              {upstream, POLLIN, 0}};
      // Without a stub only the bus is polled, and the other revents keep their initial 0, so the
      // stub functions are not reached. The 50 ms timeout bounds how long an idle loop takes to
      // notice stop.
      if (poll(fds, stub < 0 ? 1 : 3, 50) <= 0) continue;
      if (fds[1].revents & POLLIN) stub_ask(stub, upstream, config, queries, &next);
      if (fds[2].revents & POLLIN) stub_answer(stub, upstream, queries);
    }
  }
  if (stub >= 0) close(stub);
  if (upstream >= 0) close(upstream);
  // Sends replies still queued before closing, and accepts the NULL left when sd_bus_new failed.
  sd_bus_flush_close_unref(bus);
  return r < 0 ? r : 0;
}
