#!/usr/bin/env python3
"""Checks the answers the end-to-end suites saw against the API description.

usage: check-answers.py api/openapi.json answers.jsonl

Each line of the answers file (written by the suites' harness when
E2E_ANSWERS names it) is one answer: the request's method and target, the
status, the Content-Type, whether the fixed CORS header was there, the
header names and the body. Every answer of a route must be described: its
path and method, its status, its media type, the API headers it carries, and
a JSON body must validate against the schema of that status and media type.
Answers the description names only in its introduction are let through:
the router's 404 "404 page not found" and empty 405, and the transport's
plain-text refusals before a route is found. Exits 1 on any problem.
"""

import collections
import json
import re
import sys

import jsonschema

# Headers of the API's own whose presence the description must declare.
API_HEADERS = ["etag", "link", "x-total-count", "x-last-event-id", "www-authenticate", "allow",
               "access-control-expose-headers", "cache-control"]
TRANSPORT_STATUSES = {400, 408, 413, 414, 431, 501, 505}
# How often each (method, route, status) was seen.
counts_by_route = collections.Counter()


def path_of(target):
    """The path of a request target, or None for a target a route never sees."""
    if target.startswith("http://") or target.startswith("https://"):
        rest = target.split("://", 1)[1]
        target = "/" + rest.split("/", 1)[1] if "/" in rest else "/"
    if not target.startswith("/"):
        return None
    return target.split("?", 1)[0].split("#", 1)[0]


def path_matchers(doc):
    out = []
    for template in doc["paths"]:
        pattern = "^" + re.sub(r"\\\{[^}]+\\\}", "[^/]+", re.escape(template)) + "$"
        out.append((re.compile(pattern), template))
    # Literal paths before templated ones, as the router prefers them.
    out.sort(key=lambda m: "{" in m[1])
    return out


def check(doc, answer, matchers, problems, counts):
    method, target, status = answer["method"], answer["target"], answer["status"]
    where = f"{method} {target} -> {status}"
    body = answer["body"]
    path = path_of(target)
    if path is None or (not answer["cors"] and status in TRANSPORT_STATUSES):
        counts["transport"] += 1
        return
    if status == 404 and body == "404 page not found\n":
        counts["router 404"] += 1
        return
    if status == 405 and body in ("", None):
        counts["router 405"] += 1
        return
    template = next((t for m, t in matchers if m.match(path)), None)
    if template is None:
        problems.append(f"{where}: no path of the description matches {path}")
        return
    op = doc["paths"][template].get("head" if method == "HEAD" and "head" in doc["paths"][template]
                                     else "get" if method == "HEAD" else method.lower())
    if op is None:
        problems.append(f"{where}: {template} describes no {method}")
        return
    responses = op["responses"]
    described = responses.get(str(status)) or responses.get("default")
    if described is None:
        problems.append(f"{where}: {method} {template} describes no {status}")
        return
    described = resolve_ref(doc, described)
    counts["routed"] += 1
    counts_by_route[(method, template, status)] += 1
    declared = {h.lower() for h in described.get("headers", {})}
    for h in answer["headers"]:
        if h.lower() in API_HEADERS and h.lower() not in declared:
            problems.append(f"{where}: header {h} is not described for {status}")
    if method == "HEAD" or body == "" or status in (204, 304):
        return
    content = described.get("content", {})
    media = answer["content_type"].split(";", 1)[0].strip().lower()
    if media not in content:
        problems.append(f"{where}: body of type {media!r}, described: {sorted(content)}")
        return
    if body is None or not media.endswith("json"):
        return
    # Line-delimited JSON: each line is a value of the media type's
    # x-line-schema.
    lines = media == "application/x-ndjson"
    texts = [t for t in body.split("\n") if t] if lines else [body]
    schema = dict(content[media].get("x-line-schema" if lines else "schema", {}))
    # The schema's references point into the document's components.
    schema["components"] = doc["components"]
    validator = jsonschema.Draft202012Validator(schema)
    for text in texts:
        try:
            value = json.loads(text)
        except ValueError as e:
            problems.append(f"{where}: body is not JSON ({e}): {text[:200]!r}")
            return
        errors = sorted(validator.iter_errors(value), key=str)
        for e in errors[:3]:
            problems.append(f"{where}: body {text[:200]!r}: {e.message} at {list(e.absolute_path)}")
        if errors:
            return
    counts["bodies validated"] += 1


def resolve_ref(doc, node):
    """node, or what its local $ref names (in turn)."""
    while isinstance(node, dict) and "$ref" in node:
        target = doc
        for part in node["$ref"].lstrip("#/").split("/"):
            target = target[part.replace("~1", "/").replace("~0", "~")]
        node = target
    return node


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        doc = json.load(f)
    jsonschema.Draft202012Validator.check_schema({"$defs": doc["components"]["schemas"]})
    try:
        with open(sys.argv[2], encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
    except FileNotFoundError:
        print(f"{sys.argv[2]}: no answers recorded: run the end-to-end suites first", file=sys.stderr)
        return 1
    matchers = path_matchers(doc)
    problems, counts = [], collections.Counter()
    for n, line in enumerate(lines, 1):
        try:
            answer = json.loads(line)
        except ValueError:
            problems.append(f"line {n}: not a JSON answer record")
            continue
        check(doc, answer, matchers, problems, counts)
    print(f"{len(lines)} answers: " + ", ".join(f"{v} {k}" for k, v in sorted(counts.items())) +
          f"; {len(counts_by_route)} (method, route, status) seen")
    for (method, template, status), n in sorted(counts_by_route.items()):
        print(f"  {method} {template} {status}: {n}")
    unique = list(dict.fromkeys(problems))
    for p in unique[:100]:
        print("problem: " + p)
    if unique:
        print(f"{len(unique)} problems", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
