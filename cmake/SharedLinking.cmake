# How the build with shared libraries (VORLIX_SHARED_LIBS, the checked builds) links.
#
# Every test case runs in a process of its own, and each such process starts by having the
# dynamic loader add the load address to every pointer in the data of every library it
# loads: in the sanitizer build some ten million of them for a desktop test program (the
# records that the sanitizers keep for every check and every global), which is most of
# what a start costs. Packed relative relocations (DT_RELR) list those pointers as
# bitmaps instead of one 24-byte record each: a library's table shrinks from tens of
# megabytes to a few hundred kilobytes, and the loader reads that much less at every
# start. Used where the linker and the C library support it (binutils 2.38, glibc 2.36).
#
# Left as they are: --as-needed would drop no library that a test program loads (each one
# is used by some library on its path); binding stays lazy (the linker's default); the
# libraries keep exporting their inline functions (symbol look-ups are a small part of a
# start, and the libraries share Boost's error categories, type information and the
# statics of inline functions, each of which must stay one object among them).
# The check runs what it links: a linker may accept the flag without recording the C
# library's version that the loader then requires (mold 1.10 with glibc 2.36), and every
# program would fail to start.
include(CheckCXXSourceRuns)
set(CMAKE_REQUIRED_LINK_OPTIONS_BEFORE_RELR ${CMAKE_REQUIRED_LINK_OPTIONS})
list(APPEND CMAKE_REQUIRED_LINK_OPTIONS "LINKER:-z,pack-relative-relocs")
check_cxx_source_runs("int main() { return 0; }" VORLIX_PACKED_RELATIVE_RELOCS_RUN)
set(CMAKE_REQUIRED_LINK_OPTIONS ${CMAKE_REQUIRED_LINK_OPTIONS_BEFORE_RELR})
if(VORLIX_PACKED_RELATIVE_RELOCS_RUN)
  add_link_options("LINKER:-z,pack-relative-relocs")
endif()
