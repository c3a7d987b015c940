// The real device on Linux, reached through the library on the real Linux host.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "device.h"
#include "image_store.h"
#include "linux/devices.h"
#include "linux/linux_host.h"
#include "realdevice.h"

namespace zoltcli::realdevice {

namespace {

constexpr auto kLockWait = std::chrono::seconds(5);

// The device's nodes this run holds locked; closed (and so unlocked) when the process ends.
std::vector<int> g_locked;

}  // namespace

bool LockNodes(const std::vector<std::string> &paths, bool write, std::string *error) {
  for (const std::string &path : paths) {
    // A node this user cannot open is left to discovery, which reports it.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    int failure = 0;
    for (;;) {
      if (flock(fd, (write ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) {
        failure = 0;
        break;
      }
      failure = errno;
      if ((failure != EWOULDBLOCK && failure != EINTR) || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (failure != 0) {
      const bool held = failure == EWOULDBLOCK || failure == EINTR;
      const std::string holder = held ? emu::LockHolder(fd) : "";
      *error = held ? Name() + " (" + path + ") is in use by " + (holder.empty() ? "another process" : holder) +
                          "; try again when it has finished"
                    : "cannot lock " + path + ": " + std::strerror(failure);
      close(fd);
      return false;
    }
    g_locked.push_back(fd);
  }
  return true;
}

namespace {

// One zolt per device, as per image: the display's SCSI generic nodes, and on the USB route its
// usbfs node, are locked for the whole run. Two runs that both commit would each build on the
// tables the other is overwriting. The node itself carries the lock, so that it holds across
// users and leaves nothing behind.
bool LockDevice(bool write, std::string *error) {
  std::vector<std::string> paths;
  for (const linuxhost::SgNode &node : linuxhost::ListSgNodes())
    if (node.LooksLikeDevice()) paths.push_back(node.path);
  if (linuxhost::UsbRouteAsked()) {
    if (const auto usb = linuxhost::FindUsbDevice(); usb && usb->usb) {
      char path[64];
      std::snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", usb->usb->bus, usb->usb->address);
      paths.push_back(path);
    }
  }
  return LockNodes(paths, write, error);
}

}  // namespace

bool Attach(bool write, std::string *error) {
  if (!LockDevice(write, error)) return false;
  seam::Use(linuxhost::Real());
  return true;
}

std::string Name() { return "the USB display device"; }

std::string Identity() {
  for (const linuxhost::SgNode &node : linuxhost::ListSgNodes())
    if (node.LooksLikeDevice()) return node.vendor + " " + node.model;
  if (const auto usb = linuxhost::FindUsbDevice()) return usb->vendor + " " + usb->model;
  return "";
}

void ReceiveTrace(std::function<void(const std::string &line)> sink) { linuxhost::SetViewer(std::move(sink)); }

void PauseTrace(bool paused) { linuxhost::PauseViewer(paused); }

void UseRoute(const std::string &route, char **argv) {
  if (route != "scsi" && route != "usb") throw Failure("--transport is scsi or usb, not \"" + route + "\"");
  if ((route == "usb") == linuxhost::UsbRouteAsked()) return;
  if (route == "usb")
    setenv(linuxhost::kTransportVariable, "usb", 1);
  else
    unsetenv(linuxhost::kTransportVariable);
  execv("/proc/self/exe", argv);
  throw Failure(std::string("cannot start again on the ") + route + " route: " + std::strerror(errno));
}

bool UsbRouteAsked() { return linuxhost::UsbRouteAsked(); }

}  // namespace zoltcli::realdevice
