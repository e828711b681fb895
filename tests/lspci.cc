/*
 * Works out the report expected of glimmet from lspci's view of the same sysfs. The listing passes
 * through the awk script, and each line it yields becomes one block. Failures come back as text in
 * place of the result, so a comparison with a real report shows the reason.
 */
#include "tests/lspci.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/process.h"

namespace fs = std::filesystem;

std::string display_functions(const std::string& lspci_out) {
  char path[] = "/tmp/lspci-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "no temporary file for lspci's listing";
  close(fd);
  std::ofstream(path, std::ios::binary) << lspci_out;
  run_result r = run({"awk", "-f", DISPLAY_AWK, path}, base_env());
  unlink(path);
  return r.status == 0 && r.err.empty() ? r.out : "awk " DISPLAY_AWK " failed: " + r.err;
}

std::string blocks_from_lspci(const std::string& lspci_out, const std::string& sysroot) {
  std::map<std::string, std::string> blocks;
  // An error text from display_functions does not fit the sscanf pattern, so it is returned inside
  // the message below.
  std::istringstream in(display_functions(lspci_out));
  std::string line;
  while (std::getline(in, line)) {
    char addr[64];
    unsigned domain, bus, dev, func, vendor, device;
    // NOLINTNEXTLINE(cert-err34-c): display.awk's lines, taken only when they fit
    if (sscanf(line.c_str(), "%63s %x:%x", addr, &vendor, &device) != 3 ||
        // NOLINTNEXTLINE(cert-err34-c): lspci's own addresses
        sscanf(addr, "%x:%x:%x.%x", &domain, &bus, &dev, &func) != 4)
      return "not a display function of lspci's: " + line;
    // Follows the bus entry's link to the device folder; throws if the entry is missing.
    std::string path = fs::canonical(sysroot + "/bus/pci/devices/" + addr).string();
    // sysroot is resolved too, so that the prefix lengths agree: under /tmp/t, /tmp/t/devices/x
    // becomes /devices/x.
    path = path.substr(fs::canonical(sysroot).string().size());
    char text[512];
    snprintf(
        text, sizeof text,
        "Video device config - phys path: %s\n\tpci bus/device/function: 0x%.2x/0x%.2x/0x%.2x\n"
        "\tdevice config vendor-id/device-id: 0x%.4x/0x%.4x\n",
        path.c_str(), bus, dev, func, vendor, device);
    // Keyed by path, so the map's byte order replaces lspci's.
    blocks[path] = text;
  }
  std::string all;
  for (auto& [path, text] : blocks) all += text;
  return all;
}

std::string lspci_blocks(const std::string& sysroot) {
  run_result l = run(
      {"lspci", "-D", "-n", "-k", "-A", "linux-sysfs", "-O", "sysfs.path=" + sysroot + "/bus/pci"},
      base_env());
  return l.status == 0 ? blocks_from_lspci(l.out, sysroot) : "lspci failed: " + l.err;
}
