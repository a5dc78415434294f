// GCC 12, the compiler of Debian 12, warns -Wmismatched-new-delete at the
// end of some asio::awaitable coroutines once optimisation inlines the
// release of their frame: Asio allocates the frame with its awaitable
// frame's own operator new and frees it with that frame's matching operator
// delete, a pair GCC 12 fails to see through the inlined aligned allocation
// (a false positive that later GCC releases no longer give). Wrap only the
// definition of a coroutine that GCC reports so, with a line saying why:
// everywhere else the warning stays on, where a real mismatch could arise.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define LUMARO_COROUTINE_FRAME_WARNING_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define LUMARO_COROUTINE_FRAME_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define LUMARO_COROUTINE_FRAME_WARNING_OFF
#define LUMARO_COROUTINE_FRAME_WARNING_ON
#endif
