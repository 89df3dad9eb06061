#pragma once

// A stand-in for systemd-resolved on a private bus: the Manager's GetLink
// and global Domains, and one link's DNS and Domains, answered from a table;
// SetLinkDNS replaces that link's servers in the table, FlushCaches counts.
// With a stub address it also answers name queries there, as resolved's stub
// does, by asking the link's first IPv4 server.

#ifdef __cplusplus
extern "C" {
#endif

struct fake_resolved_server {
  int family;  // AF_INET or AF_INET6
  unsigned char address[16];
};

struct fake_resolved_domain {
  int ifindex;  // global domains only: 0 for none
  const char* name;
  int route_only;
};

struct fake_resolved_config {
  int ifindex;   // the one link it knows
  int any_link;  // non-zero: the link it knows is the last one given servers
  int n_servers;
  struct fake_resolved_server servers[4];
  int n_domains;
  struct fake_resolved_domain domains[4];
  int n_global;
  struct fake_resolved_domain global[4];
  int flushes;       // FlushCaches calls served
  const char* stub;  // an IPv4 address for the stub's UDP port 53, or NULL
};

// Connects to `address`, takes the name and serves until *stop is non-zero.
// Sets *ready once the name is owned. Returns 0, or a negative errno.
int fake_resolved_serve(const char* address, const struct fake_resolved_config* config,
                        volatile int* ready, volatile int* stop);

#ifdef __cplusplus
}
#endif
