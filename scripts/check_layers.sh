#!/usr/bin/env bash
# Checks every project include against the layer table: a file under src/<layer>/
# may include its own layer and the layers that layer is built on, nothing else.
# A built-in node type (nodes/<category>/<type>/) may include the framework's
# plug-in layers, the shared helpers of nodes/common/ and its own folder; a
# type that needs more declares it below as a private dependency.
#   scripts/check_layers.sh [source root]
set -euo pipefail
ROOT="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
shopt -s nullglob

# The layers each layer may include besides itself (what they are built on,
# followed through).
declare -A ALLOWED=(
  [core]=""
  [http]="core"
  [models]="core"
  [events]="core"
  [nodes]="core models"
  [workflow]="core models nodes"
  [storage]="core models nodes workflow"
  [executors]="core models nodes workflow"
  [service]="core models events nodes workflow storage executors"
  [integrations]="core models http"
  [api]="core http models events nodes workflow storage executors service integrations"
  [app]="core http models events nodes workflow storage executors service integrations api"
)
PLUGIN_ALLOWED="core models nodes common"
# Node types with a private dependency beyond the plug-in layers.
declare -A PLUGIN_PRIVATE=(
  [data_input/viruvi_data]="integrations http"
)

failures=0
check() {  # file, allowed folders, [the node type's own folder]
  local file="$1" allowed=" $2 " own="${3:-}" path folder
  while IFS= read -r path; do
    folder="${path%%/*}"
    [[ -n "$own" && "$path" == "$own"/* ]] && continue
    if [[ "$allowed" != *" $folder "* ]]; then
      echo "layers: ${file#"$ROOT"/} includes \"$path\", which its layer may not use"
      failures=$((failures + 1))
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z_]*\/[^"]*\)".*/\1/p' "$file" | sort -u)
}

for dir in "$ROOT"/src/*/; do
  layer="$(basename "$dir")"
  if [[ -z "${ALLOWED[$layer]+set}" ]]; then
    echo "layers: src/$layer/ is not in the layer table (scripts/check_layers.sh)"
    failures=$((failures + 1))
    continue
  fi
  while IFS= read -r -d '' file; do
    check "$file" "$layer ${ALLOWED[$layer]}"
  done < <(find "$dir" -name '*.[ch]pp' -print0)
done

for dir in "$ROOT"/nodes/*/*/; do
  type="$(basename "$(dirname "$dir")")/$(basename "$dir")"
  [[ "$type" == common/* ]] && continue
  while IFS= read -r -d '' file; do
    # Its own files are included with their folder ("data_input/doe_sampler/...").
    check "$file" "$PLUGIN_ALLOWED ${PLUGIN_PRIVATE[$type]:-}" "$type"
  done < <(find "$dir" -name '*.[ch]pp' -print0)
done
if [[ -d "$ROOT/nodes/common" ]]; then
  while IFS= read -r -d '' file; do
    check "$file" "$PLUGIN_ALLOWED"
  done < <(find "$ROOT/nodes/common" -name '*.[ch]pp' -print0)
fi

if ((failures)); then
  echo "layers: $failures include(s) against the layer table"
  exit 1
fi
echo "layers: clean"
