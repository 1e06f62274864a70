#!/usr/bin/env bash
# Lints api/openapi.json with the Redocly CLI pinned in tools/openapi. The
# linter comes from the npm registry at the exact version of package-lock.json
# (npm ci), installed when tools/openapi/node_modules is missing or older
# than the lock file.
set -euo pipefail
cd "$(dirname "$0")/../tools/openapi"
if ! command -v npm >/dev/null; then
  echo "openapi-lint: npm is not installed (Node.js 20 or later with npm)" >&2
  exit 1
fi
if [ ! -x node_modules/.bin/redocly ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
node_modules/.bin/redocly lint --config redocly.yaml --format=stylish ../../api/openapi.json
