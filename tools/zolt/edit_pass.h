// One edit of the device: what it changed is dropped unless it reaches its commit.
#pragma once

#include <string>

#include "device.h"
#include "platform.h"

namespace zoltcli {

// An edit that has not reached its commit is dropped from the image when it ends, so that a
// failure part-way leaves nothing behind for a later commit to write.
class EditPass {
 public:
  explicit EditPass(Device &device) : device_(device) {
    std::string error;
    if (!platform::CanWrite(&error)) throw Failure(error);
  }
  ~EditPass() {
    if (committed_) return;
    try {
      device_.Drop();
    } catch (const Failure &) {
      // The device is gone: nothing of the edit was written, which is all that matters.
    }
  }
  Device::Written Commit() {
    committed_ = true;
    return device_.Commit();
  }

 private:
  Device &device_;
  bool committed_ = false;
};

}  // namespace zoltcli
