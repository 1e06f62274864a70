// The import of a catalogue: POST "/v1/produce" with an NDJSON body
// (Content-Type: application/x-ndjson), one item per line, as the export
// (GET with Accept: application/x-ndjson) writes them. The body is streamed
// (Request::body_stream) and stored in batches as it arrives, so memory stays
// that of one batch and one line whatever the body's size.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/http/message.h"
#include "internal/http/produce_metrics.h"
#include "internal/produce/produce.h"
#include "pkg/logging/logging.h"

namespace catalogue::http {

// The longest line an import takes, in bytes: the cap of a posted batch, so
// every item a batch or a PUT can store can be imported.
inline constexpr std::size_t kMaxImportLine = std::size_t{16} << 20;
// Lines stored together in one batch of the store.
inline constexpr std::size_t kImportBatch = 1000;

// Whether a request is an import: a POST of "/v1/produce" (or
// "/v1/produce/") whose one Content-Type field is application/x-ndjson, in
// any letter case, with or without parameters.
bool IsImport(std::string_view method, std::string_view path, const HeaderFields& header);

// Reads r.body_stream line by line and stores each line's item in line order,
// by the rules of an element of a posted array (strict: DecodeItemStrict).
// Lines are numbered from 1; an empty line (or one of blanks, a CR before the
// line feed included) is skipped; the last line may lack its line feed.
// Lines are stored in batches of kImportBatch as for a posted array, and the
// import stops at the first line that cannot be stored, with every line
// before it stored and none after:
//  - 201 {"stored":<n>}: every item stored.
//  - 500 {"message":"Internal Server Error","stored":<n>,"line":<l>} (strict:
//    409 "Conflict" with "code"): line l's code is already stored.
//  - 400 {"message":"Bad Request","stored":<n>,"line":<l>} (strict: with the
//    problems in "errors"): line l is not an item, is longer than
//    kMaxImportLine, or a price lacks its members; also when the body could
//    not be read (the client went away, the read timeout, the streaming
//    limit: strict 413), l then being the line being read.
//  - 503 with "stored" and "line" when the store failed at line l.
// Each failure logs "request failed: line <l>: <cause>" as the batch's
// answers do (a strict 400 for a bad item logs its problems as the strict
// batch does). REQUIRES: r.body_stream is set.
boost::asio::awaitable<Response> HandleImportProduce(const produce::Service& svc,
                                                     logging::Logger& logger, Request& r,
                                                     bool strict, ProduceMetrics* metrics);

}  // namespace catalogue::http
