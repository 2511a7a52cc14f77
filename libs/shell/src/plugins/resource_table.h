#pragma once
// Objects the page creates through plugin commands (images, menus, menu items, tray
// icons) live here under a numeric resource id until the page closes them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>

namespace vorlix::shell::plugins {

class ResourceTable {
 public:
  using Rid = std::uint32_t;

  static ResourceTable& instance();

  template <class T>
  Rid add(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    const Rid rid = next_++;
    entries_[rid] = Entry{std::type_index(typeid(T)), std::move(value)};
    return rid;
  }

  // The object under `rid` when it is of type T.
  template <class T>
  std::shared_ptr<T> get(Rid rid) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.value);
  }

  // Forgets the object; false when there was none.
  bool close(Rid rid) {
    std::lock_guard lock(mutex_);
    return entries_.erase(rid) > 0;
  }

 private:
  struct Entry {
    std::type_index type = std::type_index(typeid(void));
    std::shared_ptr<void> value;
  };
  mutable std::mutex mutex_;
  Rid next_ = 1;
  std::map<Rid, Entry> entries_;
};

inline ResourceTable& ResourceTable::instance() {
  static ResourceTable table;
  return table;
}

}  // namespace vorlix::shell::plugins
