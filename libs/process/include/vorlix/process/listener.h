#pragma once
// Which process would take a TCP connection to 127.0.0.1:<port>: a client about to
// hand a secret to a loopback port proves first that the process it means holds the
// listening socket there. The proof reads the kernel's socket table (/proc/net/tcp,
// /proc/net/tcp6) and the process's open descriptors (/proc/<pid>/fd); it blocks, so
// callers run it on the blocking pool.
//
//   switch (process::loopback_listener(port, pid)) {
//     case process::Listener::held_by_pid: ...   // send
//     case process::Listener::held_by_other: ... // refuse: someone else took the port
//     case process::Listener::none: ...          // nothing would answer
//   }

#include <sys/types.h>

#include <cstdint>

namespace vorlix::process {

enum class Listener {
  held_by_pid,    // `pid` holds the socket listening on 127.0.0.1:port
  held_by_other,  // a socket that would take the connection is not one of `pid`'s
  none,           // no socket listens where a connection to 127.0.0.1:port would go
};

// A connection to 127.0.0.1:port goes to the socket listening on exactly that address
// when there is one, else to one listening on every address of the machine (0.0.0.0 or
// ::). A process this user cannot inspect, or that is gone, holds nothing.
Listener loopback_listener(std::uint16_t port, pid_t pid);

}  // namespace vorlix::process
