/*
 * Decides whether the machine is online by intersecting two sets of interface names: those that
 * are up, running and not loopback, and those to which the kernel's routing tables give a default
 * route. One name in both sets is enough. An atomic override can replace that lookup with a fixed
 * answer, and a second atomic counts queries, so no lock is needed. Nothing is cached: an unforced
 * query reads the tables again.
 */
#include "platform/system/WinInet.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// 0: the real state; 1: forced offline; 2: forced online.
std::atomic<int> gForced{0};
std::atomic<unsigned long> gQueries{0};

// Interfaces that are up and not loopback.
std::set<std::string> UpInterfaces() {
  std::set<std::string> up;
  ifaddrs* list = nullptr;
  // A failed listing gives an empty set, so the query answers offline.
  if (getifaddrs(&list) != 0) return up;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if ((a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING) && !(a->ifa_flags & IFF_LOOPBACK)) {
      // The list has an entry per address, so an interface with several addresses turns up
      // repeatedly; the set folds them.
      up.insert(a->ifa_name);
    }
  }
  freeifaddrs(list);
  return up;
}

// Interfaces with a default route: /proc/net/route rows with destination and
// mask 0 and the up flag; /proc/net/ipv6_route rows with a zero prefix length.
std::set<std::string> DefaultRouteInterfaces() {
  std::set<std::string> names;
  std::ifstream v4("/proc/net/route");
  std::string line;
  std::getline(v4, line);  // header
  while (std::getline(v4, line)) {
    std::istringstream in(line);
    std::string iface, dest, gateway, mask;
    unsigned flags = 0, refcnt = 0, use = 0, metric = 0;
    // Flags are hexadecimal, the three counters after them decimal; destination and mask stay
    // text. A row with too few fields is skipped.
    if (!(in >> iface >> dest >> gateway >> std::hex >> flags >> std::dec >> refcnt >> use >> metric >> mask)) continue;
    if (dest == "00000000" && mask == "00000000" && (flags & 0x1)) names.insert(iface);
  }
  std::ifstream v6("/proc/net/ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream in(line);
    std::string dest, prefix, src, srcPrefix, next, metric, ref, use, flags, iface;
    if (!(in >> dest >> prefix >> src >> srcPrefix >> next >> metric >> ref >> use >> flags >> iface)) continue;
    const unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
    // RTF_UP, and not a reject route.
    if (prefix == "00" && dest == std::string(32, '0') && (f & 0x1) && !(f & 0x0200) && iface != "lo") names.insert(iface);
  }
  return names;
}

}  // namespace

BOOL InternetGetConnectedState(LPDWORD flags, DWORD reserved) {
  gQueries.fetch_add(1);
  bool online = false;
  const int forced = gForced.load();
  // A nonzero `reserved` answers offline even while the state is forced online, and the query has
  // already been counted.
  if (reserved == 0) {
    if (forced != 0) {
      online = forced == 2;
    } else {
      const auto up = UpInterfaces();
      for (const auto& name : DefaultRouteInterfaces()) {
        if (up.count(name)) {
          online = true;
          break;
        }
      }
    }
  }
  if (flags != nullptr) *flags = online ? INTERNET_CONNECTION_LAN : 0;
  return online ? TRUE : FALSE;
}

namespace wininet_standin {
void ForceConnectedState(std::optional<bool> online) { gForced.store(online ? (*online ? 2 : 1) : 0); }
unsigned long QueryCount() { return gQueries.load(); }
}  // namespace wininet_standin
