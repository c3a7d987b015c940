// One edit of the device: what it changed is dropped unless it reaches its commit.
#pragma once

#include <cstdio>
#include <string>

#include "commands.h"
#include "device.h"
#include "platform.h"

namespace zoltcli {

// An edit that has not reached its commit is dropped from the image when it ends, so that a
// failure part-way leaves nothing behind for a later commit to write.
// It starts only on tables the check finds sound (or with --force): an edit on damaged ones
// would write the damage further, or erase every file.
class EditPass {
 public:
  explicit EditPass(Context &context) : device_(context.device) {
    std::string error;
    if (!platform::CanWrite(&error)) throw Failure(error);
    // An edit now would build on what the broken-off commit left and bury the files it keeps.
    if (device_.CommitWaiting())
      throw Failure("a commit to " + platform::DeviceName() + " is unfinished (kept in " + device_.Guarded().kept_path +
                    "); zolt resume finishes it, then edit again");
    device_.RequireSoundTables(context.force);
    if (context.output.verbose) std::fprintf(stderr, "zolt: the table check is done; the edit begins\n");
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
