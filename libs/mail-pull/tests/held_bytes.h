#pragma once
// The bytes a test program holds through operator new, counted as they are held: every
// allocation adds its size until it is freed, on every thread but those that left
// themselves out (a test's own servers). Linked into one test program only: it replaces
// the program's operator new and delete.

#include <cstddef>

namespace vorlix::mail_pull::held_bytes {

std::size_t live();
// The most held at once since the last reset.
std::size_t peak();
void reset_peak();
// Allocations made on the calling thread from now on are not counted.
void leave_out_this_thread();

}  // namespace vorlix::mail_pull::held_bytes
