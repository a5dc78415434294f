// Text from outside that may hold a secret, made fit to keep, show and log.
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::base::text {

// How much of a provider's own words (an error message) is kept, shown or
// logged, in code points.
inline constexpr std::size_t OUTSIDE_TEXT_CHARS = 300;

// `text` (a provider's error message, which may echo the key it was sent)
// with control characters dropped (line breaks and tabs become blanks),
// each of `secrets` and every key-like token shown as mask_secret shows it,
// and the whole cut to `max_chars` code points, marked with "…". A secret is
// found as sent, percent-encoded (either case of hex digits) and
// JSON-escaped ("\/", "\u" and four hex digits), in any mix; one that runs
// on past where reading stopped is left out whole, with what follows it. A
// key-like token is a run of 32 or more ASCII letters, digits, "-" and "_"
// holding both letters and digits (shorter runs are words, model names and
// ids). Reads no more of `text` than the cut needs, so any size is cheap.
std::string masked_excerpt(std::string_view text, const std::vector<std::string>& secrets = {},
                           std::size_t max_chars = OUTSIDE_TEXT_CHARS);

}  // namespace lumaro::base::text
