// Whether a client error means the peer could not be reached or stopped
// answering (as opposed to an answer that was refused or unreadable).
#pragma once

#include "http/client.h"

namespace lumaro::http {

inline bool network_failure(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::connect_error:
    case ErrorKind::connect_timeout:
    case ErrorKind::read_timeout:
    case ErrorKind::write_timeout:
    case ErrorKind::write_error:
    case ErrorKind::read_error: return true;
    default: return false;
  }
}

}  // namespace lumaro::http
