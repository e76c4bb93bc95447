// The node registry, fetched once per page and as early as possible: the
// editor needs it to draw ports, the palette to list node types.
import { api, ok, type NodeRegistryInfo } from './client';

export type Registry = Record<string, NodeRegistryInfo>;
export type Groups = Record<string, NodeRegistryInfo[]>;

let groups: Promise<Groups> | null = null;

export function registryGroups(): Promise<Groups> {
  if (!groups) {
    groups = ok(api.GET('/noderegistry', {})).then((g) => g.groups);
    groups.catch(() => (groups = null));
  }
  return groups;
}

export async function registry(): Promise<Registry> {
  const all: Registry = {};
  for (const list of Object.values(await registryGroups())) for (const info of list) all[info.node_type] = info;
  return all;
}
