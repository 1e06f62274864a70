// Files of the repository compiled into the binary at build time
// (embed_file in cmake/helpers.cmake): the same bytes for the life of the
// process, safe to read from any thread.
#pragma once

#include <string_view>

namespace catalogue::http::assets {

// web/catalogue.html: the catalogue page, its CSS and JavaScript inline.
std::string_view CataloguePage();

// api/openapi.json: the OpenAPI 3.1 description of every route.
std::string_view OpenAPIDocument();

}  // namespace catalogue::http::assets
