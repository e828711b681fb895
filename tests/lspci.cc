/*
 * Turns lspci's listing into the text that glimmet's output is compared with. One pass over the
 * lines gathers a function's address, ids and driver, and its block is made once the next header
 * line or the end of the input shows that nothing more belongs to it. The map's keys, the device
 * paths, put the blocks in order.
 */
#include "tests/lspci.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "tests/process.h"

namespace fs = std::filesystem;

std::string blocks_from_lspci(const std::string& lspci_out, const std::string& sysroot) {
  std::map<std::string, std::string> blocks;
  std::istringstream in(lspci_out);
  std::string line, addr;
  bool display = false;
  unsigned vendor = 0, device = 0;
  auto flush = [&]() {
    if (!display || addr.empty()) return;
    unsigned domain, bus, dev, func;
    // NOLINTNEXTLINE(cert-err34-c): lspci's own addresses, checked below
    if (sscanf(addr.c_str(), "%x:%x:%x.%x", &domain, &bus, &dev, &func) != 4) return;
    // The index entry is a link, so it is resolved to the device's own folder. The sysroot is
    // resolved too, so that cutting off its length leaves a path such as
    // /devices/pci0000:00/0000:00:02.0.
    std::string path = fs::canonical(sysroot + "/bus/pci/devices/" + addr).string();
    path = path.substr(fs::canonical(sysroot).string().size());
    char text[512];
    snprintf(
        text, sizeof text,
        "Video device config - phys path: %s\n\tpci bus/device/function: 0x%.2x/0x%.2x/0x%.2x\n"
        "\tdevice config vendor-id/device-id: 0x%.4x/0x%.4x\n",
        path.c_str(), bus, dev, func, vendor, device);
    blocks[path] = text;
  };
  while (std::getline(in, line)) {
    char a[64];
    unsigned cls, v, d;
    // NOLINTNEXTLINE(cert-err34-c): a line of lspci's, taken only when it fits
    if (line[0] != '\t' && sscanf(line.c_str(), "%63s %x: %x:%x", a, &cls, &v, &d) == 4) {
      flush();
      addr = a;
      vendor = v;
      device = d;
      // Class 0302 shifted right by 8 gives 03: the subclass does not matter.
      display = cls >> 8 == 0x03;
    } else if (line == "\tKernel driver in use: nvidia") {
      display = true;
    }
  }
  flush();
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
