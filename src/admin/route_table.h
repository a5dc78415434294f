// A router's routes written as a table of method, path and named handler:
//
//   constexpr Route<AdminContext> ROUTES[] = {
//       {"GET", "/admin/things", list_things},
//       {"POST", "/admin/things/add", add_thing},
//   };
//   return router_of(ctx, ROUTES);
//
// Each handler is a plain function of the router's context and the request.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

#include "http/server.h"

namespace lumaro::admin {

template <class Context>
using RouteHandler = boost::asio::awaitable<http::Reply> (*)(Context&, http::Request&);

template <class Context>
struct Route {
  const char* method;
  const char* path;
  RouteHandler<Context> handler;
};

// The table's routes, in order; `context` is borrowed and must outlive the
// router.
template <class Context, std::size_t N>
http::Router router_of(Context& context, const Route<Context> (&table)[N]) {
  http::Router router;
  for (const Route<Context>& route : table)
    router.add(route.method, route.path,
               [&context, handler = route.handler](http::Request& r) { return handler(context, r); });
  return router;
}

// The same with a context the routes share and keep alive.
template <class Context, std::size_t N>
http::Router router_of(std::shared_ptr<Context> context, const Route<Context> (&table)[N]) {
  http::Router router;
  for (const Route<Context>& route : table)
    router.add(route.method, route.path,
               [context, handler = route.handler](http::Request& r) { return handler(*context, r); });
  return router;
}

}  // namespace lumaro::admin
