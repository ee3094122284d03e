#pragma once
// The GLib forms of the owner channel's seams: processes through GSubprocess, output read on
// the main context, the input pipe written without blocking from a descriptor watch, delayed
// tasks through g_timeout. No GTK: tests run them on a plain GMainLoop.

#include "app/owner/helper_process.h"

namespace qel::app::owner {

class GioLauncher final : public HelperLauncher {
 public:
  Result<std::unique_ptr<HelperProcess>> launch(const HelperLaunch& launch,
                                                HelperEvents events) override;
};

class GioTimers final : public Timers {
 public:
  void after(std::chrono::milliseconds delay, std::function<void()> task) override;
  void soon(std::function<void()> task) override;
};

}  // namespace qel::app::owner
