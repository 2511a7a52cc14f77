#pragma once
// What the shell's plugins keep for one run of the App: the objects the page creates
// through plugin commands (images, menus, menu items, tray icons), each under a
// numeric resource id until the page closes it, and each plugin's own bookkeeping
// (the app menu, tray ids, counters). The App owns them and drops them all when it
// shuts down, while GTK still runs; nothing carries over into a later run.

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>
#include <utility>

#include "vorlix/json/json.h"

namespace vorlix::shell::detail {

class ResourceTable {
 public:
  using Rid = std::uint32_t;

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

  // The object a resource id as the page sends it names, when it is of type T; null
  // for anything else (not a resource id, out of range, closed, of another type).
  template <class T>
  std::shared_ptr<T> get(const json::Json& rid) const {
    const auto id = rid_of(rid);
    return id ? get<T>(*id) : nullptr;
  }

  static std::optional<Rid> rid_of(const json::Json& rid) {
    if (!rid.is_number_unsigned() || rid.get<std::uint64_t>() > std::numeric_limits<Rid>::max()) return std::nullopt;
    return rid.get<Rid>();
  }

  // Forgets the object; false when there was none.
  bool close(Rid rid) {
    std::shared_ptr<void> closed;  // let go of outside the lock: it may be a widget's last owner
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end()) return false;
    closed = std::move(it->second.value);
    entries_.erase(it);
    return true;
  }

  void clear() {
    std::map<Rid, Entry> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(entries_);
    }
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

class PluginTables {
 public:
  ResourceTable& resources() { return resources_; }

  // What one plugin keeps across its calls, under its own type; made on first use.
  template <class T>
  T& kept() {
    auto& slot = kept_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *std::static_pointer_cast<T>(slot);
  }

  // Drops every object and every plugin's bookkeeping; main thread only.
  void clear() {
    resources_.clear();
    auto dropped = std::exchange(kept_, {});
  }

 private:
  ResourceTable resources_;
  std::map<std::type_index, std::shared_ptr<void>> kept_;
};

}  // namespace vorlix::shell::detail
