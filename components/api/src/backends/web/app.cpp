/*
 * Answers one request: the CORS check may reply first, otherwise the matching route's handler
 * runs, and a resulting 404 or 400 from either path is handed to a default handler.
 */
#include "tarvel_api/backends/web/app.h"

namespace tarvel_api {

boost::asio::awaitable<Response> WebApp::handle(Request request,
                                                std::unique_ptr<BodyStream> body) const {
  // Set before `head` is copied, so that the route's handler and the default handlers see the same
  // settings.
  request.settings = settings_;
  // The default handlers need the request after the routes have taken it.
  Request head{request.method, request.target, request.headers, request.settings};
  Response response;
  if (auto answer = cors_.intercept(head)) {
    response = std::move(*answer);
  } else {
    response = co_await route(std::move(request), std::move(body));
    cors_.decorate(head, response);
  }
  if (response.status == 404) co_return default_not_found(head, std::move(response));
  if (response.status == 400) co_return default_bad_request(head, std::move(response));
  co_return response;
}

boost::asio::awaitable<Response> WebApp::route(Request request,
                                               std::unique_ptr<BodyStream> body) const {
  const Route* route = routes_.match(request.path(), request.method);
  // The body is dropped unread, and `handle` passes this empty 404 on to `default_not_found`.
  if (route == nullptr) co_return Response::empty(404);
  auto outcome = co_await (*route->handler)(std::move(request), std::move(body));
  co_return into_response(std::move(outcome));
}

}  // namespace tarvel_api
