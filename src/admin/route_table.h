// A router's routes written as a table of method, path and named handler:
//
//   constexpr Route<AdminContext> ROUTES[] = {
//       {"GET", "/admin/things", list_things},
//       {"POST", "/admin/things/add", add_thing},
//   };
//   return router_of(ctx, ROUTES);
//
// Each handler is a plain function of the router's context and the request.
// Routes whose handlers hand the context on to work that may outlive the
// request (the worker pool) take it shared, as a SharedRoute; routes that
// share a first step name it once with router_of(context, table, through).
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

template <class Context>
using SharedRouteHandler = boost::asio::awaitable<http::Reply> (*)(std::shared_ptr<Context>, http::Request&);

template <class Context>
struct SharedRoute {
  const char* method;
  const char* path;
  SharedRouteHandler<Context> handler;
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

// The same for handlers that share the context.
template <class Context, std::size_t N>
http::Router router_of(std::shared_ptr<Context> context, const SharedRoute<Context> (&table)[N]) {
  http::Router router;
  for (const SharedRoute<Context>& route : table)
    router.add(route.method, route.path,
               [context, handler = route.handler](http::Request& r) { return handler(context, r); });
  return router;
}

// The table's routes, each reached through `through(context, handler,
// request)`: the step every route of the table takes first.
template <class Context, class Target, std::size_t N>
http::Router router_of(Context& context, const Route<Target> (&table)[N],
                       boost::asio::awaitable<http::Reply> (*through)(Context&, RouteHandler<Target>, http::Request&)) {
  http::Router router;
  for (const Route<Target>& route : table)
    router.add(route.method, route.path,
               [&context, through, handler = route.handler](http::Request& r) { return through(context, handler, r); });
  return router;
}

}  // namespace lumaro::admin
