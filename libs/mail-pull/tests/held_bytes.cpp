/*
 * Takes over the program's heap and keeps a running total and a high mark of the bytes requested
 * from it. The operators at the end all lead into allocate and release, which put a small header
 * in front of each block, so that a free on any thread subtracts exactly what the allocation
 * added. The two totals are atomics shared by all threads, while the opt-out flag belongs to each
 * thread and is read only when a block is allocated.
 */
#include "held_bytes.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace vorlix::mail_pull::held_bytes {
namespace {

// Before every block: its size and whether it was counted.
struct Header {
  // The size the caller asked for, without header or padding, so the totals do not depend on
  // alignment.
  std::size_t size;
  std::size_t counted;
};
// The header fills exactly one default alignment unit, so the address right after it is still
// aligned for any ordinary type.
static_assert(sizeof(Header) == __STDCPP_DEFAULT_NEW_ALIGNMENT__);

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
thread_local bool t_left_out = false;

std::size_t room_for(std::size_t align) { return std::max(align, sizeof(Header)); }

void* allocate(std::size_t size, std::size_t align) noexcept {
  const auto room = room_for(align);
  void* base = nullptr;
  if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    // aligned_alloc wants a size that is a multiple of the alignment. For 100 bytes at alignment
    // 64 the room is 64, and (100 + 64 + 63) / 64 * 64 gives 192.
    base = std::aligned_alloc(align, (size + room + align - 1) / align * align);
  } else {
    base = std::malloc(size + room);
  }
  if (base == nullptr) return nullptr;
  auto* user = static_cast<char*>(base) + room;
  // The header sits directly below the user's address even when the room is larger, so release can
  // read it without the alignment.
  auto* header = reinterpret_cast<Header*>(user - sizeof(Header));
  header->size = size;
  // The choice is stored with the block: one allocated by a left-out thread and freed by a counted
  // one must not lower the total.
  header->counted = t_left_out ? 0 : 1;
  if (header->counted != 0) {
    const auto now = g_live.fetch_add(size, std::memory_order_relaxed) + size;
    auto seen = g_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once this value is stored or another thread
    // has stored one at least as high.
    while (now > seen && !g_peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
  }
  return user;
}

void release(void* p, std::size_t align) noexcept {
  if (p == nullptr) return;
  auto* user = static_cast<char*>(p);
  const auto* header = reinterpret_cast<const Header*>(user - sizeof(Header));
  if (header->counted != 0) g_live.fetch_sub(header->size, std::memory_order_relaxed);
  // The alignment must be the one given at allocation, or the address passed to free is not the
  // one the block began at.
  std::free(user - room_for(align));
}

void* allocate_or_throw(std::size_t size, std::size_t align) {
  if (void* p = allocate(size, align)) return p;
  throw std::bad_alloc();
}

}  // namespace

std::size_t live() { return g_live.load(); }
std::size_t peak() { return g_peak.load(); }
void reset_peak() { g_peak.store(g_live.load()); }
void leave_out_this_thread() { t_left_out = true; }

}  // namespace vorlix::mail_pull::held_bytes

namespace {
namespace held = vorlix::mail_pull::held_bytes;
constexpr std::size_t kDefault = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
std::size_t of(std::align_val_t align) { return static_cast<std::size_t>(align); }
}  // namespace

// Every form is replaced: one left to the sanitizer's run time would free a counted block.
void* operator new(std::size_t size) { return held::allocate_or_throw(size, kDefault); }
void* operator new[](std::size_t size) { return held::allocate_or_throw(size, kDefault); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return held::allocate(size, kDefault); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return held::allocate(size, kDefault); }
void* operator new(std::size_t size, std::align_val_t align) { return held::allocate_or_throw(size, of(align)); }
void* operator new[](std::size_t size, std::align_val_t align) { return held::allocate_or_throw(size, of(align)); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return held::allocate(size, of(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return held::allocate(size, of(align));
}
void operator delete(void* p) noexcept { held::release(p, kDefault); }
void operator delete[](void* p) noexcept { held::release(p, kDefault); }
void operator delete(void* p, std::size_t) noexcept { held::release(p, kDefault); }
void operator delete[](void* p, std::size_t) noexcept { held::release(p, kDefault); }
void operator delete(void* p, const std::nothrow_t&) noexcept { held::release(p, kDefault); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { held::release(p, kDefault); }
void operator delete(void* p, std::align_val_t align) noexcept { held::release(p, of(align)); }
void operator delete[](void* p, std::align_val_t align) noexcept { held::release(p, of(align)); }
void operator delete(void* p, std::size_t, std::align_val_t align) noexcept { held::release(p, of(align)); }
void operator delete[](void* p, std::size_t, std::align_val_t align) noexcept { held::release(p, of(align)); }
void operator delete(void* p, std::align_val_t align, const std::nothrow_t&) noexcept { held::release(p, of(align)); }
void operator delete[](void* p, std::align_val_t align, const std::nothrow_t&) noexcept {
  held::release(p, of(align));
}
