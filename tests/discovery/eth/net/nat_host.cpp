// A host application of the NAT layer, driven by the NAT tests one command a
// line on standard input, one answer a line on standard output. Built twice:
// linked with the layer, and (RAVO_NAT_HOST_DLOPEN) loading the shared object
// named by its first argument with `dlopen`, so that `unload` can `dlclose` it
// in the middle of the run. The removal at exit is the layer's own: `exit`
// returns from `main`.
//
//   ip <NatAny|NatUpnp|NatPmp|NatNone>  -> "ip <address>" | "ip none"
//   strategy                            -> "strategy <name>"
//   redirect <tcp> <udp> <description>  -> "ports <tcp> <udp>" | "ports none"
//   stop                                -> "stopped"
//   forkstop                            -> "child <exit status>" of a forked child
//                                          that ran the removal and _exit(0)
//   timing <renewal ms> <polling ms>    -> "timing"
//   threads                             -> "threads <threads of this process>"
//   fds <n>                             -> "fds <highest descriptor>" after opening n more
//   unload                              -> "unloaded <1 while the object stays mapped>"
//   exit                                -> "bye", then returns from main
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "nat_host_layer.h"

namespace {

const char* const kStrategies[] = {"NatAny", "NatUpnp", "NatPmp", "NatNone"};

struct Layer {
  decltype(&ravo_nat_external_ip) externalIp = nullptr;
  decltype(&ravo_nat_strategy) strategy = nullptr;
  decltype(&ravo_nat_redirect_ports) redirectPorts = nullptr;
  decltype(&ravo_nat_stop) stop = nullptr;
  decltype(&ravo_nat_set_timing) setTiming = nullptr;
};

int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

#ifdef RAVO_NAT_HOST_DLOPEN
bool mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(path) != std::string::npos) return true;
  return false;
}
#endif

int strategyNumber(const std::string& name) {
  for (int i = 0; i < 4; ++i)
    if (name == kStrategies[i]) return i;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // ThreadSanitizer starts a thread of its own with the first thread the
  // program makes; start it now, so that `threads` counts the layer's only.
  std::thread([] {}).join();
  Layer layer;
#ifdef RAVO_NAT_HOST_DLOPEN
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <shared object>\n";
    return 2;
  }
  std::string objectPath = argv[1];
  void* object = dlopen(objectPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!object) {
    std::cerr << dlerror() << "\n";
    return 2;
  }
  auto find = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(object, name));
    if (!slot) {
      std::cerr << "missing " << name << "\n";
      std::exit(2);
    }
  };
  find(layer.externalIp, "ravo_nat_external_ip");
  find(layer.strategy, "ravo_nat_strategy");
  find(layer.redirectPorts, "ravo_nat_redirect_ports");
  find(layer.stop, "ravo_nat_stop");
  find(layer.setTiming, "ravo_nat_set_timing");
#else
  (void)argc;
  (void)argv;
  layer = {ravo_nat_external_ip, ravo_nat_strategy, ravo_nat_redirect_ports, ravo_nat_stop,
           ravo_nat_set_timing};
#endif

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::ostringstream out;
    if (command == "exit") {
      std::cout << "bye" << std::endl;
      return 0;
    }
    if (command == "threads") {
      out << "threads " << threadCount();
    } else if (command == "fds") {
      int n = 0, last = -1;
      in >> n;
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
      for (int i = 0; i < n; ++i) last = open("/dev/null", O_RDONLY);
      out << "fds " << last;
    } else if (command == "unload") {
#ifdef RAVO_NAT_HOST_DLOPEN
      if (object) dlclose(object);
      object = nullptr;
      layer = {};
      out << "unloaded " << (mapped(objectPath) ? 1 : 0);
#else
      out << "unknown";
#endif
    } else if (!layer.externalIp) {
      out << "unloaded";
    } else if (command == "ip") {
      std::string name;
      in >> name;
      char text[64];
      int s = strategyNumber(name);
      if (s < 0)
        out << "unknown";
      else if (layer.externalIp(s, text, sizeof text))
        out << "ip " << text;
      else
        out << "ip none";
    } else if (command == "strategy") {
      out << "strategy " << kStrategies[layer.strategy()];
    } else if (command == "redirect") {
      unsigned tcp = 0, udp = 0;
      std::string description;
      in >> tcp >> udp;
      std::getline(in >> std::ws, description);
      uint16_t externalTcp = 0, externalUdp = 0;
      if (layer.redirectPorts(static_cast<uint16_t>(tcp), static_cast<uint16_t>(udp),
                              description.c_str(), &externalTcp, &externalUdp))
        out << "ports " << externalTcp << " " << externalUdp;
      else
        out << "ports none";
    } else if (command == "stop") {
      layer.stop();
      out << "stopped";
    } else if (command == "forkstop") {
      pid_t child = fork();
      if (child == 0) {
        layer.stop();
        _exit(0);
      }
      int status = -1;
      if (child > 0) waitpid(child, &status, 0);
      out << "child " << (child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    } else if (command == "timing") {
      long renewal = 0, polling = 0;
      in >> renewal >> polling;
      layer.setTiming(renewal, polling);
      out << "timing";
    } else {
      out << "unknown";
    }
    std::cout << out.str() << std::endl;
  }
  return 0;
}
