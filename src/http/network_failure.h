// Whether a client error means the peer could not be reached or stopped
// answering (as opposed to an answer that was refused or unreadable).
#pragma once

#include "http/client.h"

namespace lumaro::http {

inline bool network_failure(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::ConnectError:
    case ErrorKind::ConnectTimeout:
    case ErrorKind::ReadTimeout:
    case ErrorKind::WriteTimeout:
    case ErrorKind::WriteError:
    case ErrorKind::ReadError: return true;
    default: return false;
  }
}

}  // namespace lumaro::http
