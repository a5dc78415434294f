/*
 * Builds the two JSON error bodies: one holding only "error", the other holding status "error"
 * together with a "message".
 */
#include "admin/error_answers.h"

#include <boost/json/object.hpp>

namespace lumaro::admin {

http::Response error_answer(int status, std::string_view message) {
  return http::Response::json(status, boost::json::object{{"error", message}});
}

http::Response status_error_answer(int status, std::string_view message) {
  return http::Response::json(status, boost::json::object{{"status", "error"}, {"message", message}});
}

}  // namespace lumaro::admin
