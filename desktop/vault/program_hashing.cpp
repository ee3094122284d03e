/*
 * Runs hash_program on a detached thread and sleeps until its result arrives or a stop is
 * requested.
 */
#include "desktop/vault/program_hashing.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "desktop/http/service_stop.h"

namespace qel::desktop::vault {

Result<HashedProgram> hash_program_unless_stopping(const std::string& command) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable_any done;
    std::optional<Result<HashedProgram>> hashed;
  };
  // Shared ownership, and the command captured by value, keep the worker's data alive when the
  // caller has returned first.
  auto outcome = std::make_shared<Outcome>();
  try {
    std::thread([outcome, command] {
      auto hashed = hash_program(command);
      std::lock_guard lock(outcome->mutex);
      outcome->hashed.emplace(std::move(hashed));
      outcome->done.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    return fail(error.what());
  }
  std::unique_lock lock(outcome->mutex);
  // The predicate decides, not the wake-up: a result already stored when the stop comes is still
  // returned.
  outcome->done.wait(lock, service_stop(), [&] { return outcome->hashed.has_value(); });
  if (!outcome->hashed) return fail("service stopping");
  return std::move(*outcome->hashed);
}

}  // namespace qel::desktop::vault
