/*
 * Builds and resets the emulated machine that the platform functions act on. Host::Get() creates
 * one Host on first use; its constructor allocates the private Impl and then runs Reset(), which
 * also serves to start a new machine or power off at process exit. The public fields hold
 * configuration and logs, while Impl holds handles, counters and armed faults. The Drive factories
 * and AddWindow fill that machine in, so they belong after a Reset(), which drops drives and
 * windows.
 */
#include "host.h"

#include <algorithm>
#include <cstdlib>

#include "host_impl.h"

namespace emu {

Drive Drive::OpenFails(DWORD code) {
  Drive d;
  d.kind = kOpenFails;
  d.error = code;
  return d;
}

Drive Drive::PlainDisk(const std::string &vendor, const std::string &product) {
  Drive d;
  d.kind = kPlainDisk;
  d.vendor = vendor;
  d.product = product;
  return d;
}

Drive Drive::InquiryFails(DWORD code) {
  Drive d;
  d.kind = kInquiryFails;
  d.error = code;
  return d;
}

Drive Drive::Device(std::shared_ptr<Firmware> firmware) {
  Drive d;
  d.kind = kDevice;
  d.firmware = std::move(firmware);
  return d;
}

std::string Window::Message::Text() const {
  // Without a zero byte, find returns end() and the whole buffer becomes the text; the bytes "ab",
  // 0, "cd" give "ab".
  const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  return std::string(bytes.begin(), end);
}

std::vector<std::string> Window::Lines() const {
  std::vector<std::string> lines;
  lines.reserve(received.size());
  for (const auto &m : received) lines.push_back(m.Text());
  return lines;
}

Host &Host::Get() {
  // The host is never destroyed: a library is unloaded after static destruction at process
  // exit (the loader's destructors run last), and its unload step still closes its handle and
  // frees its blocks here. What destruction did, letting the devices go (closing their image
  // files) and dropping the windows, is switching the machine off, so that happens then instead
  // and a fresh, empty machine stays to answer.
  static Host *const host = new Host;
  static struct PowerOff {
    ~PowerOff() { host->Reset(); }
  } power_off;
  return *host;
}

// impl_ has to exist before Reset() runs, because Reset() dereferences it.
Host::Host() : impl_(std::make_unique<Impl>()) { Reset(); }

Host::Impl &Host::impl() { return *impl_; }

void Host::Reset() {
  platform_id = 2;  // VER_PLATFORM_WIN32_NT: Windows XP
  major = 5;
  minor = 1;
  build = 2600;
  version_query_fails = false;

  for (auto &d : physical) d = Drive::Absent();
  volumes.clear();
  drive_roots.reset();
  ioctls.clear();
  opened_paths.clear();

  bridge.firmware.reset();
  bridge.Reset();
  bridge_installed = false;
  bridge_missing_entry.clear();
  bridge_refcount = 0;

  windows.clear();
  error_texts = {
      {1, "Incorrect function.\r\n"},
      {2, "The system cannot find the file specified.\r\n"},
      {5, "Access is denied.\r\n"},
      {6, "The handle is invalid.\r\n"},
      {21, "The device is not ready.\r\n"},
      {31, "A device attached to the system is not functioning.\r\n"},
      {87, "The parameter is incorrect.\r\n"},
      {121, "The semaphore timeout period has expired.\r\n"},
      {1117, "The request could not be performed because of an I/O device error.\r\n"},
  };
  local_allocs = 0;

  heap_fill = true;
  heap_live = 0;
  heap_allocations = 0;
  heap_bad_frees = 0;

  log_calls = true;
  calls.clear();
  last_error = 0;

  Impl &s = *impl_;
  s.handles.clear();
  s.ioctl_calls = s.ioctl_fail_at = s.ioctl_short_at = 0;
  s.ioctl_fail_code = 0;
  s.ioctl_short_bytes = 0;
  s.heap_calls = s.heap_fail_at = 0;
  s.heap_fail_all_after = false;
  // The block tables keep their entries across a reset; a new generation number is what tells
  // blocks of the previous machine from those of this one.
  ++s.generation;
}

int Host::OpenHandles() const { return static_cast<int>(impl_->handles.size()); }

void Host::FailIoctl(unsigned nth, DWORD code) {
  // The relative count becomes an absolute call number: after 5 calls, nth = 2 stores 7. Zero
  // disarms the fault.
  impl_->ioctl_fail_at = nth ? impl_->ioctl_calls + nth : 0;
  impl_->ioctl_fail_code = code;
}

void Host::ShortIoctl(unsigned nth, std::uint32_t bytes) {
  impl_->ioctl_short_at = nth ? impl_->ioctl_calls + nth : 0;
  impl_->ioctl_short_bytes = bytes;
}

void Host::FailHeap(unsigned nth, bool fail_all_after) {
  impl_->heap_fail_at = nth ? impl_->heap_calls + nth : 0;
  // With nth = 0 the lasting failure is switched off too, whatever the caller passed.
  impl_->heap_fail_all_after = nth != 0 && fail_all_after;
}

Window &Host::AddWindow(const std::string &class_name, const std::string &title) {
  auto window = std::make_unique<Window>();
  window->class_name = class_name;
  window->title = title;
  // Values start at 0x10010 and step by 0x10, so the second window gets 0x10020.
  window->handle = impl_->next_window;
  impl_->next_window += 0x10;
  windows.push_back(std::move(window));
  // The vector owns pointers, so this reference survives later additions and ends with
  // RemoveWindow or Reset().
  return *windows.back();
}

void Host::RemoveWindow(const Window &window) {
  // Matching is by address, so windows with equal class and title stay distinct; the caller's
  // reference dangles afterwards.
  windows.erase(std::remove_if(windows.begin(), windows.end(),
                               [&](const std::unique_ptr<Window> &w) { return w.get() == &window; }),
                windows.end());
}

}  // namespace emu
