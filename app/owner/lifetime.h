#pragma once
// Callbacks handed to timers, processes and widgets that outlive their owner: the wrapped task
// runs only while the owner's token is still alive.

#include <functional>
#include <memory>
#include <type_traits>

namespace qel::app::owner {

template <class... Args>
std::function<void(Args...)> while_alive(const std::shared_ptr<int>& token,
                                         std::type_identity_t<std::function<void(Args...)>> task) {
  std::weak_ptr<int> alive = token;
  return [alive, task = std::move(task)](Args... args) {
    if (!alive.expired()) task(std::forward<Args>(args)...);
  };
}

}  // namespace qel::app::owner
