// Multimodal routing: how demanding a request with media is, and which tier
// (pro, medium, flash) has an endpoint declared capable of every modality,
// cascading down or up the tier ladder until one does. The ladder borrows
// the process's Dispatcher for the call and writes the request's
// modalities into its RoutingContext.
#pragma once

#include "config/config.h"
#include "router/endpoint_checks.h"
#include "router/labels.h"
#include "router/request_view.h"
#include "router/routing_context.h"

#include <string>
#include <string_view>

namespace lumaro::router {

class Dispatcher;

// "simple", "medium" or "complex", from the user messages' media counts
// and text. (The request's modalities are RequestView::modalities.)
std::string assess_multimodal_complexity(const RequestView& request);

// Whether the role's main, or one of its backups, takes every modality of
// `checks` and is not cooled. Time control is not consulted.
bool role_has_modality_candidate(const EndpointChecks& checks, std::string_view role);

// The first tier of the ladder whose selection takes the modalities:
// (model, "multimodal_<tier>", "multimodal"), else (empty,
// "multimodal_no_model", "multimodal"). `restrict` names a single tier to
// try when it is on the ladder. Leaves the modalities in `ctx` either way.
RoutingResult resolve_multimodal_model(Dispatcher& dispatcher, const config::AppConfig& cfg,
                                       const Modalities& modalities, const RequestView* request,
                                       std::string_view restrict, RoutingContext& ctx);

// "['audio', 'image']", for log lines.
std::string format_modalities(const Modalities& modalities);

}  // namespace lumaro::router
