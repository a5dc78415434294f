// The slot through which a process-wide instance reaches the code that uses
// it. The composition root owns the instance: it installs it in start-up
// order and uninstalls it before destroying it, in reverse order. The slot
// itself owns nothing. Any thread may read it; install and uninstall happen
// while nothing that reads the slot runs.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>

namespace lumaro::base {

template <class T>
class Installed {
 public:
  // `name` appears in the error of get() before installation ("<name> not
  // initialized"); it must outlive the slot (a string literal).
  explicit constexpr Installed(const char* name) noexcept : name_(name) {}
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

  // Lends `instance` to get(); nullptr uninstalls.
  void install(T* instance) noexcept { instance_.store(instance, std::memory_order_release); }
  void uninstall() noexcept { install(nullptr); }

  // Throws std::runtime_error naming the instance when none is installed.
  T& get() const {
    T* instance = instance_.load(std::memory_order_acquire);
    if (!instance) throw std::runtime_error(std::string(name_) + " not initialized");
    return *instance;
  }

  T* try_get() const noexcept { return instance_.load(std::memory_order_acquire); }

 private:
  const char* const name_;
  std::atomic<T*> instance_{nullptr};
};

}  // namespace lumaro::base
