/*
 * Splits and builds data URLs by slicing strings; nothing is decoded, and the ;base64 flag is
 * neither checked nor kept.
 */
#include "protocol/data_url.h"

namespace lumaro::protocol {

std::optional<DataUrl> parse_data_url(std::string_view url) {
  if (!url.starts_with("data:")) return std::nullopt;
  const std::size_t comma = url.find(',');
  // With no comma the header runs to the end: "data:image/png" gives image/png and empty data.
  const std::string_view header = url.substr(0, comma).substr(5);
  return DataUrl{header.substr(0, header.find(';')),
                 comma == std::string_view::npos ? std::string_view() : url.substr(comma + 1)};
}

std::string base64_data_url(std::string_view media_type, std::string_view data) {
  std::string url = "data:";
  url.append(media_type).append(";base64,").append(data);
  return url;
}

}  // namespace lumaro::protocol
