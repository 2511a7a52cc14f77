#pragma once
// One owned reference to a GObject (a widget, a pixbuf, a web view's content
// manager ...), given back when the owner goes. Copies take a reference of their own.

#include <glib-object.h>

#include <utility>

namespace vorlix::shell::detail {

template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;

  // Takes over the reference the caller holds, as *_new() functions hand out.
  static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
  // Adds a reference of its own to an object someone else holds.
  static GObjectPtr share(T* object) {
    if (object) g_object_ref(object);
    return GObjectPtr(object);
  }
  // Owns a newly made widget: its floating reference becomes this one.
  static GObjectPtr sink(T* object) {
    if (object) g_object_ref_sink(object);
    return GObjectPtr(object);
  }

  GObjectPtr(const GObjectPtr& other) : object_(other.object_) {
    if (object_) g_object_ref(object_);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GObjectPtr() { reset(); }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Hands the reference to the caller, e.g. to an owner that unrefs it itself.
  T* release() { return std::exchange(object_, nullptr); }
  void reset() {
    if (T* object = std::exchange(object_, nullptr)) g_object_unref(object);
  }

 private:
  explicit GObjectPtr(T* object) : object_(object) {}
  T* object_ = nullptr;
};

}  // namespace vorlix::shell::detail
