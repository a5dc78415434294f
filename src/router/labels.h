// The routing result and its label vocabulary: how a label maps to the
// class recorded in the statistics, the "/lite" and "/pro" overrides, the
// virtual automatic model and its heuristic. Constant data and pure
// functions; any thread.
#pragma once

#include "router/request_view.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro::router {

// What routing decided for one request. An empty target model means no
// usable model; the front ends then answer with the error the label calls for.
struct RoutingResult {
  std::string target_model;
  std::string label;   // "simple", "cat_<id>", "cache_medium", "multimodal_pro", ...
  std::string domain;  // "general", "multimodal" or a category id
  bool operator==(const RoutingResult&) const = default;
};

struct VirtualModel {
  std::string_view name;
  std::string_view policy;
};
// Model names a client may ask for instead of a real model.
inline constexpr std::array<VirtualModel, 1> VIRTUAL_MODELS = {{{"ondova-auto", "auto"}}};

// The heuristic's role when no rule matches.
inline constexpr std::string_view AUTO_DEFAULT_ROLE = "flash";

// The statistics class of a routing label: tier-like labels of caches and
// entry policies become simple, medium or complex; category and specific
// model labels become custom; every other label is kept.
std::string get_classification_label(std::string_view label);

// "flash" for a line "/lite" and "pro" for a line "/pro" in the last user
// message (the first such line decides); std::nullopt without one.
std::optional<std::string> check_override(const RequestView& request);

// The virtual automatic model's role for a request: "pro" for tool use,
// long code or architecture requests, "medium" for design topics, else
// AUTO_DEFAULT_ROLE.
std::string categorize_request(const RequestView& request);

}  // namespace lumaro::router
