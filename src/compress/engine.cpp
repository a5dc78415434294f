#include "compress/engine.h"

namespace lumaro::compress {
namespace {

std::unique_ptr<CompressionEngine>& installed() {
  static std::unique_ptr<CompressionEngine> engine;
  return engine;
}

}  // namespace

boost::asio::awaitable<CompressResult> UnavailableEngine::compress(const stats::Entry&, std::string_view,
                                                                   const boost::json::array&, std::string_view) {
  co_return CompressResult::skip("unavailable");
}

CompressionEngine& get_engine() {
  static UnavailableEngine unavailable;
  auto& engine = installed();
  return engine ? *engine : unavailable;
}

void install_engine(std::unique_ptr<CompressionEngine> engine) { installed() = std::move(engine); }

}  // namespace lumaro::compress
