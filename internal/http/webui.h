// The routes that describe the service to people and programs: the
// catalogue page (GET /, with WEBUI) and the API description (GET
// /v1/openapi.json, with READAPI). Both answer files compiled into the
// binary (assets.h) and never touch the catalogue.
#pragma once

#include "internal/http/message.h"

namespace catalogue::http {

// GET /: 200 with the catalogue page as text/html. The page reaches only
// its own origin (Content-Security-Policy) and may not be framed.
boost::asio::awaitable<Response> HandleCataloguePage(Request& r);

// GET /v1/openapi.json: 200 with the OpenAPI document as application/json.
boost::asio::awaitable<Response> HandleOpenAPIDocument(Request& r);

}  // namespace catalogue::http
