#!/usr/bin/env bash
# Checks every project include against the layer table: a file of a layer
# (src/<layer>/, or the SDK's part of it, include/vurozivoze/<layer>/) may
# include its own layer and the layers that layer is built on, nothing else.
# The SDK's headers include only SDK headers. A built-in node type
# (nodes/<category>/<type>/) may include the SDK, the shared helpers of
# nodes/common/ and its own folder; a type that needs more declares it below as
# a private dependency.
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
SDK=vurozivoze
PLUGIN_ALLOWED="$SDK common"
# Node types with a private dependency beyond the plug-in layers.
declare -A PLUGIN_PRIVATE=(
  [data_input/viruvi_data]="integrations http"
)

failures=0
refuse() {  # file, include
  echo "layers: ${1#"$ROOT"/} includes \"$2\", which its layer may not use"
  failures=$((failures + 1))
}
includes() {  # the project includes of a file: "dir/file"
  sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z_]*\/[^"]*\)".*/\1/p' "$1" | sort -u
}
check_layer() {  # file, allowed layers, [SDK only]; SDK headers count as their layer
  local file="$1" allowed=" $2 " sdk_only="${3:-}" path
  while IFS= read -r path; do
    if [[ "$path" == "$SDK"/* ]]; then
      local stripped="${path#"$SDK"/}"
      [[ "$allowed" == *" ${stripped%%/*} "* ]] || refuse "$file" "$path"
    elif [[ -n "$sdk_only" || "$allowed" != *" ${path%%/*} "* ]]; then
      refuse "$file" "$path"
    fi
  done < <(includes "$file")
}
check_plugin() {  # file, allowed folders, [the node type's own folder]
  local file="$1" allowed=" $2 " own="${3:-}" path
  while IFS= read -r path; do
    [[ -n "$own" && "$path" == "$own"/* ]] && continue
    [[ "$allowed" == *" ${path%%/*} "* ]] || refuse "$file" "$path"
  done < <(includes "$file")
}

for dir in "$ROOT"/src/*/; do
  layer="$(basename "$dir")"
  if [[ -z "${ALLOWED[$layer]+set}" ]]; then
    echo "layers: src/$layer/ is not in the layer table (scripts/check_layers.sh)"
    failures=$((failures + 1))
    continue
  fi
  while IFS= read -r -d '' file; do
    check_layer "$file" "$layer ${ALLOWED[$layer]}"
  done < <(find "$dir" -name '*.[ch]pp' -print0)
done

for dir in "$ROOT"/include/"$SDK"/*/; do
  layer="$(basename "$dir")"
  while IFS= read -r -d '' file; do
    check_layer "$file" "$layer ${ALLOWED[$layer]:-}" sdk-only
  done < <(find "$dir" -name '*.[ch]pp' -print0)
done

for dir in "$ROOT"/nodes/*/*/; do
  type="$(basename "$(dirname "$dir")")/$(basename "$dir")"
  [[ "$type" == common/* ]] && continue
  while IFS= read -r -d '' file; do
    # Its own files are included with their folder ("data_input/doe_sampler/...").
    check_plugin "$file" "$PLUGIN_ALLOWED ${PLUGIN_PRIVATE[$type]:-}" "$type"
  done < <(find "$dir" -name '*.[ch]pp' -print0)
done
if [[ -d "$ROOT/nodes/common" ]]; then
  while IFS= read -r -d '' file; do
    check_plugin "$file" "$PLUGIN_ALLOWED"
  done < <(find "$ROOT/nodes/common" -name '*.[ch]pp' -print0)
fi

if ((failures)); then
  echo "layers: $failures include(s) against the layer table"
  exit 1
fi
echo "layers: clean"
