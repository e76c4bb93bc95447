#!/usr/bin/env bash
# The layer check passes the project's own tree and refuses a tree with one
# include against the table: a layer reaching up, a node type reaching into
# the service or past the SDK, a node type reaching into another's folder, an
# SDK header reaching up or out of the SDK.
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
CHECK="$ROOT/scripts/check_layers.sh"
SCRATCH="$(mktemp -d)"
trap 'rm -rf "$SCRATCH"' EXIT
failed=0

bash "$CHECK" "$ROOT" >/dev/null || { echo "the project's tree fails the layer check"; failed=1; }

planted() {  # name, file, include; the check must fail naming the include
  local tree="$SCRATCH/$1"
  mkdir -p "$(dirname "$tree/$2")" "$tree/src/core"
  echo "#include \"$3\"" >"$tree/$2"
  local out
  if out="$(bash "$CHECK" "$tree" 2>&1)"; then
    echo "$1: a planted include of $3 in $2 passed"
    failed=1
  elif [[ "$out" != *"$3"* ]]; then
    echo "$1: the refusal does not name $3: $out"
    failed=1
  fi
}
planted workflow_reaches_storage src/workflow/graph.cpp "storage/storage.hpp"
planted nodes_reach_events src/nodes/node_base.cpp "events/event_manager.hpp"
planted plugin_reaches_service nodes/data_processing/x/node.cpp "service/execution_engine.hpp"
planted plugin_reaches_past_the_sdk nodes/data_processing/x/node.cpp "core/settings.hpp"
planted sdk_reaches_up include/vurozivoze/models/dataset.hpp "vurozivoze/nodes/node_base.hpp"
planted sdk_reaches_out include/vurozivoze/nodes/node_base.hpp "core/settings.hpp"
planted layer_reaches_up_into_the_sdk src/models/x.cpp "vurozivoze/nodes/node_value.hpp"
planted plugin_reaches_a_sibling nodes/data_processing/x/node.cpp "data_processing/y/y.hpp"

# A tree that keeps to the table passes.
mkdir -p "$SCRATCH/clean/src/workflow" "$SCRATCH/clean/nodes/data_input/x"
echo '#include "vurozivoze/nodes/node_base.hpp"' >"$SCRATCH/clean/src/workflow/graph.cpp"
printf '#include "data_input/x/helper.hpp"\n#include "vurozivoze/nodes/plugin.hpp"\n' >"$SCRATCH/clean/nodes/data_input/x/node.cpp"
bash "$CHECK" "$SCRATCH/clean" >/dev/null || { echo "a clean tree fails"; failed=1; }
exit $failed
