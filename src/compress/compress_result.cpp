#include "compress/compress_result.h"

#include "base/json.h"

namespace lumaro::compress {
namespace bj = boost::json;

CompressResult CompressResult::skip(bj::array messages, std::string_view reason) {
  CompressResult r;
  r.messages = std::move(messages);
  r.skipped = true;
  r.skip_reason = std::string(reason);
  return r;
}

CompressResult detach(CompressResult r) {
  return CompressResult{base::json::detach(std::move(r.messages)),
                        r.tokens_before,
                        r.tokens_after,
                        r.tokens_saved,
                        r.compression_ratio,
                        std::move(r.transforms_applied),
                        std::move(r.profile_id),
                        r.skipped,
                        std::move(r.skip_reason),
                        r.latency_ms};
}

bj::object CompressResult::to_dict() const {
  bj::object o;
  o["messages"] = messages;
  o["tokens_before"] = tokens_before;
  o["tokens_after"] = tokens_after;
  o["tokens_saved"] = tokens_saved;
  o["compression_ratio"] = compression_ratio;
  o["transforms_applied"] = bj::value_from(transforms_applied);
  o["profile_id"] = profile_id;
  o["skipped"] = skipped;
  o["skip_reason"] = skip_reason;
  o["latency_ms"] = latency_ms;
  return o;
}

CompressResult CompressResult::from_dict(const bj::object& o) {
  namespace js = base::json;
  CompressResult r;
  if (const auto* m = js::get_array(o, "messages")) r.messages = *m;
  r.tokens_before = js::get_int(o, "tokens_before");
  r.tokens_after = js::get_int(o, "tokens_after");
  r.tokens_saved = js::get_int(o, "tokens_saved");
  r.compression_ratio = js::get_number(o, "compression_ratio");
  if (const auto* names = js::get_array(o, "transforms_applied")) r.transforms_applied = js::strings_of(*names);
  r.profile_id = js::get_string(o, "profile_id");
  r.skipped = js::get_bool(o, "skipped");
  r.skip_reason = js::get_string(o, "skip_reason");
  r.latency_ms = js::get_number(o, "latency_ms");
  return r;
}

}  // namespace lumaro::compress
