// Multimodal routing: which media a request carries, how demanding it is,
// and which tier (pro, medium, flash) has an endpoint declared capable of
// every modality, cascading down or up the tier ladder until one does.
// Detection is pure; the ladder borrows the process's Dispatcher for the
// call and writes the request's modalities into its RoutingContext.
#pragma once

#include "config/config.h"
#include "router/endpoint_checks.h"
#include "router/labels.h"
#include "router/routing_context.h"

#include <boost/json/array.hpp>

#include <string>
#include <string_view>

namespace lumaro::router {

class Dispatcher;

// Whether any message (any role) holds a media block or an inline data URL.
bool _has_multimodal_content(const boost::json::array& messages);
// The modalities ("image", "audio", "video", "document") over all messages.
Modalities _get_multimodal_modalities(const boost::json::array& messages);
// "simple", "medium" or "complex", from the user messages' media counts
// and text.
std::string _assess_multimodal_complexity(const boost::json::array& messages);

// Whether the role's main, or one of its backups, takes every modality of
// `checks` and is not cooled. Time control is not consulted.
bool role_has_modality_candidate(const EndpointChecks& checks, std::string_view role);

// The first tier of the ladder whose selection takes the modalities:
// (model, "multimodal_<tier>", "multimodal"), else (empty,
// "multimodal_no_model", "multimodal"). `restrict` names a single tier to
// try when it is on the ladder. Leaves the modalities in `ctx` either way.
RoutingResult _resolve_multimodal_model(Dispatcher& dispatcher, const config::AppConfig& cfg,
                                        const Modalities& modalities, const boost::json::array* messages,
                                        std::string_view restrict, RoutingContext& ctx);

// "['audio', 'image']", for log lines.
std::string format_modalities(const Modalities& modalities);

}  // namespace lumaro::router
