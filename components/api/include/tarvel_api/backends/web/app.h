#pragma once
// A server worker's application: the JSON settings, the cross-origin layer,
// the default error handlers and the routes.
//
// Each worker of a server makes its own application when it starts and uses
// it only on its own thread. A request passes the error handlers, then the
// cross-origin layer, then the routes; the answer goes back the other way.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarvel_api/backends/web/http.h"
#include "tarvel_api/backends/web/routes.h"
#include "tarvel_api/cors.h"

namespace tarvel_api {

class WebApp {
 public:
  WebApp(AppSettings settings, CorsPolicy cors, WebScope routes)
      : settings_(settings), cors_(std::move(cors)), routes_(std::move(routes)) {}

  // Answers one request. Exceptions from a handler are not caught.
  boost::asio::awaitable<Response> handle(Request request, std::unique_ptr<BodyStream> body) const;

  const AppSettings& settings() const { return settings_; }

 private:
  boost::asio::awaitable<Response> route(Request request, std::unique_ptr<BodyStream> body) const;

  AppSettings settings_;
  CorsPolicy cors_;
  WebScope routes_;
};

}  // namespace tarvel_api
